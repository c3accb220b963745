// skmd's dispatcher and client-id reader under a fuzzer. The first byte chooses: even, the rest
// is a received message (bit 1 puts skmd's pid and the right sender key into its header, bit 2
// its task id into the id words, so replies reach their tasks); odd, the rest is the client id
// of an upload the server begins, and the same text as the Corename and CaseID of a core command
// (the checks alone). Live tasks of every kind wait for the replies; what the
// handlers leave is released after each input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_ae_file.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"

namespace {

constexpr uint32_t kTypes[] = {SKMD_TASK_TELO,         SKMD_TASK_FILE_STATS, SKMD_TASK_CORE_CHECK,
                               SKMD_TASK_CORE_VALIDATION, SKMD_TASK_LOGFILE,    SKMD_TASK_DIRLIST};

void run_message(const uint8_t *data, size_t size, uint8_t mode) {
    skmd_tasks_reset();
    std::vector<skmd_task *> tasks;
    for (uint32_t type : kTypes) {
        skmd_task *t = skmd_create_task(type);
        if (t == nullptr) continue;
        if (type == SKMD_TASK_DIRLIST) {
            t->user_data = new skmd_listing_job{};
        } else if (type != SKMD_TASK_TELO) {
            auto *u = new file_upload{};
            u->slots[0].task_id = t->id;
            u->slots[0].byte_count = 4;
            t->user_data = u;
        }
        tasks.push_back(t);
    }
    alignas(8) static unsigned char buf[SKMD_MSG_BUFFER];
    std::memset(buf, 0, sizeof buf);
    const size_t n = size < sizeof buf ? size : sizeof buf;
    std::memcpy(buf, data, n);
    auto *hdr = reinterpret_cast<kvx_hdr *>(buf);
    if ((mode & 2) != 0 && n >= 20) {
        hdr->pid = getpid();
        hdr->sender_key = hdr->type == KVX_MSG_TYPE_CD ? KVX_QKEY_DIAGFETCHD
                          : hdr->type == KVX_MSG_TYPE_NE ? KVX_QKEY_SKMD
                                                         : KVX_QKEY_VITALD;
    }
    if ((mode & 4) != 0 && n >= 28 && !tasks.empty()) {
        const uint32_t id = tasks[(mode >> 4) % tasks.size()]->id;
        reinterpret_cast<be32 *>(buf + 20)->set(id);
        reinterpret_cast<be32 *>(buf + 24)->set(hdr->type == KVX_MSG_TYPE_CD ? id : 2);
    }
    // Commands that run the engine, read the board's files or answer on a queue are the
    // program tests'; every other path is taken.
    const uint32_t command = n >= 32 ? static_cast<uint32_t>(*reinterpret_cast<be32 *>(buf + 28)) : 0;
    if (!(hdr->type == KVX_MSG_TYPE_SKM && command >= 1 && command <= 5 && command != 2)) {
        skmd_dispatch_msg(buf, static_cast<int>(n));
    }
    for (skmd_task *t : tasks) {
        if (t->user_data == nullptr) continue;
        if (t->type == SKMD_TASK_DIRLIST) {
            skmd_release_listing(static_cast<skmd_listing_job *>(t->user_data));
        } else {
            delete static_cast<file_upload *>(t->user_data);
        }
        t->user_data = nullptr;
    }
    skmd_tasks_reset();
    skmd_set_log_mode(0);
}

void run_client_id(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string client = text.c_str();  // up to its first NUL, as the engine hands it over
    ae_file_upload_spec spec{"/etc/crash/core.1", 0, static_cast<int64_t>(size) - 8};
    ae_file_upload_spec *specs[] = {&spec, nullptr};
    ae_file_upload_request_param params{};
    params.mask = AE_UPLOAD_PARAM_CLIENT_ID;
    params.client_id = client.c_str();
    void *user = nullptr;
    skmd_on_file_upload_begin(1, specs, &params, &user);
    auto *u = static_cast<file_upload *>(user);
    if (u == nullptr) __builtin_trap();
    if (strnlen(u->path, sizeof u->path) == sizeof u->path || strnlen(u->case_id, sizeof u->case_id) == sizeof u->case_id ||
        strnlen(u->error_text, sizeof u->error_text) == sizeof u->error_text) {
        __builtin_trap();
    }
    if (u->path[0] != '\0' && !skmd_path_is_safe(u->path)) __builtin_trap();
    skmd_file_cleanup(u, 1);
    // A checked name or case id never carries what would split the client id built from it.
    char name[128], case_id[24], error[SKMD_ERROR_TEXT];
    if (skmd_check_core_name(client.c_str(), name, sizeof name, error) == 0 && std::strpbrk(name, ";=\n") != nullptr) {
        __builtin_trap();
    }
    if (skmd_check_case_id(client.c_str(), case_id, sizeof case_id, error) == 0 &&
        (std::strpbrk(case_id, ";= ") != nullptr || std::strlen(case_id) > 23)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    skmd_set_log_mode(0);
    if ((data[0] & 1) == 0) {
        run_message(data + 1, size - 1, data[0]);
    } else {
        run_client_id(data + 1, size - 1);
    }
    return 0;
}
