// The work behind the file, listing, size, validation, health and telo requests, and the
// management API calls. The request loop frames each (counting, ready check, reply); these
// functions do the work and give its result code.
#pragma once

#include <cstdint>

#include "diagfetchd/cd_ctrl.h"

int process_file_data_rqst(cd_ctrl_blk *cb, const cd_file_data_rqst &rq, int32_t *count);
int process_dir_listing_rqst(cd_ctrl_blk *cb, const cd_dir_listing_rqst &rq, int32_t *size);
int process_file_stats_rqst(cd_ctrl_blk *cb, const cd_path_rqst &rq, int64_t *size, int32_t *mtime);
// 0 when a validation started (its reply comes when it ends), else the code to answer at once.
int process_validate_core_rqst(cd_ctrl_blk *cb, const cd_path_rqst &rq, uint32_t task_id, int reply_key,
                               int32_t pid);
// One step of a running validation: 0 while it goes on, else its final code.
int core_validation_step(cd_ctrl_blk *cb);
int do_health_chk(cd_ctrl_blk *cb);
int verify_host(cd_ctrl_blk *cb);
int trigger_telo(cd_ctrl_blk *cb, const char *message);
int invoke_dorq(cd_ctrl_blk *cb, int rqst_id, const char *arg);
