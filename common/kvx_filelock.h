// Whole-file record locks (pid files, session locks, the event-log summary, the tuple writers).
#pragma once

#include <fcntl.h>

// A lock description of the given type (F_RDLCK, F_WRLCK, F_UNLCK) covering the whole file.
inline struct flock kvx_whole_file_lock(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    return l;
}
