// The work behind the file, listing, size, validation, health and telo requests, and the
// management API calls. The request loop frames each (counting, ready check, reply); these
// functions do the work and give its result code.
#pragma once

#include <cstdint>
#include <string>

#include "diagfetchd/cd_ctrl.h"

// Local files a request names live below this board directory (the remote support daemon's).
inline constexpr const char *CD_REQUESTER_DIR = "/tmp/skmd";
// The only files there a request may fill, both made by skmd from its templates
// "skmd_buf.XXXXXX" (a chunk buffer: a byte range) and "skmd_dst_file_list.XXXXXX" (a listing
// file: a listing or a byte range); six letters or digits for the X's, the file existing already,
// regular, of this daemon's user, with one link, in a directory only that user may enter. A byte
// range goes only into an empty file that no earlier range filled.
inline constexpr const char *CD_SKMD_BUF_PREFIX = "skmd_buf.";
inline constexpr const char *CD_SKMD_LISTING_PREFIX = "skmd_dst_file_list.";
// Board tool that turns an index page into text, in place; and the host's line-end converter.
inline constexpr const char *CD_UNMARKUP_TOOL = "/usr/local/bin/unmarkup.sh";
inline constexpr const char *CD_UNIX2DOS_TOOL = "/usr/bin/unix2dos";
// Core walks pause after this many word reads.
inline constexpr uint32_t CD_CORE_READS_PER_PAUSE = 500;
inline constexpr unsigned CD_CORE_PAUSE_SECONDS = 5;

// ---- file, listing and size requests ----

int check_file_path(cd_ctrl_blk *cb, const char *path, char *out, size_t cap);
int escape_char(char *text, size_t cap);
// A byte range of the appliance file at the request path (escaped; text from a newline on is
// not sent) into the file destn, an existing file opened below the board directory base. A
// negative offset asks for the first destn_size bytes of an index page, which may come back whole
// (200). A destination not filled is emptied. With fill_once the destination is filled only while
// it is empty (size 0 on the descriptor written through) and only once: a destination filled
// before, or found not empty, is refused (21).
int read_bytes(cd_ctrl_blk *cb, const char *path, int64_t offset, uint32_t length, const char *destn,
               uint32_t destn_size, int32_t *count, const char *base = CD_REQUESTER_DIR, bool fill_once = false);
// get_file_data: the byte count goes into the reply (0 when nothing was fetched). Its destination
// serves this one request (read_bytes with fill_once).
int process_get_file_data_rqst(cd_ctrl_blk *cb, const cd_file_data_rqst &rq, cd_count_reply *reply);
int process_dir_listing_rqst(cd_ctrl_blk *cb, const cd_dir_listing_rqst &rq, int32_t *size);
int process_file_stats_rqst(cd_ctrl_blk *cb, const cd_path_rqst &rq, int64_t *size, int32_t *mtime);
int get_file_stats(cd_ctrl_blk *cb, const char *path, int64_t *size, int32_t *mtime);
int file_append(const char *src, const char *dst);
int unix2dos_file(const char *file);
// The size request for a checked request path (shared by the size and validation requests).
int cd_size_request(cd_ctrl_blk *cb, const char *path, int64_t *size, int32_t *mtime);
// Opens path (a board path) only when it lies below the board directory base, reached without a
// symbolic link, and is a regular file of this daemon's user with one link, in a directory of
// that user that no one else may enter; the checks are made on the open descriptor, which is the
// one written through. The descriptor, or -1.
int cd_open_below(const char *base, const std::string &path, int flags);
// Runs a program with an argument vector; its exit status, or -1 when it could not run.
int cd_run_tool(const char *const argv[]);

// ---- core validation and health check ----

// 1 while the core under validation is of the reversed byte order.
extern int g_cd_core_reversed;

// 0 when a validation started (its reply comes when it ends), else the code to answer at once.
int process_validate_core_rqst(cd_ctrl_blk *cb, const cd_path_rqst &rq, uint32_t task_id, int reply_key,
                               int32_t pid);
void start_core_validation(uint32_t task_id, const char *path, int64_t size, int reply_key, int32_t pid,
                           cd_ctrl_blk *cb);
// One step of a running validation: 0 while it goes on, else its final code.
int core_validation_step(cd_ctrl_blk *cb);
int verify_core_magic_no(cd_ctrl_blk *cb);
int read_core(cd_ctrl_blk *cb);
int core_validation(cd_ctrl_blk *cb, uint32_t *word);
// libcurl writer of the word read (its data: the read's word record in cd_core.cpp): the first
// four bytes become the word, reversed while the byte-order flag is set; an answer that is not
// the 4-byte range asked for ends the read (5).
size_t core_word_write_cb(char *data, size_t size, size_t n, void *word);
int do_health_chk(cd_ctrl_blk *cb);
int verify_host(cd_ctrl_blk *cb);
int verify_dir_listing(cd_ctrl_blk *cb);

// ---- management API ----

int trigger_telo(cd_ctrl_blk *cb, const char *message);
int invoke_dorq(cd_ctrl_blk *cb, int rqst_id, const char *arg);
int build_dorq_request(cd_ctrl_blk *cb, int rqst_id, const char *arg);
