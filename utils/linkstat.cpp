// linkstat: prints the module's statistics records. -p prints every record, a record's letter
// that record, the letter in upper case with a path that record from the path; -h the usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include "common/kvx_clock_file.h"
#include "utils/linkstat.h"

int main(int argc, char **argv) {
    kvx_clock_file_from_env();  // simulation runs only; nothing changes on the board
    std::vector<linkstat_record> rows = linkstat_records();
    const std::string options = linkstat_optstring(rows);
    size_t largest = 0;
    for (const auto &r : rows) largest = std::max(largest, r.size);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[largest]);
    if (!buf) {
        std::perror("linkstat");
        return 1;
    }
    int opt;
    while ((opt = getopt(argc, argv, options.c_str())) != -1) {
        if (opt == 'h') {
            linkstat_usage(stdout, argv[0], rows);
            return 0;
        }
        if (opt == 'p') {
            for (auto &r : rows) r.selected = true;
            continue;
        }
        if (opt == '?' || opt == ':') continue;  // getopt has said why
        const bool upper = opt >= 'A' && opt <= 'Z';
        const char letter = upper ? static_cast<char>(opt - 'A' + 'a') : static_cast<char>(opt);
        if (upper && std::strlen(optarg) > LINKSTAT_PATH_MAX) {
            std::fprintf(stderr, "%s: -%c: a path of at most %zu characters, not %s\n", argv[0], opt,
                         LINKSTAT_PATH_MAX, optarg);
            return 1;
        }
        for (auto &r : rows) {
            if (r.option != letter) continue;
            r.selected = true;
            if (upper) r.path = optarg;
        }
    }
    for (const auto &r : rows) {
        if (r.selected) linkstat_print_row(stdout, r, buf.get());
    }
    std::printf("\n");
    return 0;
}
