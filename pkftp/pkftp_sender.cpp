/*
 * Serves one file transfer at a time as a stop-and-wait sender driven by a single message loop.
 * Each pass first handles a due tick, then blocks for one message and passes it to
 * pkftp_sender_handle, which treats sequence 0 as a new request and anything else as an
 * acknowledgement. A request copies the source into the staging directory, announces size and
 * checksum, and sends block 1 straight after the control message; later blocks go out one per
 * acknowledgement. The state struct carries the transfer between passes: next_seq is one past the
 * last block sent, and the open copy's file offset must stay at the start of next_seq, because
 * normal sends read without seeking.
 */
#include "pkftp/pkftp_sender.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "pkftp/pkftp_md5.h"
#include "pkftp/pkftp_timer.h"

namespace {

constexpr int kReqSize = sizeof(pkftp_request);
constexpr const char *kTimerFailed = "timer could not be set\n";

void set_timer(unsigned first, unsigned interval) {
    pkftp_set_timer(first, interval, kTimerFailed);
}

// Bytes of block seq of the current file.
int block_bytes(const pkftp_sender_state &st, int seq) {
    // Only the final block can be short, and a remainder of 0 means it is full. A file of 12345
    // bytes has 13 blocks and last_bytes 345, so block 13 carries 345 bytes; with 2000 bytes
    // last_bytes is 0 and block 2 carries 1000.
    return seq == st.numBlocks && st.last_bytes != 0 ? st.last_bytes : PKFTP_BLOCK;
}

void delete_copy(const pkftp_sender_state &st) {
    // The path is empty before the first request and when no name could be built. The result is
    // ignored because the copy may already have been deleted.
    if (!st.copy_path.empty()) unlink(st.copy_path.c_str());
}

// The transfer is over: no more blocks, the copy gone, the timer stopped.
void end_transfer(pkftp_sender_state &st) {
    pkftp_close_file(st);
    delete_copy(st);
    set_timer(0, 0);
    // numBlocks keeps its old value after the end, so clearing pending is what stops
    // pkftp_sender_handle from sending again.
    st.pending = false;
    st.phase = pkftp_send_phase::idle;
}

// Reads the next block from the copy and sends it.
void send_next_block(pkftp_sender_state &st) {
    const int seq = st.next_seq;
    const int n = block_bytes(st, seq);
    auto *d = reinterpret_cast<pkftp_data *>(st.data.get());
    if (pkftp_read_full(st.file.get(), d->block, static_cast<size_t>(n)) != n) {
        // The copy is private to this daemon; when it cannot be read the transfer cannot go on.
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't read seq %04x from %s", static_cast<unsigned>(seq),
                      st.copy_path.c_str());
        end_transfer(st);
        return;
    }
    // Once the last block has been read the copy is closed but not deleted, since a time-out may
    // have to reopen it. Clearing pending makes the coming acknowledgement release nothing
    // further.
    if (seq == st.numBlocks) {
        pkftp_close_file(st);
        st.pending = false;
        st.phase = pkftp_send_phase::last_sent;
    }
    d->sessId = st.sessId;
    d->seq = static_cast<uint16_t>(seq);
    // The block counts as sent even if the send below fails: the timer is armed anyway, and the
    // time-out steps back to this block and sends it again.
    ++st.next_seq;
    if (pkftp_send(d, static_cast<int>(sizeof(pkftp_hdr)) + n, KVX_QKEY_XFERSEND) < 0) {
        KVX_LOG_PLACE(LOG_ERR, "kvx ctrl msg couldn't be sent");
    }
    KVX_LOG_PLACE(LOG_DEBUG, "Sent seq %04x", static_cast<unsigned>(seq));
    if (st.fileSize != 0) set_timer(PKFTP_SENDER_TIMER, PKFTP_SENDER_TIMER);
}

// Opens the module file the appliance names, for copying: only a regular file of a size that
// block numbers can cover. The descriptor, or -1 (logged).
int open_source(const std::string &src) {
    if (!pkftp_path_ok(src)) {
        KVX_LOG_PLACE(LOG_ERR, "refused srcfile %s", src.c_str());
        return -1;
    }
    const std::string path = kvx_board_path(src);
    // Non-blocking, so that a FIFO cannot hold the open up; it is refused below in any case.
    pkftp_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't open file %s", src.c_str());
        return -1;
    }
    // The checks run on the open descriptor, not on the path, so they describe the very file that
    // will be copied even if the name is changed meanwhile.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't stat file %s", src.c_str());
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        KVX_LOG_PLACE(LOG_ERR, "%s is not a regular file", src.c_str());
        return -1;
    }
    if (static_cast<unsigned long long>(st.st_size) > PKFTP_MAX_FILE) {
        KVX_LOG_PLACE(LOG_ERR, "%s is too large to send (%lld bytes)", src.c_str(),
                static_cast<long long>(st.st_size));
        return -1;
    }
    // Ownership passes to the caller; without the release the descriptor would be closed on
    // return.
    return fd.release();
}

void handle_request(pkftp_sender_state &st) {
    // Whatever ran is abandoned.
    pkftp_close_file(st);
    // This must come before copy_path is rebuilt below, while it still names the previous
    // transfer's copy.
    delete_copy(st);
    // The timer is stopped before the tick queue is flushed. In the other order a tick could
    // arrive after the flush and be taken for a time-out of the new transfer.
    set_timer(0, 0);
    kvx_flushmsgq(KVX_QKEY_XFER1);
    st.next_seq = 1;
    st.timeouts = 0;
    st.numBlocks = 0;
    st.last_bytes = 0;
    st.fileSize = 0;
    st.pending = false;
    st.phase = pkftp_send_phase::idle;

    const auto *req = reinterpret_cast<const pkftp_request *>(st.req.get());
    st.sessId = req->sessId;

    char name[256];
    const int len = std::snprintf(name, sizeof name, "%s/%u", kvx_board_path(PKFTP_DIR).c_str(),
                                  static_cast<unsigned>(st.sessId));
    // snprintf returns the length it needed, so a value of 256 or more means the name was cut. The
    // empty path then skips the copying, and the request is answered with a file size of 0.
    if (len < 0 || static_cast<size_t>(len) >= sizeof name) {
        KVX_LOG_PLACE(LOG_ERR, "couldn't copy tmp file name");
        st.copy_path.clear();
    } else {
        st.copy_path = name;
        KVX_LOG_PLACE(LOG_INFO, "new file name %s", name);
    }
    const auto src = pkftp_field_text(req->srcfile, sizeof req->srcfile);
    KVX_LOG_PLACE(LOG_INFO, "srcfile %s dstfile %s sessId %d",
            pkftp_field_for_log(req->srcfile, sizeof req->srcfile).c_str(),
            pkftp_field_for_log(req->dstfile, sizeof req->dstfile).c_str(),
            static_cast<int>(st.sessId));

    auto *ctrl = reinterpret_cast<pkftp_ctrl *>(st.ctrl.get());
    // Zeroed first so that a request that cannot be served still gets a complete reply, with size,
    // block count and checksum all zero.
    std::memset(st.ctrl.get(), 0, PKFTP_CTRL_SIZE);
    if (!src) {
        KVX_LOG_PLACE(LOG_ERR, "refused srcfile: it fills its field");
    } else if (!st.copy_path.empty()) {
        pkftp_fd src_fd(open_source(*src));
        // An empty source file takes the same way out as a refused one: fileSize stays 0, nothing
        // is sent after the control message, and the copy is deleted at the end.
        if (src_fd.ok() && pkftp_copy_to_temp(st, src_fd.get(), *src) == 0 && st.fileSize != 0) {
            st.numBlocks = pkftp_num_blocks(st.fileSize);
            st.last_bytes = static_cast<int>(st.fileSize % PKFTP_BLOCK);
            KVX_LOG_PLACE(LOG_INFO, "fileSize %d numBytesToRead %d", static_cast<int>(st.fileSize),
                    PKFTP_BLOCK);
            KVX_LOG_PLACE(LOG_INFO, "numBlocks %d lastNumBytesToRead %d", st.numBlocks, st.last_bytes);
            // The checksum of the copy that goes out, not of a file that may change meanwhile.
            if (pkftp_md5sum(st.file.get(), ctrl->chksum) == 0) {
                KVX_LOG_PLACE(LOG_INFO, "chksum %s ", ctrl->chksum);
            }
            // Copying left the offset at the end of the file, and block 1 is read from the current
            // position. If the rewind fails, the announced values go back to zero so that no
            // blocks are promised.
            if (lseek(st.file.get(), 0, SEEK_SET) != 0) {
                KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't rewind %s", st.copy_path.c_str());
                st.fileSize = 0;
                st.numBlocks = 0;
                std::memset(ctrl->chksum, 0, sizeof ctrl->chksum);
            }
        }
    }
    ctrl->sessId = st.sessId;
    ctrl->seq = 0;
    ctrl->numBlocks = static_cast<uint16_t>(st.numBlocks);
    ctrl->fileSize = st.fileSize;
    ctrl->msgSize = st.fileSize != 0 ? PKFTP_BLOCK : 0;
    if (pkftp_send(ctrl, PKFTP_CTRL_SIZE, KVX_QKEY_XFERSEND) < 0) {
        KVX_LOG_PLACE(LOG_ERR, "Couldn't send kvx ctrl msg");
    }
    if (st.fileSize != 0) {
        // Setting pending here makes pkftp_sender_handle send block 1 as soon as this returns,
        // without waiting for the control message to be acknowledged.
        st.pending = true;
        st.phase = pkftp_send_phase::sending;
        set_timer(PKFTP_SENDER_TIMER, PKFTP_SENDER_TIMER);
    } else {
        pkftp_close_file(st);
        delete_copy(st);
    }
}

void handle_ack(pkftp_sender_state &st, int seq) {
    KVX_LOG_PLACE(LOG_DEBUG, "Ack rcvd seq %04x", static_cast<unsigned>(seq));
    // The sequence is never 0 here, so nothing matches while numBlocks is still 0. For an earlier
    // block there is nothing to do: the caller sends the next one.
    if (seq == st.numBlocks) {
        end_transfer(st);
        KVX_LOG_PLACE(LOG_DEBUG, "Last ack rcvd");
    }
}

}  // namespace

int pkftp_sender_init(pkftp_sender_state &st) {
    st.data = pkftp_alloc_pkt(KVX_PKT_MAX_PAYLOAD);
    st.req = pkftp_alloc_pkt(kReqSize);
    st.ctrl = pkftp_alloc_pkt(PKFTP_CTRL_SIZE);
    if (!st.data || !st.req || !st.ctrl) {
        KVX_LOG_PLACE(LOG_ERR, "couldn't allocate buf\n");
        return -1;
    }
    const int qid =
        pkftp_setup_queues(KVX_QKEY_XFERSEND, KVX_QKEY_XFER1, "Coudln't set sig handler");
    if (qid < 0) return -1;
    KVX_LOG_PLACE(LOG_INFO, "pkftp_sender qid %d", qid);
    // The staging directory, made (or healed) before the first request.
    pkftp_staging_dir();
    return 0;
}

int pkftp_copy_to_temp(pkftp_sender_state &st, int src_fd, const std::string &src) {
    if (pkftp_staging_dir() != 0) return -1;
    // A leftover under the same session number is removed first, as O_EXCL refuses an existing
    // name. Together with O_NOFOLLOW this guarantees a newly created file, not one reached through
    // a link.
    unlink(st.copy_path.c_str());
    pkftp_fd copy(open(st.copy_path.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy.ok()) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't create %s", st.copy_path.c_str());
        return -1;
    }
    unsigned char buf[65536];
    unsigned long long total = 0;
    for (;;) {
        const ssize_t r = read(src_fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) break;
        // In the condition below r < 0 is tested first, so a negative count is never converted to
        // a huge size for the write.
        if (r > 0) total += static_cast<unsigned long long>(r);
        // A file that grew past what block numbers cover while it was copied is refused too.
        if (r < 0 || total > PKFTP_MAX_FILE ||
            pkftp_write_full(copy.get(), buf, static_cast<size_t>(r)) != 0) {
            KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't copy %s to %s", src.c_str(), st.copy_path.c_str());
            copy.reset();
            unlink(st.copy_path.c_str());
            // st.fileSize and st.file are set only on success, so after a failure the size is
            // still the 0 that handle_request stored.
            return -1;
        }
    }
    st.fileSize = static_cast<uint32_t>(total);
    st.file = std::move(copy);
    return 0;
}

int pkftp_close_file(pkftp_sender_state &st) { return st.file.reset(); }

void pkftp_sender_handle(pkftp_sender_state &st) {
    const auto *h = reinterpret_cast<const pkftp_hdr *>(st.req.get());
    const int seq = h->seq;
    if (seq == 0) {
        handle_request(st);
    } else {
        handle_ack(st, seq);
    }
    // Serves both branches: block 1 after an accepted request, the next block after an
    // acknowledgement.
    if (st.numBlocks != 0 && st.pending) send_next_block(st);
}

void pkftp_sender_timeout(pkftp_sender_state &st) {
    KVX_LOG_PLACE(LOG_INFO, "in timeout handler");
    pkftp_pkt buf = pkftp_alloc_pkt(KVX_PKT_MAX_PAYLOAD);
    if (!buf) {
        KVX_LOG_PLACE(LOG_ERR, "Couldn't allocate data_msg in timeout handler");
        return;
    }
    // The count covers the whole transfer and acknowledgements do not reset it, so one time-out on
    // block 2 and another on block 9 end it.
    if (st.timeouts >= PKFTP_MAX_TIMEOUTS - 1) {
        KVX_LOG_PLACE(LOG_INFO, "2 timeouts rcvd");
        st.pending = false;
        --st.next_seq;
        if (pkftp_close_file(st) != 0) KVX_LOG_PLACE_ERRNO(LOG_ERR, "File close failed");
        if (unlink(st.copy_path.c_str()) != 0) {
            KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't del file %s", st.copy_path.c_str());
        }
        set_timer(0, 0);
        st.phase = pkftp_send_phase::idle;
        return;
    }
    KVX_LOG_PLACE(LOG_INFO, "1 timeout rcvd");
    // Counted before the steps that can fail: if the resend does not succeed, the interval timer's
    // next tick still ends the transfer.
    ++st.timeouts;
    const int seq = --st.next_seq;  // back to the last block sent
    KVX_LOG_PLACE(LOG_INFO, "closing file");
    // The copy is already closed if the last block was out, so it is reopened in either case and
    // positioned explicitly.
    if (pkftp_close_file(st) != 0) KVX_LOG_PLACE_ERRNO(LOG_ERR, "fclose failed");
    st.file.reset(open(st.copy_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!st.file.ok()) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't open file %s", st.copy_path.c_str());
        return;
    }
    // Block numbers start at 1: for block 2 the offset is 1000. Reading the block then leaves the
    // offset at block 3, where send_next_block continues.
    if (lseek(st.file.get(), static_cast<off_t>(seq - 1) * PKFTP_BLOCK, SEEK_SET) < 0) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't fseek for file %s", st.copy_path.c_str());
        return;
    }
    auto *d = reinterpret_cast<pkftp_data *>(buf.get());
    const int n = block_bytes(st, seq);
    if (pkftp_read_full(st.file.get(), d->block, static_cast<size_t>(n)) != n) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "fread failed for timeout");
        return;
    }
    d->sessId = st.sessId;
    d->seq = static_cast<uint16_t>(seq);
    KVX_LOG_PLACE(LOG_INFO, "seq %04x resent", static_cast<unsigned>(seq));
    // The timer is not set again here; its interval already brings the next tick.
    ++st.next_seq;
    if (pkftp_send(d, static_cast<int>(sizeof(pkftp_hdr)) + n, KVX_QKEY_XFERSEND) < 0) {
        KVX_LOG_PLACE(LOG_ERR, "kvx seq %04x couldn't be sent", static_cast<unsigned>(seq));
    }
}

void pkftp_sender_pass(pkftp_sender_state &st) {
    if (pkftp_poll_tick(KVX_QKEY_XFER1, &st.dropped)) {
        // A tick left over from a transfer that has ended has nothing to resend.
        if (st.phase != pkftp_send_phase::idle) {
            pkftp_sender_timeout(st);
        } else {
            KVX_LOG_PLACE(LOG_DEBUG, "tick while idle ignored");
        }
    }
    // An acknowledgement may be shorter than a request, and clearing the buffer keeps fields of an
    // earlier message from showing through.
    std::memset(st.req.get(), 0, kReqSize);
    const int n = pkftp_receive(st.req.get(), kReqSize, KVX_QKEY_XFERSEND, &st.dropped);
    // A tick interrupts the blocking receive, so this is also the normal way back to the poll at
    // the top of the next pass.
    if (n < 0) {
        KVX_LOG_PLACE_ERRNO(LOG_INFO, "read no bytes %d", n);
        return;
    }
    KVX_LOG_PLACE(LOG_DEBUG, "data len %d", n);
    if (n < static_cast<int>(sizeof(pkftp_hdr))) {
        ++st.dropped;
        KVX_LOG_PLACE(LOG_INFO, "dropped a message of %d bytes", n);
        return;
    }
    pkftp_sender_handle(st);
}

void pkftp_sender_loop(pkftp_sender_state &st) {
    for (;;) pkftp_sender_pass(st);
}
