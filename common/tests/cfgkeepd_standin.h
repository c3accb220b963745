// The configuration daemon's stand-in for tests, journaling what it receives into a file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/harness/kvx_testsupport.h"

// Everything in a host file ("" when it cannot be read).
inline std::string read_all(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return {};
    std::string all;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    std::fclose(f);
    return all;
}

inline bool file_has(const std::string &path, const std::string &needle) {
    return read_all(path).find(needle) != std::string::npos;
}

struct cfgkeepd_standin {
    kvx_test::process proc;
    std::string journal;
    explicit cfgkeepd_standin(std::vector<std::string> options = {}) {
        journal = kvx_test::scratch_dir() + "/cfgkeepd.journal";
        std::vector<std::string> argv = {kvx_test::bin("sim_cfgkeepd"), "-r", journal};
        argv.insert(argv.end(), options.begin(), options.end());
        proc = kvx_test::spawn(argv);
        // The journal is opened before the first receive. A takeover gives the daemon one
        // second to end the holder: that second must not go on the stand-in's own start.
        EXPECT_TRUE(kvx_test::eventually([this] { return access(journal.c_str(), F_OK) == 0; }))
            << "sim_cfgkeepd did not start";
    }
    ~cfgkeepd_standin() { proc.stop(); }
    std::string text() const { return read_all(journal); }
    // Waits until the journal holds line: the stand-in journals what it did after doing it.
    bool has(const std::string &line) const {
        return kvx_test::eventually([&] { return file_has(journal, line); });
    }
};
