// Fixtures of skmd's tests: the board files skmd reads, the board tools it runs, a stored proxy
// password, and a fake clock that sleeping moves on at once.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "qvcrypt/qvcrypt.h"
#include "skmd/skmd_cmd.h"
#include "tests/harness/kvx_testsupport.h"

namespace skmd_test {

inline std::string source(const std::string &rel) { return std::string(KVX_SOURCE_DIR) + "/" + rel; }

inline std::string read_host(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The board tools skmd runs: the environment tool with the module fixture, the version script.
inline void install_tools(const std::string &version_lines = "KVX firmware\n4.1.0-27\n") {
    kvx_test::board_mkdir("/usr/local/bin");
    const std::string env_tool = kvx_test::board("/usr/local/bin/fw_printenv");
    const std::string version = kvx_test::board("/usr/local/bin/version.sh");
    if (access(env_tool.c_str(), F_OK) != 0) {
        ASSERT_EQ(0, symlink(kvx_test::bin("fw_printenv").c_str(), env_tool.c_str()));
    }
    if (access(version.c_str(), F_OK) != 0) {
        ASSERT_EQ(0, symlink(source("sim/version/version.sh").c_str(), version.c_str()));
    }
    kvx_test::board_write("/sim/fw_env", read_host(source("sim/fw_printenv/fixtures/skmd_board.env")));
    kvx_test::board_write("/sim/version", version_lines);
}

// Appliance facts.
inline void write_tarmo(const std::string &system_id = "SYS-77-A") {
    kvx_test::board_mkdir("/mnt/logs/etc");
    kvx_test::board_write("/mnt/logs/etc/kvx_config_from_tarmo",
                          "HOSTNAME tarmo-lab1\nMODEL T2-9000\nSYSTEM_ID " + system_id +
                              "\nSYS_SERIAL_NUM SN4711\ntelo_enabled on\ntelo_to_orvane_enabled on\n");
    kvx_test::board_write("/tmp/kvx_runtime_registry", "tarmo_status up\n");
}

inline std::string conf_file() { return kvx_test::board("/mnt/logs/etc/skm_conf"); }

// skm_conf from "key value" lines.
inline void write_conf(const std::string &lines) {
    kvx_test::board_mkdir("/mnt/logs/etc");
    kvx_test::board_write("/mnt/logs/etc/skm_conf", lines);
}

// Stores password as the configuration tool does (encrypted under the board key, base64).
inline void store_password(const std::string &password) {
    unsigned char block[QV_PASSWD_BLOCK] = {};
    std::memcpy(block, password.data(), password.size());
    unsigned char cipher[QV_PASSWD_BLOCK];
    ASSERT_EQ(0, qv_encrypt(block, cipher, QV_PASSWD_BLOCK));
    ASSERT_EQ(0, set_tuple_prop_base64("skm_cfg_key_proxy_password", cipher, QV_PASSWD_BLOCK, conf_file().c_str(), 1));
}

// ---------------------------------------------------------------- fake clock

inline struct timespec wall = {0, 0};
inline struct timespec mono = {1000, 0};
inline std::vector<struct timespec> sleeps;
inline std::vector<time_t> wall_sets;

inline void advance(struct timespec d) {
    for (struct timespec *t : {&wall, &mono}) {
        t->tv_sec += d.tv_sec;
        t->tv_nsec += d.tv_nsec;
        if (t->tv_nsec >= 1000000000) {
            t->tv_nsec -= 1000000000;
            t->tv_sec += 1;
        }
    }
}
inline int clock_wall(struct timespec *ts) {
    *ts = wall;
    return 0;
}
inline int clock_mono(struct timespec *ts) {
    *ts = mono;
    return 0;
}
inline int clock_sleep(const struct timespec *req, struct timespec *) {
    sleeps.push_back(*req);
    advance(*req);
    return 0;
}
inline int clock_set(const struct timespec *ts) {
    wall_sets.push_back(ts->tv_sec);
    wall = *ts;
    return 0;
}
inline constexpr kvx_clock_ops clock_ops = {clock_wall, clock_mono, clock_sleep, clock_set};

inline void install_fake_clock(time_t wall_seconds) {
    wall = {wall_seconds, 0};
    mono = {1000, 0};
    sleeps.clear();
    wall_sets.clear();
    kvx_clock_install(&clock_ops);
}

inline time_t local_time(int year, int month, int day) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

inline bool logged(const std::string &text) { return !kvx_test::syslog_grep(text).empty(); }

// ---------------------------------------------------------------- vitald's side

// A health-check request as vitald sends it (seq 77 unless changed).
inline skmd_cmd health_check(uint32_t sender = KVX_QKEY_VITALD, uint32_t kind = SKM_KIND_REQUEST) {
    skmd_cmd m{};
    m.hdr.priority = 1;
    m.hdr.type = KVX_MSG_TYPE_SKM;
    m.hdr.pid = 4242;
    m.hdr.sender_key = sender;
    m.hdr.size = SKM_CMD_LEN_REQUEST - 4;
    m.seq = 77;
    m.kind = kind;
    m.command = SKM_CMD_HEALTH_CHECK;
    return m;
}

// The health-check reply received on key 28 (pro-active alerts, seq 0, are passed over).
inline std::optional<std::pair<skmd_cmd, size_t>> vitald_reply() {
    while (auto m = kvx_test::raw_recv(KVX_QKEY_VITALD, std::chrono::milliseconds(200))) {
        skmd_cmd c{};
        std::memcpy(reinterpret_cast<char *>(&c) + 4, m->body.data(), std::min(m->body.size(), sizeof c - 4));
        if (c.seq != 0u) return std::make_pair(c, m->body.size() + 4);
    }
    return std::nullopt;
}

// Fills key's queue with junk anyone may post: one message of 6000 bytes (longer than any
// record), then messages of 0 to 15 bytes and 6-byte ones of a foreign priority until it is full.
// The number sent.
inline size_t fill_with_junk(int key) {
    std::vector<unsigned char> junk(6000, 0x41);
    size_t sent = kvx_test::raw_send(key, 1, junk.data(), junk.size() - 4) ? 1 : 0;
    for (int i = 0;; ++i) {
        const int kind = i % 17;
        if (!(kind < 16 ? kvx_test::raw_send(key, 1, junk.data(), static_cast<size_t>(kind))
                        : kvx_test::raw_send(key, 2, junk.data(), 6)))
            return sent;
        ++sent;
    }
}

}  // namespace skmd_test
