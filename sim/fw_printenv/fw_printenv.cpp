// Stand-in for the boot loader's environment tool /usr/local/bin/fw_printenv (test-only).
//
//   fw_printenv            prints every "name=value" line of the fixture
//   fw_printenv NAME...    prints "NAME=value" for each name
//   fw_printenv -n NAME    prints the value alone
// A name that is not defined: '## Error: "NAME" not defined' on standard error, exit 1.
//
// Fixture: the file named by KVX_FW_ENV, else $KVX_ROOT/sim/fw_env. Lines "name=value"; lines
// starting with "#" and empty lines are skipped. A line "!exit=N" makes the tool print nothing
// and exit with status N (0: a tool that prints nothing). When KVX_FW_TRACE names a file, every
// run appends its arguments there as one line, so tests can count runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/kvx_path.h"

namespace {

void trace(int argc, char **argv) {
    const char *path = std::getenv("KVX_FW_TRACE");
    if (path == nullptr || *path == '\0') return;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    line += '\n';
    if (FILE *f = std::fopen(path, "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char **argv) {
    trace(argc, argv);

    const char *env = std::getenv("KVX_FW_ENV");
    const std::string fixture =
        env != nullptr && *env != '\0' ? std::string(env) : kvx_board_path("/sim/fw_env");
    std::ifstream in(fixture);
    if (!in) {
        std::fprintf(stderr, "fw_printenv: cannot read environment %s\n", fixture.c_str());
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> vars;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (name == "!exit") return std::atoi(value.c_str());
        vars.emplace_back(std::move(name), std::move(value));
    }

    auto find = [&vars](const char *name) -> const std::string * {
        for (const auto &v : vars) {
            if (v.first == name) return &v.second;
        }
        std::fprintf(stderr, "## Error: \"%s\" not defined\n", name);
        return nullptr;
    };

    if (argc == 3 && std::strcmp(argv[1], "-n") == 0) {
        const std::string *value = find(argv[2]);
        if (value == nullptr) return 1;
        std::printf("%s\n", value->c_str());
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "-n") == 0) {
        std::fprintf(stderr, "## Error: '-n' option requires exactly one argument\n");
        return 1;
    }
    if (argc == 1) {
        for (const auto &v : vars) std::printf("%s=%s\n", v.first.c_str(), v.second.c_str());
        return 0;
    }
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string *value = find(argv[i]);
        if (value == nullptr) {
            rc = 1;
            continue;
        }
        std::printf("%s=%s\n", argv[i], value->c_str());
    }
    return rc;
}
