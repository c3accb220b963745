// imgupd_kvx: the firmware-update service the appliance drives over the serial link (queue key
// 21). The appliance pushes the package into /tmp/PKFTP/imgupd_qv/ with the file-transfer
// daemons and sends 4-byte commands; every command gets one 108-byte response.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"

inline constexpr int IMGUPD_KVX_KEY = 21;

enum fwcmd : uint32_t {
    FWCMD_IS_UBOOT_DIFF = 1,
    FWCMD_IS_LINUX_DIFF = 2,
    FWCMD_CALC_SYMLINK_DIFF = 4,
    FWCMD_START_REGFILE_TRANSFER = 5,
    FWCMD_REGFILE_TRANSFER_DONE = 6,
    FWCMD_ROOTFS_TRANSFER_DONE = 7,
    FWCMD_JFFS2_IMG_TRANSFER_DONE = 8,
};

enum fwcmd_status : uint16_t {
    FWCMD_SAME = 0,
    FWCMD_DIFFERENT = 1,
    FWCMD_OTHER_CHANGES = 2,
    FWCMD_FLASH_UNSUPPORTED = 3,
    FWCMD_FORCE_NEEDED = 4,
    FWCMD_INSTALL_FAILED = 0xFFFF,
};

struct fwcmd_request {
    be32 command;
};
static_assert(sizeof(fwcmd_request) == 4);

struct fwcmd_response {
    be32 command;        // the request's word, as received
    be16 status;         // fwcmd_status
    char message[100];   // NUL-padded
    unsigned char zero[2];
};
static_assert(sizeof(fwcmd_response) == 108);
static_assert(offsetof(fwcmd_response, status) == 4 && offsetof(fwcmd_response, message) == 6);
static_assert(offsetof(fwcmd_response, zero) == 106);

// What the daemon remembers between commands. Until a package's checks ran, every comparison
// counts as different and the flash check as not made.
struct imgupd_kvx_state {
    bool flash_checked = false;
    bool compatible = true;
    int uboot = 1, linux_diff = 1, rootfs = 1, version = 1;
    kvx_rx_drops drops{"imgupd_kvx"};  // messages on the key that were not a 4-byte packet
};

// Acts on one command word and fills the response (status and message; the word is copied).
void imgupd_kvx_command(imgupd_kvx_state &st, uint32_t command, fwcmd_response &rsp);
// The serve loop: never returns.
[[noreturn]] void imgupd_kvx_loop();
