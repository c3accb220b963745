// Core-file validation, a walk of the core's chunk chain with 4-byte range reads, one read per
// step between requests; and the health check with its host verification.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/msg.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_http.h"
#include "diagfetchd/cd_work.h"
#include "diagfetchd/cd_xml.h"

// Checks core files on the appliance without downloading them, and runs the health check.
// start_core_validation stores the job in the control block; after that core_validation_step
// advances it, first through verify_core_magic_no and then through read_core, one chunk header at
// a time. Both fetch their words with core_validation at validation_offset, and core_word_write_cb
// swaps the bytes while g_cd_core_reversed is set. The health check runs verify_host and then
// verify_dir_listing over the same curl handle.
int g_cd_core_reversed = 0;

namespace {

constexpr uint32_t kMagicChain = 0xDEAFBABC;
constexpr uint32_t kMagicSkip = 0xDEAFBABE;
constexpr uint32_t kReadsPerLog = 3000;

bool is_magic(uint32_t w) { return w == kMagicChain || w == kMagicSkip; }

// The core ends before a word of `need` bytes at the offset (compared without an addition that
// an appliance's size near the top of the range could overflow).
bool past_end(const cd_ctrl_blk *cb, int64_t need) {
    // The first test keeps the subtraction from going negative. With core_size 10 and offset 8 two
    // bytes are left, so a need of 4 is past the end.
    return cb->validation_offset > cb->core_size || need > cb->core_size - cb->validation_offset;
}

// The 4-byte word read: the sink with the range and its limit, and the word it delivered.
struct core_word {
    cd_sink sink;
    unsigned char bytes[4] = {};
    // Keeps this value until all four bytes have arrived.
    uint32_t word = 0xFFFFFFFFu;
};

// Gives the verdict on the file itself, which core_validation_step counts; a failed transfer
// returns its own code instead.
int corrupt(const cd_ctrl_blk *cb, const char *why) {
    CD_LOG_LIMITED(0, LOG_ERR, "core file %s is corrupt: %s at offset %lld", cb->validation_path, why,
                  static_cast<long long>(cb->validation_offset));
    return CD_CORE_CORRUPT;
}

}  // namespace

// curl may deliver the four bytes in several pieces, so the word is put together only once the
// sink holds them all. Returning less than size * n makes curl abort the transfer.
size_t core_word_write_cb(char *data, size_t size, size_t n, void *p) {
    auto *cw = static_cast<core_word *>(p);
    // The sink refuses what is not the range asked for, and more than its four bytes.
    const size_t took = cd_sink_write(data, size, n, &cw->sink);
    if (took == size * n && cw->sink.bytes == static_cast<long long>(sizeof cw->bytes)) {
        // The first byte is the highest: 00 00 01 00 reads as 256, or as 65536 when
        // g_cd_core_reversed is set.
        uint32_t w = static_cast<uint32_t>(cw->bytes[0]) << 24 | static_cast<uint32_t>(cw->bytes[1]) << 16 |
                     static_cast<uint32_t>(cw->bytes[2]) << 8 | cw->bytes[3];
        cw->word = g_cd_core_reversed ? __builtin_bswap32(w) : w;
    }
    return took;
}

// Returns 0 once the validation is started, not finished; the verdict comes later from
// core_validation_step. The control block has room for one job, hence the busy code for a second.
int process_validate_core_rqst(cd_ctrl_blk *cb, const cd_path_rqst &rq, uint32_t task_id, int reply_key,
                               int32_t pid) {
    if (cb->validation_running) return CD_VALIDATION_BUSY;
    if (check_file_path(cb, rq.path, cb->rqst_path, sizeof cb->rqst_path) != 0) return CD_INVALID_PATH;
    int64_t size = -1;
    int32_t mtime = -1;
    if (int rc = cd_size_request(cb, cb->rqst_path, &size, &mtime); rc != 0) return rc;
    // The request can succeed without telling a size, in which case the initial -1 is still there.
    // The walk cannot do without it, as every bound is checked against core_size.
    if (size < 0) return CD_FILE_SIZE;
    start_core_validation(task_id, cb->rqst_path, size, reply_key, pid, cb);
    return 0;
}

void start_core_validation(uint32_t task_id, const char *path, int64_t size, int reply_key, int32_t pid,
                           cd_ctrl_blk *cb) {
    std::snprintf(cb->validation_path, sizeof cb->validation_path, "%s", path);
    cb->core_size = size;
    // Offset 0 also marks the magic number as not yet checked; core_validation_step chooses its
    // path by it.
    cb->validation_offset = 0;
    cb->validation_task_id = task_id;
    cb->validation_reply_key = static_cast<uint32_t>(reply_key);
    cb->validation_pid = pid;
    cb->range_rqst_count = 0;
    cb->validation_running = 1;
    // Receiving must not block while a validation runs, or the walk would stand still until the
    // next request.
    cb->rcv_flags = IPC_NOWAIT;
}

// Reads the word at validation_offset and leaves the offset alone; moving it is up to the callers.
// *word is meaningful only when 0 is returned.
int core_validation(cd_ctrl_blk *cb, uint32_t *word) {
    *word = 0xFFFFFFFFu;
    const long long first = cb->validation_offset;
    char range[32];
    // Both ends of an HTTP range are included, so offset 112 gives "112-115", four bytes.
    const int n = std::snprintf(range, sizeof range, "%lld%s%lld", first, "-", first + 3);
    if (n < 0 || n >= static_cast<int>(sizeof range)) return CD_INVALID_PARAMS;
    core_word cw;
    cd_sink &sink = cw.sink;
    sink.mem = cw.bytes;
    sink.mem_cap = sizeof cw.bytes;
    sink.limit = sizeof cw.bytes;
    // More than four bytes means that the server ignored the range, so the overflow is reported as
    // missing range support.
    sink.over_code = CD_NO_RANGE_SUPPORT;
    sink.need_partial = true;
    sink.range_first = first;
    sink.range_last = first + 3;
    CURL *h = cb->curl;
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_RANGE, range);
    cd_attach_sink(h, &sink);
    // Set after cd_attach_sink so that the word callback is the one in force, with the whole
    // core_word as its argument.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, core_word_write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &cw);
    const int rc = cd_transfer(cb, h, cb->validation_path, &sink);
    cd_detach_sink(h);
    // The handle is shared: a later transfer with a plain cd_sink would otherwise have it treated
    // as a core_word. The sink must be detached before returning too, because it lives on this
    // stack frame.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, cd_sink_write);
    ++cb->range_rqst_count;
    // A long chain means very many small requests, so the walk pauses at regular intervals. Failed
    // reads count as well.
    if (cb->range_rqst_count % CD_CORE_READS_PER_PAUSE == 0) kvx_sleep(CD_CORE_PAUSE_SECONDS);
    if (cb->range_rqst_count % kReadsPerLog == 0)
        kvx_log(LOG_DEBUG, "core_validation: number of rqsts to tarmo %d \n", static_cast<int>(cb->range_rqst_count));
    if (rc != 0) return rc;
    if (sink.bytes < static_cast<long long>(sizeof cw.bytes)) return corrupt(cb, "short word");
    *word = cw.word;
    return 0;
}

// On success leaves validation_offset at the first chunk header, which is at 8 for a kMagicChain
// core. Bytes 4 to 7 are passed over unread.
int verify_core_magic_no(cd_ctrl_blk *cb) {
    if (past_end(cb, 4)) return corrupt(cb, "no magic number");
    uint32_t word = 0;
    if (int rc = core_validation(cb, &word); rc != 0) return rc;
    if (!is_magic(word)) {
        if (!is_magic(__builtin_bswap32(word))) {
            CD_LOG_LIMITED(0, LOG_DEBUG, "incorrect magic number \n");
            CD_LOG_LIMITED(0, LOG_ERR, "Invalid core file magic number - %x for the file %s", word, cb->validation_path);
            return CD_CORE_CORRUPT;
        }
        g_cd_core_reversed = 1;
        word = __builtin_bswap32(word);
    }
    CD_LOG_LIMITED(0, LOG_DEBUG, "verify_core_magic_no method: core file magic number verified \n");
    cb->validation_offset = 8;
    if (word == kMagicSkip) {
        if (past_end(cb, 4)) return corrupt(cb, "header cut");
        uint32_t skip = 0;
        if (int rc = core_validation(cb, &skip); rc != 0) return rc;
        if (skip == 0) return corrupt(cb, "zero header length");
        // The length word itself takes 4 bytes: a header length of 100 puts the first chunk at 8 +
        // 100 + 4 = 112. The sum is made in 64 bits so that a large length cannot wrap.
        cb->validation_offset = 8 + static_cast<int64_t>(skip) + 4;
    }
    return 0;
}

// Handles one chunk header: 0 means that more follow, CD_CORE_VALID that the end marker was found.
// The marker is two zero words, a zero length and the word after it.
int read_core(cd_ctrl_blk *cb) {
    if (past_end(cb, 4)) return corrupt(cb, "chunk header past the end");
    uint32_t length = 0;
    if (int rc = core_validation(cb, &length); rc != 0) return rc;
    if (length != 0) {
        // The next header lies beyond the core when the step is longer than what is left.
        if (static_cast<int64_t>(length) + 8 > cb->core_size - cb->validation_offset)
            return corrupt(cb, "chunk points past the end");
        cb->validation_offset += static_cast<int64_t>(length) + 8;
        return 0;
    }
    if (past_end(cb, 8)) return corrupt(cb, "end marker cut");
    cb->validation_offset += 4;
    uint32_t end = 0;
    if (int rc = core_validation(cb, &end); rc != 0) return rc;
    if (end != 0) return corrupt(cb, "bad end marker");
    CD_LOG_LIMITED(0, LOG_DEBUG, "read_core mthd: reached the last chunk of the core file\n");
    return CD_CORE_VALID;
}

// Does one piece of work, so that requests can be served between calls. validation_running is not
// cleared here, whatever the result; ending the job is left to the caller.
int core_validation_step(cd_ctrl_blk *cb) {
    if (!cb->validation_running) return CD_INVALID_STATE;
    int rc = build_url(cb, cb->validation_path);
    if (rc == 0) rc = cb->validation_offset == 0 ? verify_core_magic_no(cb) : read_core(cb);
    // Only a verdict on the file is counted and saved; transfer errors and the 0 for an unfinished
    // walk pass through.
    if (rc == CD_CORE_CORRUPT || rc == CD_CORE_VALID) {
        cd_count(rc == CD_CORE_VALID ? g_cd_stats.cores_valid : g_cd_stats.cores_corrupt);
        cd_stats_write(g_cd_stats_fd, &g_cd_stats, sizeof g_cd_stats);
    }
    return rc;
}

// The listings are tried only after the host has passed, and the first failure gives the result.
// The count changes g_cd_stats in memory and reaches the file with the next write of the record.
int do_health_chk(cd_ctrl_blk *cb) {
    int rc = verify_host(cb);
    if (rc != 0) {
        CD_LOG_LIMITED(0, LOG_ERR, "verify_host: health check failed with ret_code %d (%s)\n", rc, cd_ret_code_str(rc));
    } else {
        rc = verify_dir_listing(cb);
        if (rc != 0)
            CD_LOG_LIMITED(0, LOG_ERR, "verify_dir_listing: health check failed with ret_code %d (%s)\n", rc,
                          cd_ret_code_str(rc));
    }
    cd_count(rc == 0 ? g_cd_stats.health_passed : g_cd_stats.health_failed);
    return rc;
}

int verify_host(cd_ctrl_blk *cb) {
    if (cb->clustered) {
        if (int rc = invoke_dorq(cb, DORQ_NET_INTERFACE_GET_ITER, cb->node_name); rc != 0) return rc;
        // The search and the switch below probe within one deadline.
        cd_probe_scope probes(cb);
        get_mgmt_ip(cb);
        get_qvi_cluster_index(cb);
        const bool on_cluster = cb->config->using_cluster_host != 0;
        // Switches when the address in use and qvi_in_use disagree, in either direction; when they
        // agree the route stays.
        if ((!on_cluster && cb->qvi_in_use) || (on_cluster && !cb->qvi_in_use)) switch_to_alternate_ip(cb);
    }
    char system_id[32] = {};
    const std::string tarmo = kvx_board_path(CD_TARMO_CONF);
    // Required on both routes, although only an unclustered appliance has its id compared with it
    // below.
    if (get_tuple_prop("system_id", system_id, sizeof system_id, tarmo.c_str()) != 0 || system_id[0] == '\0') {
        CD_LOG_LIMITED(0, LOG_ERR, "verify_host method: error reading system_id tuple");
        return CD_CONFIG_READ;
    }
    // Cleared first, so that an earlier check's result cannot pass for this one.
    cb->autoindex_enabled = 0;
    if (cb->clustered) return 0;
    if (int rc = invoke_dorq(cb, DORQ_SYSTEM_GET_INFO, nullptr); rc != 0) return rc;
    if (std::strcmp(cb->system_id, system_id) != 0) {
        CD_LOG_LIMITED(0, LOG_ERR, "appliance system id %s does not match the configured %s", cb->system_id, system_id);
        return CD_SYSTEM_ID_MISMATCH;
    }
    if (int rc = invoke_dorq(cb, DORQ_AUTOINDEX_ENABLE, nullptr); rc != 0) return rc;
    return cb->autoindex_enabled ? 0 : CD_AUTOINDEX_OFF;
}

int verify_dir_listing(cd_ctrl_blk *cb) {
    // The pages prove that the directories can be listed; nothing reads them, so their bodies
    // are discarded as they arrive (a page that never ends runs into the health time-out).
    int rc = 0;
    for (int dir = 0; dir < 2 && rc == 0; ++dir) {
        // The appliance's own names on the cluster route; build_url maps either form.
        const bool cluster = cb->config->using_cluster_host != 0;
        const char *path = dir == 0 ? (cluster ? "/etc/log/" : "/logs/") : (cluster ? "/etc/crash/" : "/cores/");
        cd_sink sink;  // neither file nor memory: the body is discarded
        CURL *h = cb->curl;
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Asks for the whole page and replaces any four-byte range a core read may have set on
        // this handle.
        curl_easy_setopt(h, CURLOPT_RANGE, "0-");
        cd_attach_sink(h, &sink);
        rc = cd_transfer(cb, h, path, &sink);
        cd_detach_sink(h);
        if (rc != 0) CD_LOG_LIMITED(0, LOG_ERR, "error fetching %s \n", path);
    }
    return rc;
}
