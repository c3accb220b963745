// The install module.
#include "imgupd/imgupd_install.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_sel.h"
#include "common/kvx_user_lock.h"
#include "imgupd/imgupd_tools.h"
#include "skmcli/kvx_proc.h"

// Carries out a firmware install on the two flash banks and answers whether an unpacked package
// differs from what is installed. An install trims the kernel image, takes the lock, then handles
// backup before primary; a bank passes the upgrade-type check, tree_delta and burn_image in that
// order, and the first failure ends the run. Exit codes of the tools become message texts through
// the two tables, and results go to the event log. The comparisons work on Metadata text, or on
// the lists found after tree_delta. The lock state and the set of guarded signals are process-wide
// and kept without synchronisation between threads.
const imgupd_retcode tree_delta_errors[5] = {
    {101, "Invalid arguments"},
    {102, "Metadata info not present in new package"},
    {103, "Metadata info not present in primary"},
    {104, "Metadata info not present in backup"},
    {105, "Miscellaneous error"},
};

// The codes are not contiguous: 112 and 119 have no row, so a lookup has to search by code and
// cannot index by code - 101. The size 19 is repeated in the header and at the lookups in
// burn_bank, and all of them must change together with the rows.
const imgupd_retcode burn_image_errors[19] = {
    {101, "Invalid arguments"},
    {102, "Error writing bootloader to flash"},
    {103, "Error writing kernel to flash"},
    {104, "Error Flashing JFFS2"},
    {105, "Metadata info not present in new package"},
    {106, "Metadata Info not present in primary"},
    {107, "Metadata Info not present in backup"},
    {108, "Missing u-boot.bin in new package"},
    {109, "Missing vmlinux.UBoot in new package"},
    {110, "Error Flashing JFFS2 image"},
    {111, "Missing jffs2_rootfs.img in new package"},
    {113, "u-boot Checksum Failure"},
    {114, "Linux Checksum Failure"},
    {115, "ROOTFS File Checksum Failure"},
    {116, "Missing jffs2.img in new package"},
    {117, "Error Flashing JFFS2 logs image"},
    {118, "File couldn't be copied. Possible mount problems"},
    {120, "Miscellaneous Error"},
    {121, "Please run kvx update -f to upgrade to this version"},
};

namespace {

// Must stay equal to the code of a row in burn_image_errors: burn_bank uses it to fetch that row's
// text when it refuses a burn without having run the tool.
constexpr int kForceNeeded = 121;
constexpr size_t kUpgradeStrMax = 49;
constexpr size_t kFirstLineMax = 99;
// These limits cut silently: two lines that differ only after their first 299 characters compare
// as the same.
constexpr size_t kLineMax = 299;
constexpr size_t kFlashLineMax = 199;

// True exactly while tool_lock_fd is an open descriptor. It is also true while imgupd_install
// holds a lock it took for itself.
bool caller_lock = false;  // the lock is held around this module by its caller
int tool_lock_fd = -1;     // the lock the tools inherit
// Static storage starts it as all zeros, so no further signal is ignored until imgupd_burn_guard
// fills it.
sigset_t burn_guarded;     // ignored during a burn besides SIGINT and SIGQUIT

// Ignores the signals of burn_guarded (their dispositions saved), and puts them back.
void guard_more(struct sigaction saved[NSIG]) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        // Only the slots of guarded signals are written here, and unguard_more reads the same
        // slots back, so burn_guarded must not change between the two calls.
        if (sigismember(&burn_guarded, sig) == 1) sigaction(sig, &ign, &saved[sig]);
    }
}

void unguard_more(const struct sigaction saved[NSIG]) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&burn_guarded, sig) == 1) sigaction(sig, &saved[sig], nullptr);
    }
}

// Repeats write until all n bytes are out, since one call may accept fewer. An interrupted call is
// retried; a return of 0 counts as failure, so the loop cannot spin without progress. With n of 0
// it succeeds without writing.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void set_message(char message[IMGUPD_MSG_SIZE], const char *text) {
    // Text over 99 characters is cut, and the result is terminated in any case. Passing the text
    // through "%s" keeps a percent sign in it from being taken as a format.
    std::snprintf(message, IMGUPD_MSG_SIZE, "%s", text);
}

const char *flag_word(int flag) {
    switch (flag) {
        case IMGUPD_FLAG_FULL: return "-f";
        case IMGUPD_FLAG_RESET: return "-F";
        default: return "";
    }
}

// The upgrade type's major number of a Metadata file: 0 when the file or the line is missing or
// the value does not parse; -1 when the file exists but cannot be read.
int upgrade_major(const std::string &path, const char *which) {
    std::string text, why;
    const int read = imgupd_read_file(path, text, IMGUPD_READ_MAX, &why);
    if (read == 0) return 0;
    if (read < 0) {
        IMGUPD_LOG(LOG_ERR, "Err fetching upgrade str from %s metadata: %s %s", which, path.c_str(),
                   why.c_str());
        return -1;
    }
    std::string line;
    if (!imgupd_find_line(text, "upgrade_type=", line)) return 0;
    std::string value;
    // Joins what is left of the line once each "upgrade_type=" is taken out: "upgrade_type=2.1"
    // gives "2.1". The search resumes behind the last hit, so the loop ends when no further hit
    // exists.
    for (size_t at = 0;;) {
        const size_t hit = line.find("upgrade_type=", at);
        value += line.substr(at, hit == std::string::npos ? std::string::npos : hit - at);
        if (hit == std::string::npos) break;
        at = hit + std::strlen("upgrade_type=");
    }
    if (value.empty()) return 0;
    value.resize(std::min(value.size(), kUpgradeStrMax));
    // Zeroed beforehand, so a value the parser leaves untouched counts as major 0.
    fw_version v{};
    parse_version(value.c_str(), &v);
    // Clearing the top bit keeps the result at 0 or above, which leaves -1 free to mean an
    // unreadable file.
    return static_cast<int>(static_cast<uint32_t>(v.major) & 0x7fffffff);
}

// The line of a Metadata file: 1 found, 0 file read but no such line, -1 no file.
int metadata_line(const std::string &path, const char *needle, size_t max, std::string &line) {
    std::string text;
    // Missing and unreadable files both end up as -1 here, unlike in upgrade_major, which keeps
    // them apart.
    if (imgupd_read_file(path, text) != 1) return -1;
    bool found;
    // A null needle asks for the first line. With no newline in the text, find returns npos and
    // substr takes the whole text.
    if (needle == nullptr) {
        found = !text.empty();
        line = text.substr(0, text.find('\n'));
    } else {
        found = imgupd_find_line(text, needle, line);
    }
    if (line.size() > max) line.resize(max);
    return found ? 1 : 0;
}

// Returns 0 only when both files hold the line and the two cut lines are identical. A line missing
// from both files therefore counts as different, which leans towards installing rather than
// skipping.
int compare_line(int source, const char *needle, size_t max, const char *same, const char *differ) {
    std::string new_line, old_line;
    const int n = metadata_line(imgupd_package_metadata(source), needle, max, new_line);
    if (n < 0) {
        IMGUPD_LOG(LOG_ERR, "Couldn't open new metadata");
        return 1;
    }
    const int o = metadata_line(kvx_board_path(IMGUPD_RUNNING_METADATA), needle, max, old_line);
    if (o < 0) {
        IMGUPD_LOG(LOG_ERR, "Couldn't open primary metadata");
        return 1;
    }
    if (n == 1 && o == 1 && new_line == old_line) {
        IMGUPD_LOG(LOG_INFO, "%s", same);
        return 0;
    }
    IMGUPD_LOG(LOG_INFO, "%s", differ);
    return 1;
}

// One bank: upgrade-type check, tree_delta, burn_image. 0 or -1 with the message set.
int burn_bank(bool backup, int source, int flag, char message[IMGUPD_MSG_SIZE]) {
    const char *bank = backup ? "backup" : "primary";
    const char *src = imgupd_source_word(source);
    IMGUPD_LOG(LOG_INFO, backup ? "burning backup" : "burning primary");
    // Only a plain install is checked for a change of upgrade type; with a flag given, both this
    // check and tree_delta are skipped.
    if (flag == IMGUPD_FLAG_NONE) {
        // The backup bank is measured against the primary bank, the primary bank against the
        // package. As the backup goes first, the primary Metadata read for it is still the one
        // from before this install burns the primary.
        const int force =
            backup ? force_upgrade_required(kvx_board_path(IMGUPD_BACKUP_METADATA).c_str(),
                                            kvx_board_path(IMGUPD_PRIMARY_METADATA).c_str())
                   : force_upgrade_required(kvx_board_path(IMGUPD_PRIMARY_METADATA).c_str(),
                                            imgupd_package_metadata(source).c_str());
        if (force < 0) {
            IMGUPD_LOG(LOG_ERR, "Error in force_upgrade_required");
            set_message(message, "Error in force_upgrade_required");
            return -1;
        }
        if (force == 1) {
            if (backup) {
                IMGUPD_LOG(LOG_INFO, "Changing to force update for backup");
                flag = IMGUPD_FLAG_FULL;
            } else if (source == IMGUPD_SRC_QV) {
                IMGUPD_LOG(LOG_ERR, "Force upgrade needed for imgupd_qv");
                imgupd_retcode_text(kForceNeeded, burn_image_errors, 19, message);
                return -1;
            } else {
                IMGUPD_LOG(LOG_INFO, "Changing to force update for primary");
                flag = IMGUPD_FLAG_FULL;
            }
        }
    }
    // Tested again because the check above may have raised the flag to full, and a full burn does
    // without the differences tree_delta works out.
    if (flag == IMGUPD_FLAG_NONE) {
        const std::string tool = kvx_board_path(IMGUPD_TREE_DELTA);
        const int status = imgupd_run_board_tool(tool.c_str(), {bank, src});
        if (status != 0) {
            imgupd_sel_result(static_cast<uint32_t>(status), 1);
            // The generic text goes in first and is replaced if the table knows the code, so an
            // unlisted status still leaves a message with its number.
            std::snprintf(message, IMGUPD_MSG_SIZE, "tree_delta %s failed (%d)", bank, status);
            imgupd_retcode_text(status, tree_delta_errors, 5, message);
            return -1;
        }
    }
    // An interrupt from the terminal during burn_image could leave the bank half written. Ignored
    // signals stay ignored across exec, so a tool started now begins with them ignored as well. If
    // they cannot be ignored, nothing is burnt.
    struct sigaction saved_int {}, saved_quit {};
    if (ignore_sigint_sigquit(&saved_quit, &saved_int) == 0) {
        IMGUPD_LOG(LOG_ERR, "Couldn't ignore SIGINT/SIGQUIT");
        restore_sigint_sigquit(&saved_int, &saved_quit);
        set_message(message, "Couldn't ignore SIGINT/SIGQUIT");
        return -1;
    }
    struct sigaction saved_more[NSIG] {};
    guard_more(saved_more);
    const std::string tool = kvx_board_path(IMGUPD_BURN_IMAGE);
    const int status = imgupd_run_board_tool(tool.c_str(), {bank, src, flag_word(flag)});
    // Undone in the reverse order of the setup, and before the status is looked at, so a failed
    // burn also gives the signals back.
    unguard_more(saved_more);
    if (restore_sigint_sigquit(&saved_int, &saved_quit) == 0) {
        IMGUPD_LOG(LOG_ERR, "Couldn't restore SIGINT/SIGQUIT");
        // A failed restore turns a good burn into an error, but after a failed burn the tool's own
        // error is the one reported.
        if (status == 0) {
            set_message(message, "Couldn't restore SIGINT/SIGQUIT");
            return -1;
        }
    }
    if (status != 0) {
        // The second word tells the tools apart: 0 for a failed burn_image, 1 for a failed
        // tree_delta. Success is recorded as code 0 with word 1.
        imgupd_sel_result(static_cast<uint32_t>(status), 0);
        std::snprintf(message, IMGUPD_MSG_SIZE, "burn_image %s failed (%d)", bank, status);
        imgupd_retcode_text(status, burn_image_errors, 19, message);
        return -1;
    }
    return 0;
}

}  // namespace

const char *imgupd_source_word(int source) { return source == IMGUPD_SRC_QV ? "qv" : "eth"; }

std::string imgupd_tree(int source) {
    return kvx_board_path(source == IMGUPD_SRC_QV ? IMGUPD_QV_TREE : IMGUPD_ETH_TREE);
}

std::string imgupd_package_metadata(int source) { return imgupd_tree(source) + "install/Metadata"; }

std::string imgupd_package_refusal(int source) {
    std::string text, why;
    // Both 1 (read) and 0 (missing) mean no refusal; only a negative result gives a text.
    if (imgupd_read_file(imgupd_package_metadata(source), text, IMGUPD_READ_MAX, &why) >= 0) return {};
    // Built from the board path constant rather than imgupd_tree, so the text names the path as
    // the board knows it and not the host path.
    return std::string(source == IMGUPD_SRC_QV ? IMGUPD_QV_TREE : IMGUPD_ETH_TREE) + "install/Metadata " + why;
}

int imgupd_take_lock(char message[IMGUPD_MSG_SIZE]) {
    // Taking the lock again succeeds but is not counted: the first imgupd_drop_lock releases it,
    // however often it was taken.
    if (caller_lock) return 1;
    const int rc = get_user_lock(IMGUPD_LOCK, nullptr);
    if (rc != USER_LOCK_HELD) {
        const char *text = rc == USER_LOCK_DECLINED ? "lock held by another session"
                                                    : user_lock_strerror(rc);
        IMGUPD_LOG(LOG_ERR, "Couldn't get fw_update lock: %s", text);
        set_message(message, text);
        return rc == USER_LOCK_HELD ? USER_LOCK_ERR_LOCK : rc;
    }
    // The user lock belongs to this process alone. A second lock on the same file, on an open
    // file description that every tool of the install inherits, stays held while a tool started
    // by an installer that was killed still runs.
    const std::string path = kvx_board_path(std::string(USER_LOCK_DIR) + IMGUPD_LOCK);
    // Without O_CREAT the lock file must already exist, so this comes after get_user_lock.
    // O_CLOEXEC keeps the descriptor out of programs that are not explicitly given it.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting for a
    // tool that may run for long.
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) < 0) {
        const bool busy = fd >= 0 && errno == EWOULDBLOCK;
        const char *text = busy ? "a tool of an earlier install is still running"
                                : user_lock_strerror(USER_LOCK_ERR_LOCK);
        IMGUPD_LOG_ERRNO(LOG_ERR, "Couldn't get fw_update lock: %s", text);
        set_message(message, text);
        // Closed only after logging, because close may change the errno that the log line reports.
        // The user lock goes back too, so a failure leaves neither lock held.
        if (fd >= 0) close(fd);
        release_user_lock();
        return USER_LOCK_ERR_LOCK;
    }
    tool_lock_fd = fd;
    imgupd_tools_inherit(fd);
    caller_lock = true;
    return 1;
}

void imgupd_drop_lock() {
    if (!caller_lock) return;
    // The tools are told to inherit nothing before the descriptor is closed; otherwise a later
    // tool could be handed a stale number that by then refers to some other file.
    imgupd_tools_inherit(-1);
    close(tool_lock_fd);
    tool_lock_fd = -1;
    release_user_lock();
    caller_lock = false;
}

bool imgupd_lock_held() { return caller_lock; }

void imgupd_burn_guard(const sigset_t &also_ignored) { burn_guarded = also_ignored; }

// On success message is left as it was, so a caller that shows it must start it out empty.
int imgupd_install(int primary, int backup, int source, int flag, char message[IMGUPD_MSG_SIZE]) {
    // Done for the primary only, and a failed trim returns before any bank is touched.
    if (primary && imgupd_trim_kernel(source) < 0) {
        std::snprintf(message, IMGUPD_MSG_SIZE, "Couldn't trim the kernel image");
        return -1;
    }
    // Remembers who took the lock, so one that the caller already held survives this call and can
    // cover further work.
    const bool own_lock = !caller_lock;
    if (own_lock && imgupd_take_lock(message) != 1) return -1;
    int rc = 0;
    // The backup is finished before the primary is begun, and its failure leaves the primary
    // unburnt.
    if (backup) rc = burn_bank(true, source, flag, message);
    if (rc == 0 && primary) rc = burn_bank(false, source, flag, message);
    if (rc == 0) imgupd_sel_result(0, 1);
    if (own_lock) imgupd_drop_lock();
    return rc;
}

// Since a missing file or line counts as major 0, two missing files are equal and give 0, while a
// missing one against major 2 gives 1. Callers that test only for 1 treat the error value -1 as no
// force needed.
int force_upgrade_required(const char *old_metadata, const char *new_metadata) {
    const int old_major = upgrade_major(old_metadata, "old");
    if (old_major < 0) return -1;
    const int new_major = upgrade_major(new_metadata, "new");
    if (new_major < 0) return -1;
    if (old_major != new_major) {
        IMGUPD_LOG(LOG_INFO, "Old and new upgrade types different");
        return 1;
    }
    return 0;
}

int imgupd_read_flash_type(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return -1;
    // Emptied first, so buf is a valid string even when the tool fails or no flash line exists.
    buf[0] = '\0';
    std::string out;
    const std::string tool = kvx_board_path(IMGUPD_FW_PRINTENV);
    if (imgupd_run_capture(tool.c_str(), {}, out) != 0) {
        IMGUPD_LOG(LOG_ERR, "Couldn't read the flash type: fw_printenv failed");
        return -1;
    }
    std::string line;
    if (imgupd_find_line(out, "flash=", line)) {
        // The second '='-separated field of the line.
        const size_t eq = line.find('=');
        std::string value = line.substr(eq + 1);
        // Drops anything from a second '=' on: "flash=amlv256x" gives "amlv256x", and "flash=a=b"
        // gives "a".
        value = value.substr(0, value.find('='));
        std::snprintf(buf, size, "%s", value.c_str());
    }
    IMGUPD_LOG(LOG_INFO, "Got buf %s", buf);
    return 1;
}

int imgupd_flash_type_check(const char *board_type, bool have_metadata, const std::string &metadata) {
    const size_t n = std::strlen(board_type);
    // Compares only as many characters as the board type has, so the original type passes without
    // any Metadata. An empty board type has n = 0, compares equal and passes too.
    if (std::strncmp(board_type, IMGUPD_ORIGINAL_FLASH, n) == 0) {
        IMGUPD_LOG(LOG_INFO, "flash %s", board_type);
        return 1;
    }
    if (!have_metadata) {
        IMGUPD_LOG(LOG_ERR, "Could not fetch Metadata");
        return 0;
    }
    std::string line;
    if (!imgupd_find_line(metadata, "flash_type", line)) {
        IMGUPD_LOG(LOG_ERR, "New Metadata does not have flash info");
        return 0;
    }
    // The cut counts the key as well as the list, so names beyond the line's first 199 characters
    // are not considered.
    if (line.size() > kFlashLineMax) line.resize(kFlashLineMax);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
        IMGUPD_LOG(LOG_ERR, "Incorrect flash type format in Metadata");
        return 0;
    }
    std::string list = line.substr(eq + 1);
    size_t start = 0;
    // With "amlv128u,amlv256x" the entries start at 0 and 9; the second ends at 17, the list's
    // size, which puts start at 18 and ends the loop. The <= lets a trailing comma yield one last
    // empty entry.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        while (!entry.empty() && (entry.back() == '\r' || entry.back() == ' ')) entry.pop_back();
        IMGUPD_LOG(LOG_INFO, "flash_type %s", entry.c_str());
        // A prefix match: board type "amlv256x" accepts an entry "amlv256x-b", but board type
        // "amlv256xb" does not accept an entry "amlv256x".
        if (entry.compare(0, n, board_type) == 0) {
            IMGUPD_LOG(LOG_INFO, "Flash type supported");
            return 1;
        }
        start = end + 1;
    }
    IMGUPD_LOG(LOG_ERR, "Matching flash type not found in Metadata");
    return 0;
}

int imgupd_flash_type_supported(int source) {
    char board[64];
    // A flash type that cannot be read counts as not supported, while one read as empty goes on to
    // the check.
    if (imgupd_read_flash_type(board, sizeof board) != 1) return 0;
    std::string metadata;
    const bool have = imgupd_read_file(imgupd_package_metadata(source), metadata) == 1;
    return imgupd_flash_type_check(board, have, metadata);
}

int imgupd_uboot_diff(int source) {
    return compare_line(source, nullptr, kFirstLineMax, "u-boot same", "u-boot different");
}

int imgupd_linux_diff(int source) {
    return compare_line(source, "linux_version", kLineMax, "linux same", "linux different");
}

int imgupd_version_diff(int source) {
    return compare_line(source, "KVX_package_version", kLineMax, "kvx ver same", "kvx ver different");
}

int imgupd_rootfs_diff(int source) {
    const std::string tool = kvx_board_path(IMGUPD_TREE_DELTA);
    // The lists looked at below are the ones present once this run ends, so it has to come first
    // and succeed.
    const int status = imgupd_run_board_tool(tool.c_str(), {"primary", imgupd_source_word(source)});
    if (status != 0) {
        IMGUPD_LOG(LOG_ERR, "tree_delta primary %s failed (%d): counted as different",
                imgupd_source_word(source), status);
        return 1;
    }
    const std::string dir = imgupd_tree(source) + "differences/";
    auto exists = [&dir](const char *name) {
        struct stat st {};
        // The presence of a list is what counts, not its content; a failure of lstat for whatever
        // reason reads as no list.
        return lstat((dir + name).c_str(), &st) == 0;
    };
    const bool add_reg = exists("add.regfiles.primary");
    const bool other = exists("del.regfiles.primary") || exists("add.symlinks.primary") ||
                       exists("del.symlinks.primary");
    if (source == IMGUPD_SRC_ETH) return add_reg || other ? 1 : 0;
    // Regular files to add take precedence: 1 is returned even if other lists exist, and 2 only
    // when they are the sole changes.
    if (add_reg) return 1;
    return other ? 2 : 0;
}

int imgupd_trim_kernel(int source) {
    const bool qv = source == IMGUPD_SRC_QV;
    const char *not_split = qv ? "Not splitting qv_linux_img" : "Not splitting eth_linux_img";
    const char *split_failed = qv ? "Couldn't split image for imgupd-qv" : "Couldn't split image for imgupd-eth";
    // The image is reached from the board's /tmp without passing a symbolic link, and the piece
    // is a new file beside it: nothing in the package can send the write anywhere else.
    const std::string tmp = kvx_board_path("/tmp");
    // Skips the five characters of "/tmp/", as the walk starts at a descriptor for that directory:
    // the qv tree becomes "PKFTP/imgupd_qv/linux".
    const std::string linux_dir = std::string(qv ? IMGUPD_QV_TREE : IMGUPD_ETH_TREE).substr(5) + "linux";
    const int tmp_fd = open(tmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int dir = tmp_fd < 0 ? -1 : kvx_openat_beneath(tmp_fd, linux_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (tmp_fd >= 0) close(tmp_fd);
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name, which the S_ISREG test then
    // turns away.
    const int image = dir < 0 ? -1 : kvx_openat_beneath(dir, "vmlinux.UBoot", O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    struct stat st {};
    // A missing or irregular image is no error here, just nothing to trim. An image of exactly
    // 786432 bytes stays whole; one byte more gets it cut.
    if (image < 0 || fstat(image, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size <= IMGUPD_KERNEL_MAX) {
        if (image >= 0) close(image);
        if (dir >= 0) close(dir);
        IMGUPD_LOG(LOG_INFO, "%s", not_split);
        return 0;
    }
    // The first piece the split tool would make, kernelaa, replaces the image; a name already
    // there (a member of the package) refuses the cut.
    const int piece = kvx_openat_beneath(dir, "kernelaa", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = piece >= 0;
    if (!ok) IMGUPD_LOG_ERRNO(LOG_ERR, "kernelaa could not be made beside the image");
    char buf[65536];
    // Copies the first 786432 bytes, which is twelve full buffers of 65536. Short reads advance
    // done by what arrived, and reaching the end early, when n is 0, counts as failure.
    for (off_t done = 0; ok && done < IMGUPD_KERNEL_MAX;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, IMGUPD_KERNEL_MAX - done));
        const ssize_t n = pread(image, buf, want, done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && write_all(piece, buf, static_cast<size_t>(n));
        done += n > 0 ? n : 0;
    }
    // The data is forced out before the rename, so the image name is not switched to a piece whose
    // writing failed.
    ok = ok && fsync(piece) == 0;
    if (piece >= 0) close(piece);
    close(image);
    if (!ok) {
        IMGUPD_LOG(LOG_ERR, "%s", split_failed);
        // Removed only if this call created it; a kernelaa that was already there stays.
        if (piece >= 0) unlinkat(dir, "kernelaa", 0);
        close(dir);
        return -1;
    }
    // The rename replaces the image in one step, so vmlinux.UBoot is either the old image or the
    // complete piece.
    const bool moved = renameat(dir, "kernelaa", dir, "vmlinux.UBoot") == 0;
    if (!moved) {
        IMGUPD_LOG(LOG_ERR, qv ? "Couldn't move image for imgupd-qv" : "Couldn't move image for imgupd-eth");
        unlinkat(dir, "kernelaa", 0);
    }
    close(dir);
    return moved ? 0 : -1;
}

void imgupd_sel_result(uint32_t code, uint32_t word) {
    sel_record r{};
    r.timestamp = static_cast<uint32_t>(kvx_time_now());
    r.severity = SEL_SEVERITY_NORMAL;
    r.type = SEL_INSTALL_RESULT;
    // The payload is two big-endian words, the code at offset 0 and the second word at offset 4.
    be32 c = code, w = word;
    std::memcpy(r.data, &c, sizeof c);
    std::memcpy(r.data + 4, &w, sizeof w);
    // A record that cannot be sent is only logged; the outcome of the install does not change.
    if (sel_send_records(1, 1, &r) == 0) {
        IMGUPD_LOG(LOG_INFO, "sel msg sent");
    } else {
        IMGUPD_LOG(LOG_ERR, "couldn't send sel msg");
    }
}

// Without a match message stays untouched, which is why burn_bank writes its generic text before
// calling this.
void imgupd_retcode_text(int code, const imgupd_retcode *table, size_t n, char message[IMGUPD_MSG_SIZE]) {
    for (size_t i = 0; i < n; ++i) {
        if (table[i].code == code) {
            IMGUPD_LOG(LOG_INFO, "retcode %d %s", code, table[i].text);
            set_message(message, table[i].text);
            return;
        }
    }
}
