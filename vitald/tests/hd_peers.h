// Scripted peers of vitald for the tests: the three daemons' health replies and the command
// client's messages, laid out byte by byte from the documented tables (not with vitald's own
// structs), and a fake clock that both of vitald's threads may use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/kvx_clock.h"
#include "tests/harness/kvx_testsupport.h"

namespace hd_peer {

using bytes = std::vector<unsigned char>;

inline void put32(bytes &b, size_t off, uint32_t v) {
    b[off] = static_cast<unsigned char>(v >> 24);
    b[off + 1] = static_cast<unsigned char>(v >> 16);
    b[off + 2] = static_cast<unsigned char>(v >> 8);
    b[off + 3] = static_cast<unsigned char>(v);
}
inline uint32_t get32(const bytes &b, size_t off) {
    return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
           static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
}
inline std::string text_at(const bytes &b, size_t off, size_t max) {
    if (off >= b.size()) return {};
    const char *p = reinterpret_cast<const char *>(b.data() + off);
    return std::string(p, strnlen(p, std::min(max, b.size() - off)));
}

// A message of total bytes with the 20-byte header filled.
inline bytes message(size_t total, uint32_t type, int32_t pid, uint32_t key) {
    bytes b(total, 0);
    put32(b, 0, 1);
    put32(b, 4, type);
    put32(b, 8, static_cast<uint32_t>(pid));
    put32(b, 12, key);
    put32(b, 16, static_cast<uint32_t>(total - 4));
    return b;
}

// diagfetchd's health reply, 700 bytes: kind @20, task id @24, request type @28, code @32,
// text @36 (128), configuration block @164 (config id its first word).
inline bytes cd_reply(uint32_t task, int32_t pid, int32_t code, const char *text, uint32_t cfg,
                      uint32_t kind = 1, uint32_t rtype = 7) {
    bytes b = message(700, 8, pid, 24);
    put32(b, 20, kind);
    put32(b, 24, task);
    put32(b, 28, rtype);
    put32(b, 32, static_cast<uint32_t>(code));
    std::strncpy(reinterpret_cast<char *>(&b[36]), text, 127);
    put32(b, 164, cfg);
    return b;
}

// hostexecd's health reply: seq @20, msg type @24, command @28, status @32, data length @36,
// text @40 (128), data @172 (the 692-byte configuration block, config id first); sent with
// 172 + data length bytes after the priority word.
inline bytes ne_reply(uint32_t seq, int32_t pid, int32_t status, const char *text, uint32_t cfg,
                      uint32_t msg_type = 2, uint32_t command = 4) {
    bytes b = message(4 + 172 + 692, 11, pid, 25);
    put32(b, 20, seq);
    put32(b, 24, msg_type);
    put32(b, 28, command);
    put32(b, 32, static_cast<uint32_t>(status));
    put32(b, 36, 692);
    std::strncpy(reinterpret_cast<char *>(&b[40]), text, 127);
    put32(b, 172, cfg);
    return b;
}

// skmd's health reply, 560 bytes: seq @20, kind @24, command @28, status @32, data length @36,
// text @40 (512), config id @556.
inline bytes skm_reply(uint32_t seq, int32_t pid, int32_t status, const char *text, uint32_t cfg,
                       uint32_t kind = 2, uint32_t command = 1) {
    bytes b = message(560, 9, pid, 26);
    put32(b, 20, seq);
    put32(b, 24, kind);
    put32(b, 28, command);
    put32(b, 32, static_cast<uint32_t>(status));
    put32(b, 36, 4);
    std::strncpy(reinterpret_cast<char *>(&b[40]), text, 511);
    put32(b, 556, cfg);
    return b;
}

// A component's reply by index (0 HTTP, 1 telnet, 2 remote server).
inline bytes reply(int comp, uint32_t seq, int32_t pid, int32_t status, const char *text,
                   uint32_t cfg) {
    if (comp == 0) return cd_reply(seq, pid, status, text, cfg);
    if (comp == 1) return ne_reply(seq, pid, status, text, cfg);
    return skm_reply(seq, pid, status, text, cfg);
}

// A command to vitald: command @20, cookie @24.
inline bytes command(uint32_t cmd, uint32_t cookie, int32_t pid, uint32_t key) {
    bytes b = message(28, 10, pid, key);
    put32(b, 20, cmd);
    put32(b, 24, cookie);
    return b;
}

inline bool send(int key, const bytes &b) {
    return kvx_test::raw_send_record(key, b.data(), b.size());
}

// Receives one message from key, in the board layout (priority word first).
inline std::optional<bytes> recv(int key, std::chrono::milliseconds timeout) {
    auto m = kvx_test::raw_recv(key, timeout);
    if (!m) return std::nullopt;
    bytes b(4 + m->body.size(), 0);
    put32(b, 0, static_cast<uint32_t>(m->mtype));
    std::memcpy(b.data() + 4, m->body.data(), m->body.size());
    return b;
}

// The sequence number a request carries (task id @24 for HTTP, seq @20 for the others).
inline uint32_t request_seq(int comp, const bytes &req) { return get32(req, comp == 0 ? 24 : 20); }

// ---- fake clock: the wall clock is a counter; a sleep advances it (and, when asked, really
// sleeps a little, so that threads interleave) ----

inline std::atomic<long long> fake_wall{1000000};
inline std::atomic<int> fake_sleep_us{0};

inline const kvx_clock_ops fake_clock_ops = {
    [](struct timespec *ts) {
        ts->tv_sec = static_cast<time_t>(fake_wall.load());
        ts->tv_nsec = 0;
        return 0;
    },
    [](struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); },
    [](const struct timespec *req, struct timespec *) {
        if (fake_sleep_us.load() > 0) usleep(static_cast<useconds_t>(fake_sleep_us.load()));
        fake_wall += req->tv_sec;
        return 0;
    },
    [](const struct timespec *) { return -1; },
};

inline void fake_clock_install(long long wall, int sleep_us = 0) {
    fake_wall = wall;
    fake_sleep_us = sleep_us;
    kvx_clock_install(&fake_clock_ops);
}

// One key's value in a tuple file read as text (nullopt when absent).
inline std::optional<std::string> tuple_value(const std::string &board_path, const std::string &key) {
    const auto text = kvx_test::board_read(board_path);
    if (!text) return std::nullopt;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(pos, end - pos);
        pos = end + 1;
        const size_t sp = line.find(' ');
        if (line.substr(0, sp) == key) return sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return std::nullopt;
}

inline std::string conf(const std::string &policy, const std::string &poll, const std::string &fail,
                        const std::string &warn, int cfg_id = 5) {
    return "skm_cfg_key_cfg_id " + std::to_string(cfg_id) + "\nskm_cfg_key_policy_enable " +
           policy + "\nskm_cfg_key_poll_period " + poll + "\nskm_cfg_key_poll_period_fail " +
           fail + "\nskm_cfg_key_poll_warn_time " + warn + "\n";
}

}  // namespace hd_peer
