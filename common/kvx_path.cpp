#include "common/kvx_path.h"

#include <cstdlib>
#include <stdlib.h>

std::string kvx_board_root() {
    const char *root = secure_getenv("KVX_ROOT");
    if (root == nullptr) return {};
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string kvx_board_path(std::string_view path) {
    std::string root = kvx_board_root();
    if (root.empty()) return std::string(path);
    if (!path.empty() && path.front() != '/') root += '/';
    root += path;
    return root;
}
