#include "beats/flag_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_path.h"

int flag_file_create(const char *board_path) {
    const std::string path = kvx_board_path(board_path);
    // Exclusive create: an existing flag (whose 0444 mode would refuse a plain open for writing)
    // is left as it is.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) return errno == EEXIST ? 0 : -1;
    close(fd);
    return 0;
}

bool flag_file_readable(const char *board_path) {
    const int fd = open(kvx_board_path(board_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool flag_file_exists(const char *board_path) {
    struct stat st {};
    return stat(kvx_board_path(board_path).c_str(), &st) == 0;
}
