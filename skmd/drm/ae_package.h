// File-transfer packages: the server's Package.Execute commands, kept in a list ordered by
// priority (smaller is more urgent; the head runs), stepped once per pass of the execute loop,
// pre-empted, cancelled and paused at a safe moment, and reported to the server with Ps elements.
// An instruction (upload or download) is an object whose first member points to its table of six
// operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_xml.h"

enum ae_drm_package_state : int32_t {
    AE_PACKAGE_NEW = 0,
    AE_PACKAGE_RUNNING = 1,
    AE_PACKAGE_COMPLETE = 2,
    AE_PACKAGE_FAILED = 3,
    AE_PACKAGE_CANCELLED = 4,
    AE_PACKAGE_PAUSED = 17,
    AE_PACKAGE_PREEMPTED = 19,
    AE_PACKAGE_PREEMPT_PENDING = 20,
    AE_PACKAGE_CANCEL_PENDING = 21,
    AE_PACKAGE_PAUSE_PENDING = 22,
};

enum ae_file_transfer_error : int32_t {
    AE_XFER_NO_MEMORY = 0,  // also: a request that cannot be built, an unknown compression
    AE_XFER_BAD_PACKAGE = 2,  // bad parameters
    AE_XFER_WRITE_FAILED = 9,
    AE_XFER_READ_FAILED = 10,
    AE_XFER_ENCODING = 12,
    AE_XFER_HTTP_STATUS = 14,
    AE_XFER_CHUNK_CHECKSUM = 15,
    AE_XFER_TRANSPORT = 18,
    AE_XFER_CHECKSUM = 21,
    AE_XFER_NONE = 26,
    AE_XFER_MULTIPLE_FILES = 27,
};

enum : int32_t { AE_INSTRUCTION_NEW = 0, AE_INSTRUCTION_RUNNING = 1, AE_INSTRUCTION_DONE = 2 };

struct ae_drm_package;
struct ae_drm_instruction;

struct ae_drm_instruction_ops {
    int32_t (*initialize)(ae_drm_instruction *instruction, ae_xml_element *element);  // 0
    void (*execute)(ae_drm_instruction *instruction);                                 // 1
    void (*destroy)(ae_drm_instruction *instruction);                                 // 2
    void (*event)(ae_drm_instruction *instruction, int32_t event);                    // 3
    int32_t (*waiting)(ae_drm_instruction *instruction);                              // 4
    int32_t (*busy)(ae_drm_instruction *instruction);                                 // 5
    // Bytes it would keep if it were pre-empted now (chunks still to send, filter state).
    size_t (*held)(ae_drm_instruction *instruction);                                  // 6
};

struct ae_drm_instruction {
    const ae_drm_instruction_ops *ops;
    ae_drm_package *package;
    int32_t state;
    int32_t error;
    ae_time_value wake_at;  // while waiting: when it wants the loop back ({0, 0}: at the next tick)
};

struct ae_drm_package {
    int32_t device_id = 0;
    int32_t server_id = 0;
    std::string job_id;
    bool has_job_id = false;
    std::string id;
    bool has_id = false;
    int32_t priority = 0;
    int32_t current = 0;
    std::vector<ae_drm_instruction *> instructions;  // owned; the running one first
    int32_t state = AE_PACKAGE_NEW;
    int32_t error = AE_XFER_NONE;
    bool deferred = false;  // its pre-emption was put off for the budget (logged once)
    // What it keeps while queued (its texts, its instructions' records, texts and file names),
    // and what it may still take on at arrival beside the other queued packages.
    size_t kept = 0;
    size_t keep_left = 0;
    bool over_budget = false;  // an instruction would have taken it past what is left

    ae_drm_package() = default;
    ae_drm_package(const ae_drm_package &) = delete;
    ae_drm_package &operator=(const ae_drm_package &) = delete;
    ~ae_drm_package();
};

// The server commands (ae_drm_hooks).
int ae_drm_package_execute(int32_t device_id, int32_t server_id, ae_drm_soap_method *method,
                           ae_drm_soap_command_status *status);
int ae_drm_package_cancel(int32_t device_id, ae_drm_soap_method *method, int pause,
                          ae_drm_soap_command_status *status);
// One step of the selected package; every pass of the execute loop.
void ae_drm_package_step();
// 1 when no package is queued, else the head package's first instruction's waiting operation.
int32_t ae_drm_package_head_waiting();
// Queues a Ps for the package (item type 5, priority 1).
void ae_drm_package_post_status(const ae_drm_package *package, int32_t state, int32_t error);
// An instruction's initialisation reports its "priority" attribute.
void ae_drm_package_raise_priority(ae_drm_package *package, int32_t priority);
// Every transport failure of an instruction's request.
int32_t ae_drm_transfer_error_of(int32_t result);
// At most this many packages are queued; the server's packages beyond are answered with Ps(3, 0).
constexpr size_t AE_DRM_MAX_PACKAGES = 64;
// What all queued packages keep from their commands, together: their texts, their instructions'
// records and texts and the names of their files. A package that would take it past this is
// refused at arrival like the 65th (Ps(3, 0)).
constexpr size_t AE_DRM_MAX_KEPT_BYTES = 1024 * 1024;
// What a kept text is counted: its bytes, its record and the allocation around them.
constexpr size_t ae_drm_kept_text(size_t length) { return length + 48; }
// Takes bytes on for the package at arrival; false (and nothing taken) when that would pass what
// is left of AE_DRM_MAX_KEPT_BYTES beside the queued packages.
bool ae_drm_package_keep(ae_drm_package *package, size_t bytes);
// What the queued packages keep now.
size_t ae_drm_packages_kept_bytes();
// What the pre-empted packages' instructions may keep, all together. A running package whose
// pre-emption would take them past it is not pre-empted: the more urgent package waits behind it.
constexpr size_t AE_DRM_MAX_PREEMPTED_BYTES = 8 * 1024 * 1024;
// What the pre-empted packages keep and the server's tunnel bytes the remote sessions hold
// (ae_drm_remote_held), together: a pre-emption that would pass it is put off as above, a GET
// body that would pass it is refused.
constexpr size_t AE_DRM_MAX_HELD_BYTES = 16 * 1024 * 1024;
// The entries (files and directories) one download writes and keeps the names of until its files
// are moved into place; one more fails the download with error 0.
constexpr size_t AE_DRM_DOWNLOAD_MAX_ENTRIES = 10000;
// What the pre-empted packages keep now, and the packages whose pre-emption was put off for the
// budget since the start-up.
size_t ae_drm_packages_preempted_bytes();
uint64_t ae_drm_preemptions_deferred();
// Packages refused at arrival because the list was full or what they would keep passed
// AE_DRM_MAX_KEPT_BYTES, since the start-up.
uint64_t ae_drm_packages_refused();
// The packages of the engine, head first (for tests and the shut-down).
const std::vector<std::unique_ptr<ae_drm_package>> &ae_drm_packages();
// Fills the engine's hooks with the package layer (start-up) and drops every package without a Ps
// (shut-down).
void ae_drm_packages_start();
void ae_drm_packages_stop();

// A whole decimal number of at least 0 (the numeric attributes of transfers); false for anything
// else.
bool ae_drm_parse_count(const char *text, int64_t &out);
// Appends text to a URL query with every byte but the unreserved characters percent-escaped.
void ae_drm_query_escape(const char *text, std::string &out);

// ---------------------------------------------------------------- uploads (ae_upload.cpp)

// A new upload instruction (error 26, state 0, chunk size 4096, tar-gzip), or nullptr.
ae_drm_instruction *ae_file_upload_new(ae_drm_package *package);

// ---------------------------------------------------------------- downloads (ae_download.cpp)

// A new download instruction (error 26, state 0, chunk size 4096, tar-gzip), or nullptr.
ae_drm_instruction *ae_file_download_new(ae_drm_package *package);
