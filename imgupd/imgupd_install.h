// The install module, compiled into both firmware-update programs: compares an unpacked package
// with the installed firmware, trims an oversize kernel image, has the board's tree_delta and
// burn_image write the images, serialises installs with the "fw_update" user lock, turns the
// tools' exit codes into texts and leaves one install-result record in the event log.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

// Where the package came from.
enum imgupd_source : int {
    IMGUPD_SRC_ETH = 0,  // fetched by imgupd: /tmp/imgupd_eth/KVX_FW/
    IMGUPD_SRC_QV = 1,   // pushed by the appliance: /tmp/PKFTP/imgupd_qv/
};

// Install flag handed to burn_image.
enum imgupd_flag : int {
    IMGUPD_FLAG_NONE = 0,   // no argument
    IMGUPD_FLAG_FULL = 1,   // "-f"
    IMGUPD_FLAG_RESET = 2,  // "-F"
};

inline constexpr size_t IMGUPD_MSG_SIZE = 100;
inline constexpr long IMGUPD_KERNEL_MAX = 786432;  // 0xC0000
inline constexpr const char *IMGUPD_LOCK = "fw_update";
inline constexpr const char *IMGUPD_ORIGINAL_FLASH = "amlv128u";

// Board paths.
inline constexpr const char *IMGUPD_ETH_TREE = "/tmp/imgupd_eth/KVX_FW/";
inline constexpr const char *IMGUPD_QV_TREE = "/tmp/PKFTP/imgupd_qv/";
inline constexpr const char *IMGUPD_RUNNING_METADATA = "/etc/kvx_install/primary/Metadata";
inline constexpr const char *IMGUPD_PRIMARY_METADATA = "/mnt/jffs2_rootfs_primary/install/Metadata";
inline constexpr const char *IMGUPD_BACKUP_METADATA = "/mnt/jffs2_rootfs_backup/install/Metadata";
inline constexpr const char *IMGUPD_BACKUP_FW = "/var/run/backup_fw";

struct imgupd_retcode {
    int32_t code;
    char text[100];
};
extern const imgupd_retcode tree_delta_errors[5];
extern const imgupd_retcode burn_image_errors[19];

// "eth" or "qv".
const char *imgupd_source_word(int source);
// The package tree of a source, as a host path ending in '/'.
std::string imgupd_tree(int source);
// The package's Metadata.
std::string imgupd_package_metadata(int source);
// Why the package's files cannot be read as a package ("/tmp/PKFTP/imgupd_qv/install/Metadata is
// not a regular file", "... is too long", ...), or empty when they can (a missing Metadata is
// the comparisons' to count). Nothing that is not a regular file within the cap is read.
std::string imgupd_package_refusal(int source);

// Burns the backup image (when backup), then the primary (when primary). 0, or -1 with the
// reason in message (a tool's text or the lock's error text).
int imgupd_install(int primary, int backup, int source, int flag, char message[IMGUPD_MSG_SIZE]);

// The "fw_update" lock for a caller that holds it around more than one install: 1 held,
// else the lock's error code (message gets its text). imgupd_install leaves a lock held this way
// alone.
int imgupd_take_lock(char message[IMGUPD_MSG_SIZE]);
void imgupd_drop_lock();
bool imgupd_lock_held();
// Signals ignored while burn_image runs besides SIGINT and SIGQUIT (none unless set here): a
// program that takes them as an interruption sets them, so they cannot cut a burn either.
void imgupd_burn_guard(const sigset_t &also_ignored);

// 1 when the upgrade types' major numbers differ, 0 when equal, -1 on error.
int force_upgrade_required(const char *old_metadata, const char *new_metadata);
// The flash type: 1 read into buf (possibly empty when the environment names none), -1 when
// fw_printenv could not run or failed.
int imgupd_read_flash_type(char *buf, size_t size);
// 1 when the package may be installed on this flash, else 0.
int imgupd_flash_type_supported(int source);
// The flash-type decision for a board type and a package's Metadata text (have_metadata false
// when there is none): 1 supported, 0 not.
int imgupd_flash_type_check(const char *board_type, bool have_metadata, const std::string &metadata);

// 0 same, 1 different (also when a file cannot be read or lacks the line).
int imgupd_uboot_diff(int source);
int imgupd_linux_diff(int source);
int imgupd_version_diff(int source);
// tree_delta primary for the source, then the difference lists: eth 1 when any list exists;
// qv 1 when regular files are to be added, 2 for other changes only; 0 none. A failed
// tree_delta counts as different (1).
int imgupd_rootfs_diff(int source);

int imgupd_trim_kernel(int source);
void imgupd_sel_result(uint32_t code, uint32_t word);
// Looks code up in table (n rows): on a match logs it and copies the text into message.
void imgupd_retcode_text(int code, const imgupd_retcode *table, size_t n, char message[IMGUPD_MSG_SIZE]);
