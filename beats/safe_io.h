// Read-all and write-all helpers for the /proc/kvx statistics records (and any file read whole).
// The heartbeat daemons and the collect-diagnostics daemon link them.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Repeats read(2) until len bytes are in. Returns len, the first negative result of read, or,
// when read reports the end of the file, the number of bytes read so far.
ssize_t safe_read(int fd, void *buf, size_t len);
// Repeats write(2) until len bytes are out. Returns len, the first negative result of write, or
// the number written so far when write writes nothing.
ssize_t safe_write(int fd, const void *buf, size_t len);

// Rewrites a statistics record whole from offset 0 (safe_write's result). The /proc/kvx files
// ignore the file offset; the seek keeps a plain file standing in for one at its size.
ssize_t stats_record_rewrite(int fd, const void *record, size_t len);
