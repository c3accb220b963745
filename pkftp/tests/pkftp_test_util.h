// What the file-transfer tests share: the appliance's messages as bytes, the packets the daemons
// put on queue key 1 for the link writer, a recorder in place of the interval timer, and files
// of the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "pkftp/pkftp_proto.h"
#include "tests/harness/kvx_testsupport.h"

namespace pkftp_test {

using namespace std::chrono_literals;
using bytes = std::vector<unsigned char>;

// ---- the appliance's messages ----

bytes request(uint16_t sessId, const std::string &srcfile, const std::string &dstfile = "/x");
struct ctrl_opts {
    uint16_t sessId = 1;
    std::string fileName = "/appliance/file";
    std::string dstfileName;
    uint32_t fileSize = 0;
    std::string chksum;  // 32 digits; empty: the right one is filled by push helpers
    bool symlink = false;
    int version = -1;    // -1: a 456-byte message (version 0 by length)
};
bytes ctrl(const ctrl_opts &o);
bytes data_block(uint16_t sessId, int seq, const bytes &block);
// An acknowledgement to the sender: any message with seq not 0.
bytes sender_ack(uint16_t sessId, int seq);

// Puts a packet on a local queue as the link reader would.
void post(int key, const bytes &payload);

// ---- what goes out through queue key 1 ----

struct out_pkt {
    int dest = 0;
    bytes payload;
};
std::optional<out_pkt> next_out(std::chrono::milliseconds timeout = 200ms);
// Packets waiting on key 1.
int out_count();

// A control message as received.
struct ctrl_view {
    uint16_t sessId, seq, numBlocks;
    uint32_t fileSize;
    uint16_t msgSize;
    std::string chksum;
    uint8_t symlink;
    size_t length;
};
ctrl_view parse_ctrl(const out_pkt &p);
// An acknowledgement as received.
struct ack_view {
    uint16_t sessId;
    uint32_t kind;
    uint16_t seq;
    uint8_t error;
};
ack_view parse_ack(const out_pkt &p);

// ---- the timer ----

// Replaces the interval timer with a recorder for the life of the object.
class timer_recorder {
  public:
    timer_recorder();
    ~timer_recorder();
    timer_recorder(const timer_recorder &) = delete;
    timer_recorder &operator=(const timer_recorder &) = delete;
    // Every {first, interval} asked for, in order.
    const std::vector<std::pair<unsigned, unsigned>> &calls() const;
    // The last setting ({0, 0} when stopped or never set).
    std::pair<unsigned, unsigned> last() const;
    void clear();
};

// ---- files ----

bytes random_bytes(size_t n, unsigned seed = 1);
std::string as_string(const bytes &b);
// MD5 of data as coreutils' md5sum prints it (the cross-check).
std::string md5_of(const bytes &data);
// Mode bits (07777) of a host path; -1 when it does not exist (lstat).
int mode_of(const std::string &path);
bool exists(const std::string &path);
// Contents of a host file ("" when it cannot be read).
std::string read_host(const std::string &path);
// Writes a host file (a script when mode has execute bits); the test fails when it cannot.
void write_host(const std::string &path, const std::string &text, mode_t mode = 0644);

// PATH with dir in front of it (or dir alone) for the life of the object: how a test puts a
// stand-in for md5sum where the daemons look for it.
class path_override {
  public:
    explicit path_override(const std::string &dir, bool alone = false);
    ~path_override();
    path_override(const path_override &) = delete;
    path_override &operator=(const path_override &) = delete;

  private:
    std::string old_;
};

// Number of captured log lines containing text.
size_t log_count(std::string_view text);

}  // namespace pkftp_test
