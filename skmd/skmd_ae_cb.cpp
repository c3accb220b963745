// skmd_ae_cb: the engine's callbacks for transport errors, the emptied queue, ping-rate changes
// and data items the server sets; the engine's last result and the current-upload reference.
#include "skmd/skmd_ae_cb.h"

#include <fcntl.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <syslog.h>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "diagfetchd/cd_msg.h"
#include "skmd/drm/ae_xml.h"
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"

#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_file.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"

namespace {

// Callbacks turn engine events into job records, statistics counters and object lifetimes. An
// upload runs through begin, which creates and registers a file_upload, then repeated data calls,
// which dispatch tasks through replaceable steps and hand back file contents, then an end or a
// transfer event. Begin does not refuse a bad request: it stores the failure in the object, and
// the next data call reports it. The list of live objects is the shared state that ties these
// calls together, since a callback acts on its user data only while the pointer is listed. Cleanup
// is the one place where an object is deleted.
constexpr const char *kModule = "skmd_ae_cb";

// Holds the last engine result across callbacks. An error stays recorded until the engine reports
// an empty queue, and the text of the last error remains even then.
ae_error g_ae_error;
// Not owned here; it points into g_uploads or is null. Begin and re-activation set it, while a
// pre-emption leaves it as it is.
file_upload *g_current_upload = nullptr;
// Owns the objects through raw pointers: begin adds each one, and a cleanup with release removes
// and deletes it. More than one can be listed, because a pre-empted upload stays here while
// another runs.
std::vector<file_upload *> g_uploads;       // every object alive
// Paths are kept as given, before kvx_board_path maps them for the unlink. Cleanup deletes a
// listing's file only if its path is held here.
std::vector<std::string> g_listing_files;   // listing files skmd created and holds
// Value-initialised, so the steps are null until skmd_set_upload_steps runs. Every use tests its
// step for null first.
skmd_upload_steps g_steps{};

}  // namespace

ae_error *skmd_get_ae_error() { return &g_ae_error; }

file_upload *skmd_current_upload() { return g_current_upload; }
void skmd_set_current_upload(file_upload *upload) { g_current_upload = upload; }

// Keeps the error for later readers of skmd_get_ae_error as well as logging it. The status is
// changed back only by skmd_on_ae_success.
void skmd_on_ae_error(int32_t server_id, int32_t result) {
    (void)server_id;
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_ae_error in %s", kModule);
    const char *text = ae_get_error_string(result);
    // The text goes to a %s format twice below, so a null from the lookup has to be replaced
    // first.
    if (text == nullptr) text = "Unknown error";
    skmd_log_msg(LOG_ERR, "Received error (%s) during DRM operation", text);
    snprintf(g_ae_error.text, sizeof g_ae_error.text, "%s", text);
    g_ae_error.status = SKMD_AE_ERROR;
    // Results 5 to 34 have a counter of their own at base plus result, so result 7 counts at base
    // + 7. Other results are logged and stored but not counted, because their index would fall
    // outside this group of counters.
    if (result >= 5 && result <= 34) skmd_stat_inc(SKMD_STAT_ENGINE_ERROR_BASE + result);
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_ae_error in %s", kModule);
}

void skmd_on_ae_success(int32_t status) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_ae_success in %s", kModule);
    // Other success codes leave an earlier error standing; an emptied queue is what ends the error
    // state.
    if (status == AE_DRM_QUEUE_EMPTY) g_ae_error.status = SKMD_AE_SUCCESS;
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_ae_success in %s", kModule);
}

// Records the new rate twice, as a number in the statistics and as text in the job statistics.
// Just the seconds part of the rate is used.
void skmd_on_ping_rate_update(int32_t server_id, ae_drm_ping_rate *rate) {
    (void)server_id;
    if (rate == nullptr) return;
    const long seconds = static_cast<long>(rate->rate.sec);
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_ping_rate_update in %s. New ping rate is (%ld)", kModule, seconds);
    skmd_get_stats().ping_rate = static_cast<uint32_t>(seconds);
    char text[32];
    snprintf(text, sizeof text, "%ld", seconds);
    skmd_set_job_stat("Ping_rate", text);
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_ping_rate_update in %s", kModule);
}

// Takes over the entitlement that the server sets and ignores other items. The command status is
// success in both cases, so an ignored item is still acknowledged to the server.
void skmd_on_data_item_set(int32_t device_id, ae_drm_data_item *item, ae_drm_soap_command_status *status) {
    (void)device_id;
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_data_item_set in %s", kModule);
    if (item == nullptr || item->name == nullptr || std::strstr(item->name, "DUXEntitlement") == nullptr) {
        skmd_log_msg(LOG_DEBUG, "Recieved data item other than DUX Entitlement. Ignoring the change");
    } else {
        // An item of another type, or with a null string, is read as an empty text. That matches
        // no row of the table and ends up as uninitialized.
        const char *value = item->value.type == AE_DRM_DATA_STRING && item->value.data.string != nullptr
                                ? item->value.data.string
                                : "";
        skmd_log_msg(LOG_DEBUG,
                     "Recieved data item for DUX Entitlement. Data type is (%d), Data quality is (%d) and Data value is (%s)",
                     item->value.type, item->value.quality, value);
        static const struct {
            const char *text;
            uint32_t value;
        } table[] = {{"Entitled", SKMD_ENT_ENTITLED}, {"Not_Entitled", SKMD_ENT_NOT_ENTITLED}, {"Unknown", SKMD_ENT_UNKNOWN}};
        // The defaults stand when no row matches. The comparison is exact and case-sensitive:
        // "Entitled" gives SKMD_ENT_ENTITLED, while "entitled" stays at SKMD_ENT_UNINITIALIZED.
        uint32_t entitlement = SKMD_ENT_UNINITIALIZED;
        const char *name = "Uninitialized";
        for (const auto &row : table) {
            if (std::strcmp(value, row.text) == 0) {
                entitlement = row.value;
                name = row.text;
            }
        }
        // The same result goes to three places: the tarmo information, the job statistics as a
        // name, and the statistics as one byte. A change to the entitlement values must keep them
        // within that byte.
        skmd_get_tarmo_info()->entitlement = entitlement;
        skmd_set_job_stat("DUX_entitlement_status", name);
        skmd_log_msg(LOG_ERR, "Got entitlement as (%s). Set entitlment to (%d)", value, static_cast<int>(entitlement));
        skmd_get_stats().entitlement = static_cast<uint8_t>(entitlement);
        // Only a recognised value is posted back, so the server does not get an unknown text
        // returned as a good-quality item.
        if (entitlement != SKMD_ENT_UNINITIALIZED) skmd_post_string_item("DUXEntitlement", value, AE_DRM_QUALITY_GOOD);
    }
    if (status != nullptr) {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_SUCCESS;
        status->reason = "OK";
    }
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_data_item_set in %s", kModule);
}

// ---------------------------------------------------------------- uploads that skmd supplies

void skmd_set_upload_steps(const skmd_upload_steps &steps) { g_steps = steps; }

// A path is held once however often it is added. The string is copied, so the caller's buffer may
// go away afterwards.
void skmd_listing_file_add(const char *path) {
    if (path != nullptr && !skmd_listing_file_held(path)) g_listing_files.emplace_back(path);
}
// Forgets the path without touching the file; deleting it is up to the caller. Removing a path
// that is not held does nothing.
void skmd_listing_file_remove(const char *path) {
    if (path == nullptr) return;
    g_listing_files.erase(std::remove(g_listing_files.begin(), g_listing_files.end(), path), g_listing_files.end());
}
bool skmd_listing_file_held(const char *path) {
    return path != nullptr && std::find(g_listing_files.begin(), g_listing_files.end(), path) != g_listing_files.end();
}

int skmd_upload_count() { return static_cast<int>(g_uploads.size()); }

// Judges the text alone and looks up no file. It refuses null, control characters, and any segment
// that is exactly "." or "..". For example "/var/../etc" splits into "", "var" and "..", and fails
// at the third, while "/var/..x" passes. Empty segments, as in "a//b", and an empty path pass too.
bool skmd_path_is_safe(const char *path) {
    if (path == nullptr) return false;
    for (const char *p = path; *p != '\0'; ++p) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative,
        // compare below 0x20 and be refused.
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    }
    const char *segment = path;
    for (;;) {
        const char *end = std::strchr(segment, '/');
        const size_t len = end != nullptr ? static_cast<size_t>(end - segment) : std::strlen(segment);
        if ((len == 1 && segment[0] == '.') || (len == 2 && segment[0] == '.' && segment[1] == '.')) return false;
        // No further slash means this was the last segment, and it has already been checked.
        if (end == nullptr) return true;
        segment = end + 1;
    }
}

// Finds key=value in a list whose fields end in semicolons. Returns 1 with the value, 0 if the key
// is absent, and -1 if the field is there but lacks its closing semicolon. With
// "CaseID=123;auto=1;" and the key "auto", the first field is passed over and the second yields
// "1"; without the last semicolon the result is -1. The first matching field wins, and value is
// written only when 1 is returned.
int skmd_client_id_field(const char *client_id, const char *key, char *value, size_t size) {
    if (client_id == nullptr) return 0;
    const size_t key_len = std::strlen(key);
    const char *field = client_id;
    for (;;) {
        const char *end = std::strchr(field, ';');
        const size_t len = end != nullptr ? static_cast<size_t>(end - field) : std::strlen(field);
        // Testing for '=' straight after the key keeps "auto" from matching a field such as
        // "automatic=1". An empty value, as in "auto=;", still counts as found.
        if (len > key_len && std::strncmp(field, key, key_len) == 0 && field[key_len] == '=') {
            if (end == nullptr) return -1;
            // The value is cut to size - 1 characters to leave room for the terminator, so size
            // must be at least 1. A caller that has to notice an overlong value must pass a buffer
            // larger than its own limit.
            const size_t n = std::min(len - key_len - 1, size - 1);
            std::memcpy(value, field + key_len + 1, n);
            value[n] = '\0';
            return 1;
        }
        if (end == nullptr) return 0;
        field = end + 1;
    }
}

namespace {

void fail_begin(file_upload *upload, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Stores the reason in the object, cut to the field if it is too long. It does not set the status;
// skmd_on_file_upload_begin does that when the begin step returns non-zero.
void fail_begin(file_upload *upload, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(upload->error_text, sizeof upload->error_text, format, ap);
    va_end(ap);
}

// Copies a text whose length was checked against the field.
template <size_t N>
void copy_checked(char (&field)[N], const char *text) {
    // The field size comes from the array type, so this works on real arrays and not on pointers.
    // The minimum keeps the copy inside the field even if a caller leaves out the length check.
    const size_t n = std::min(std::strlen(text), N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Returns an empty text instead of null, so the result can go straight into a format or a start or
// end call. The pointer belongs to the specs, not to the upload.
const char *first_name(const file_upload *upload) {
    if (upload->specs == nullptr || upload->specs[0] == nullptr || upload->specs[0]->file_name == nullptr) return "";
    return upload->specs[0]->file_name;
}

// Compares the pointer without following it, so it can be asked about an object that has already
// been deleted. Callbacks must call it before they read any field.
bool is_live(const file_upload *upload) {
    return std::find(g_uploads.begin(), g_uploads.end(), upload) != g_uploads.end();
}

// Marks the task complete but does not unlink it from the task list. An id of 0 means no task, and
// a task that can no longer be found is ignored.
void complete_task(uint32_t id) {
    if (id == 0) return;
    if (skmd_task *t = skmd_find_task_any_id(id); t != nullptr) t->state = SKMD_TASK_COMPLETE;
}

}  // namespace

// Prepares a core upload: the client ID must carry a case ID and an auto flag, and
// skmd_check_core_path must accept it and fill in the path. Returns 0, or -1 with the reason in
// error_text.
int skmd_core_upload_begin(file_upload *upload, const char *client_id) {
    upload->status = SKMD_UPLOAD_IDLE;
    upload->file_type = SKMD_FILE_CORE;
    upload->core_reasks_left = 3;
    const ae_file_upload_spec *spec = upload->specs != nullptr ? upload->specs[0] : nullptr;
    // A start position above zero goes straight to the file statistics stage. Position zero, or a
    // missing spec, begins with core validation.
    upload->stage = (spec == nullptr || spec->position <= 0) ? SKMD_TASK_CORE_VALIDATION : SKMD_TASK_FILE_STATS;
    skmd_log_msg(LOG_DEBUG, "Core file name is %s", first_name(upload));
    // The job is started before anything is parsed, so a request that fails below still has a job
    // for the end callback to close as failed.
    skmd_core_start(first_name(upload));

    // Far larger than case_id, so that an overlong case ID arrives whole enough for the length
    // check below to see it and not silently shortened.
    char value[4096];
    int rc = skmd_client_id_field(client_id, "CaseID", value, sizeof value);
    if (rc != 1) {
        fail_begin(upload, "Could not parse Case ID from (%s)", client_id);
        return -1;
    }
    // A length equal to the field size is refused as well, because the terminator needs one
    // character.
    if (std::strlen(value) >= sizeof upload->case_id) {
        snprintf(upload->error_text, sizeof upload->error_text, "Case ID size (%d) exceeds allowed size (%d)",
                 static_cast<int>(std::strlen(value)), static_cast<int>(sizeof upload->case_id));
        return -1;
    }
    copy_checked(upload->case_id, value);
    skmd_log_msg(LOG_INFO, "Case ID is (%s)", upload->case_id);

    rc = skmd_client_id_field(client_id, "auto", value, sizeof value);
    // Unlike the case ID, a missing flag and an unterminated one get separate messages.
    if (rc == 0) {
        fail_begin(upload, "Could not parse auto flag from Client ID (%s)", client_id);
        return -1;
    }
    if (rc < 0) {
        fail_begin(upload, "Could not parse auto flag from (%s)", client_id);
        return -1;
    }
    // Text that does not start with a number is read as 0.
    upload->automatic = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    skmd_log_msg(LOG_INFO, "Auto flag is (%d)", static_cast<int>(upload->automatic));

    // The check receives error_text and supplies its own reason, so none is set here.
    if (skmd_check_core_path(client_id, upload->path, sizeof upload->path, upload->error_text) != 0) return -1;
    skmd_log_msg(LOG_ERR, "Core file path is (%s)", upload->path);
    return 0;
}

// Starts the listing job first, for the same reason as the core upload, then requires a file spec.
// The path check fills either the path or the error text, and its result is passed on.
int skmd_dirlist_upload_begin(file_upload *upload, const char *client_id) {
    skmd_dirlist_start();
    upload->file_type = SKMD_FILE_DIRLIST;
    upload->stage = SKMD_TASK_DIRLIST_UPLOAD;
    upload->status = SKMD_UPLOAD_IDLE;
    if (upload->specs == nullptr || upload->specs[0] == nullptr) {
        fail_begin(upload, "%s", "File upload information not available for dir list request");
        return -1;
    }
    return skmd_check_dirlist_path(client_id, upload->path, sizeof upload->path, upload->error_text);
}

// Creates the object for one upload and picks its kind from the client ID: none means a log file,
// "FileListing" a directory listing, "CaseID" a core. It returns 1 even when the request is bad,
// leaving the failure in the object for the data callback to report and the end callback to give
// as the job's reason.
int32_t skmd_on_file_upload_begin(int32_t device_id, ae_file_upload_spec **specs, ae_file_upload_request_param *params,
                                  void **user_data) {
    (void)device_id;
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_file_upload_begin in %s", kModule);
    auto *upload = new (std::nothrow) file_upload{};
    if (upload == nullptr) {
        kvx_log_errno(LOG_ERR, "Calloc issue in %s at %d. Size requested (%d)", kModule, __LINE__,
                      static_cast<int>(sizeof(file_upload)));
        exit(1);
    }
    // Registered before any check, so that a failed begin also counts as live in the later
    // callbacks and gets cleaned up.
    g_uploads.push_back(upload);
    upload->upload_id = skmd_new_file_upload_id();
    upload->specs = specs;
    upload->file_index = 0;
    // Zero is a valid descriptor; -1 keeps cleanup from closing one that was never opened.
    upload->fd = -1;
    // The field is read only if its mask bit says it was supplied.
    const char *client_id = (params != nullptr && (params->mask & AE_UPLOAD_PARAM_CLIENT_ID) != 0) ? params->client_id
                                                                                                    : nullptr;
    int rc = 0;
    if (client_id == nullptr) {
        skmd_log_msg(LOG_INFO, "This is BRC Initiated file transfer");
        skmd_logfile_start(first_name(upload));
        upload->file_type = SKMD_FILE_LOG;
        upload->stage = SKMD_TASK_FILE_STATS;
        upload->status = SKMD_UPLOAD_IDLE;
        rc = skmd_check_log_name(first_name(upload), upload->path, sizeof upload->path, upload->error_text);
    } else if (std::strstr(client_id, "FileListing") != nullptr) {
        rc = skmd_dirlist_upload_begin(upload, client_id);
    } else if (std::strstr(client_id, "CaseID") == nullptr) {
        fail_begin(upload, "Invalid client ID (%s) received", client_id);
        rc = -1;
    } else {
        rc = skmd_core_upload_begin(upload, client_id);
    }
    if (rc != 0) {
        skmd_log_msg(LOG_ERR, "%s", upload->error_text);
        upload->status = SKMD_UPLOAD_FAILED;
    } else {
        skmd_log_msg(LOG_DEBUG, "File type is (%d)", static_cast<int>(upload->file_type));
    }
    // The engine hands this pointer back in the later callbacks, where is_live checks it.
    if (user_data != nullptr) *user_data = upload;
    g_current_upload = upload;
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_file_upload_begin in %s", kModule);
    return 1;
}

// Serves one request for data: it dispatches the next task and, in the stages that transfer a
// file, runs the upload step. Returning 0 reports failure. Returning 1 with null data and a length
// of 0 means there is nothing to send yet or no file left.
int32_t skmd_on_file_upload_data(int32_t device_id, ae_file_stat **stat, const char **data, int32_t *length,
                                 void *user_data) {
    (void)device_id;
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_file_upload_data in %s", kModule);
    // The outputs are cleared before any return, so the engine does not see stale pointers after
    // an early exit.
    if (stat != nullptr) *stat = nullptr;
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    auto *upload = static_cast<file_upload *>(user_data);
    if (upload == nullptr || !is_live(upload)) {
        skmd_log_msg(LOG_ERR, "User data is not available in the callback in %s at %d", kModule, __LINE__);
        return 0;
    }
    // A null entry ends the list of specs, so reaching it is success with nothing more to send.
    if (upload->specs == nullptr || upload->specs[upload->file_index] == nullptr) return 1;
    // Checked on each call, not just at begin, so turning the policy off during a transfer stops
    // it at the next request. The failure is stored and stays even if the policy is turned on
    // again.
    if (skmd_get_config()->policy_enabled == 0) {
        upload->status = SKMD_UPLOAD_FAILED;
        snprintf(upload->error_text, sizeof upload->error_text, "Remote Support Policy is disabled");
    }
    if (upload->status == SKMD_UPLOAD_FAILED) {
        skmd_log_msg(LOG_ERR, "File upload error msg is (%s)", upload->error_text);
        return 0;
    }
    // Points into the object itself, so it is valid only until cleanup deletes the upload.
    if (stat != nullptr) *stat = &upload->stat;
    if (g_steps.dis_task == nullptr || g_steps.dis_task(upload) != 0) {
        skmd_log_msg(LOG_ERR, "Trouble in dispatching a file task");
        return 0;
    }
    // Read after the dispatch, because that step gets the object and may move it to another stage.
    const uint32_t stage = upload->stage;
    // In the remaining stages, such as core validation or file statistics, no content is read and
    // the call returns 1 with no data.
    if (stage == SKMD_TASK_MANUAL_CORE || stage == SKMD_TASK_AUTO_CORE || stage == SKMD_TASK_LOGFILE ||
        stage == SKMD_TASK_DIRLIST_UPLOAD) {
        if (g_steps.upload == nullptr || g_steps.upload(upload, stat, data, length) != 0) {
            skmd_log_msg(LOG_ERR, "Trouble reading file and doing upload");
            return 0;
        }
    }
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_file_upload_data in %s", kModule);
    return 1;
}

namespace {

// Ends the upload's job with its outcome and reason.
void end_job(file_upload *upload, int outcome, const char *reason) {
    switch (upload->file_type) {
    case SKMD_FILE_CORE: skmd_core_end(outcome, first_name(upload), reason); break;
    case SKMD_FILE_LOG: skmd_logfile_end(outcome, first_name(upload), reason); break;
    case SKMD_FILE_DIRLIST: skmd_dirlist_end(outcome, nullptr, nullptr, reason); break;
    default: break;
    }
}

}  // namespace

// Closes the job with its outcome, then deletes the object. After this call the user data pointer
// is no longer live, and a later callback with it is turned away.
void skmd_on_file_upload_end(int32_t device_id, int32_t ok, void *user_data) {
    (void)device_id;
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_file_upload_end in %s", kModule);
    auto *upload = static_cast<file_upload *>(user_data);
    if (upload == nullptr || !is_live(upload)) {
        skmd_log_msg(LOG_ERR, "User data not available. Returning");
        return;
    }
    const struct timespec now = kvx_wall_now();
    // The fraction may be negative and is balanced by the seconds. From 10 s 900000 us to 12 s
    // 100000 us this gives 2000000 - 800000 = 1200000 us, logged as 1.200 seconds.
    long long usec = (static_cast<long long>(now.tv_sec) - upload->start_time.sec) * 1000000LL +
                     (now.tv_nsec / 1000 - upload->start_time.usec);
    // A start time of zero means the transfer never began; without this the duration would be
    // counted from the epoch.
    if (upload->start_time.sec == 0 && upload->start_time.usec == 0) usec = 0;
    // Wall time can be set back during a transfer, which would make the difference negative.
    if (usec < 0) usec = 0;
    const int seconds = static_cast<int>(usec / 1000000);
    const int millis = static_cast<int>((usec % 1000000) / 1000);
    if (ok != 0) {
        skmd_log_msg(LOG_INFO, "File Upload %s Complete in %d.%03d seconds", first_name(upload), seconds, millis);
    } else {
        skmd_log_msg(LOG_INFO, "File Upload %s erred after %d.%03d seconds", first_name(upload), seconds, millis);
    }
    const char *reason = upload->error_text[0] != '\0' ? upload->error_text : "Internal Error";
    // Must come before the cleanup: both the file name and the reason are read from the object
    // that cleanup deletes.
    end_job(upload, ok != 0 ? SKMD_JOB_SUCCESS : SKMD_JOB_FAILED, reason);
    skmd_file_cleanup(upload, 1);
    g_current_upload = nullptr;
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_file_upload_end in %s", kModule);
}

// Asks diagfetchd to drop the core validation of this upload. IPC_NOWAIT keeps the engine's
// callback from blocking on a full queue; the send then fails, and the upload is marked failed.
int skmd_send_cancel_validation(file_upload *upload) {
    void *m = skmd_c_msg_cd_canc_core_val(upload);
    if (m == nullptr) return -1;
    if (skmd_snd_msg(KVX_QKEY_DIAGFETCHD, m, IPC_NOWAIT) != 0) {
        snprintf(upload->error_text, sizeof upload->error_text, "Internal error SKMD-210 - message send failed");
        upload->status = SKMD_UPLOAD_FAILED;
        return -1;
    }
    skmd_log_msg(LOG_INFO, "Msg successfully sent");
    return 0;
}

// Handles pause, pre-emption, re-activation and cancellation in one order: choose the effects,
// count the event, update the job statistics, then clean up. Pause and cancel delete the object;
// pre-emption only resets it, so that it can be re-activated later.
void skmd_on_file_trans_event(int32_t device_id, int32_t event, void *user_data) {
    (void)device_id;
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_file_trans_event in %s", kModule);
    auto *upload = static_cast<file_upload *>(user_data);
    if (upload == nullptr || !is_live(upload)) {
        skmd_log_msg(LOG_ERR, "User data not available. Returning");
        return;
    }
    const char *status_text = nullptr;
    int release = 0;
    // Added to the first counter of the file type, so the counters of each type must stay in this
    // order. A cancelled core, for instance, counts at SKMD_STAT_CORE_PREEMPTED + 2.
    int offset = 0;  // pre-empted, re-activated, cancelled, paused
    switch (event) {
    case SKMD_EVENT_PAUSE:
        skmd_log_msg(LOG_INFO, "File transfer was paused");
        status_text = "Paused";
        release = 1;
        offset = 3;
        break;
    case SKMD_EVENT_PREEMPT:
        skmd_log_msg(LOG_INFO, "File transfer got pre-empted");
        status_text = "Pre-empted";
        offset = 0;
        break;
    case SKMD_EVENT_REACTIVATE:
        skmd_log_msg(LOG_INFO, "File transfer got re-activated");
        status_text = "Re-activated";
        // Another upload may have become the current one since the pre-emption.
        g_current_upload = upload;
        offset = 1;
        break;
    case SKMD_EVENT_CANCEL:
        skmd_log_msg(LOG_INFO, "File transfer was cancelled");
        status_text = "Cancelled";
        release = 1;
        offset = 2;
        break;
    default:
        skmd_log_msg(LOG_WARNING, "Recived an invalid event type");
        return;
    }
    // Only a cancellation can concern an upload that is not the current one. With no current
    // upload at all, a cancelled one counts as active.
    bool active = event != SKMD_EVENT_CANCEL;
    if (event == SKMD_EVENT_CANCEL && g_current_upload != nullptr) {
        active = g_current_upload->upload_id == upload->upload_id;
        if (active) {
            skmd_log_msg(LOG_DEBUG, "Active file upload cancelled. File ID rcved (%u), global file ID (%u) and active flag (%d)",
                         upload->upload_id, g_current_upload->upload_id, 1);
            g_current_upload = nullptr;
        } else {
            skmd_log_msg(LOG_DEBUG,
                         "Pre-empted file upload cancelled. File ID rcved (%u), global file ID (%u) and active flag (%d)",
                         upload->upload_id, g_current_upload->upload_id, 0);
        }
    }
    // Stays -1 for an unknown file type, which then skips both the counter and the job statistics.
    int base = -1;
    const char *status_key = nullptr;
    const char *completion_key = nullptr;
    switch (upload->file_type) {
    case SKMD_FILE_CORE:
        base = SKMD_STAT_CORE_PREEMPTED;
        status_key = "Last_uploaded_core_status";
        completion_key = "Last_uploaded_core_completion_time";
        break;
    case SKMD_FILE_LOG:
        base = SKMD_STAT_LOG_PREEMPTED;
        status_key = "Last_uploaded_diag_file_status";
        completion_key = "Last_uploaded_diag_file_completion_time";
        break;
    case SKMD_FILE_DIRLIST:
        base = SKMD_STAT_DIRLIST_PREEMPTED;
        status_key = "Last_ran_Dir_listing_status";
        completion_key = "Last_ran_Dir_Listing_completion_time";
        break;
    default: break;
    }
    if (base >= 0) skmd_stat_inc(base + offset);
    // A re-activated upload is recorded as a newly started job. The size is written again after
    // the start call because it is already known from the file's statistics.
    if (event == SKMD_EVENT_REACTIVATE) {
        char size[32];
        snprintf(size, sizeof size, "%lld", static_cast<long long>(upload->stat.size));
        if (upload->file_type == SKMD_FILE_CORE) {
            skmd_core_start(first_name(upload));
            skmd_set_job_stat("Last_uploaded_core_size", size);
        } else if (upload->file_type == SKMD_FILE_LOG) {
            skmd_logfile_start(first_name(upload));
            skmd_set_job_stat("Last_uploaded_diag_file_size", size);
        } else if (upload->file_type == SKMD_FILE_DIRLIST) {
            skmd_dirlist_start();
        }
    } else if (status_key != nullptr && (event != SKMD_EVENT_CANCEL || active)) {
        skmd_set_job_stat(status_key, status_text);
        skmd_set_job_stat(completion_key, skmd_time_text());
    }
    // Validation runs in another process, so it has to be told to stop. The message is built from
    // the object and must therefore be sent before the cleanup. Its result is not used, as cleanup
    // follows either way.
    if (event == SKMD_EVENT_CANCEL && active && upload->stage == SKMD_TASK_CORE_VALIDATION &&
        upload->file_type == SKMD_FILE_CORE) {
        skmd_log_msg(LOG_INFO, "Sending msg to CD for cancelling Core Validation");
        skmd_send_cancel_validation(upload);
    }
    // A re-activated upload is about to continue, so its tasks and buffers must be left alone.
    if (event != SKMD_EVENT_REACTIVATE) skmd_file_cleanup(upload, release);
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_file_trans_event in %s", kModule);
}

// Gives up the buffers and tasks of an upload. With release 0 the object survives with its slots
// reset for a re-activation; otherwise its descriptor is closed, its listing file deleted and the
// object freed. A null upload stands for the current one. Callers must not use the pointer after a
// release.
void skmd_file_cleanup(file_upload *upload, int release) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_file_cleanup in %s", kModule);
    if (upload == nullptr) upload = g_current_upload;
    if (upload == nullptr || !is_live(upload)) {
        skmd_log_msg(LOG_INFO, "No file upload information available");
        return;
    }
    for (auto &slot : upload->slots) {
        // A buffer asked for or filled and not read is given up with its request.
        if (slot.state == 2 || slot.state == 3) skmd_buf_file_remove(static_cast<int>(slot.buffer_id));
        // Sequence, offset and count return to zero, so a re-activated upload does not continue
        // from a half-used buffer.
        if (release == 0) {
            slot.state = 1;
            slot.chunk_seq = 0;
            slot.offset = 0;
            slot.byte_count = 0;
        }
        // Clearing the id keeps a second cleanup of a surviving object from completing the same
        // task again.
        if (slot.task_id != 0) {
            skmd_log_msg(LOG_INFO, "Marking the task for buffer as complete");
            complete_task(slot.task_id);
            slot.task_id = 0;
        }
    }
    if (upload->task_id != 0) {
        skmd_log_msg(LOG_INFO, "Marking the task as complete");
        complete_task(upload->task_id);
    }
    // A task that still points at the object must not reach it once it is gone.
    for (skmd_task *t = skmd_task_list(); t != nullptr; t = t->next) {
        if (t->user_data == upload) {
            // This also catches tasks whose ids the object does not hold. After a pre-emption they
            // keep their pointer, since the object still exists.
            t->state = SKMD_TASK_COMPLETE;
            if (release != 0) t->user_data = nullptr;
        }
    }
    // A failure outlasts a pre-emption, so the data callback still reports it after the
    // re-activation.
    if (upload->status != SKMD_UPLOAD_FAILED) upload->status = SKMD_UPLOAD_IDLE;
    if (release != 0) {
        // A pre-empted listing keeps its file and descriptor for its re-activation.
        if (upload->fd >= 0) {
            close(upload->fd);
            upload->fd = -1;
        }
        // The file is deleted only if it is a listing that skmd holds; core and log files are
        // never removed here.
        if (upload->file_type == SKMD_FILE_DIRLIST && upload->path[0] != '\0' && skmd_listing_file_held(upload->path)) {
            unlink(kvx_board_path(upload->path).c_str());
            skmd_listing_file_remove(upload->path);
        }
        // The pointer leaves the list before the delete, so is_live cannot accept a freed object.
        g_uploads.erase(std::remove(g_uploads.begin(), g_uploads.end(), upload), g_uploads.end());
        if (g_current_upload == upload) g_current_upload = nullptr;
        delete upload;
        skmd_log_msg(LOG_INFO, "Cleaned up file_upload object");
    }
    skmd_log_msg(LOG_DEBUG, "End of skmd_file_cleanup");
}

// Fails every live upload with the given reason. The loop ends because each cleanup with release
// takes the front object off the list; a cleanup that left it there would loop for ever.
void skmd_end_all_uploads(const char *reason) {
    while (!g_uploads.empty()) {
        file_upload *upload = g_uploads.front();
        end_job(upload, SKMD_JOB_FAILED, reason);
        skmd_file_cleanup(upload, 1);
    }
    g_current_upload = nullptr;
    // Listing files whose upload requests the engine held are gone with them.
    for (const std::string &path : g_listing_files) unlink(kvx_board_path(path).c_str());
    g_listing_files.clear();
}

// Sends a server command to its step by looking for a known word within the method name, in the
// order Telodesk, FileListing, CoreFileUpload. The chosen step receives the status to fill in.
// Unknown or empty names are answered as invalid parameters.
void skmd_on_SOAP_method(int32_t device_id, int32_t server_id, ae_drm_soap_method *method,
                         ae_drm_soap_command_id *command_id, ae_drm_soap_command_status *status) {
    const char *cmd = command_id != nullptr && command_id->cmd_id != nullptr ? command_id->cmd_id : "";
    skmd_log_msg(LOG_DEBUG, "Start ofskmd_on_SOAP_method in %s. SOAP CmdID received is (%s)", kModule, cmd);
    // Without a status there is nowhere to put the answer, so the command is not run at all.
    if (status == nullptr) return;
    if (method == nullptr || method->name.empty()) {
        skmd_log_msg(LOG_ERR, "Recieved a null method name in %s at %d", kModule, __LINE__);
        status->code = AE_DRM_SOAP_COMMAND_STATUS_INVALID_PARAMS;
        return;
    }
    const char *name = method->name.c_str();
    // The answer when a step has not been set. It differs from an invalid name: the command is
    // known but cannot be carried out.
    auto not_available = [status] {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_FAILED;
        status->reason = "Command not available";
    };
    if (std::strstr(name, "Telodesk") != nullptr) {
        skmd_log_msg(LOG_INFO, "Received TELO generation request");
        if (g_steps.soap_telodesk == nullptr) return not_available();
        g_steps.soap_telodesk(device_id, server_id, method, command_id, status);
    } else if (std::strstr(name, "FileListing") != nullptr) {
        skmd_log_msg(LOG_INFO, "Received dir list request");
        if (g_steps.soap_file_listing == nullptr) return not_available();
        g_steps.soap_file_listing(device_id, server_id, method, command_id, status);
    } else if (std::strstr(name, "CoreFileUpload") != nullptr) {
        skmd_log_msg(LOG_INFO, "Received Core request");
        // Attribute names are compared without regard to case and the first match wins. A missing
        // attribute gives null, which is passed on to the step. The text belongs to the method and
        // lasts only as long as it does.
        auto attribute = [method](const char *key) -> const char * {
            for (const auto &a : method->attributes) {
                if (strcasecmp(a.name.c_str(), key) == 0) return a.value.c_str();
            }
            return nullptr;
        };
        if (g_steps.pro_core == nullptr) return not_available();
        g_steps.pro_core(device_id, server_id, attribute("Corename"), attribute("CaseID"), attribute("auto"), command_id,
                         status);
    } else {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_INVALID_PARAMS;
        skmd_log_msg(LOG_DEBUG, "Not a valid SOAP method (%s) received at AE", name);
    }
}
