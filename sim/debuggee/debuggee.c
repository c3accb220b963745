/* The program the simulated appliance's gdbserver runs: gdb breaks in dbg_target. */
#include <stdio.h>

volatile int counter;

int dbg_target(int value) {
    int doubled = value * 2;
    counter += doubled;
    return doubled;
}

int main(void) {
    int total = 0;
    for (int i = 1; i <= 3; ++i) total += dbg_target(i * 7);
    printf("%d\n", total);
    return 0;
}
