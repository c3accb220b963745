// The board's fixed paths (/mnt/logs/..., /orvane/..., /var/run/..., fixed names under /tmp,
// /proc/kvx/..., /etc, /usr/local/bin, /dev) all resolve through kvx_board_path, which puts the
// environment variable KVX_ROOT in front when it is set and not empty. Tests and the simulated
// board use that to give every run a tree of its own.
#pragma once

#include <string>
#include <string_view>

// "/var/run/x.pid" -> "$KVX_ROOT/var/run/x.pid" (or the path unchanged without KVX_ROOT).
std::string kvx_board_path(std::string_view path);

// The root itself ("" when unset).
std::string kvx_board_root();

// True when path (without a leading "/") is one or more "/"-separated segments, none of them
// empty, "." or "..", and holds no control character: a name that cannot leave the directory it
// is taken in.
bool kvx_path_segments_clean(std::string_view path);

// openat2 confined beneath dir: name may not leave dir (no "..", no absolute path) and no
// component, the last one included, may be a symbolic link. mode applies when flags create.
// Returns the descriptor, or -1 with errno set (EXDEV or ELOOP for a path that would escape).
int kvx_openat_beneath(int dir, const char *name, int flags, unsigned int mode);
