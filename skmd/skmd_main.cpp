// skmd_main: the task table and the program's start.
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <syslog.h>
#include <unistd.h>

#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_ae_file.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"

namespace {

// Keeps the requests that await a reply as tasks in a singly linked list, and starts the daemon.
// Creating a task takes a free id, holds it and appends the task; the lookups by id lead a reply
// back to it. A pass of skmd_chk_task counts down, re-sends, then purges, so a task that times out
// can go out again or leave the list within one pass. Re-sends go through callbacks that must be
// registered beforehand. The list, the id holds and the counters are shared without a lock, so
// calls must not overlap.
constexpr const char *kModule = "skmd_main";

skmd_task *g_head = nullptr;
skmd_task *g_tail = nullptr;
// The last id handed out, not the next one: starting at 100 makes the first task 101.
uint32_t g_last_task_id = 100;
uint32_t g_last_upload_id = 0;
skmd_task_senders g_senders{};

// Task ids run from 101 to 1000. How many sends of live tasks hold each id (a task holds every id
// it was sent under until it leaves the table), and how many ids are held at all.
constexpr uint32_t kFirstId = 101;
constexpr uint32_t kLastId = 1000;
// 1000 - 101 + 1 = 900 ids, which is both the cap on live tasks and the number of probes in one
// search.
constexpr uint32_t kIdCount = kLastId - kFirstId + 1;
// Indexed by the id itself, hence the size of 1001; hold_id turns away ids below 101, so entries 0
// to 100 stay zero.
std::array<uint8_t, kLastId + 1> g_id_holds{};
uint32_t g_ids_held = 0;
unsigned long g_refused = 0;

bool id_in_use(uint32_t id) { return id <= kLastId && g_id_holds[id] != 0; }

// Only the step from 0 to 1 raises g_ids_held, so that counter tells distinct ids, not sends. The
// range check keeps the index inside the array.
void hold_id(uint32_t id) {
    if (id < kFirstId || id > kLastId) return;
    if (g_id_holds[id]++ == 0) ++g_ids_held;
}

// Mirrors hold_id. Ignoring an id with no hold keeps the 8-bit count from wrapping to 255 and
// g_ids_held from dropping too far.
void release_id(uint32_t id) {
    if (id < kFirstId || id > kLastId || g_id_holds[id] == 0) return;
    if (--g_id_holds[id] == 0) --g_ids_held;
}

// Makes id the current one while the earlier ids stay held. A task sent as 101 and re-sent as 140
// has id 140, sent_ids 101 and 140, and sent_count 2.
void remember_id(skmd_task *task, uint32_t id) {
    task->id = id;
    hold_id(id);
    if (task->sent_count < SKMD_TASK_MAX_IDS) {
        task->sent_ids[task->sent_count++] = id;
    } else {
        // The oldest id goes; a task is sent at most three times, so this is never reached.
        release_id(task->sent_ids[0]);
        // Shifts the last three of the four entries down by one (16 - 4 = 12 bytes). The ranges
        // overlap, so memmove is needed.
        std::memmove(task->sent_ids, task->sent_ids + 1, sizeof task->sent_ids - sizeof task->sent_ids[0]);
        task->sent_ids[SKMD_TASK_MAX_IDS - 1] = id;
    }
}

// Covers the current id too, since remember_id records it with the others.
void forget_ids(const skmd_task *task) {
    for (uint32_t i = 0; i < task->sent_count; ++i) release_id(task->sent_ids[i]);
}

// No id is free: counted, and logged within the limit on repeated lines.
void refuse_id() {
    // Every refusal is counted, also one whose log line the limit holds back.
    ++g_refused;
    static kvx_log_limit limit;
    skmd_log_limited(limit, LOG_ERR, "No free task id: all %u ids are held by outstanding requests (%lu refused)",
                     static_cast<unsigned>(kIdCount), g_refused);
}

// The unit is passes of skmd_task_countdown; core validation gets ten times as many as the rest.
uint32_t countdown_for(uint32_t type) { return type == SKMD_TASK_CORE_VALIDATION ? 3600u : 360u; }

}  // namespace

void skmd_set_task_senders(const skmd_task_senders &senders) { g_senders = senders; }

// Takes over the record and frees it, so the caller must drop its own pointer. The paths live
// inside the record, which is why the files go first.
void skmd_release_listing(skmd_listing_job *job) {
    if (job == nullptr) return;
    // The names file has served once the job ends; the destination file stays only while its
    // upload request is with the engine.
    if (job->names_file[0] != '\0') unlink(kvx_board_path(job->names_file).c_str());
    if (job->status != SKMD_LISTING_POSTED && job->dest_file[0] != '\0') {
        unlink(kvx_board_path(job->dest_file).c_str());
        skmd_listing_file_remove(job->dest_file);
    }
    delete job;
}

// The returned id is not held yet; the caller has to pass it to remember_id for it to count as
// taken.
uint32_t skmd_new_task_id() {
    // An id that a live task holds is never handed out again: a reply must find its own task.
    if (g_ids_held >= kIdCount) {
        refuse_id();
        return 0;
    }
    // The search starts after the last id handed out, so an id just released is not reused at
    // once. With 1000 handed out last and 101 still held, the counter resets to 100, 101 is
    // skipped and 102 is returned.
    for (uint32_t tries = 0; tries < kIdCount; ++tries) {
        if (g_last_task_id > 999) {
            skmd_log_msg(LOG_INFO, "Reset task ID to 100");
            g_last_task_id = 100;
        }
        ++g_last_task_id;
        if (!id_in_use(g_last_task_id)) return g_last_task_id;
    }
    refuse_id();
    return 0;
}

bool skmd_task_ids_full() { return g_ids_held >= kIdCount; }

unsigned long skmd_task_ids_refused() { return g_refused; }

uint32_t skmd_task_renew_id(skmd_task *task) {
    if (task == nullptr) return 0;
    const uint32_t id = skmd_new_task_id();
    if (id != 0) remember_id(task, id);
    return id;
}

uint32_t skmd_new_file_upload_id() {
    // The unsigned counter wraps from 4294967295 to 0, which is replaced by 1, so 0 is never
    // returned.
    if (++g_last_upload_id == 0) {
        skmd_log_msg(LOG_INFO, "Resetting file_upload_id to 1");
        g_last_upload_id = 1;
    }
    return g_last_upload_id;
}

skmd_task *skmd_create_task(uint32_t type) {
    switch (type) {
    case SKMD_TASK_TELO: case SKMD_TASK_FILE_STATS: case SKMD_TASK_CORE_CHECK: case SKMD_TASK_CORE_VALIDATION:
    case SKMD_TASK_MANUAL_CORE: case SKMD_TASK_AUTO_CORE: case SKMD_TASK_LOGFILE: case SKMD_TASK_DIRLIST_UPLOAD:
    case SKMD_TASK_DIRLIST:
        break;
    default:
        skmd_log_msg(LOG_ERR, "invalid task type");
        return nullptr;
    }
    // Every live task holds an id, so the ids cap the tasks (and what they keep, such as a
    // listing's files): with all of them held no task is made.
    const uint32_t id = skmd_new_task_id();
    if (id == 0) return nullptr;
    // The braces zero the whole task: next must be null for the list walks to end, and sent_count
    // must be 0 for remember_id.
    auto *task = new (std::nothrow) skmd_task{};
    if (task == nullptr) {
        kvx_log_errno(LOG_ERR, "Error creating task object in %s at %d", kModule, __LINE__);
        exit(1);
    }
    remember_id(task, id);
    task->state = SKMD_TASK_SENT;
    task->type = type;
    task->countdown = countdown_for(type);
    // The first send is included in the 3, which leaves two re-sends.
    task->retries_left = 3;
    if (g_head == nullptr) {
        g_head = task;
    } else {
        g_tail->next = task;
    }
    g_tail = task;
    skmd_stat_inc(SKMD_STAT_TASKS_OUTSTANDING);
    return task;
}

// Matches the id of the latest send only; a reply to an earlier send needs skmd_find_task_any_id.
skmd_task *skmd_find_task(uint32_t id) {
    if (g_head == nullptr) {
        skmd_log_msg(LOG_INFO, "Task id details is not available in %s at %d", kModule, __LINE__);
        return nullptr;
    }
    for (skmd_task *t = g_head; t != nullptr; t = t->next) {
        if (t->id == id) {
            skmd_log_msg(LOG_DEBUG, "Found task info");
            return t;
        }
    }
    return nullptr;
}

skmd_task *skmd_find_task_any_id(uint32_t id) {
    for (skmd_task *t = g_head; t != nullptr; t = t->next) {
        for (uint32_t i = 0; i < t->sent_count; ++i) {
            if (t->sent_ids[i] == id) return t;
        }
    }
    return nullptr;
}

// Leaves user_data alone, so whatever it points to needs its own release, as the directory-listing
// paths do before the purge.
int skmd_delete_task(uint32_t id) {
    if (g_head == nullptr) {
        skmd_log_msg(LOG_INFO, "Task id details is not available in %s at %d", kModule, __LINE__);
        return -1;
    }
    skmd_task *prev = nullptr;
    for (skmd_task *t = g_head; t != nullptr; prev = t, t = t->next) {
        if (t->id != id) continue;
        skmd_log_msg(LOG_DEBUG, "Found task info for deletion");
        if (prev == nullptr) {
            g_head = t->next;
        } else {
            prev->next = t->next;
        }
        // Removing the last task moves the tail back by one. For a sole task prev is null, so head
        // and tail both end up null.
        if (g_tail == t) g_tail = prev;
        // Must come before the delete, because the ids are read from the task.
        forget_ids(t);
        delete t;
        skmd_stat_dec(SKMD_STAT_TASKS_OUTSTANDING);
        skmd_log_msg(LOG_DEBUG, "Task deleted");
        return 0;
    }
    skmd_log_msg(LOG_DEBUG, "Task was not found and not deleted");
    return -1;
}

skmd_task *skmd_task_list() { return g_head; }
skmd_task *skmd_task_tail() { return g_tail; }

const char *skmd_task_type_str(uint32_t type) {
    switch (type) {
    case SKMD_TASK_TELO: return "TELO Trigger";
    case SKMD_TASK_FILE_STATS: return "File Upload Metadata";
    case SKMD_TASK_CORE_CHECK: return "Check core ready or not";
    case SKMD_TASK_CORE_VALIDATION: return "Core validation";
    case SKMD_TASK_CANCEL_VALIDATION: return "Cancel Core validation";
    case SKMD_TASK_MANUAL_CORE: return "Manual Core Upload";
    case SKMD_TASK_AUTO_CORE: return "Automatic Core Upload";
    case SKMD_TASK_LOGFILE: return "Logfile Upload";
    case SKMD_TASK_DIRLIST_UPLOAD: return "Directory Listing Upload";
    case SKMD_TASK_DIRLIST: return "Generate Directory listing";
    case SKMD_TASK_CONFIG_CHANGE: return "Config change";
    case SKMD_TASK_HEALTH_CHECK: return "Health Check";
    default: return "Invalid task ID";
    }
}

// ---------------------------------------------------------------- the task pass

void skmd_task_countdown() {
    for (skmd_task *t = g_head; t != nullptr; t = t->next) {
        if (t->state == SKMD_TASK_REPLIED || t->state == SKMD_TASK_COMPLETE || t->state == SKMD_TASK_FAILED) continue;
        // The pass that finds 1 is the one that times out: from 360, 359 passes count down to 1
        // and the 360th ends the wait.
        if (t->countdown != 1) {
            --t->countdown;
            skmd_log_msg(LOG_DEBUG, "Remaining time (%d)", static_cast<int>(t->countdown));
            continue;
        }
        t->state = SKMD_TASK_TIMED_OUT;
        skmd_log_msg(LOG_INFO, "Task having ID (%d) (%s) timed out", static_cast<int>(t->id), skmd_task_type_str(t->type));
        skmd_stat_inc(SKMD_STAT_TASKS_TIMED_OUT);
        // The budget goes 3, 2, 1: the first two timeouts ask for a re-send and the third fails
        // the task. Without any reply, a 360-pass task therefore lasts 3 x 360 = 1080 passes.
        if (t->retries_left != 1) {
            t->state = SKMD_TASK_RETRY;
            --t->retries_left;
            skmd_log_msg(LOG_INFO, "Setting the status to retry for this task . Retries remaining (%d)",
                         static_cast<int>(t->retries_left));
            continue;
        }
        // The purge takes only completed tasks, so a failed upload task stays listed and keeps its
        // ids until other code completes or deletes it.
        t->state = SKMD_TASK_FAILED;
        skmd_log_msg(LOG_INFO, "Task having ID (%d) (%s) has no more retries", static_cast<int>(t->id),
                     skmd_task_type_str(t->type));
        switch (t->type) {
        case SKMD_TASK_FILE_STATS: case SKMD_TASK_CORE_CHECK: case SKMD_TASK_CORE_VALIDATION:
        case SKMD_TASK_MANUAL_CORE: case SKMD_TASK_AUTO_CORE: case SKMD_TASK_LOGFILE: case SKMD_TASK_DIRLIST_UPLOAD:
            skmd_log_msg(LOG_WARNING, "File upload request timed out");
            if (auto *upload = static_cast<file_upload *>(t->user_data)) {
                upload->status = SKMD_UPLOAD_FAILED;
                snprintf(upload->error_text, sizeof upload->error_text, "%s", "File upload request timed out");
            }
            break;
        case SKMD_TASK_TELO:
            skmd_telo_end(SKMD_JOB_FAILED, t->cmd_id, t->user_id,
                          "Internal error SKMD-261 - Telodesk generate request timeout", nullptr);
            // The failure has just been reported, so nothing else needs the task and this pass's
            // purge can remove it.
            t->state = SKMD_TASK_COMPLETE;
            break;
        case SKMD_TASK_DIRLIST:
            skmd_dirlist_end(SKMD_JOB_FAILED, t->cmd_id, t->user_id, "Internal error SKMD-114 - directory listing timeout");
            t->state = SKMD_TASK_COMPLETE;
            skmd_release_listing(static_cast<skmd_listing_job *>(t->user_data));
            t->user_data = nullptr;
            break;
        default:
            break;
        }
    }
}

void skmd_task_retry() {
    for (skmd_task *t = g_head; t != nullptr; t = t->next) {
        if (t->state != SKMD_TASK_RETRY) continue;
        switch (t->type) {
        case SKMD_TASK_TELO: case SKMD_TASK_FILE_STATS: case SKMD_TASK_CORE_CHECK: case SKMD_TASK_DIRLIST_UPLOAD:
        case SKMD_TASK_DIRLIST: case SKMD_TASK_CORE_VALIDATION:
            break;
        case SKMD_TASK_MANUAL_CORE: case SKMD_TASK_AUTO_CORE: case SKMD_TASK_LOGFILE:
            // The chunk retry renews the id, moves the slot and re-sends on its own.
            t->countdown = 360;
            // Any result but 0 is a failure, as is an unset callback. Only a log line follows
            // here; the task's state is left as the callback set it.
            if (g_senders.file_data_retry == nullptr || g_senders.file_data_retry(t) != 0) {
                skmd_log_msg(LOG_ERR, "Task having ID (%d) (%s) was  NOT re-requested due to error",
                             static_cast<int>(t->id), skmd_task_type_str(t->type));
            }
            continue;
        default:
            skmd_log_msg(LOG_ERR, "Unrecognized message type received in %s at %d", kModule, __LINE__);
            t->state = SKMD_TASK_COMPLETE;
            continue;
        }
        // The timeout left the countdown at 1, so without a refill the next pass would time the
        // task out again.
        t->countdown = countdown_for(t->type);
        // Without a free id the request cannot go out again.
        const bool renewed = skmd_task_renew_id(t) != 0;
        file_upload *upload = nullptr;
        skmd_listing_job *job = nullptr;
        if (t->type == SKMD_TASK_FILE_STATS || t->type == SKMD_TASK_CORE_CHECK || t->type == SKMD_TASK_CORE_VALIDATION) {
            upload = static_cast<file_upload *>(t->user_data);
        } else if (t->type == SKMD_TASK_DIRLIST) {
            job = static_cast<skmd_listing_job *>(t->user_data);
        }
        // The tests run in order, so nothing is sent without a fresh id. Telodesk and
        // listing-upload tasks pass null for both upload and job, and the sender works from the
        // task itself.
        skmd_task *sent =
            renewed && g_senders.dis_task_msg != nullptr ? g_senders.dis_task_msg(upload, job, t, t->type, 1) : nullptr;
        // A returned task is not proof of a send: the sender may have left it failed or complete,
        // so the state has to be back at sent as well.
        if (sent != nullptr && t->state == SKMD_TASK_SENT) {
            skmd_log_msg(LOG_INFO, "Task (%s) was re-requested", skmd_task_type_str(t->type));
            skmd_stat_inc(SKMD_STAT_TASKS_RETRIED);
            continue;
        }
        skmd_log_msg(LOG_ERR, "Task having ID (%d) (%s) was  NOT re-requested due to error", static_cast<int>(t->id),
                     skmd_task_type_str(t->type));
        if (t->type == SKMD_TASK_TELO) {
            skmd_telo_end(SKMD_JOB_FAILED, t->cmd_id, t->user_id, "Internal error SKMD-262 - Telodesk generate retry failed",
                          nullptr);
            t->state = SKMD_TASK_COMPLETE;
        } else if (t->type == SKMD_TASK_DIRLIST) {
            skmd_dirlist_end(SKMD_JOB_FAILED, t->cmd_id, t->user_id,
                             "Internal error SKMD-115 - directory listing retry timeout");
            t->state = SKMD_TASK_COMPLETE;
            skmd_release_listing(job);
            t->user_data = nullptr;
        } else if (t->state == SKMD_TASK_RETRY) {
            // Nothing took the task over: it must not be re-sent on every pass from now on, and
            // its upload must not wait for a reply that cannot come.
            t->state = SKMD_TASK_COMPLETE;
            if (upload != nullptr) {
                upload->status = SKMD_UPLOAD_FAILED;
                snprintf(upload->error_text, sizeof upload->error_text, "%s",
                         renewed ? "Internal error SKMD-210 - message send failed" : SKMD_TEXT_NO_TASK_ID);
            }
        }
    }
}

// Returns the result of the last deletion tried, or 0 when no task was complete.
int skmd_task_purge() {
    int result = 0;
    bool again = true;
    while (again) {
        again = false;
        for (skmd_task *t = g_head; t != nullptr; t = t->next) {
            if (t->state != SKMD_TASK_COMPLETE) continue;
            const uint32_t id = t->id;
            const uint32_t type = t->type;
            result = skmd_delete_task(id);
            if (result != 0) {
                skmd_log_msg(LOG_ERR, "Task having ID (%d) (%s) could NOT be deleted from the list", static_cast<int>(id),
                             skmd_task_type_str(type));
                // A failed deletion does not set again, so the outer loop ends instead of retrying
                // the same task forever.
                continue;
            }
            again = true;
            // The task is freed and its next pointer gone, so the walk restarts from the head.
            break;
        }
    }
    return result;
}

// The order matters: the countdown marks tasks for the re-send step, and both can complete tasks
// for the purge.
int skmd_chk_task() {
    skmd_task_countdown();
    skmd_task_retry();
    return skmd_task_purge();
}

// The registered senders stay in place.
void skmd_tasks_reset() {
    while (g_head != nullptr) {
        skmd_task *next = g_head->next;
        delete g_head;
        g_head = next;
    }
    g_tail = nullptr;
    g_last_task_id = 100;
    g_last_upload_id = 0;
    g_id_holds.fill(0);
    g_ids_held = 0;
    g_refused = 0;
}

void skmd_tasks_set_last_id(uint32_t id) { g_last_task_id = id; }

// ---------------------------------------------------------------- start

int skmd_main() {
    // Whole-program runs keep the module's clock in a file (nothing changes on the board).
    kvx_clock_file_from_env();
    skmd_set_loop_hooks({skmd_chk_msg, nullptr});
    skmd_ae_file_install();
    // A failed start does not end the program: the job clean-up and the engine configuration are
    // skipped, and the main loop still runs.
    if (skmd_init_start(LOG_ERR) != 0) {
        skmd_log_msg(LOG_ERR, "Could not complete the Init module successfully");
    } else {
        skmd_fail_unfinished_jobs();
        skmd_config *c = skmd_get_config();
        if (skmd_reconfigure() == -1) {
            skmd_log_msg(LOG_ERR, "Could not apply DRM Configuration");
            // Each branch clears the opposite flag before setting its own, so the two are never
            // set together. Only -1 counts as a failure.
            c->flags = (c->flags & ~SKMD_FLAG_ENGINE_OK) | SKMD_FLAG_ENGINE_BAD;
        } else {
            c->flags = (c->flags & ~SKMD_FLAG_ENGINE_BAD) | SKMD_FLAG_ENGINE_OK;
        }
    }
    skmd_process_loop();
}
