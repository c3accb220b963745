// bkfwchk: is the board running from the backup firmware bank? The CPLD byte at physical address
// 0xf0000000 has bit 0x10 set then; the tool leaves the flag file /var/run/backup_fw holding the
// byte, which makes both firmware updaters burn only the primary image. Exit status 0.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/kvx_path.h"
#include "probes/board_io.h"

namespace {
constexpr off_t CPLD_ADDRESS = 0xf0000000;
constexpr unsigned BACKUP_BANK = 0x10;
}  // namespace

int main() {
    const int fd = open(kvx_board_path("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("open error errno = %d\n", errno);
        return 0;
    }
    void *map = mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, CPLD_ADDRESS);
    if (map == MAP_FAILED) {
        std::printf("mmap error errno = %d\n", errno);
        close(fd);
        return 0;
    }
    const unsigned char cpld = *static_cast<volatile unsigned char *>(map);
    if (munmap(map, 1) != 0) std::printf("munmap error errno = %d\n", errno);
    close(fd);
    std::printf(" cpld = %x\n", cpld);
    if (cpld & BACKUP_BANK) write_flag_file("/var/run/backup_fw", &cpld, 1);
    return 0;
}
