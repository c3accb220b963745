// skmd_main: the task table (one task per request sent to diagfetchd or hostexecd whose reply is
// awaited) and the program's entry.
#pragma once

#include <cstdint>

#include "skmd/skmd_file.h"

enum skmd_task_type : uint32_t {
    SKMD_TASK_TELO = 1,
    SKMD_TASK_FILE_STATS = 2,
    SKMD_TASK_CORE_CHECK = 3,
    SKMD_TASK_CORE_VALIDATION = 4,
    SKMD_TASK_CANCEL_VALIDATION = 5,
    SKMD_TASK_MANUAL_CORE = 6,
    SKMD_TASK_AUTO_CORE = 7,
    SKMD_TASK_LOGFILE = 8,
    SKMD_TASK_DIRLIST_UPLOAD = 9,
    SKMD_TASK_DIRLIST = 10,
    SKMD_TASK_CONFIG_CHANGE = 11,
    SKMD_TASK_HEALTH_CHECK = 12,
};

enum skmd_task_state : uint32_t {
    SKMD_TASK_SENT = 1,
    SKMD_TASK_RETRY = 2,
    SKMD_TASK_REPLIED = 3,
    SKMD_TASK_COMPLETE = 5,
    SKMD_TASK_TIMED_OUT = 6,
    SKMD_TASK_FAILED = 10,
};

inline constexpr int SKMD_TASK_MAX_IDS = 4;

struct skmd_task {
    uint32_t id;               // the id of the last (re-)send
    char cmd_id[100];
    char user_id[100];
    uint32_t state;
    uint32_t type;
    uint32_t countdown;
    uint32_t retries_left;
    skmd_task *next;
    void *user_data;           // file_upload (types 2, 3, 4, 7, 8), skmd_listing_job (type 10)
    // Every id the request was sent under, oldest first; a late reply to an earlier send is
    // recognised by them.
    uint32_t sent_ids[SKMD_TASK_MAX_IDS];
    uint32_t sent_count;
};

// A new task in state 1 at the end of the list, or none for a type that is never a task or when
// no task id is free.
skmd_task *skmd_create_task(uint32_t type);
skmd_task *skmd_find_task(uint32_t id);
// The task that was sent under id at any of its sends, or none.
skmd_task *skmd_find_task_any_id(uint32_t id);
int skmd_delete_task(uint32_t id);
int skmd_chk_task();
void skmd_task_countdown();
void skmd_task_retry();
int skmd_task_purge();
// The next task id (101 to 1000, then 101 again) that no live task holds; 0 when every id is held
// (counted and logged), so that no task is made.
uint32_t skmd_new_task_id();
// Gives the task a new id for a re-send and remembers it among the task's ids: the id, or 0 when
// none is free (the task keeps its ids).
uint32_t skmd_task_renew_id(skmd_task *task);
// True while every task id is held by a live task.
bool skmd_task_ids_full();
// Tasks and re-sends refused for want of a free id since start.
unsigned long skmd_task_ids_refused();
// The reason a command or upload gives when no task could be made for want of a free id.
inline constexpr const char *SKMD_TEXT_NO_TASK_ID =
    "Too many requests outstanding: every task id is held by a request still waiting for its reply";
uint32_t skmd_new_file_upload_id();
skmd_task *skmd_task_list();
skmd_task *skmd_task_tail();
const char *skmd_task_type_str(uint32_t type);

// The re-sends of the task pass, which the upload pipeline provides: the re-send of a single
// request or a job's request (puts the task back to state 1, or leaves it failed or complete with
// the reason recorded), and the retry of a timed-out chunk request. Unset, a task that times out
// with budget left counts as not re-requested.
struct skmd_task_senders {
    skmd_task *(*dis_task_msg)(file_upload *upload, skmd_listing_job *job, skmd_task *task, uint32_t type,
                               int rerequest);
    int (*file_data_retry)(skmd_task *task);
};
void skmd_set_task_senders(const skmd_task_senders &senders);

// Releases a directory-listing job record (its files are the job's own business).
void skmd_release_listing(skmd_listing_job *job);

// The program: start-up, engine configuration, then the main loop (never returns).
int skmd_main();

// Test access: empties the list and restarts the ids as at start.
void skmd_tasks_reset();
// Test access: sets the last task id handed out.
void skmd_tasks_set_last_id(uint32_t id);
