// The request work that has not joined the daemon yet. Each entry answers "unsupported request",
// so a requester is never told that work was done; the host verification gives the same code,
// so every checked request is refused with it rather than passed unverified.
#include "diagfetchd/cd_work.h"

int process_file_data_rqst(cd_ctrl_blk *, const cd_file_data_rqst &, int32_t *count) {
    *count = 0;
    return CD_UNSUPPORTED_RQST;
}

int process_dir_listing_rqst(cd_ctrl_blk *, const cd_dir_listing_rqst &, int32_t *size) {
    *size = -1;
    return CD_UNSUPPORTED_RQST;
}

int process_file_stats_rqst(cd_ctrl_blk *, const cd_path_rqst &, int64_t *size, int32_t *mtime) {
    *size = -1;
    *mtime = -1;
    return CD_UNSUPPORTED_RQST;
}

int process_validate_core_rqst(cd_ctrl_blk *, const cd_path_rqst &, uint32_t, int, int32_t) {
    return CD_UNSUPPORTED_RQST;
}

int core_validation_step(cd_ctrl_blk *) { return CD_INVALID_STATE; }

int do_health_chk(cd_ctrl_blk *) { return CD_UNSUPPORTED_RQST; }

int verify_host(cd_ctrl_blk *) { return CD_UNSUPPORTED_RQST; }

int trigger_telo(cd_ctrl_blk *, const char *) { return CD_UNSUPPORTED_RQST; }

int invoke_dorq(cd_ctrl_blk *, int, const char *) { return CD_UNSUPPORTED_RQST; }
