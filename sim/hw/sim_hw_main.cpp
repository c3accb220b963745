// The board hardware models as a program: serves /dev/i2c/0 and /dev/mcudrv under KVX_ROOT for
// programs that run with the descriptor shim preloaded.
//
//   sim_hw [-e seconds]
//
// -e pushes one agent FIFO event (a supply's input power dropping and coming back, by turns)
// every so many seconds. Commands on standard input, one a line:
//   event <word>     push an event word (hex) into the agent's FIFO
//   temp <degrees>   set the LM77's temperature
//   holdoff <0|1>    the agent's hold-off line
//   log              print the transaction log so far and clear it
// Runs until killed or until standard input ends (without -e).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "common/kvx_path.h"
#include "sim/hw/sim_hw.h"

int main(int argc, char **argv) {
    int every = 0;
    int opt;
    while ((opt = getopt(argc, argv, "e:")) != -1) {
        if (opt == 'e') {
            every = std::atoi(optarg);
        } else {
            std::fprintf(stderr, "usage: sim_hw [-e seconds]\n");
            return 2;
        }
    }
    sim_hw::board hw(kvx_board_root());
    if (!hw.start()) {
        std::fprintf(stderr, "sim_hw: cannot create the device sockets\n");
        return 1;
    }
    if (every > 0) {
        std::thread([&hw, every] {
            bool up = false;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(every));
                hw.push_event(up ? 0x8001 : 0x0001);
                up = !up;
            }
        }).detach();
    }
    char line[128];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        char cmd[32];
        char arg[64] = "";
        if (std::sscanf(line, "%31s %63s", cmd, arg) < 1) continue;
        if (std::strcmp(cmd, "event") == 0) {
            hw.push_event(static_cast<uint16_t>(std::strtoul(arg, nullptr, 16)));
        } else if (std::strcmp(cmd, "temp") == 0) {
            hw.set_temp(std::atoi(arg));
        } else if (std::strcmp(cmd, "holdoff") == 0) {
            const bool on = std::atoi(arg) != 0;
            hw.with([on](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.holdoff = on; });
        } else if (std::strcmp(cmd, "log") == 0) {
            for (const auto &l : hw.log()) std::printf("%s\n", l.c_str());
            std::fflush(stdout);
            hw.clear_log();
        }
    }
    while (every > 0) pause();
    hw.stop();
    return 0;
}
