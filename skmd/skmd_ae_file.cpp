// skmd_ae_file: the file-upload pipeline and the server commands skmd carries out itself.
#include "skmd/skmd_ae_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <syslog.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "diagfetchd/cd_msg.h"
#include "hostexecd/ne_msg.h"
#include "skmd/drm/ae_soap.h"
#include "skmd/drm/ae_xml.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_msg.h"

namespace {

constexpr const char *kModule = "skmd_ae_file";

// The reason of a failed server command: the engine copies it when it posts the status.
char g_command_error[SKMD_ERROR_TEXT];

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// True for the three task types whose request asks for one piece of a file. skmd_create_send_msg
// refuses these without a chunk slot, because buffer, offset and length come from the slot.
bool is_chunk_type(uint32_t type) {
    return type == SKMD_TASK_MANUAL_CORE || type == SKMD_TASK_AUTO_CORE || type == SKMD_TASK_LOGFILE;
}

// Copies text into a fixed field when it fits (terminated); false when it does not.
bool fits_into(char *field, size_t size, const char *text) {
    // A text of exactly size characters is refused, since the terminator needs a byte too: a
    // 24-byte field takes 23 characters at most. On refusal the field is left untouched, so
    // callers either report the failure or have checked the length beforehand.
    const size_t n = std::strlen(text);
    if (n >= size) return false;
    std::memcpy(field, text, n + 1);
    return true;
}

// Creates a board file from template (a board path), keeping its board name in name.
int make_temp(const char *templ, char *name, size_t size) {
    // mkstemp writes the chosen name over the X's of its argument, so the path has to be a
    // private, writable copy and not the template constant itself.
    std::string path = kvx_board_path(templ);
    const int fd = mkstemp(path.data());
    if (fd < 0) return -1;
    const std::string root = kvx_board_root();
    // Only the part behind the board root is kept. Users of the name put the root in front again
    // with kvx_board_path, so a stored host path would get the root twice.
    const std::string board = path.substr(root.size());
    if (!fits_into(name, size, board.c_str())) {
        close(fd);
        unlink(path.c_str());
        // Set after close and unlink, which may change errno themselves. Callers print errno as
        // the cause of the failure.
        errno = ENAMETOOLONG;
        return -1;
    }
    // The caller owns the descriptor and must close it. The file itself stays behind under the
    // name in name.
    return fd;
}

// A null or empty name means that no file was made, and nothing happens. Without the test for
// empty text, the path built would be that of the root alone.
void remove_board_file(const char *name) {
    if (name != nullptr && name[0] != '\0') unlink(kvx_board_path(name).c_str());
}

// The chunk buffers' board names, by buffer id. Each serves one request: made fresh from the
// template for the request, removed once read, or when its request is given up.
char g_buf_names[3][64];

// Text and status are set together: the status makes skmd_file_upload return -1 on its next call,
// and the text is the reason kept with the upload. The text goes through "%s", so a percent sign
// in it is harmless.
void fail_upload(file_upload *upload, const char *text) {
    skmd_snprintf(upload->error_text, sizeof upload->error_text, "%s", text);
    upload->status = SKMD_UPLOAD_FAILED;
}

// The spec of the file now being sent. It can be null, and file_index moves on as soon as the last
// byte of a file is handed over, so callers test the result before they use it.
ae_file_upload_spec *current_spec(const file_upload *upload) {
    return upload->specs != nullptr ? upload->specs[upload->file_index] : nullptr;
}

// The engine's time has microseconds where the clock has nanoseconds; the division cuts and does
// not round, so 1999 ns becomes 1 us.
ae_time_value now_value() {
    const struct timespec ts = kvx_wall_now();
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec / 1000)};
}

// The event of a core upload's step ("<what> (path). Case ID (case id)").
void post_core_event(const file_upload *upload, const char *what) {
    char name[256];
    skmd_snprintf(name, sizeof name, "%s (%s). Case ID (%s)", what, upload->path, upload->case_id);
    // The whole message is in the event's name; the body is passed as empty text.
    skmd_post_event(name, 1, "%s", "");
}


}  // namespace

// ---------------------------------------------------------------- file access

int skmd_file_open(const char *name, int flags) {
    (void)flags;
    // At least one letter or digit is required, which turns away null, an empty name and names
    // such as "/" or "..". A directory with a proper name passes here and is refused by the file
    // type check below.
    bool named = false;
    for (const char *p = or_empty(name); *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)) != 0) named = true;
    }
    if (!named) {
        skmd_log_msg(LOG_ERR, "Passed in file name is not a string");
        return -1;
    }
    const std::string path = kvx_board_path(name);
    // Up to three tries, but only an interrupted open is repeated. With any other error, such as a
    // missing file, the loop is left at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never through a link, and only a regular file: opening without blocking keeps a FIFO
        // put in a buffer's place from holding the loop.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st {};
            // The type is checked on the open descriptor, not on the path, so the file checked is
            // the one that will be read. F_SETFL with 0 then takes O_NONBLOCK off again; the
            // access mode and close-on-exec are not affected by it.
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) == 0) return fd;
            close(fd);
            skmd_log_msg(LOG_ERR, "Could not open the file (%s) for read in file upload: not a regular file", name);
            // close and the log call may have changed errno, and callers put strerror(errno) into
            // the upload's error text.
            errno = EINVAL;
            return -1;
        }
        if (errno != EINTR) break;
        kvx_sleep(1);
    }
    kvx_log_errno(LOG_ERR, "Could not open the file (%s) for read in file upload", name);
    return -1;
}

// Reads up to count bytes and returns how many came, which can be fewer, or 0 at the end of the
// file. If the last read failed the result is -1, even when earlier reads had delivered bytes, so
// a caller does not get a partial count for a failed read.
int skmd_file_read(int fd, char *buffer, int count) {
    int done = 0;
    // One budget for interrupted and for partial reads together. With count 100 and reads of 40,
    // 30 and 20 bytes it goes 3, 2, 1, 0, the loop stops, and 90 is returned.
    int attempts = 3;
    ssize_t rc = 0;
    while (done < count) {
        rc = read(fd, buffer + done, static_cast<size_t>(count - done));
        // End of file: rc is 0, so the bytes gathered so far are returned and not -1.
        if (rc == 0) break;
        if (rc < 0) {
            if ((errno == EINTR || errno == EAGAIN) && --attempts > 0) {
                kvx_sleep(1);
                continue;
            }
            break;
        }
        done += static_cast<int>(rc);
        if (done < count) {
            // A partial read: the rest may still be on its way.
            if (--attempts <= 0) break;
            kvx_sleep(1);
        }
    }
    skmd_log_msg(LOG_DEBUG, "End of skmd_file_read in %s. Bytes read (%d)", kModule, done);
    return rc < 0 ? -1 : done;
}

// ---------------------------------------------------------------- chunk arithmetic

int skmd_get_next_buf_id(const file_upload *upload) {
    // Ids are given out as the highest one in use plus one, starting from 1, because 0 marks a
    // slot that has had no buffer yet. With ids 1 and 2 in the slots the result is 3. Once the
    // highest id has been given out the result is -1, and further chunks have to reuse a buffer.
    uint32_t largest = 0;
    for (const auto &s : upload->slots) largest = std::max(largest, s.buffer_id);
    if (largest + 1 > SKMD_CHUNK_SLOTS) {
        skmd_log_msg(LOG_INFO, "Could not get a free buf id");
        return -1;
    }
    return static_cast<int>(largest + 1);
}

// Buffers of slots already handed over (state 1) are used again before a new id is taken. The loop
// in skmd_file_dis_data ends when this returns -1, so the number of chunks under way is bounded by
// the number of buffers.
int skmd_get_free_buf_id(const file_upload *upload) {
    for (const auto &s : upload->slots) {
        if (s.state == 1 && s.buffer_id != 0) return static_cast<int>(s.buffer_id);
    }
    return skmd_get_next_buf_id(upload);
}

// States 0 (not used yet) and 1 (handed over) both count as free. State 2 is a chunk that has been
// asked for and 3 is the state that skmd_get_read_buf picks from; a slot in either still holds a
// chunk the engine has to get.
skmd_chunk_slot *skmd_get_free_buf_location(file_upload *upload) {
    for (int i = 0; i < SKMD_CHUNK_SLOTS; ++i) {
        if (upload->slots[i].state == 0 || upload->slots[i].state == 1) {
            skmd_log_msg(LOG_INFO, "Found free buf location. at (%d)", i);
            return &upload->slots[i];
        }
    }
    return nullptr;
}

// The next chunk starts where the furthest known chunk ends, whatever its slot's state. This works
// because a slot keeps its offset and byte count after the hand-over. Slots of 1000 bytes at 0,
// 1000 and 2000 give 3000. When the engine resumes a file at position 5000 with fresh slots, the
// position wins.
int64_t skmd_get_next_offset(const file_upload *upload, int64_t position) {
    int64_t next = 0;
    for (const auto &s : upload->slots) {
        skmd_log_msg(LOG_INFO, "Cureent offset and bytes read are %lld and %d", static_cast<long long>(s.offset),
                     s.byte_count);
        next = std::max(next, s.offset + s.byte_count);
    }
    skmd_log_msg(LOG_INFO, "New offset is %lld", static_cast<long long>(next));
    if (position > next) {
        skmd_log_msg(LOG_INFO, "Resuming from an older file offset (%lld)", static_cast<long long>(position));
        next = position;
    }
    return next;
}

// A full chunk, or what is left of the file. With a chunk size of 1000 and a file of 2500 bytes,
// offset 1000 gives 1000 and offset 2000 gives 500. The offset must be below the file size, which
// skmd_file_dis_data checks first; otherwise the result would be zero or negative.
int32_t skmd_get_next_byte_count(const file_upload *upload, int64_t offset) {
    if (offset + SKMD_CHUNK_SIZE <= upload->stat.size) return SKMD_CHUNK_SIZE;
    return static_cast<int32_t>(upload->stat.size - offset);
}

// Numbers start at 1, since skmd_get_read_buf takes 0 for a slot without a chunk. Slots already
// handed over count as well, so the numbers keep growing in the order of the file's offsets.
uint64_t skmd_get_next_chunk_seq(const file_upload *upload) {
    uint64_t largest = 0;
    for (const auto &s : upload->slots) largest = std::max(largest, s.chunk_seq);
    return largest + 1;
}

skmd_chunk_slot *skmd_find_buf_slot(file_upload *upload, uint32_t task_id) {
    for (auto &s : upload->slots) {
        skmd_log_msg(LOG_DEBUG, "Examining buf slot with task (%u)", s.task_id);
        // Id 0 must not match: slots whose chunk was handed over have task_id 0, and a message
        // without a task would otherwise be tied to one of them.
        if (s.task_id == task_id && task_id != 0) return &s;
    }
    return nullptr;
}

void skmd_buf_file_remove(int buffer_id) {
    if (buffer_id < 1 || buffer_id > 3) return;
    char *name = g_buf_names[buffer_id - 1];
    // A file that is already gone counts as removed. Other errors are logged, but the caller is
    // not told.
    if (name[0] != '\0' && unlink(kvx_board_path(name).c_str()) != 0 && errno != ENOENT)
        skmd_log_msg(LOG_ERR, "Could not remove the chunk buffer (%s): %s", name, std::strerror(errno));
    // The name is forgotten even when the unlink failed, so the next request gets a new file and
    // does not go on with the old one.
    name[0] = '\0';
}

// Returns the board name of a new, empty file for this buffer, or null. The pointer leads into
// g_buf_names and its text changes when the same buffer is made or removed again, so a caller that
// needs the name longer has to copy it.
const char *skmd_buf_file_make(int buffer_id) {
    if (buffer_id < 1 || buffer_id > 3) {
        skmd_log_msg(LOG_ERR, "Could not find the name for (%d)", buffer_id);
        return nullptr;
    }
    // A name serves one request: whoever learnt the last one (a request can be read off key 24)
    // finds it gone.
    skmd_buf_file_remove(buffer_id);
    char *name = g_buf_names[buffer_id - 1];
    // The size is taken from the table, because name is a pointer here and sizeof name would give
    // the size of that pointer.
    const int fd = make_temp(SKMD_BUF_TEMPLATE, name, sizeof g_buf_names[0]);
    if (fd < 0) {
        skmd_log_msg(LOG_ERR, "Could not make the chunk buffer (%d) from (%s): %s", buffer_id, SKMD_BUF_TEMPLATE,
                     std::strerror(errno));
        name[0] = '\0';
        return nullptr;
    }
    // Only the name is needed from here on: diagfetchd is told where to write, and skmd opens the
    // file again by name when it reads the chunk.
    close(fd);
    return name;
}

// The name of the buffer's present file. If there is none, a new empty file is made;
// skmd_upload_chunk then reads 0 bytes from it and treats that as a short chunk.
const char *skmd_buf_file_name(int buffer_id) {
    if (buffer_id >= 1 && buffer_id <= 3 && g_buf_names[buffer_id - 1][0] != '\0') return g_buf_names[buffer_id - 1];
    return skmd_buf_file_make(buffer_id);
}

// Finds the chunk the engine must get next. Null has two meanings that *result tells apart: 0 when
// the chunk is not there yet and the caller should come back later, -1 when the upload has failed.
skmd_chunk_slot *skmd_get_read_buf(file_upload *upload, int *result) {
    *result = 0;
    skmd_chunk_slot *best = nullptr;
    for (auto &s : upload->slots) {
        // Of the chunks in state 3 the one with the lowest sequence number is the candidate,
        // because slots are reused and their index says nothing about the order in the file.
        if (s.state == 3 && s.chunk_seq != 0 && (best == nullptr || s.chunk_seq < best->chunk_seq)) best = &s;
    }
    // Chunks go to the engine strictly in file order.
    for (const auto &s : upload->slots) {
        // An earlier chunk still on its way holds back the later ones. With chunk 4 in state 2 and
        // chunks 5 and 6 in state 3, the candidate is 5, and since 4 is lower nothing is returned.
        // The test for null is needed because an earlier pass may have cleared the candidate.
        if (best != nullptr && s.state == 2 && s.chunk_seq != 0 && s.chunk_seq < best->chunk_seq) best = nullptr;
    }
    if (best == nullptr) {
        skmd_log_msg(LOG_DEBUG, "Buffer not ready for upload");
        return nullptr;
    }
    // The slot knows its task by id only, so the task is looked up anew. If it is gone the chunk
    // can neither be handed over nor asked for again, and the upload fails.
    const skmd_task *task = skmd_find_task(best->task_id);
    if (task == nullptr) {
        fail_upload(upload, "Internal error SKMD-142 - task does not exist");
        skmd_log_msg(LOG_ERR, "%s", upload->error_text);
        *result = -1;
        return nullptr;
    }
    if (task->state != SKMD_TASK_REPLIED) {
        skmd_log_msg(LOG_DEBUG, "Buffer not ready for upload. End of skmd_get_read_buf");
        return nullptr;
    }
    skmd_log_msg(LOG_DEBUG, "Received a buffer for upload");
    return best;
}

// ---------------------------------------------------------------- requests

namespace {

// A request to diagfetchd naming the upload's file, in skmd's send buffer. On failure the upload
// carries the error: code "SKMD-<first>" when no message could be made, "SKMD-<first + 1>" when
// the path does not fit.
template <typename Request>
Request *cd_path_request(file_upload *upload, const char *creation_log, int first_code) {
    // Shared by the requests that name a file; Request needs a path field and a msg header. The
    // caller fills in the request type and its own fields, and skmd_create_send_msg adds process
    // id, kind and task id. With first_code 160 the two failures are SKMD-160 and SKMD-161.
    auto *m = static_cast<Request *>(skmd_new_msg(sizeof(Request), KVX_MSG_TYPE_CD, KVX_QKEY_SKMD));
    if (m == nullptr) {
        skmd_log_msg(LOG_ERR, "%s", creation_log);
        char text[96];
        skmd_snprintf(text, sizeof text, "Internal error SKMD-%d - message creation failed", first_code);
        fail_upload(upload, text);
        return nullptr;
    }
    if (!fits_into(m->path, sizeof m->path, upload->path)) {
        skmd_snprintf(upload->error_text, sizeof upload->error_text,
                      "Internal error SKMD-%d - file name too long (%s)", first_code + 1, upload->path);
        upload->status = SKMD_UPLOAD_FAILED;
        return nullptr;
    }
    return m;
}

}  // namespace

// Asks diagfetchd for the file's size and other metadata.
void *skmd_c_msg_cd_md(file_upload *upload) {
    auto *m = cd_path_request<cd_path_rqst>(upload, "Could not creat msg to CD for Metadata", 160);
    if (m == nullptr) return nullptr;
    m->msg.rqst_type = CD_RQST_GET_FILE_STATS;
    // Set before the message is sent. While it stands, skmd_file_dis_core and skmd_file_dis_diag
    // start nothing new, so the same question is not asked twice. If the send fails,
    // skmd_create_send_msg overwrites it with the failed status.
    upload->status = SKMD_UPLOAD_OUTSTANDING;
    return m;
}

// Built as the metadata request is, with SKMD-170 and SKMD-171 as its failures and the same
// outstanding status afterwards.
void *skmd_c_msg_cd_core_val(file_upload *upload) {
    auto *m = cd_path_request<cd_path_rqst>(upload, "Could not creat msg to CD for core validation", 170);
    if (m == nullptr) return nullptr;
    m->msg.rqst_type = CD_RQST_VALIDATE_CORE;
    upload->status = SKMD_UPLOAD_OUTSTANDING;
    return m;
}

// Unlike the other requests this one does not go through skmd_create_send_msg, so process id, kind
// and task id have to be filled in here. The upload's status is left alone on success, since no
// answer is awaited.
void *skmd_c_msg_cd_canc_core_val(file_upload *upload) {
    auto *m = static_cast<cd_msg *>(skmd_new_msg(static_cast<int>(sizeof(cd_msg)), KVX_MSG_TYPE_CD, KVX_QKEY_SKMD));
    if (m == nullptr) {
        skmd_log_msg(LOG_ERR, "Could not create msg to CD for Cancel Core Validation");
        fail_upload(upload, "Internal error SKMD-180 - message creation failed");
        return nullptr;
    }
    // No task waits for it: task id 0.
    m->hdr.pid = getpid();
    m->kind = CD_MSG_KIND_REQUEST;
    m->task_id = 0;
    m->rqst_type = CD_RQST_CANCEL_CORE_VALIDATION;
    return m;
}

// Asks for one chunk: the file's path, the range from the slot and the buffer file that diagfetchd
// is to fill. A null slot gives null without an error text; the other failures leave their reason
// in the upload.
void *skmd_c_msg_cd_data(file_upload *upload, const skmd_chunk_slot *slot) {
    if (slot == nullptr) return nullptr;
    auto *m = cd_path_request<cd_file_data_rqst>(upload, "Could not created msg to CD for File Data", 190);
    if (m == nullptr) return nullptr;
    // A new file for each request, repeats included. An answer to an earlier request therefore has
    // another destination and cannot mix its bytes into this one.
    const char *buffer = skmd_buf_file_make(static_cast<int>(slot->buffer_id));
    if (buffer == nullptr) {
        fail_upload(upload, "Internal error SKMD-192 - no free buffer available");
        return nullptr;
    }
    m->msg.rqst_type = CD_RQST_GET_FILE_DATA;
    m->offset = slot->offset;
    // Exactly the slot's byte count is asked for. skmd_upload_chunk compares what it reads with
    // the same number to detect a short buffer.
    m->length = static_cast<uint32_t>(slot->byte_count);
    fits_into(m->destn, sizeof m->destn, buffer);
    m->destn_size = CD_DESTN_SIZE_MAX;
    upload->status = SKMD_UPLOAD_OUTSTANDING;
    return m;
}

// Asks hostexecd whether the core file is complete. Failures are SKMD-130 for a path too long and
// SKMD-131 when no message could be made.
void *skmd_c_msg_ne_core_chk(file_upload *upload) {
    const size_t len = std::strlen(upload->path);
    // The terminator is sent too, so a path of NE_DATA_MAX characters is already one byte too
    // long.
    if (len >= static_cast<size_t>(NE_DATA_MAX)) {
        skmd_snprintf(upload->error_text, sizeof upload->error_text, "Internal error SKMD-130 - file name too long (%s)",
                      upload->path);
        upload->status = SKMD_UPLOAD_FAILED;
        return nullptr;
    }
    // The message is only as long as its text needs. A path of 20 characters takes NE_HEAD_SIZE
    // plus 21 bytes, while data_len below says 20: the size counts the terminator and data_len
    // does not.
    auto *m = static_cast<ne_msg *>(skmd_new_msg(static_cast<int>(NE_HEAD_SIZE + len + 1), KVX_MSG_TYPE_NE, KVX_QKEY_SKMD));
    if (m == nullptr) {
        skmd_log_msg(LOG_ERR, "Could not created msg to NE for Core chk request");
        skmd_snprintf(upload->error_text, sizeof upload->error_text,
                      "Internal error SKMD-131 - message creation failed (%s)", upload->path);
        upload->status = SKMD_UPLOAD_FAILED;
        return nullptr;
    }
    m->msg_type = NE_MSG_REQUEST;
    m->command = NE_CMD_CORE_COMPLETE_STATUS;
    m->data_len = static_cast<int32_t>(len);
    std::memcpy(m->data, upload->path, len + 1);
    upload->status = SKMD_UPLOAD_OUTSTANDING;
    return m;
}

// There is no upload or job behind this request to keep an error text, so failures are only logged
// and the caller sees null.
void *skmd_c_msg_ne_telo() {
    const size_t len = std::strlen(SKMD_TELO_SUBJECT);
    if (len + 1 > static_cast<size_t>(NE_DATA_MAX)) {
        skmd_log_msg(LOG_ERR, "TELO Subject text exceeds the maximum allowed length (%d)", NE_DATA_MAX);
        return nullptr;
    }
    auto *m = static_cast<ne_msg *>(skmd_new_msg(static_cast<int>(NE_HEAD_SIZE + len + 1), KVX_MSG_TYPE_NE, KVX_QKEY_SKMD));
    if (m == nullptr) {
        skmd_log_msg(LOG_ERR, "Error in creating msg in %s at %d", kModule, __LINE__);
        return nullptr;
    }
    m->msg_type = NE_MSG_REQUEST;
    m->command = NE_CMD_TRIGGER_TELO;
    m->data_len = static_cast<int32_t>(len);
    std::memcpy(m->data, SKMD_TELO_SUBJECT, len + 1);
    return m;
}

// Builds the request for a directory listing from the job: the file with the names to list, the
// file to write the result to, and the highest number of directories. Errors go to the job, as no
// upload exists at this point.
void *skmd_c_msg_cd_file_list(skmd_listing_job *job) {
    auto *m = static_cast<cd_dir_listing_rqst *>(
        skmd_new_msg(sizeof(cd_dir_listing_rqst), KVX_MSG_TYPE_CD, KVX_QKEY_SKMD));
    // Assumed failed until the message exists and both names fit; each branch leaves its own code
    // in the job. The names must be copied whole, since a cut path would point at another file.
    bool failed = true;
    if (m == nullptr) {
        skmd_snprintf(job->error_text, sizeof job->error_text, "%s", "Internal error SKMD-152 - message creation failed");
    } else if (!fits_into(m->names_file, sizeof m->names_file, job->names_file)) {
        skmd_snprintf(job->error_text, sizeof job->error_text, "Internal error SKMD-150 - file name too long (%s)",
                      job->names_file);
    } else if (!fits_into(m->destn, sizeof m->destn, job->dest_file)) {
        skmd_snprintf(job->error_text, sizeof job->error_text, "Internal error SKMD-151 - file name too long (%s)",
                      job->dest_file);
    } else {
        failed = false;
    }
    if (failed) {
        job->status = SKMD_LISTING_FAILED;
        return nullptr;
    }
    m->msg.rqst_type = CD_RQST_GET_DIR_LISTING;
    m->max_dirs = job->dir_count;
    m->destn_size = CD_DESTN_SIZE_MAX;
    job->status = SKMD_LISTING_OUTSTANDING;
    return m;
}

namespace {

// Replaces the listing's destination by a new empty file made from the template; the old one is
// removed. 0, or -1 with the job failed.
int renew_listing_destination(skmd_listing_job *job) {
    // The new file is made first and the old one removed afterwards. If no new file can be made
    // the job still names the old one, and the two names cannot be the same.
    char fresh[sizeof job->dest_file];
    const int fd = make_temp(SKMD_DEST_TEMPLATE, fresh, sizeof fresh);
    if (fd < 0) {
        skmd_snprintf(job->error_text, sizeof job->error_text, "%s", "Internal error SKMD-102 - tempfile creation failed");
        job->status = SKMD_LISTING_FAILED;
        static kvx_log_limit limit;
        skmd_log_limited(limit, LOG_ERR, "%s", job->error_text);
        return -1;
    }
    close(fd);
    remove_board_file(job->dest_file);
    std::memcpy(job->dest_file, fresh, sizeof fresh);
    return 0;
}

}  // namespace

// Builds the message for a task type, stamps it with the task's id and sends it. Returns 0 when it
// is sent and -1 otherwise, with the reason in the job or upload if the builder or the send set
// one. It does not change the task's state: the callers decide what a sent or failed task becomes.
int skmd_create_send_msg(uint32_t type, skmd_task *task, file_upload *upload, skmd_chunk_slot *slot,
                         skmd_listing_job *job, int rerequest) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_create_send_msg in %s. Task type (%u)", kModule, type);
    if (task == nullptr) return -1;
    void *msg = nullptr;
    int key = KVX_QKEY_DIAGFETCHD;
    switch (type) {
    case SKMD_TASK_TELO:
        msg = skmd_c_msg_ne_telo();
        if (msg == nullptr) skmd_log_msg(LOG_ERR, "Could not created msg to NE for TELG generation request");
        key = KVX_QKEY_HOSTEXECD;
        break;
    case SKMD_TASK_FILE_STATS:
    case SKMD_TASK_CORE_CHECK:
    case SKMD_TASK_CORE_VALIDATION:
    case SKMD_TASK_MANUAL_CORE:
    case SKMD_TASK_AUTO_CORE:
    case SKMD_TASK_LOGFILE:
        // Each of these types works on an upload; without one there is nothing to ask for and no
        // place to keep an error.
        if (upload == nullptr) {
            skmd_log_msg(LOG_ERR, "File data not present");
            return -1;
        }
        if (type == SKMD_TASK_FILE_STATS) msg = skmd_c_msg_cd_md(upload);
        if (type == SKMD_TASK_CORE_VALIDATION) msg = skmd_c_msg_cd_core_val(upload);
        if (type == SKMD_TASK_CORE_CHECK) {
            msg = skmd_c_msg_ne_core_chk(upload);
            key = KVX_QKEY_HOSTEXECD;
        }
        if (is_chunk_type(type)) {
            // A chunk request without a slot has no range and no buffer. For this reason chunk
            // tasks cannot be sent by way of skmd_dis_task_msg, which passes a null slot.
            if (slot == nullptr) return -1;
            msg = skmd_c_msg_cd_data(upload, slot);
        }
        // Done before msg is checked, so upload and task are linked even when the message could
        // not be built. skmd_file_data_retry finds the upload again through user_data.
        upload->task_id = task->id;
        task->user_data = upload;
        break;
    case SKMD_TASK_DIRLIST:
        if (job == nullptr) {
            skmd_log_msg(LOG_ERR, "File data not present");
            return -1;
        }
        // A re-send names a destination of its own, as the first request did: diagfetchd fills
        // a destination only once, and a copy of the earlier request cannot reach the new one.
        if (rerequest != 0 && renew_listing_destination(job) != 0) return -1;
        msg = skmd_c_msg_cd_file_list(job);
        task->user_data = job;
        break;
    default:
        skmd_log_msg(LOG_ERR, "Unsupported task type (%u) in %s at %d", type, kModule, __LINE__);
        return -1;
    }
    // The builder has already left its reason in the upload or the job, or in the log for a telo
    // request.
    if (msg == nullptr) return -1;
    auto *hdr = static_cast<kvx_hdr *>(msg);
    hdr->pid = getpid();
    if (key == KVX_QKEY_HOSTEXECD) {
        // hostexecd carries the task id in seq, diagfetchd in task_id. A wrong field here would
        // leave the request without the id that ties it to its task.
        static_cast<ne_msg *>(msg)->seq = static_cast<int32_t>(task->id);
    } else {
        auto *m = static_cast<cd_msg *>(msg);
        m->kind = CD_MSG_KIND_REQUEST;
        m->task_id = task->id;
    }
    // IPC_NOWAIT makes a full queue an immediate failure. Waiting for room would stop everything
    // else this process does in its loop.
    if (skmd_snd_msg(key, msg, IPC_NOWAIT) != 0) {
        const char *text = "Internal error SKMD-210 - message send failed";
        // A listing has a job and no upload, the file tasks the other way round. A telo request
        // has neither and reports its failure by the return value and the log alone.
        if (job != nullptr) {
            skmd_snprintf(job->error_text, sizeof job->error_text, "%s", text);
            job->status = SKMD_LISTING_FAILED;
        } else if (upload != nullptr) {
            fail_upload(upload, text);
        }
        // Every command of a server's answer can find the peer's key full.
        static kvx_log_limit limit;
        skmd_log_limited(limit, LOG_ERR, "%s", text);
        return -1;
    }
    skmd_log_msg(LOG_INFO, "Msg successfully sent");
    return 0;
}

// Creates a task, or takes the given one when rerequest is set, and sends its request. Returns the
// task in state sent, or null. Null covers both a task that could not be created and a message
// that could not be sent; callers tell them apart by the count of refused task ids.
skmd_task *skmd_dis_task_msg(file_upload *upload, skmd_listing_job *job, skmd_task *task, uint32_t type, int rerequest) {
    if (upload != nullptr) skmd_log_msg(LOG_INFO, "User data for file upload available");
    skmd_task *t = rerequest != 0 ? task : skmd_create_task(type);
    if (t == nullptr) {
        // Every command of a server's answer can find the task ids used up.
        static kvx_log_limit limit;
        skmd_log_limited(limit, LOG_ERR, "Could not create new task for getting file stats");
        return nullptr;
    }
    if (skmd_create_send_msg(type, t, upload, nullptr, job, rerequest) != 0) {
        // Nothing was sent, so no answer will come. The task is closed here because the caller
        // gets null and has no hold on it any more.
        t->state = SKMD_TASK_COMPLETE;
        static kvx_log_limit limit;
        skmd_log_limited(limit, LOG_ERR, "Could not send msg ");
        return nullptr;
    }
    t->state = SKMD_TASK_SENT;
    return t;
}

// Asks again for the chunk of a data task. Returns 0 as well when no slot belongs to the task, in
// which case nothing is sent. On failure both the upload and the task are marked failed.
int skmd_file_data_retry(skmd_task *task) {
    auto *upload = task != nullptr ? static_cast<file_upload *>(task->user_data) : nullptr;
    if (upload == nullptr) {
        skmd_log_msg(LOG_ERR, "Data missing for this file upload task in %s at %d", kModule, __LINE__);
        return -1;
    }
    if (current_spec(upload) == nullptr) {
        skmd_log_msg(LOG_ERR, "File upload information is not available in %s at %d", kModule, __LINE__);
        return -1;
    }
    for (auto &slot : upload->slots) {
        // Free slots are passed over, and so are chunks of other tasks. The comparison uses the
        // task's present id, which changes below, so after one slot has been renewed no later slot
        // still matches.
        if (slot.state == 0 || slot.state == 1 || slot.task_id != task->id) continue;
        // A new id for each repeat: a late answer to the earlier request carries the old id, and
        // skmd_find_buf_slot then finds no slot for it.
        const uint32_t id = skmd_task_renew_id(task);
        if (id != 0) {
            // Slot and task must carry the same id before the message goes out, because the slot
            // is found by the id in the answer.
            slot.task_id = id;
            slot.state = 2;
            task->state = SKMD_TASK_SENT;
        }
        if (id == 0 || skmd_create_send_msg(task->type, task, upload, &slot, nullptr, 1) != 0) {
            fail_upload(upload, id == 0 ? SKMD_TEXT_NO_TASK_ID : "Internal error SKMD-220 - message creation failed");
            upload->task_id = task->id;
            task->state = SKMD_TASK_FAILED;
            skmd_log_msg(LOG_ERR, "%s", upload->error_text);
            return -1;
        }
        skmd_log_msg(LOG_INFO, "Re-requested chunk (%llu) at offset (%lld) under task (%u)",
                     static_cast<unsigned long long>(slot.chunk_seq), static_cast<long long>(slot.offset), task->id);
    }
    return 0;
}

// ---------------------------------------------------------------- file tasks

int skmd_file_dis_data(file_upload *upload) {
    // Asks for chunks until the buffers are used up or the end of the file is reached. With a
    // chunk size of 1000, three free buffers and a file of 2500 bytes, one call requests 0 to 999,
    // 1000 to 1999 and 2000 to 2499 as chunks 1, 2 and 3. Returns 0 also when there was nothing to
    // ask for.
    const ae_file_upload_spec *spec = current_spec(upload);
    // The engine's position counts when it is ahead of the slots, as when an upload is resumed
    // partway through a file.
    const int64_t position = spec != nullptr ? spec->position : 0;
    skmd_log_msg(LOG_DEBUG, "File size is %llu", static_cast<unsigned long long>(upload->stat.size));
    skmd_log_msg(LOG_DEBUG, "The current offset is (%lld)", static_cast<long long>(position));
    const char *failure = nullptr;
    skmd_task *task = nullptr;
    uint32_t type = 0;
    if (upload->file_type == SKMD_FILE_CORE) {
        type = upload->automatic != 0 ? SKMD_TASK_AUTO_CORE : SKMD_TASK_MANUAL_CORE;
    } else if (upload->file_type == SKMD_FILE_LOG) {
        type = SKMD_TASK_LOGFILE;
    } else {
        failure = "Internal error SKMD-200 - unsupported task type";
    }
    // No free buffer is not an error: the loop just does not run, and a later call goes on once a
    // chunk has been handed over. An unsupported file type skips the loop by way of the -1.
    for (int free_id = failure == nullptr ? skmd_get_free_buf_id(upload) : -1; free_id >= 1;
         free_id = skmd_get_free_buf_id(upload)) {
        const int64_t offset = skmd_get_next_offset(upload, position);
        // The whole file has been asked for. An empty file ends here as well, before any task is
        // created.
        if (offset >= upload->stat.size) break;
        // The slot first: without one nothing is created or sent.
        skmd_chunk_slot *slot = skmd_get_free_buf_location(upload);
        if (slot == nullptr) {
            failure = "Internal error SKMD-203 - no free buffer available";
            break;
        }
        task = skmd_create_task(type);
        if (task == nullptr) {
            failure = skmd_task_ids_full() ? SKMD_TEXT_NO_TASK_ID : "Internal error SKMD-201 - task creation failed";
            break;
        }
        task->user_data = upload;
        // A slot used before keeps its own buffer; a new slot takes the id found above. This way
        // two slots do not end up sharing one buffer file.
        slot->buffer_id = (slot->state == 1 && slot->buffer_id != 0) ? slot->buffer_id : static_cast<uint32_t>(free_id);
        // The offset was worked out before the slot is changed, and the sequence number is read
        // before its old value is overwritten. Both are maxima over the slots, this one's old
        // values included, so clearing the slot first could repeat a range or a number.
        slot->byte_count = skmd_get_next_byte_count(upload, offset);
        slot->chunk_seq = skmd_get_next_chunk_seq(upload);
        slot->offset = offset;
        slot->task_id = task->id;
        // State 2 takes the slot out of the free ones, so the next pass moves on to another slot,
        // and it holds back later chunks in skmd_get_read_buf until this one has arrived.
        slot->state = 2;
        skmd_log_msg(LOG_DEBUG,
                     "Values are . Task ID (%d), Buf ID (%d), Buf status (%d), chunk seq (%lld), offset (%lld), bytes read (%d)",
                     static_cast<int>(slot->task_id), static_cast<int>(slot->buffer_id), static_cast<int>(slot->state),
                     static_cast<long long>(slot->chunk_seq), static_cast<long long>(slot->offset), slot->byte_count);
        if (skmd_create_send_msg(type, task, upload, slot, nullptr, 0) != 0) {
            failure = "Internal error SKMD-202 - message creation failed";
            break;
        }
        // Sent, so this task is no longer one to be failed below. After the loop, task is set only
        // if its own message could not be sent.
        task = nullptr;
    }
    if (failure == nullptr) return 0;
    upload->status = SKMD_UPLOAD_FAILED;
    // A send failure keeps its own, more telling text.
    if (std::strstr(upload->error_text, "SKMD-210") == nullptr) skmd_snprintf(upload->error_text, sizeof upload->error_text, "%s", failure);
    skmd_log_msg(LOG_ERR, "%s", upload->error_text);
    // When no task could be created there is none to mark, and the upload alone carries the
    // failure. Tasks sent in earlier passes keep their state.
    if (task != nullptr) {
        task->state = SKMD_TASK_FAILED;
        upload->task_id = task->id;
    }
    return -1;
}

namespace {

// One single request of the stage (file size, core check, validation).
int single_request(file_upload *upload, uint32_t type, const char *before, const char *after) {
    skmd_log_msg(LOG_DEBUG, "%s", before);
    // skmd_dis_task_msg returns null for a missing task id and for a failed send alike. The count
    // of refused ids before and after tells which it was: 4 before and 5 after means that no id
    // was free.
    const unsigned long refused = skmd_task_ids_refused();
    if (skmd_dis_task_msg(upload, nullptr, nullptr, type, 0) == nullptr) {
        // A text already set by the message builder or the send names the cause more closely and
        // is kept.
        if (upload->error_text[0] == '\0') {
            fail_upload(upload, skmd_task_ids_refused() != refused ? SKMD_TEXT_NO_TASK_ID
                                                                   : "Internal error SKMD-210 - message send failed");
        }
        upload->status = SKMD_UPLOAD_FAILED;
        return -1;
    }
    skmd_log_msg(LOG_DEBUG, "%s", after);
    return 0;
}

}  // namespace

// Moves a core upload one step further: file size, completeness check, validation, then data. It
// is called again and again, takes at most one step per call, and returns 0 both when it did
// something and when it only waits. -1 means that the upload has failed.
int skmd_file_dis_core(file_upload *upload) {
    if (upload->status == SKMD_UPLOAD_OUTSTANDING) {
        skmd_log_msg(LOG_INFO, "Still processing task (%d)", static_cast<int>(upload->stage));
        return 0;
    }
    switch (upload->stage) {
    case SKMD_TASK_FILE_STATS:
        // Only an idle upload may start the stage's request. Any other status leaves the stage as
        // it is.
        if (upload->status != SKMD_UPLOAD_IDLE) return 0;
        post_core_event(upload, "Getting size for");
        return single_request(upload, SKMD_TASK_FILE_STATS, "Start of Core file upload request. Getting stats",
                              "Requested core stats");
    case SKMD_TASK_CORE_CHECK:
        if (upload->status == SKMD_UPLOAD_CORE_WAIT) {
            skmd_log_msg(LOG_DEBUG, "Core chk is in progress");
            // The wait is counted in calls, not read from a clock. With core_wait at 3, two calls
            // return after taking it to 2 and 1, and the third takes it to 0 and goes on below.
            if (upload->core_wait > 0) --upload->core_wait;
            skmd_log_msg(LOG_DEBUG, "Remaing time is (%d)", static_cast<int>(upload->core_wait));
            if (upload->core_wait > 0) return 0;
            if (upload->core_reasks_left > 0) {
                --upload->core_reasks_left;
                skmd_log_msg(LOG_INFO, "Retrying request to NE to see if core is ready");
                // Only the status is reset here. The check itself is sent by the next call, which
                // then finds the stage idle.
                upload->status = SKMD_UPLOAD_IDLE;
                return 0;
            }
            // The last status text of hostexecd says why the core was not ready.
            const char *last = upload->check_text;
            skmd_snprintf(upload->error_text, sizeof upload->error_text, "%s%s%s",
                          "Retries completed and core is still not ready in Tarmo", last[0] != '\0' ? ". " : "", last);
            upload->status = SKMD_UPLOAD_FAILED;
            skmd_log_msg(LOG_INFO, "%s", upload->error_text);
            return -1;
        }
        if (upload->status != SKMD_UPLOAD_IDLE) return 0;
        post_core_event(upload, "Checking");
        return single_request(upload, SKMD_TASK_CORE_CHECK, "Dispatching request for checking core",
                              "Requested core check");
    case SKMD_TASK_CORE_VALIDATION:
        if (upload->status != SKMD_UPLOAD_IDLE) return 0;
        post_core_event(upload, "Validating");
        return single_request(upload, SKMD_TASK_CORE_VALIDATION, "Dispatching request for validating core",
                              "Requested core validation");
    case SKMD_TASK_MANUAL_CORE:
    case SKMD_TASK_AUTO_CORE:
        // The data stage does not ask for an idle status, because several chunks are under way at
        // once and skmd_file_dis_data looks at the slots instead.
        skmd_log_msg(LOG_DEBUG, "Dispatching request for getting core data");
        return skmd_file_dis_data(upload);
    default:
        fail_upload(upload, "Internal error SKMD-200 - unsupported task type");
        return -1;
    }
}

// The shorter path for log files: size first, then data. There is no completeness check and no
// validation, so their stages count as unsupported here.
int skmd_file_dis_diag(file_upload *upload) {
    if (upload->status == SKMD_UPLOAD_OUTSTANDING) {
        skmd_log_msg(LOG_INFO, "Still processing task (%d)", static_cast<int>(upload->stage));
        return 0;
    }
    switch (upload->stage) {
    case SKMD_TASK_FILE_STATS:
        if (upload->status != SKMD_UPLOAD_IDLE) return 0;
        return single_request(upload, SKMD_TASK_FILE_STATS, "Start of Diag file upload request. Getting stats",
                              "Requested log file stats");
    case SKMD_TASK_LOGFILE:
        skmd_log_msg(LOG_DEBUG, "Dispatching request for getting file data");
        return skmd_file_dis_data(upload);
    default:
        fail_upload(upload, "Internal error SKMD-200 - unsupported task type");
        return -1;
    }
}

// A listing file lies on the board already, so its size is read here directly, without a task or a
// message. After that the upload is ready for skmd_do_upload_dirlist.
int skmd_file_dis_dirlist(file_upload *upload) {
    // A size other than 0 means that the work was done by an earlier call.
    if (upload->stat.size != 0) {
        skmd_log_msg(LOG_INFO, "File stat has already been set");
        return 0;
    }
    const ae_file_upload_spec *spec = current_spec(upload);
    struct stat st {};
    // A failed stat becomes -1, so it and an empty file are refused by the same test and still
    // differ in the error text. An empty file could not be accepted, as size 0 stands for not set
    // yet.
    const long long size = stat(kvx_board_path(upload->path).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    if (size <= 0) {
        skmd_snprintf(upload->error_text, sizeof upload->error_text, "Internal error SKMD-120 - unexpected size (%lld)",
                      size);
        upload->status = SKMD_UPLOAD_FAILED;
        kvx_log_errno(LOG_ERR, "%s", upload->error_text);
        return -1;
    }
    upload->stat.file_name = spec != nullptr ? spec->file_name : nullptr;
    upload->stat.type = AE_FILE_TYPE_REGULAR;
    upload->stat.size = size;
    upload->stat.mod_time = 0;
    return 0;
}

// Chooses the steps by file type. rc starts as -1, so an unknown type fails without a return of
// its own.
int skmd_file_dis_task(file_upload *upload) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_file_dis_task in %s", kModule);
    int rc = -1;
    switch (upload->file_type) {
    case SKMD_FILE_CORE: rc = skmd_file_dis_core(upload); break;
    case SKMD_FILE_LOG: rc = skmd_file_dis_diag(upload); break;
    case SKMD_FILE_DIRLIST: rc = skmd_file_dis_dirlist(upload); break;
    default: fail_upload(upload, "Internal error SKMD-200 - unsupported task type"); break;
    }
    skmd_log_msg(LOG_DEBUG, "End of skmd_file_dis_task in %s", kModule);
    return rc;
}

// ---------------------------------------------------------------- hand-over

int skmd_upload_chunk(file_upload *upload, skmd_chunk_slot *slot, const char **data, int32_t *length) {
    // Hands one chunk to the engine: reads the buffer file into the upload's own memory, frees the
    // slot and moves the position on. A short buffer is asked for again and 0 is returned with
    // *data and *length as they were, so 0 alone does not mean that data was delivered.
    skmd_task *task = skmd_find_task(slot->task_id);
    if (task == nullptr) {
        skmd_log_msg(LOG_ERR, "Could not retrieve task data in %s at %d", kModule, __LINE__);
        return -1;
    }
    ae_file_upload_spec *spec = current_spec(upload);
    skmd_log_msg(LOG_DEBUG, "The current value of iPosition is (%lld) and file size is (%lld)",
                 static_cast<long long>(spec != nullptr ? spec->position : 0), static_cast<long long>(upload->stat.size));
    const char *name = skmd_buf_file_name(static_cast<int>(slot->buffer_id));
    if (name == nullptr) {
        skmd_log_msg(LOG_ERR, "Could not retrieve file name for the temp buffer in %s at %d", kModule, __LINE__);
        return -1;
    }
    const int fd = skmd_file_open(name, O_RDONLY);
    int got = -1;
    // Kept at once, since the close, unlink and log calls that follow may change errno before the
    // error text is built.
    int read_errno = errno;
    if (fd >= 0) {
        errno = 0;
        got = skmd_file_read(fd, upload->data, slot->byte_count);
        read_errno = errno;
        close(fd);
    }
    // Read once: the name is not used again (a short chunk is asked for into a new buffer).
    const std::string read_name = name;
    // The name was copied first, because this call empties the table entry that name points into.
    skmd_buf_file_remove(static_cast<int>(slot->buffer_id));
    name = read_name.c_str();
    // Only a short read is repeated; a failed open or read goes straight to the error below. With
    // retries_left at 3, two short buffers are asked for again (3 to 2, 2 to 1) and a third one
    // fails the upload.
    if (got >= 0 && got < slot->byte_count && task->retries_left > 1) {
        // A short buffer is never handed over: the same range is asked for again.
        --task->retries_left;
        skmd_log_msg(LOG_ERR, "Buffer (%s) held %d of %d bytes. Asking for the chunk again", name, got,
                     slot->byte_count);
        // The repeat gets an id of its own, so an answer to the earlier request can no longer be
        // matched to this slot.
        const uint32_t id = skmd_task_renew_id(task);
        if (id == 0) {
            fail_upload(upload, SKMD_TEXT_NO_TASK_ID);
            task->state = SKMD_TASK_FAILED;
            return -1;
        }
        slot->task_id = id;
        // Back to requested: chunks behind this one are held back again until the repeat has
        // arrived, which keeps the order of the file.
        slot->state = 2;
        // The repeat starts with a full countdown; otherwise it would have only what the first
        // request had left over.
        task->countdown = 360;
        task->state = SKMD_TASK_SENT;
        if (skmd_create_send_msg(task->type, task, upload, slot, nullptr, 1) != 0) {
            fail_upload(upload, "Internal error SKMD-220 - message creation failed");
            task->state = SKMD_TASK_FAILED;
            return -1;
        }
        return 0;
    }
    if (got < 0 || got < slot->byte_count) {
        skmd_snprintf(upload->error_text, sizeof upload->error_text,
                      "Internal error SKMD-240 - file read failed (bytes %d, filename %s, return code %ld, sys error %s)",
                      slot->byte_count, name, static_cast<long>(got),
                      got < 0 ? std::strerror(read_errno) : "short read");
        skmd_log_msg(LOG_ERR, "%s", upload->error_text);
        task->state = SKMD_TASK_FAILED;
        upload->status = SKMD_UPLOAD_FAILED;
        return -1;
    }
    skmd_log_msg(LOG_DEBUG, "Uploaded bytes (%d) to AE", got);
    *data = upload->data;
    *length = got;
    // The slot is free again but keeps its buffer id, offset, byte count and sequence number.
    // skmd_get_next_offset and skmd_get_next_chunk_seq need them to know how far the file has been
    // asked for.
    slot->state = 1;
    // Without a task id the slot can no longer be found by skmd_find_buf_slot, so a second answer
    // for this chunk finds nothing.
    slot->task_id = 0;
    task->state = SKMD_TASK_COMPLETE;
    // Taken from the slot and not added up. This holds because chunks are handed over in file
    // order: offset 2000 with 500 bytes gives 2500, and for a file of 2500 bytes that is its end.
    const int64_t position = slot->offset + slot->byte_count;
    if (spec != nullptr) spec->position = position;
    skmd_log_msg(LOG_DEBUG, "Byts uploaded so far (%lld)", static_cast<long long>(position));
    if (upload->file_type == SKMD_FILE_CORE) {
        char text[32];
        snprintf(text, sizeof text, "%lld", static_cast<long long>(position));
        skmd_set_job_stat("Last_uploaded_core_offset", text);
    }
    if (position == upload->stat.size) {
        // The file's delete-after-upload flag names the server's file, not one of skmd's.
        skmd_log_msg(LOG_INFO, "Marking the end of file upload");
        // From here on current_spec refers to the next entry, so the position of the finished file
        // had to be stored before this.
        ++upload->file_index;
    }
    return 0;
}

// Sends a listing file straight from disk, one piece per call, without tasks or slots. The
// descriptor stays open in the upload between calls, and its own offset keeps the place;
// spec->position is only logged. With a chunk size of 1000, a file of 2500 bytes gives lengths
// 1000, 1000, 500 and then 0.
int skmd_do_upload_dirlist(file_upload *upload, ae_file_stat **stat, const char **data, int32_t *length) {
    if (stat != nullptr) *stat = &upload->stat;
    const ae_file_upload_spec *spec = current_spec(upload);
    skmd_log_msg(LOG_DEBUG,
                 "The current value of iPosition is (%lld),file size is (%lld) and name is (%s). Actual file is (%s)",
                 static_cast<long long>(spec != nullptr ? spec->position : 0), static_cast<long long>(upload->stat.size),
                 or_empty(upload->stat.file_name), upload->path);
    // fd below 0 means not open, so the file is opened by the first call and read on by the later
    // ones.
    if (upload->fd < 0) {
        upload->fd = skmd_file_open(upload->path, O_RDONLY);
        if (upload->fd < 0) {
            skmd_snprintf(upload->error_text, sizeof upload->error_text,
                          "Internal error SKMD-250 - file read failed (bytes %d, filename %s, return code %ld, sys error %s)",
                          SKMD_CHUNK_SIZE, upload->path, -1L, std::strerror(errno));
            upload->status = SKMD_UPLOAD_FAILED;
            skmd_log_msg(LOG_ERR, "%s", upload->error_text);
            return -1;
        }
    }
    // Zero in both parts means not started yet, so only the first piece sets the time.
    if (upload->start_time.sec == 0 && upload->start_time.usec == 0) upload->start_time = now_value();
    const int got = skmd_file_read(upload->fd, upload->data, SKMD_CHUNK_SIZE);
    if (got < 0) {
        skmd_snprintf(upload->error_text, sizeof upload->error_text,
                      "Internal error SKMD-250 - file read failed (bytes %d, filename %s, return code %ld, sys error %s)",
                      SKMD_CHUNK_SIZE, upload->path, -1L, std::strerror(errno));
        upload->status = SKMD_UPLOAD_FAILED;
        skmd_log_msg(LOG_ERR, "%s", upload->error_text);
        close(upload->fd);
        // The number may be given to another file after the close, so it must not stay in the
        // upload, where it could be used or closed again.
        upload->fd = -1;
        return -1;
    }
    // Length 0 tells the engine that the file is finished. It takes a call of its own after the
    // last bytes, and *data is left as it was.
    if (got == 0) {
        skmd_log_msg(LOG_DEBUG, "Received 0 bytes while reading file");
        close(upload->fd);
        upload->fd = -1;
        ++upload->file_index;
    } else {
        skmd_log_msg(LOG_INFO, "Read (%d) bytes for the dir list file", got);
        *data = upload->data;
    }
    *length = got;
    return 0;
}

// The data step behind the engine's callback. Listings are read directly; cores and logs hand over
// the next chunk that is ready. A return of 0 without data means that the chunk has not arrived,
// and -1 that the upload has failed.
int skmd_file_upload(file_upload *upload, ae_file_stat **stat, const char **data, int32_t *length) {
    const char *unused_data = nullptr;
    int32_t unused_length = 0;
    // Null outputs are pointed at locals, so the steps below can write through both pointers
    // without testing them.
    if (data == nullptr) data = &unused_data;
    if (length == nullptr) length = &unused_length;
    if (upload->file_type == SKMD_FILE_DIRLIST) {
        skmd_log_msg(LOG_DEBUG, "Uploading a dir list file");
        return skmd_do_upload_dirlist(upload, stat, data, length);
    }
    if (upload->status == SKMD_UPLOAD_FAILED) {
        skmd_log_msg(LOG_DEBUG, "Retruning due to prior errors");
        return -1;
    }
    int result = 0;
    skmd_chunk_slot *slot = skmd_get_read_buf(upload, &result);
    // Passes on the distinction made by skmd_get_read_buf: 0 to wait, -1 for a failure.
    if (slot == nullptr) return result;
    // The time runs from the first chunk that is ready to be handed over, not from the first
    // request.
    if (upload->start_time.sec == 0 && upload->start_time.usec == 0) {
        skmd_log_msg(LOG_INFO, "Setting the current time");
        upload->start_time = now_value();
    }
    return skmd_upload_chunk(upload, slot, data, length);
}

// ---------------------------------------------------------------- server commands

namespace {

// A failed server command: code c0000002 and the reason, which is logged.
void command_failed(ae_drm_soap_command_status *status, const char *reason) {
    // Some callers have already written their reason into g_command_error and pass that buffer
    // itself. Printing it onto itself would be an overlapping copy, which is undefined.
    if (reason != g_command_error) skmd_snprintf(g_command_error, sizeof g_command_error, "%s", reason);
    // Every command of a server's answer can be refused: for want of a task id, or for the rest
    // (a full peer key, bad ids, the policy), each kind at its own place.
    static kvx_log_limit no_task_id, other;
    skmd_log_limited(std::strcmp(g_command_error, SKMD_TEXT_NO_TASK_ID) == 0 ? no_task_id : other, LOG_ERR, "%s",
                     g_command_error);
    if (status != nullptr) {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_FAILED;
        status->reason = g_command_error;
    }
}

// The command's ids fit the task's fields (never cut): 0, or the reason of the failure.
const char *check_command_ids(const ae_drm_soap_command_id *command_id) {
    // Missing ids count as empty and are accepted; only ids too long for the task are refused.
    const char *cmd = command_id != nullptr ? or_empty(command_id->cmd_id) : "";
    const char *user = command_id != nullptr ? or_empty(command_id->user_id) : "";
    // Every command of a server's answer can carry ids too long.
    static kvx_log_limit long_cmd, long_user;
    // An id as long as the field is refused too, as the terminator would not fit. The check comes
    // before a task is created, so a refusal leaves nothing to undo.
    if (std::strlen(cmd) >= sizeof(skmd_task::cmd_id)) {
        skmd_log_limited(long_cmd, LOG_ERR, "Size of DRM Task ID (%s) exceeds allowed size (%d)", cmd,
                         static_cast<int>(sizeof(skmd_task::cmd_id)));
        return "Error SKMD-104 - file name too long";
    }
    if (std::strlen(user) >= sizeof(skmd_task::user_id)) {
        skmd_log_limited(long_user, LOG_ERR, "Size of DRM User ID (%s) exceeds allowed size (%d)", user,
                         static_cast<int>(sizeof(skmd_task::user_id)));
        return "Error SKMD-105 - file name too long";
    }
    return nullptr;
}

// The results of fits_into are not looked at, because check_command_ids has already made sure of
// the lengths. It must therefore be called before this, or an id too long would be missing without
// notice.
void copy_command_ids(skmd_task *task, const ae_drm_soap_command_id *command_id) {
    if (command_id == nullptr) return;
    fits_into(task->cmd_id, sizeof task->cmd_id, or_empty(command_id->cmd_id));
    fits_into(task->user_id, sizeof task->user_id, or_empty(command_id->user_id));
}

// The cast keeps bytes from 0x80 up, as in UTF-8 names, from being negative and counted as control
// characters. The test matters for listings, where a newline within a name would become a second
// line of the names file.
bool has_control(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
    }
    return false;
}

// Only a whole ".." segment counts: "/a/../b" and ".." are found, while "/a/..b" and "..." are
// not.
bool has_dotdot_segment(const char *text) {
    // The search goes on one character further, not two, so in a run of dots each pair is looked
    // at.
    for (const char *p = std::strstr(text, ".."); p != nullptr; p = std::strstr(p + 1, "..")) {
        const bool starts = p == text || p[-1] == '/';
        const bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

// Has hostexecd started on a telo request. The command is answered as deferred, with its ids kept
// in the task for the final answer; a failure is answered at once and ends the job.
int skmd_soap_telodesk(ae_drm_soap_command_id *command_id, ae_drm_soap_command_status *status) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_soap_telodesk in %s", kModule);
    skmd_telo_start();
    const char *reason = nullptr;
    skmd_task *task = nullptr;
    if (skmd_get_config()->policy_enabled == 0) {
        reason = "Remote Support Policy is disabled";
    } else if ((reason = check_command_ids(command_id)) == nullptr) {
        const unsigned long refused = skmd_task_ids_refused();
        task = skmd_dis_task_msg(nullptr, nullptr, nullptr, SKMD_TASK_TELO, 0);
        if (task == nullptr) {
            reason = skmd_task_ids_refused() != refused ? SKMD_TEXT_NO_TASK_ID
                                                        : "Internal error SKMD-260 - task creation failed";
        }
    }
    if (reason != nullptr) {
        command_failed(status, reason);
        // command_failed has to run first: it puts the reason into g_command_error, which is
        // passed on here.
        skmd_telo_end(SKMD_JOB_FAILED, nullptr, nullptr, g_command_error, nullptr);
        return -1;
    }
    copy_command_ids(task, command_id);
    if (status != nullptr) {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_DEFERRED;
        status->reason = nullptr;
    }
    skmd_log_msg(LOG_INFO, "Started an TELO Request");
    return 0;
}

// Takes over the names file: it becomes part of the job, or is removed here when its name does not
// fit. Creates the destination file, sends the request and answers the command as deferred. On a
// failure the job is released and the listing job ended.
int skmd_cr_file_list_req(const char *names_file, uint32_t dir_count, ae_drm_soap_command_id *command_id,
                          ae_drm_soap_command_status *status) {
    auto *job = new (std::nothrow) skmd_listing_job{};
    if (job == nullptr) {
        kvx_log_errno(LOG_ERR, "Malloc issue in %s at %d", kModule, __LINE__);
        exit(1);
    }
    const char *reason = nullptr;
    skmd_task *task = nullptr;
    if (!fits_into(job->names_file, sizeof job->names_file, names_file)) {
        skmd_log_msg(LOG_ERR, "Size of file name (%s) exceeds allowed size (%d)", names_file,
                     static_cast<int>(sizeof job->names_file));
        reason = "Error SKMD-101 - file name too long";
        // The name did not get into the job, so releasing the job cannot take care of this file.
        remove_board_file(names_file);
    } else {
        job->dir_count = dir_count;
        const int fd = make_temp(SKMD_DEST_TEMPLATE, job->dest_file, sizeof job->dest_file);
        if (fd < 0) {
            kvx_log_errno(LOG_ERR, "Error msg: (%s)", "Internal error SKMD-102 - tempfile creation failed");
            exit(1);
        }
        // The file is needed only as a destination that already exists; diagfetchd gets its name,
        // not the descriptor.
        close(fd);
        if ((reason = check_command_ids(command_id)) == nullptr) {
            const unsigned long refused = skmd_task_ids_refused();
            task = skmd_dis_task_msg(nullptr, job, nullptr, SKMD_TASK_DIRLIST, 0);
            if (task == nullptr) {
                const char *why = skmd_task_ids_refused() != refused ? SKMD_TEXT_NO_TASK_ID
                                  : job->error_text[0] != '\0'       ? job->error_text
                                                                      : "Internal error SKMD-210 - message send failed";
                // Copied out of the job now, since the job and its error text are released before
                // the reason is used for the last time.
                skmd_snprintf(g_command_error, sizeof g_command_error, "%s", why);
                reason = g_command_error;
            }
        }
    }
    if (reason != nullptr) {
        job->status = SKMD_LISTING_FAILED;
        command_failed(status, reason);
        skmd_release_listing(job);
        skmd_dirlist_end(SKMD_JOB_FAILED, nullptr, nullptr, g_command_error);
        return -1;
    }
    copy_command_ids(task, command_id);
    if (status != nullptr) {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_DEFERRED;
        status->reason = nullptr;
    }
    return 0;
}

// Checks the command, writes the requested directories one per line to a names file and passes it
// to skmd_cr_file_list_req. All checks come first, so a refused command has created no file.
int skmd_soap_file_listing(ae_drm_soap_method *method, ae_drm_soap_command_id *command_id,
                           ae_drm_soap_command_status *status) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_soap_file_listing in %s", kModule);
    skmd_dirlist_start();
    const char *reason = nullptr;
    ae_xml_element *paths = method != nullptr ? ae_drm_soap_get_first_parameter(method) : nullptr;
    uint32_t count = 0;
    if (skmd_get_config()->policy_enabled == 0) {
        reason = "Remote Support Policy is disabled";
    } else if ((reason = check_command_ids(command_id)) != nullptr) {
    } else if (paths == nullptr || std::strstr(paths->name.c_str(), "FilePaths") == nullptr) {
        // The element's name only has to contain "FilePaths", so one with a prefix in front of it
        // is accepted as well.
        reason = "Error SKMD-110 - invalid request parameters";
    } else if (ae_drm_soap_get_first_parameter(paths) == nullptr) {
        reason = "Error SKMD-111 - no directory names received from BRC";
    } else {
        skmd_log_msg(LOG_DEBUG, "Found the Filepath Node");
        // Every element is looked at before a file is made: nothing stays behind on a refusal.
        for (ae_xml_element *e = ae_drm_soap_get_first_parameter(paths); e != nullptr && reason == nullptr;
             e = ae_drm_soap_get_next_parameter(e)) {
            // Empty elements are counted too, although no line is written for them: three elements
            // with one empty give a count of 3 and two lines. The count goes into the request as
            // the upper limit for directories.
            if (++count > SKMD_LISTING_MAX_DIRS) {
                reason = "Error SKMD-113 - too many directories requested";
                break;
            }
            const char *text = ae_drm_soap_get_parameter_value(e);
            if (text != nullptr && (has_control(text) || has_dotdot_segment(text))) {
                skmd_log_msg(LOG_ERR, "Refusing the directory name (%s)", text);
                reason = "Error SKMD-110 - invalid request parameters";
            }
        }
    }
    if (reason != nullptr) {
        command_failed(status, reason);
        skmd_dirlist_end(SKMD_JOB_FAILED, nullptr, nullptr, g_command_error);
        return -1;
    }
    char names[128];
    const int fd = make_temp(SKMD_NAMES_TEMPLATE, names, sizeof names);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "Error msg:(%s)", "Internal error SKMD-112 - tempfile creation failed");
        exit(1);
    }
    // The stream takes over the descriptor, so fclose closes both and fd must not be closed
    // separately.
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        kvx_log_errno(LOG_ERR, "Could not open temp file in %s at %d", kModule, __LINE__);
        exit(1);
    }
    for (ae_xml_element *e = ae_drm_soap_get_first_parameter(paths); e != nullptr; e = ae_drm_soap_get_next_parameter(e)) {
        const char *text = ae_drm_soap_get_parameter_value(e);
        if (text != nullptr && text[0] != '\0') std::fprintf(out, "%s\n", text);
    }
    skmd_log_msg(LOG_DEBUG, "No more dir names");
    // Text may still be in the stream's buffer until this point, so an error such as a full disk
    // can first show up here. The names file would then be incomplete, and it is removed and not
    // sent.
    if (std::fclose(out) != 0) {
        remove_board_file(names);
        command_failed(status, "Internal error SKMD-112 - tempfile creation failed");
        skmd_dirlist_end(SKMD_JOB_FAILED, nullptr, nullptr, g_command_error);
        return -1;
    }
    // From here on the names file belongs to the called function, on success and on failure.
    return skmd_cr_file_list_req(names, count, command_id, status);
}

// Puts the bare file name into dest: the pattern's first group takes the directory, the second
// leading blanks, and the third, which is asked for, the name without trailing blanks.
// "/etc/crash/ core.gz " gives "core.gz". Semicolons and equals signs are refused because they
// separate the fields of the client id that skm_pro_core builds from this text.
int skmd_check_core_name(const char *text, char *dest, int dest_size, char *error) {
    if (has_control(text) || std::strpbrk(text, ";=") != nullptr || has_dotdot_segment(text) ||
        skmd_regex_extract("\\(.*/\\)\\?\\( \\+\\)\\?\\(.*[^ ]\\+\\)", text, dest, dest_size, 0, 3) != 0) {
        skmd_snprintf(error, SKMD_ERROR_TEXT, "Invalid Core name (%s) ", text);
        return -1;
    }
    skmd_log_msg(LOG_ERR, "Core file name is (%s)", dest);
    skmd_log_msg(LOG_INFO, "Core file name is (%s) \n", dest);
    return 0;
}

// Blanks around the id are dropped, so " 123 " gives "123". Semicolons and equals signs are
// refused for the same reason as in the core name.
int skmd_check_case_id(const char *text, char *dest, int dest_size, char *error) {
    if (has_control(text) || std::strpbrk(text, ";=") != nullptr ||
        skmd_regex_extract(" *\\([^ ]\\+\\) *", text, dest, dest_size, 0, 1) != 0) {
        skmd_snprintf(error, SKMD_ERROR_TEXT, "Invalid Case ID (%s) ", text);
        return -1;
    }
    skmd_log_msg(LOG_ERR, "Case ID is (%s)", dest);
    return 0;
}

// Accepts a path below /etc/crash/ or /etc/log/, with leading blanks passed over. The path is
// extracted into a local field first and reaches dest only after skmd_path_is_safe has accepted
// it, so dest is not changed by a refused name.
int skmd_check_log_name(const char *text, char *dest, int dest_size, char *error) {
    char path[sizeof(file_upload::path)];
    if (skmd_regex_extract("^\\( \\+\\)\\?\\(/etc/crash/.*[^ ]\\+\\|/etc/log/.*[^ ]\\+\\) *", or_empty(text), path,
                           sizeof path, 0, 2) != 0 ||
        !skmd_path_is_safe(path) || !fits_into(dest, static_cast<size_t>(dest_size), path)) {
        skmd_snprintf(error, SKMD_ERROR_TEXT, "Invalid Log file name (%s) ", or_empty(text));
        return -1;
    }
    return 0;
}

int skmd_check_dirlist_path(const char *client_id, char *dest, int dest_size, char *error) {
    // Only a listing file that skmd made itself, and still holds, may go out as a listing.
    char value[4096];
    // The order matters: value may be read only after the field was found. A result of -1, for a
    // last field not closed by ';', is refused like a missing one. The prefix compared is 10
    // characters long, its closing slash included.
    if (skmd_client_id_field(client_id, "file_name", value, sizeof value) != 1 ||
        std::strncmp(value, "/tmp/skmd/", 10) != 0 || !skmd_path_is_safe(value) || !skmd_listing_file_held(value) ||
        !fits_into(dest, static_cast<size_t>(dest_size), value)) {
        skmd_snprintf(error, SKMD_ERROR_TEXT, "Invalid dir listing path (%s) ", or_empty(client_id));
        return -1;
    }
    return 0;
}

int skmd_check_core_path(const char *client_id, char *dest, int dest_size, char *error) {
    char value[4096];
    if (skmd_client_id_field(client_id, "file_name", value, sizeof value) != 1) {
        skmd_snprintf(error, SKMD_ERROR_TEXT, "Invalid Client ID (%s)", or_empty(client_id));
        return -1;
    }
    // Under /etc/crash/, leading blanks passed over, ending in a letter, digit or '_'.
    const char *path = value + std::strspn(value, " ");
    // An empty value gives '\0' as its last character, which is no good end, so it is refused
    // without reading in front of the text.
    const size_t len = std::strlen(path);
    const char last = len > 0 ? path[len - 1] : '\0';
    const bool good_end = std::isalnum(static_cast<unsigned char>(last)) != 0 || last == '_';
    // The prefix has 11 characters, so at least one more must follow. "  /etc/crash/core.1" is
    // accepted and stored without its blanks, while "/etc/crash/core." fails on its last
    // character.
    if (std::strncmp(path, "/etc/crash/", 11) != 0 || len < 12 || !good_end || !skmd_path_is_safe(path) ||
        !fits_into(dest, static_cast<size_t>(dest_size), path)) {
        skmd_snprintf(error, SKMD_ERROR_TEXT, "Invalid Core path (%s) ", value);
        return -1;
    }
    return 0;
}

// Checks a server's core command and posts an upload request to the engine. No file is opened
// here; the engine comes back later through the upload callbacks. Any failure is answered with its
// reason and also raises an alarm.
int skm_pro_core(int32_t device_id, int32_t server_id, const char *core_name, const char *case_id,
                 const char *automatic, ae_drm_soap_command_status *status) {
    const char *name_text = or_empty(core_name);
    const char *case_text = or_empty(case_id);
    const char *auto_text = or_empty(automatic);
    skmd_log_msg(LOG_DEBUG, "Passed core name (%s), case ID (%s) auto_flag (%s)", name_text, case_text, auto_text);
    // The checks write their reason directly into the shared buffer, which command_failed then
    // recognizes and does not copy.
    char *error = g_command_error;
    error[0] = '\0';
    char name[128];
    char case_checked[24];
    int flag = -1;
    bool ok = false;
    if (skmd_get_config()->policy_enabled == 0) {
        skmd_snprintf(error, SKMD_ERROR_TEXT, "%s", "Remote Support Policy is disabled");
    } else if (skmd_check_core_name(name_text, name, sizeof name, error) != 0) {
    } else if (skmd_check_case_id(case_text, case_checked, sizeof case_checked, error) != 0) {
    } else {
        // A command without "auto" is a manual upload.
        char *end = nullptr;
        const long value = auto_text[0] == '\0' ? 0 : std::strtol(auto_text, &end, 10);
        // The whole text has to be a number and that number 0 or 1: "1x" fails because end stops
        // at the x, and "2" by its value. For empty text end stays null, so the first condition
        // keeps it from being read.
        if ((auto_text[0] != '\0' && (end == auto_text || *end != '\0')) || (value != 0 && value != 1)) {
            skmd_snprintf(error, SKMD_ERROR_TEXT, "Invalid auto flag (%s)", auto_text);
        } else {
            flag = static_cast<int>(value);
            char file[256];
            char client[512];
            // Case "123" and core "core.gz" give the file name "123.core.gz".
            const int file_len = snprintf(file, sizeof file, "%s.%s", case_checked, name);
            // For example "CoreFileUpload;file_name=/etc/crash/core.gz;CaseID=123;auto=0;". The
            // name goes in as received, with its directory, because skmd_check_core_path later
            // expects a full path in this field. The closing ';' is needed too:
            // skmd_client_id_field does not accept an unclosed last field.
            const int client_len = snprintf(client, sizeof client, "%s;%s=%s;%s=%s;%s=%d;", "CoreFileUpload",
                                            "file_name", name_text, "CaseID", case_checked, "auto", flag);
            // snprintf returns the length the whole text would have, so text cut by the buffer is
            // noticed as well. At most 127 characters are allowed.
            if (file_len >= 128) {
                skmd_snprintf(error, SKMD_ERROR_TEXT, "Final core name size (%d) is bigger than allowed (%d)", file_len,
                              128);
            } else if (client_len >= 128) {
                skmd_snprintf(error, SKMD_ERROR_TEXT, "Client ID spec string size (%d) is too big than allowed (%d)",
                              client_len, 128);
            } else {
                skmd_log_msg(LOG_INFO, "Requesting a core file upload. Client Id is (%s)", client);
                ae_file_upload_spec spec{file, 0, 0};
                // The list ends with a null entry in addition to the count of 1 in the call below.
                ae_file_upload_spec *specs[] = {&spec, nullptr};
                ae_file_upload_request_param params{};
                params.mask = AE_UPLOAD_PARAM_CLIENT_ID | AE_UPLOAD_PARAM_H | AE_UPLOAD_PARAM_P |
                              AE_UPLOAD_PARAM_COMPRESSION;
                params.client_id = client;
                params.h = "Core";
                params.p = flag != 0 ? 9 : 10;
                params.compression = AE_FILE_COMPRESSION_NONE;
                const int32_t rc = ae_drm_post_file_upload_request_ex(device_id, server_id, 1, specs, &params);
                if (rc != AE_SUCCESS) {
                    const char *text = ae_get_error_string(rc);
                    skmd_snprintf(error, SKMD_ERROR_TEXT, "Could not post core file uload request. (%s)",
                                  text != nullptr ? text : "Unknown error");
                } else {
                    ok = true;
                }
            }
        }
    }
    if (ok) {
        // Success here means that the request was posted. The transfer itself has not begun and
        // can still fail later.
        skmd_stat_inc(SKMD_STAT_UPLOAD_REQUESTS);
        if (status != nullptr) {
            status->code = AE_DRM_SOAP_COMMAND_STATUS_SUCCESS;
            status->reason = nullptr;
        }
        return 0;
    }
    command_failed(status, error);
    char type[64];
    // The texts as received are used, not the checked copies, because a refused command may have
    // left those unset.
    skmd_snprintf(type, sizeof type, "%s.%s", case_text, name_text);
    ae_drm_data_item item{};
    char buffer[SKMD_ERROR_TEXT];
    skmd_fill_error_item(&item, buffer, error);
    skmd_post_alarm("core upload failure alarm", 0, 1, type, &item, "SKM generated alarm");
    return -1;
}

// ---------------------------------------------------------------- hooks

namespace {

// Fits skmd_soap_telodesk to the signature of the upload steps. The return value is dropped, since
// the outcome is already in status.
void hook_telodesk(int32_t, int32_t, ae_drm_soap_method *, ae_drm_soap_command_id *command_id,
                   ae_drm_soap_command_status *status) {
    skmd_soap_telodesk(command_id, status);
}

void hook_file_listing(int32_t, int32_t, ae_drm_soap_method *method, ae_drm_soap_command_id *command_id,
                       ae_drm_soap_command_status *status) {
    skmd_soap_file_listing(method, command_id, status);
}

// The command id is not passed on: the command is answered straight away and no task has to keep
// the id for later.
void hook_pro_core(int32_t device_id, int32_t server_id, const char *core_name, const char *case_id,
                   const char *automatic, ae_drm_soap_command_id *, ae_drm_soap_command_status *status) {
    skm_pro_core(device_id, server_id, core_name, case_id, automatic, status);
}

}  // namespace

// Connects this pipeline with the engine callbacks and the task handling. Until it has run, the
// data callback fails uploads and server commands are answered as failed.
void skmd_ae_file_install() {
    // The values go by position and must follow the order of fields in skmd_upload_steps. The
    // telodesk and listing hooks have the same type, so the compiler would not notice if they were
    // swapped.
    skmd_set_upload_steps({skmd_file_dis_task, skmd_file_upload, hook_telodesk, hook_file_listing, hook_pro_core});
    skmd_set_task_senders({skmd_dis_task_msg, skmd_file_data_retry});
}
