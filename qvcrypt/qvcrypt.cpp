// Credential encryption: the board key, AES-128-CBC with a fixed initialisation vector, and the
// reading of stored passwords.
#include "qvcrypt/qvcrypt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/tupleslib.h"

extern char **environ;

namespace {

// The initialisation vector of every encryption and every decryption, on every board and in
// every program. Stored passwords can only be read back with this value: never change it.
constexpr std::array<unsigned char, 16> qvcrypt_fixed_iv = {
    0x33, 0xfc, 0xec, 0x5b, 0x85, 0xfa, 0x61, 0xf3,
    0x49, 0x66, 0x34, 0x71, 0xf1, 0x05, 0x29, 0x1b,
};

constexpr const char *kEnvTool = "/usr/local/bin/fw_printenv";
constexpr size_t kKeyTableSize = 128;
constexpr unsigned kKeyBits = 128;
// The first line of the tool's output is read with at most this many characters.
constexpr size_t kLineMax = 127;

using key_block = std::array<unsigned char, kKeyTableSize>;

// Built once per process, on first use; never stored or logged.
key_block qvcrypt_key_table;
std::atomic<bool> qvcrypt_key_built{false};
std::mutex qvcrypt_key_mutex;

// Fills the block with line, NUL, line, NUL, ... the last copy cut so that the block ends with a
// NUL in its last byte.
void fill_block(const char *line, size_t len, key_block &block) {
    size_t pos = 0;
    while (pos < block.size() - 1) {
        const size_t take = std::min(len, block.size() - 1 - pos);
        std::memcpy(block.data() + pos, line, take);
        pos += take;
        if (pos < block.size()) block[pos++] = 0;
    }
    block[block.size() - 1] = 0;
}

// Runs "fw_printenv -n <name>" (the board path, an argument vector, no shell) and fills block
// from the first line of its output. 0 or -1 (logged).
int read_board_string(const char *name, key_block &block) {
    static constexpr const char *fn = "qvcrypt_generate_key_no_lock";
    const std::string path = kvx_board_path(kEnvTool);
    const std::string command = path + " -n " + name;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        kvx_log(LOG_ERR, "%s: popen for %s failed. (%s)", fn, command.c_str(),
                std::strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("-n"),
                    const_cast<char *>(name), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        kvx_log(LOG_ERR, "%s: popen for %s failed. (%s)", fn, command.c_str(),
                std::strerror(err));
        return -1;
    }

    std::array<char, kLineMax + 1> line{};
    size_t len = 0;
    FILE *out = fdopen(fds[0], "r");
    if (out == nullptr) {
        close(fds[0]);
    } else {
        if (std::fgets(line.data(), static_cast<int>(line.size()), out) != nullptr) {
            len = std::strlen(line.data());
        }
        // Read to the end, so the tool never fails on a closed pipe.
        std::array<char, 256> rest;
        while (std::fread(rest.data(), 1, rest.size(), out) > 0) {
        }
        std::fclose(out);
    }

    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    int code = -1;
    if (got == pid) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (code != 0 || len == 0) {
        kvx_log(LOG_ERR, "%s: %s failed with error code %d", fn, command.c_str(), code);
        explicit_bzero(line.data(), line.size());
        return -1;
    }
    fill_block(line.data(), len, block);
    explicit_bzero(line.data(), line.size());
    return 0;
}

int qvcrypt_generate_key_no_lock() {
    key_block serial{};
    key_block ethaddr{};
    int rc = read_board_string("serial#", serial);
    if (rc == 0) rc = read_board_string("ethaddr", ethaddr);
    if (rc == 0) {
        for (size_t i = 0; i < qvcrypt_key_table.size(); ++i) {
            qvcrypt_key_table[i] = serial[i] ^ ethaddr[i];
        }
        qvcrypt_key_built.store(true, std::memory_order_release);
    }
    explicit_bzero(serial.data(), serial.size());
    explicit_bzero(ethaddr.data(), ethaddr.size());
    return rc;
}

// 0 when the key table is built (building it on first use), -1 when it cannot be.
int qvcrypt_key_ready() {
    if (qvcrypt_key_built.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> guard(qvcrypt_key_mutex);
    if (qvcrypt_key_built.load(std::memory_order_acquire)) return 0;
    return qvcrypt_generate_key_no_lock();
}

int qv_crypt(int mode, const unsigned char *in, unsigned char *out, int len, const char *fn) {
    std::array<unsigned char, 16> iv = qvcrypt_fixed_iv;
    if (out != nullptr && len > 0) std::memset(out, 0, static_cast<size_t>(len));
    if (in == nullptr || out == nullptr || len < 0 || len % 16 != 0) {
        kvx_log(LOG_ERR, "%s: bad buffer or length %d (a multiple of 16 is needed)", fn, len);
        return -2;
    }
    if (qvcrypt_key_ready() != 0) return -1;

    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int rc = mode == MBEDTLS_AES_ENCRYPT
                 ? mbedtls_aes_setkey_enc(&ctx, qvcrypt_key_table.data(), kKeyBits)
                 : mbedtls_aes_setkey_dec(&ctx, qvcrypt_key_table.data(), kKeyBits);
    if (rc == 0) {
        rc = mbedtls_aes_crypt_cbc(&ctx, mode, static_cast<size_t>(len), iv.data(), in, out);
    }
    mbedtls_aes_free(&ctx);
    if (rc != 0) {
        std::memset(out, 0, static_cast<size_t>(len));
        kvx_log(LOG_ERR, "%s: AES failed with error code %d", fn, rc);
        return -2;
    }
    return 0;
}

}  // namespace

extern "C" int qv_encrypt(const unsigned char *in, unsigned char *out, int len) {
    return qv_crypt(MBEDTLS_AES_ENCRYPT, in, out, len, "qv_encrypt");
}

extern "C" int qv_decrypt(const unsigned char *in, unsigned char *out, int len) {
    return qv_crypt(MBEDTLS_AES_DECRYPT, in, out, len, "qv_decrypt");
}

extern "C" int get_tuple_passwd(const char *key, char *out, int outsize, const char *file) {
    std::array<unsigned char, TUPLE_B64_MAX_BYTES> stored;
    int n = 0;
    int rc = get_tuple_prop_base64(key, stored.data(), static_cast<int>(stored.size()), &n, file);
    if (rc != 0) {
        kvx_log(LOG_ERR, "%s: get_tuple_prop_base64 failed with error code %d",
                "get_tuple_passwd", rc);
        return -1;
    }
    if (out == nullptr || n > outsize) {
        kvx_log(LOG_ERR, "%s: buffer too small. (supplied %d; needed %d)", "get_tuple_passwd",
                out == nullptr ? 0 : outsize, n);
        return -1;
    }
    auto *clear = reinterpret_cast<unsigned char *>(out);
    rc = qv_decrypt(stored.data(), clear, n);
    explicit_bzero(stored.data(), stored.size());
    if (rc != 0) return -2;
    if (std::memchr(clear, 0, static_cast<size_t>(n)) == nullptr) {
        explicit_bzero(clear, static_cast<size_t>(n));
        kvx_log(LOG_ERR, "%s: the stored value of %s does not decrypt to a password",
                "get_tuple_passwd", key);
        return -2;
    }
    return 0;
}
