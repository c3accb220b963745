// The appliance-driven firmware update: one response per command, installs through the install
// module with source "qv".
#include "imgupd/imgupd_kvx.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_pkt.h"
#include "imgupd/imgupd_install.h"
#include "imgupd/imgupd_tools.h"

namespace {

// Size of a request message after the priority word: header rest, packet fields, request.
constexpr size_t kRecvRoom = KVX_PKT_HDR_SIZE - 4 + sizeof(fwcmd_request);
constexpr const char *kNotCompatibleMsg = "version does not support existing KVX flash type";
constexpr const char *kFullUpgradeMsg = "Full upgrade needed, please run 'kvx update -f'";

// The directories of the package tree, board paths.
constexpr const char *kTreeDirs[] = {"/tmp/PKFTP", "/tmp/PKFTP/imgupd_qv"};

kvx_log_limit refused_log;

// The package tree is read only when it is the module's own: both directories, not links, of
// this process's user and writable by nobody else, so nobody else can have put anything in it
// or swap any of it while a command reads it. Empty when so; otherwise why not, naming the
// directory.
std::string tree_refusal() {
    for (const char *dir : kTreeDirs) {
        struct stat s {};
        if (lstat(kvx_board_path(dir).c_str(), &s) != 0) {
            return std::string(dir) + (errno == ENOENT ? " is missing" : " cannot be examined");
        }
        if (!S_ISDIR(s.st_mode)) return std::string(dir) + " is not a directory";
        if (s.st_uid != geteuid()) return std::string(dir) + " belongs to another user";
        if ((s.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string(dir) + " is writable by others";
    }
    return {};
}

void set_msg(fwcmd_response &rsp, const char *text) {
    std::memset(rsp.message, 0, sizeof rsp.message);
    std::strncpy(rsp.message, text, sizeof rsp.message - 1);
}

void forget_package(imgupd_kvx_state &st) {
    st.flash_checked = false;
    st.compatible = true;
    st.uboot = st.linux_diff = st.rootfs = st.version = 1;
}

bool compatible(imgupd_kvx_state &st) {
    if (!st.flash_checked) {
        st.compatible = imgupd_flash_type_supported(IMGUPD_SRC_QV) == 1;
        st.flash_checked = true;
    }
    return st.compatible;
}

bool backup_fw() {
    struct stat s {};
    return stat(kvx_board_path(IMGUPD_BACKUP_FW).c_str(), &s) == 0;
}

void install(int flag, fwcmd_response &rsp) {
    char message[IMGUPD_MSG_SIZE] = "";
    const int rc = imgupd_install(1, backup_fw() ? 0 : 1, IMGUPD_SRC_QV, flag, message);
    rsp.status = rc == 0 ? FWCMD_SAME : FWCMD_INSTALL_FAILED;
    set_msg(rsp, message);
}

void remove_tree(imgupd_kvx_state &st, const char *failure) {
    if (imgupd_remove_tree(imgupd_tree(IMGUPD_SRC_QV)) != 0) IMGUPD_LOG(LOG_ERR, "%s", failure);
    forget_package(st);
}

void regfiles_done(imgupd_kvx_state &st, fwcmd_response &rsp) {
    if (!compatible(st)) {
        IMGUPD_LOG(LOG_ERR, "flash type not compatible");
        rsp.status = FWCMD_FLASH_UNSUPPORTED;
        set_msg(rsp, kNotCompatibleMsg);
        return;
    }
    if (force_upgrade_required(kvx_board_path(IMGUPD_PRIMARY_METADATA).c_str(),
                               imgupd_package_metadata(IMGUPD_SRC_QV).c_str()) == 1) {
        IMGUPD_LOG(LOG_ERR, "Force upgrade required");
        rsp.status = FWCMD_FORCE_NEEDED;
        set_msg(rsp, kFullUpgradeMsg);
        return;
    }
    std::string value;
    const int env = imgupd_env_value("INSTALLING_PRIMARY", value);
    if (env < 0) {
        IMGUPD_LOG(LOG_ERR, "Couldn't check INSTALLING_PRIMARY");
    } else if (env == 1 && value.compare(0, 1, "1") == 0) {
        IMGUPD_LOG(LOG_ERR, "Full upgrade required");
        rsp.status = FWCMD_FORCE_NEEDED;
        set_msg(rsp, kFullUpgradeMsg);
        return;
    }
    st.version = imgupd_version_diff(IMGUPD_SRC_QV);
    if (st.uboot != 0 || st.linux_diff != 0 || st.rootfs != 0 || st.version != 0) {
        install(IMGUPD_FLAG_NONE, rsp);
        return;
    }
    IMGUPD_LOG(LOG_INFO, "nothing changed..so don't burn");
    rsp.status = FWCMD_SAME;
}

void not_compatible(fwcmd_response &rsp) {
    IMGUPD_LOG(LOG_ERR, "flash type not compatible");
    rsp.status = FWCMD_FLASH_UNSUPPORTED;
}

enum class refusal { none, tree, package };

// A command that reads the package tree, met with a tree that is not the module's own
// (refusal::tree), or with a package file that is no regular file within its cap
// (refusal::package): failure, the reason as the text, nothing read, run or burnt.
refusal refused(imgupd_kvx_state &st, fwcmd_response &rsp) {
    refusal kind = refusal::tree;
    std::string why = tree_refusal();
    if (why.empty()) {
        kind = refusal::package;
        why = imgupd_package_refusal(IMGUPD_SRC_QV);
    }
    if (why.empty()) return refusal::none;
    KVX_LOG_LIMITED(refused_log, LOG_ERR, "package refused: %s", why.c_str());
    rsp.status = FWCMD_INSTALL_FAILED;
    set_msg(rsp, why.c_str());
    forget_package(st);
    return kind;
}

}  // namespace

void imgupd_kvx_command(imgupd_kvx_state &st, uint32_t command, fwcmd_response &rsp) {
    rsp = fwcmd_response{};
    rsp.command = command;
    switch (command) {
        case FWCMD_IS_UBOOT_DIFF:
            IMGUPD_LOG(LOG_INFO, "is-uboot-diff rcvd");
            if (refused(st, rsp) != refusal::none) return;
            st.flash_checked = false;
            if (!compatible(st)) return not_compatible(rsp);
            st.uboot = imgupd_uboot_diff(IMGUPD_SRC_QV);
            IMGUPD_LOG(LOG_INFO, "u-boot retval %d", st.uboot);
            rsp.status = static_cast<uint16_t>(st.uboot);
            return;
        case FWCMD_IS_LINUX_DIFF:
            IMGUPD_LOG(LOG_INFO, "is-linux-diff rcvd");
            if (refused(st, rsp) != refusal::none) return;
            if (!compatible(st)) return not_compatible(rsp);
            st.linux_diff = imgupd_linux_diff(IMGUPD_SRC_QV);
            IMGUPD_LOG(LOG_INFO, "linux retval %d", st.linux_diff);
            rsp.status = static_cast<uint16_t>(st.linux_diff);
            return;
        case FWCMD_CALC_SYMLINK_DIFF:
            IMGUPD_LOG(LOG_INFO, "calc-symlink-diff rcvd");
            if (refused(st, rsp) != refusal::none) return;
            if (!compatible(st)) return not_compatible(rsp);
            if (force_upgrade_required(kvx_board_path(IMGUPD_PRIMARY_METADATA).c_str(),
                                       imgupd_package_metadata(IMGUPD_SRC_QV).c_str()) == 1) {
                st.rootfs = 1;
                rsp.status = FWCMD_OTHER_CHANGES;
                IMGUPD_LOG(LOG_INFO, "Skipping calc differences step\n");
                return;
            }
            st.rootfs = imgupd_rootfs_diff(IMGUPD_SRC_QV);
            IMGUPD_LOG(LOG_INFO, "root-fs changed %d", st.rootfs);
            rsp.status = static_cast<uint16_t>(st.rootfs);
            return;
        case FWCMD_START_REGFILE_TRANSFER:
            IMGUPD_LOG(LOG_INFO, "start-regfile-transfer rcvd");
            rsp.status = FWCMD_DIFFERENT;
            return;
        case FWCMD_REGFILE_TRANSFER_DONE:
        case FWCMD_ROOTFS_TRANSFER_DONE:
        case FWCMD_JFFS2_IMG_TRANSFER_DONE:
            break;
        default:
            rsp.status = FWCMD_SAME;
            return;
    }

    // Commands that install hold the lock until the tree is gone.
    char lock_text[IMGUPD_MSG_SIZE] = "";
    const bool locked = imgupd_take_lock(lock_text) == 1;
    if (command == FWCMD_REGFILE_TRANSFER_DONE) {
        IMGUPD_LOG(LOG_INFO, "regfile-transfer-done rcvd");
    } else {
        IMGUPD_LOG(LOG_INFO, command == FWCMD_ROOTFS_TRANSFER_DONE ? "rootfs transfer done rcvd"
                                                                : "jffs2 img transfer done rcvd");
    }
    // A tree that is not the module's own is left alone, not even removed: a walk below a
    // directory that someone else may write could be led anywhere. The module's own tree with a
    // refused file in it is removed like any other after these commands.
    const refusal why_not = refused(st, rsp);
    if (why_not == refusal::tree) {
        if (locked) imgupd_drop_lock();
        return;
    }
    if (why_not == refusal::package) {
        // answered: nothing is burnt
    } else if (!locked) {
        rsp.status = FWCMD_INSTALL_FAILED;
        set_msg(rsp, lock_text);
    } else if (command == FWCMD_REGFILE_TRANSFER_DONE) {
        regfiles_done(st, rsp);
    } else if (compatible(st)) {
        install(command == FWCMD_ROOTFS_TRANSFER_DONE ? IMGUPD_FLAG_FULL : IMGUPD_FLAG_RESET, rsp);
    } else {
        not_compatible(rsp);
        set_msg(rsp, kNotCompatibleMsg);
    }
    remove_tree(st, command == FWCMD_REGFILE_TRANSFER_DONE ? "Couldn't del imgupd_qv dir"
                                                           : "Unable to del imgupd_qv dir");
    if (locked) imgupd_drop_lock();
}

void imgupd_kvx_loop() {
    void *req = kvx_malloc_pkt_buf(static_cast<int>(sizeof(fwcmd_request)));
    void *rsp_buf = kvx_malloc_pkt_buf(static_cast<int>(sizeof(fwcmd_response)));
    if (req == nullptr || rsp_buf == nullptr) {
        IMGUPD_LOG(LOG_ERR, "null buf\n");
        _exit(2);
    }
    // Anyone may post there, only this daemon reads it.
    const int qid = kvx_claim_key(IMGUPD_KVX_KEY);
    IMGUPD_LOG(LOG_INFO, "imgupd kvx qid %d", qid);
    imgupd_kvx_state st;
    // Anyone may post commands: every line a command writes is limited per place.
    imgupd_limit_lines(true);
    link_msg *m = kvx_pkt_msg(req);
    for (;;) {
        fwcmd_response rsp{};
        // Exactly one 4-byte packet of priority 1; anything else is taken off, dropped and
        // counted by the receive itself.
        m->hdr.size = static_cast<uint32_t>(kRecvRoom);
        const int n = kvx_readmsgq_one_priority(qid, m, 1, KVX_MSG_TYPE_PKT, kRecvRoom, 0, st.drops);
        if (n < 0) {
            if (errno != EINTR && errno != ENOMSG) sleep(1);  // a queue gone bad must not spin
            continue;
        }
        const int len = n - static_cast<int>(KVX_PKT_HDR_SIZE - 4);
        IMGUPD_LOG(LOG_INFO, "data len %d\n", len);
        fwcmd_request r;
        std::memcpy(&r, req, sizeof r);
        imgupd_kvx_command(st, r.command, rsp);
        std::memcpy(rsp_buf, &rsp, sizeof rsp);
        if (kvx_sendmsg_type_pkt(rsp_buf, static_cast<int>(sizeof rsp), IMGUPD_KVX_KEY, 0) < 0) {
            IMGUPD_LOG(LOG_ERR, "Couldn't send ctrl ack");
        } else {
            IMGUPD_LOG(LOG_INFO, "Imgupd rsp sent");
        }
    }
}
