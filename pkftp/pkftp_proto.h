// The file-transfer messages carried as packet payloads between the appliance and the module:
// the request for a module file, the control message that announces a file, the numbered data
// blocks, the acknowledgement, and the timer tick both daemons post to their private queues.
// Every multi-byte word is big-endian; texts are zero-terminated within their width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"

// pkftp_limits.
inline constexpr int PKFTP_BLOCK = 1000;            // bytes of file per data block
inline constexpr int PKFTP_NAME = 200;              // width of a path field
inline constexpr int PKFTP_CHKSUM_TEXT = 32;        // hexadecimal digits of an MD5 digest
inline constexpr int PKFTP_CHKSUM_FIELD = 41;       // the field that holds them
inline constexpr unsigned PKFTP_SENDER_TIMER = 5;   // seconds, repeating
inline constexpr unsigned PKFTP_RCVR_TIMER = 10;    // seconds
inline constexpr int PKFTP_MAX_TIMEOUTS = 2;        // a transfer ends at its second time-out
inline constexpr int PKFTP_ACK_EVERY = 10;          // the receiver acknowledges every tenth block
// Block numbers are 16-bit: a larger file cannot be numbered.
inline constexpr uint32_t PKFTP_MAX_FILE = 65535u * PKFTP_BLOCK;

// Acknowledgement kinds.
inline constexpr uint32_t PKFTP_KIND_ACK = 3;
inline constexpr uint32_t PKFTP_KIND_NACK = 4;

// Where the sender keeps the copy it sends: this directory and the session number in decimal.
inline constexpr const char *PKFTP_DIR = "/tmp/PKFTP";
// Where the receiver may put files: only below this directory, which both daemons keep as a
// directory of their own user that nobody else may enter.
inline constexpr const char *PKFTP_RCVR_ROOT = "/tmp/PKFTP";

// The start of every file-transfer message.
struct pkftp_hdr {
    be16 sessId;  // session number chosen by the appliance
    be16 seq;     // 0: request or control message; otherwise a block number
};
static_assert(sizeof(pkftp_hdr) == 4 && offsetof(pkftp_hdr, seq) == 2);

// Appliance to module, key 19: send me this module file.
struct pkftp_request {
    be16 sessId;
    be16 seq;                 // 0
    char srcfile[PKFTP_NAME]; // module file to send
    char dstfile[PKFTP_NAME]; // path on the appliance, only logged here
};
static_assert(sizeof(pkftp_request) == 404);
static_assert(offsetof(pkftp_request, srcfile) == 4 && offsetof(pkftp_request, dstfile) == 204);
static_assert(std::is_trivially_copyable_v<pkftp_request>);

// The control message that announces a file (seq 0). A message one byte longer carries the
// protocol version in that byte; a 456-byte message is version 0.
struct pkftp_ctrl {
    be16 sessId;
    be16 seq;                       // 0
    be16 numBlocks;                 // the last block's number
    char fileName[PKFTP_NAME];      // for a symbolic link: the link's target
    char dstfileName[PKFTP_NAME];   // where the receiver puts the file
    uint8_t pad[2];
    be32 fileSize;                  // 0: the file cannot be sent
    be16 msgSize;                   // block size, 1000
    char chksum[PKFTP_CHKSUM_FIELD];  // 32 lower-case hexadecimal digits, then zeros
    uint8_t symlink;                // not 0: make dstfileName a symbolic link to fileName
};
static_assert(sizeof(pkftp_ctrl) == 456);
static_assert(offsetof(pkftp_ctrl, numBlocks) == 4 && offsetof(pkftp_ctrl, fileName) == 6);
static_assert(offsetof(pkftp_ctrl, dstfileName) == 206 && offsetof(pkftp_ctrl, pad) == 406);
static_assert(offsetof(pkftp_ctrl, fileSize) == 408 && offsetof(pkftp_ctrl, msgSize) == 412);
static_assert(offsetof(pkftp_ctrl, chksum) == 414 && offsetof(pkftp_ctrl, symlink) == 455);
static_assert(std::is_trivially_copyable_v<pkftp_ctrl>);
inline constexpr int PKFTP_CTRL_SIZE = sizeof(pkftp_ctrl);
inline constexpr int PKFTP_CTRL_VERSION_AT = 456;

// A data block: the header, then the block (1000 bytes, the last one the rest of the file).
struct pkftp_data {
    be16 sessId;
    be16 seq;  // 1 to numBlocks
    unsigned char block[PKFTP_BLOCK];
};
static_assert(sizeof(pkftp_data) == 1004 && offsetof(pkftp_data, block) == 4);

// Receiver to appliance, key 8.
struct pkftp_ack {
    be16 sessId;
    be16 zero;
    be32 kind;     // PKFTP_KIND_ACK or PKFTP_KIND_NACK
    be16 seq;
    uint8_t error; // 1: refused, or the file's checksum did not match
    uint8_t zero2;
};
static_assert(sizeof(pkftp_ack) == 12);
static_assert(offsetof(pkftp_ack, kind) == 4 && offsetof(pkftp_ack, seq) == 8);
static_assert(offsetof(pkftp_ack, error) == 10 && offsetof(pkftp_ack, zero2) == 11);

// Number of blocks of a file of size bytes.
constexpr int pkftp_num_blocks(uint32_t size) {
    return static_cast<int>((size + PKFTP_BLOCK - 1) / PKFTP_BLOCK);
}
// Bytes in block seq (1-based) of a file of size bytes that has numBlocks blocks.
constexpr int pkftp_block_bytes(uint32_t size, int seq) {
    if (seq < pkftp_num_blocks(size)) return PKFTP_BLOCK;
    const int rest = static_cast<int>(size % PKFTP_BLOCK);
    return rest == 0 ? PKFTP_BLOCK : rest;
}
static_assert(pkftp_num_blocks(2500) == 3 && pkftp_block_bytes(2500, 3) == 500);
static_assert(pkftp_num_blocks(2000) == 2 && pkftp_block_bytes(2000, 2) == 1000);
static_assert(pkftp_num_blocks(0) == 0 && pkftp_num_blocks(1) == 1);
