// fixturechk: is the board in a test fixture? GPIO pin 1 reads 0 there; the tool then leaves the
// flag file /var/run/InTestFixture holding the value read. Exit status 0; 1 when the pin could
// not be read (no flag is written then).
#include <cstdio>

#include "common/kvx_be.h"
#include "probes/board_io.h"

int main() {
    uint32_t value = 0;
    const int erc = ibm_gpio_get(1, &value);
    if (erc != 0) {
        std::printf("ibm_gpio_get returned erc=%d\n", erc);
        return 1;
    }
    std::printf(" my_value = %x\n", value);
    if (value == 0) {
        const be32 word = value;
        write_flag_file("/var/run/InTestFixture", &word, sizeof(word));
    }
    return 0;
}
