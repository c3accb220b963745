// skmd_ae_file: the file-upload pipeline that feeds the engine's uploads with data that lies on
// the appliance (core validation and checks, file sizes, chunks fetched into three buffer files
// and handed over in file order), the hand-over of a local listing file, and the three server
// commands skmd carries out itself (report trigger, directory listing, core upload).
#pragma once

#include <cstdint>

#include "skmd/drm/ae_drm.h"
#include "skmd/skmd_file.h"
#include "skmd/skmd_main.h"

inline constexpr const char *SKMD_NAMES_TEMPLATE = "/tmp/skmd/skmd_src_file_list.XXXXXX";
inline constexpr const char *SKMD_DEST_TEMPLATE = "/tmp/skmd/skmd_dst_file_list.XXXXXX";
// Directory elements a listing may ask for: 99.
inline constexpr int SKMD_LISTING_MAX_DIRS = 99;

// Puts the pipeline and the commands into the callbacks' and the task pass's hooks.
void skmd_ae_file_install();

// ---------------------------------------------------------------- the pipeline

int skmd_file_dis_task(file_upload *upload);
int skmd_file_dis_core(file_upload *upload);
int skmd_file_dis_diag(file_upload *upload);
int skmd_file_dis_dirlist(file_upload *upload);
int skmd_file_dis_data(file_upload *upload);
int skmd_file_upload(file_upload *upload, ae_file_stat **stat, const char **data, int32_t *length);

skmd_task *skmd_dis_task_msg(file_upload *upload, skmd_listing_job *job, skmd_task *task, uint32_t type, int rerequest);
int skmd_create_send_msg(uint32_t type, skmd_task *task, file_upload *upload, skmd_chunk_slot *slot,
                         skmd_listing_job *job, int rerequest);
int skmd_file_data_retry(skmd_task *task);

// Request builders: the message in the send buffer, or none (the error text is then set).
void *skmd_c_msg_cd_md(file_upload *upload);
void *skmd_c_msg_cd_core_val(file_upload *upload);
// The request to cancel a running core validation (task id 0, no task waits for it).
void *skmd_c_msg_cd_canc_core_val(file_upload *upload);
void *skmd_c_msg_cd_data(file_upload *upload, const skmd_chunk_slot *slot);
void *skmd_c_msg_ne_core_chk(file_upload *upload);
void *skmd_c_msg_ne_telo();
void *skmd_c_msg_cd_file_list(skmd_listing_job *job);

// Chunk arithmetic on an upload's slots.
int skmd_get_free_buf_id(const file_upload *upload);
int skmd_get_next_buf_id(const file_upload *upload);
skmd_chunk_slot *skmd_get_free_buf_location(file_upload *upload);
int64_t skmd_get_next_offset(const file_upload *upload, int64_t position);
int32_t skmd_get_next_byte_count(const file_upload *upload, int64_t offset);
uint64_t skmd_get_next_chunk_seq(const file_upload *upload);
skmd_chunk_slot *skmd_find_buf_slot(file_upload *upload, uint32_t task_id);
// The board name of buffer file 1 to 3, which diagfetchd writes the chunks into, made from
// SKMD_BUF_TEMPLATE when the id has none; none when it cannot be made.
const char *skmd_buf_file_name(int buffer_id);
// The same, for a chunk request: every request gets a buffer file of its own, made fresh under a
// new name (the previous file of the id is removed first).
const char *skmd_buf_file_make(int buffer_id);
// Removes the buffer file of the id (read, or its request given up); its name is not used again.
void skmd_buf_file_remove(int buffer_id);
skmd_chunk_slot *skmd_get_read_buf(file_upload *upload, int *result);

int skmd_upload_chunk(file_upload *upload, skmd_chunk_slot *slot, const char **data, int32_t *length);
int skmd_do_upload_dirlist(file_upload *upload, ae_file_stat **stat, const char **data, int32_t *length);

// Opens a board file read-only, never through a symbolic link and only when it is a regular file:
// a descriptor, or -1 (logged).
int skmd_file_open(const char *name, int flags);
// Reads count bytes (fewer at the end of the file): the bytes read, or -1.
int skmd_file_read(int fd, char *buffer, int count);

// ---------------------------------------------------------------- server commands

int skmd_soap_telodesk(ae_drm_soap_command_id *command_id, ae_drm_soap_command_status *status);
int skmd_soap_file_listing(ae_drm_soap_method *method, ae_drm_soap_command_id *command_id,
                           ae_drm_soap_command_status *status);
int skmd_cr_file_list_req(const char *names_file, uint32_t dir_count, ae_drm_soap_command_id *command_id,
                          ae_drm_soap_command_status *status);
int skm_pro_core(int32_t device_id, int32_t server_id, const char *core_name, const char *case_id,
                 const char *automatic, ae_drm_soap_command_status *status);

int skmd_check_core_name(const char *text, char *dest, int dest_size, char *error);
int skmd_check_case_id(const char *text, char *dest, int dest_size, char *error);
// The names an upload begins with, checked before anything is asked of the appliance: the log
// file the server asks for (under /etc/crash/ or /etc/log/), the listing file of a "FileListing"
// client id (one skmd made under /tmp/skmd/ and still holds) and the core path of a core upload's
// client id (under /etc/crash/). No "." or ".." segment and no control character; a name that
// does not fit dest is refused, never cut. 0, or -1 with the reason in error.
int skmd_check_log_name(const char *text, char *dest, int dest_size, char *error);
int skmd_check_dirlist_path(const char *client_id, char *dest, int dest_size, char *error);
int skmd_check_core_path(const char *client_id, char *dest, int dest_size, char *error);
