// mcui2c: a raw I2C exchange with the management microcontroller on bus 0. Data bytes are given
// without their complements; each one goes out followed by its complement, as the
// microcontroller frames every byte. Exit status 0 after a full transfer, 1 on any failure or a
// count outside 1-80; the usage text for missing arguments exits 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "probes/i2c_open.h"

namespace {

constexpr int AGENT_ADDRESS = 0x57;
constexpr int MAX_COUNT = 80;

void usage(const char *prog) {
    std::printf("Usage: %s <read> <count>\n", prog);
    std::printf("or   : %s <write> <count> <data(h)> [<data(h)>...]\n", prog);
    std::printf("Do NOT include the inverted bytes!!!\n");
}

// One byte and its pair partner as printed: "I" marks a partner that is not the complement.
void print_pair(uint8_t byte, uint8_t partner, bool mark) {
    std::printf("%02x ", byte);
    if (mark && partner != static_cast<uint8_t>(~byte)) std::printf("I");
    std::printf("[%02x] ", partner);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        usage(argv[0]);
        return 0;
    }
    const bool write = std::strcmp(argv[1], "write") == 0;
    char *end = nullptr;
    const long count = std::strtol(argv[2], &end, 10);
    if (write && argc - 3 < count) {
        usage(argv[0]);
        return 0;
    }
    if (end == argv[2] || count < 1 || count > MAX_COUNT) {
        usage(argv[0]);
        return 1;
    }
    uint8_t frame[2 * MAX_COUNT] = {};
    const size_t bytes = static_cast<size_t>(2 * count);
    if (write) {
        for (long i = 0; i < count; ++i) {
            const auto b = static_cast<uint8_t>(std::strtoul(argv[3 + i], nullptr, 16) & 0xff);
            frame[2 * i] = b;
            frame[2 * i + 1] = static_cast<uint8_t>(~b);
        }
    }
    const int fd = i2c_open_device(AGENT_ADDRESS, "device", true);
    if (fd < 0) return 1;

    ssize_t n;
    if (write) {
        n = ::write(fd, frame, bytes);
        std::printf("Written %d bytes to i2c: ", static_cast<int>(n));
        for (long i = 0; i < count; ++i) print_pair(frame[2 * i], frame[2 * i + 1], false);
    } else {
        n = ::read(fd, frame, bytes);
        std::printf("Reading %d bytes from i2c: ", static_cast<int>(n));
        // Only the pairs that arrived are shown.
        const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
        for (size_t i = 0; i + 1 < got; i += 2) print_pair(frame[i], frame[i + 1], true);
    }
    std::printf("\n\n");
    if (close(fd) != 0) {
        std::printf("Error closing file %s\n", i2c_bus_path().c_str());
        return 1;
    }
    return n == static_cast<ssize_t>(bytes) ? 0 : 1;
}
