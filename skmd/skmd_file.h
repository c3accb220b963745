// The records that the engine glue, the callbacks and the task table pass around: the upload
// object of an upload that skmd supplies, its chunk slots, and the directory-listing job record.
#pragma once

#include <cstdint>

#include "skmd/drm/ae_drm.h"

inline constexpr int SKMD_CHUNK_SIZE = 1048576;
inline constexpr int SKMD_CHUNK_SLOTS = 3;
inline constexpr int SKMD_ERROR_TEXT = 512;

// Upload statuses.
enum : uint32_t {
    SKMD_UPLOAD_IDLE = 0,
    SKMD_UPLOAD_OUTSTANDING = 1,
    SKMD_UPLOAD_REPLY = 3,
    SKMD_UPLOAD_CORE_WAIT = 4,
    SKMD_UPLOAD_FAILED = 10,
};

// File types.
enum : uint32_t { SKMD_FILE_CORE = 1, SKMD_FILE_LOG = 2, SKMD_FILE_DIRLIST = 3 };

struct skmd_chunk_slot {
    uint32_t task_id;     // 0 when none
    uint32_t buffer_id;   // 1 to 3; 0 while never used
    uint32_t state;       // 0 never used, 1 free, 2 requested, 3 ready
    uint64_t chunk_seq;   // 1, 2, ... in request order; 0 when free after a clean-up
    int64_t offset;
    int32_t byte_count;
};

struct file_upload {
    ae_file_upload_spec **specs;  // the engine's list (the engine's)
    uint32_t file_index;
    ae_file_stat stat;
    int32_t fd;                   // -1 when none
    ae_time_value start_time;
    uint32_t task_id;
    uint32_t stage;               // task-type numbers: 2, 3, 4, 6, 7, 8, 9
    uint32_t file_type;
    uint32_t status;
    skmd_chunk_slot slots[SKMD_CHUNK_SLOTS];
    uint32_t core_checks;
    uint32_t core_wait;
    uint32_t core_reasks_left;
    char error_text[SKMD_ERROR_TEXT];
    char path[128];
    char case_id[64];
    uint32_t automatic;
    char data[SKMD_CHUNK_SIZE];
    uint32_t upload_id;
    char check_text[128];         // hostexecd's last status text of a core not ready
};

// Directory-listing job statuses.
inline constexpr uint32_t SKMD_LISTING_OUTSTANDING = 1;
// The upload request of the destination file went to the engine: the file awaits its upload.
inline constexpr uint32_t SKMD_LISTING_POSTED = 2;
inline constexpr uint32_t SKMD_LISTING_FAILED = 10;

struct skmd_listing_job {
    char names_file[128];
    uint32_t dir_count;
    char dest_file[128];
    uint32_t status;
    char error_text[SKMD_ERROR_TEXT];
};
