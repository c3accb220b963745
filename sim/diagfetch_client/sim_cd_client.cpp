// Stand-in requester of diagfetchd, for scripts/run.
//
//   sim_cd_client --setup HOST PORT ID    sets diagfetchd's keys in the configuration files
//                                         (policy on, plain HTTP, user admin, password "secret"
//                                         stored encrypted, not clustered; the system id ID
//                                         unless one is set already)
//   sim_cd_client --status FILE [--every S] [--path P]
//                                         every S seconds (default 3) asks for a health check and
//                                         a 1 MiB chunk of P (default /etc/log/big, offsets
//                                         going round its first 4 MiB) on queue key 24, waits for
//                                         the replies on key 31, and rewrites FILE with its counts
//                                         ("name value" lines) until SIGTERM
//            [--telo SUBJECT]             first asks once for a support report with SUBJECT
//                                         (diagfetchd asks the appliance and orders the mail)
//                                         and counts its outcome (telo_ok, telo_failed)
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_msg.h"
#include "qvcrypt/qvcrypt.h"

namespace {

// A key no program of scripts/run reads (skmd owns 26).
constexpr int kOwnKey = KVX_QKEY_SENSCLI;
volatile sig_atomic_t g_stop = 0;

// A request without payload.
struct plain_rqst {
    cd_msg msg;
};

void on_term(int) { g_stop = 1; }

bool write_text(const std::string &path, const std::string &text) {
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// diagfetchd's keys set in the configuration and appliance files, which may hold others' keys.
int setup(const char *host, const char *port, const char *system_id) {
    const std::string conf = kvx_board_path("/mnt/logs/etc/skm_conf");
    const std::string tarmo = kvx_board_path("/mnt/logs/etc/kvx_config_from_tarmo");
    const char *const conf_keys[][2] = {
        {"skm_cfg_key_policy_enable", "yes"},     {"skm_cfg_key_http_host", host},
        {"skm_cfg_key_http_port", port},          {"skm_cfg_key_http_username", "admin"},
        {"skm_cfg_key_http_ssl", "no"},
    };
    for (const auto &kv : conf_keys)
        if (set_tuple_prop(kv[0], kv[1], conf.c_str(), 1) != 0) return 1;
    unsigned char block[QV_PASSWD_BLOCK] = {};
    std::memcpy(block, "secret", 6);
    unsigned char cipher[QV_PASSWD_BLOCK];
    if (qv_encrypt(block, cipher, QV_PASSWD_BLOCK) != 0) return 1;
    if (set_tuple_prop_base64("skm_cfg_key_http_password", cipher, QV_PASSWD_BLOCK, conf.c_str(), 1) != 0) return 1;
    if (set_tuple_prop("IS_CLUSTERED_PELOX", "FALSE", tarmo.c_str(), 1) != 0) return 1;
    char name[128] = {};
    // The appliance's id, as others may have set it already.
    if (get_tuple_prop("system_id", name, sizeof name, tarmo.c_str()) != 0 &&
        set_tuple_prop("system_id", system_id, tarmo.c_str(), 1) != 0)
        return 1;
    if (get_tuple_prop("HOSTNAME", name, sizeof name, tarmo.c_str()) != 0)
        return set_tuple_prop("HOSTNAME", "node-1", tarmo.c_str(), 1) != 0;
    return 0;
}

template <typename T> T request(uint32_t type, uint32_t task) { return cd_request<T>(type, task, kOwnKey, getpid()); }

// The reply to task, waiting up to 30 s; its code, or -1.
int await(int qid, uint32_t task, int32_t *count) {
    for (int i = 0; i < 300 && !g_stop; ++i) {
        unsigned char buf[CD_REPLY_MAX] = {};
        auto *m = reinterpret_cast<cd_msg *>(buf);
        m->hdr.size = CD_REPLY_MAX - 4;
        if (kvx_readmsgq(qid, buf, 0, IPC_NOWAIT) < 0) {
            kvx_sleep_ms(100);
            continue;
        }
        if (m->task_id != task) continue;
        if (count != nullptr) *count = reinterpret_cast<cd_count_reply *>(buf)->count;
        return m->ret_code;
    }
    return -1;
}

struct counts {
    long health_ok = 0, health_failed = 0, chunks_ok = 0, chunks_failed = 0, bytes = 0;
    long telo_ok = 0, telo_failed = 0;
    int last_code = 0;
};

int run(const char *status, int every, const char *path, const char *telo) {
    const int cd = kvx_getqid(CD_QKEY, 0), own = kvx_getqid(kOwnKey, 0);
    if (cd < 0 || own < 0) return 1;
    // diagfetchd fills only files named as skmd names them, each once: a listing file of skmd's
    // pattern, made here for every chunk and removed after it (skmd's own buffers are skmd's,
    // which may be uploading at the same time).
    const std::string root = kvx_board_root();
    mkdir(kvx_board_path("/tmp/skmd").c_str(), 0700);
    counts c;
    uint32_t task = 1;
    if (telo != nullptr) {
        auto rq = request<cd_telo_rqst>(CD_RQST_TRIGGER_TELO, task);
        std::snprintf(rq.message, sizeof rq.message, "%s", telo);
        const int rc = kvx_sendmsgq(cd, &rq, IPC_NOWAIT) == 0 ? await(own, task, nullptr) : -1;
        (rc == 0 ? c.telo_ok : c.telo_failed)++;
        if (rc != 0) c.last_code = rc;
        ++task;
    }
    for (long round = 0; !g_stop; ++round) {
        auto health = request<plain_rqst>(CD_RQST_DO_HEALTH_CHK, task);
        if (kvx_sendmsgq(cd, &health, IPC_NOWAIT) == 0) {
            const int rc = await(own, task, nullptr);
            (rc == 0 ? c.health_ok : c.health_failed)++;
            if (rc != 0) c.last_code = rc;
        }
        ++task;
        auto data = request<cd_file_data_rqst>(CD_RQST_GET_FILE_DATA, task);
        std::snprintf(data.path, sizeof data.path, "%s", path);
        data.offset = static_cast<int64_t>(round % 4) * 1048576;
        data.length = 1048576;
        std::string made = kvx_board_path("/tmp/skmd/skmd_dst_file_list.XXXXXX");
        const int fd = mkstemp(made.data());
        if (fd >= 0) close(fd);
        std::snprintf(data.destn, sizeof data.destn, "%s", fd < 0 ? "" : made.substr(root.size()).c_str());
        data.destn_size = 1048576;
        if (kvx_sendmsgq(cd, &data, IPC_NOWAIT) == 0) {
            int32_t got = 0;
            const int rc = await(own, task, &got);
            if (rc == 0) {
                ++c.chunks_ok;
                c.bytes += got;
            } else {
                ++c.chunks_failed;
                c.last_code = rc;
            }
        }
        if (fd >= 0) unlink(made.c_str());
        ++task;
        char text[320];
        std::snprintf(text, sizeof text,
                      "health_ok %ld\nhealth_failed %ld\nchunks_ok %ld\nchunks_failed %ld\nbytes %ld\nlast_code %d\n"
                      "telo_ok %ld\ntelo_failed %ld\n",
                      c.health_ok, c.health_failed, c.chunks_ok, c.chunks_failed, c.bytes, c.last_code,
                      c.telo_ok, c.telo_failed);
        write_text(status, text);
        for (int i = 0; i < every * 10 && !g_stop; ++i) kvx_sleep_ms(100);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--setup") == 0) return setup(argv[2], argv[3], argv[4]);
    const char *status = nullptr;
    const char *path = "/etc/log/big";
    const char *telo = nullptr;
    int every = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--status") == 0) status = argv[i + 1];
        else if (std::strcmp(argv[i], "--every") == 0) every = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--path") == 0) path = argv[i + 1];
        else if (std::strcmp(argv[i], "--telo") == 0) telo = argv[i + 1];
    }
    if (status == nullptr) {
        std::fprintf(stderr, "usage: sim_cd_client --setup HOST PORT ID | --status FILE [--every S] [--path P] [--telo SUBJECT]\n");
        return 2;
    }
    std::signal(SIGTERM, on_term);
    std::signal(SIGINT, on_term);
    return run(status, every, path, telo);
}
