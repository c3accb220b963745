/*
 * Receives one file at a time as numbered blocks and acknowledges them. Each pass of the loop
 * first takes a waiting tick, then blocks for one packet; sequence 0 goes to handle_ctrl, which
 * resets the state and opens the destination, other numbers to handle_data, which appends the
 * expected block and reports a gap. The transfer ends in finish, which compares checksums, or in
 * give_up, which removes the file. They share idle: while it is set, blocks and ticks are ignored.
 * The packet buffers are reused, so a message must be handled before the next receive.
 */
#include "pkftp/pkftp_rcvr.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "pkftp/pkftp_md5.h"
#include "pkftp/pkftp_timer.h"

namespace {

constexpr const char *kTimerFailed = "timer couldn't be set";

void set_timer(unsigned first, unsigned interval) {
    pkftp_set_timer(first, interval, kTimerFailed);
}

// Stops the timer and throws away any tick it already posted, so that nothing that comes after
// can be taken for a time-out of what went before.
void stop_timer() {
    // The order matters: flushing first would let a tick land in the queue between the flush and
    // the stop.
    set_timer(0, 0);
    kvx_flushmsgq(KVX_QKEY_XFER2);
}

// Removes the destination of an abandoned transfer.
void delete_dst(const pkftp_rcvr_state &st) {
    pkftp_dst d = pkftp_open_dst(st.dst_rel, false);
    if (!d.dir.ok() || unlinkat(d.dir.get(), d.name.c_str(), 0) != 0) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "unlink failed");
    }
}

// Two time-outs: the transfer is given up and its partial file removed. The appliance is not
// told.
void give_up(pkftp_rcvr_state &st) {
    st.idle = true;
    st.file.reset();
    delete_dst(st);
    // No flush is needed here: a tick already queued finds idle set and is ignored, and the next
    // control message flushes the queue.
    set_timer(0, 0);
}

void handle_ctrl(pkftp_rcvr_state &st, int len) {
    const auto *c = reinterpret_cast<const pkftp_ctrl *>(st.data.get());
    st.sessId = c->sessId;
    st.numBlocks = c->numBlocks;
    st.fileSize = c->fileSize;
    st.msgSize = c->msgSize;
    std::memcpy(st.chksum, c->chksum, sizeof c->chksum);
    st.chksum[sizeof c->chksum] = '\0';
    st.fileName = pkftp_field_for_log(c->fileName, sizeof c->fileName);
    st.dstfileName = pkftp_field_for_log(c->dstfileName, sizeof c->dstfileName);
    st.version = 0;
    // Only a message of 457 bytes or more has a byte at offset 456; a plain 456-byte one stays at
    // version 0, which turns NACKs off.
    if (len > PKFTP_CTRL_SIZE) {
        st.version = st.data.get()[PKFTP_CTRL_VERSION_AT];
        KVX_LOG_PLACE(LOG_INFO, "Ctrl msg version %d", st.version);
    }

    // A new transfer, whatever state the last one was in; a tick it left behind is not ours.
    stop_timer();
    st.file.reset();
    st.idle = true;
    st.last_seq = 0;
    st.ack_point = PKFTP_ACK_EVERY;
    st.gap = false;
    st.nack_resent = false;
    st.timeouts = 0;
    st.written = 0;
    st.dst_rel.clear();
    KVX_LOG_PLACE(LOG_INFO,
            "Last seq num %04x fileSize %04x msgSize %04x sessId %d chksum %s fileName %s "
            "dstfileName %s",
            static_cast<unsigned>(st.numBlocks), static_cast<unsigned>(st.fileSize),
            static_cast<unsigned>(st.msgSize), static_cast<int>(st.sessId), st.chksum,
            st.fileName.c_str(), st.dstfileName.c_str());

    auto *ack = reinterpret_cast<pkftp_ack *>(st.ack.get());
    ack->error = 0;
    const bool link = c->symlink != 0;
    // Names that fill their whole field are refused, never cut to another name.
    const auto dst = pkftp_field_text(c->dstfileName, sizeof c->dstfileName);
    const auto rel = dst ? pkftp_below_root(*dst) : std::nullopt;
    if (!rel) {
        KVX_LOG_PLACE(LOG_ERR, "invalid dstfilename");
        ack->error = 1;
    } else {
        st.dst_rel = *rel;
        // This tries to remove the old entry first, which both branches below need: neither
        // symlinkat nor pkftp_create_in replaces an existing name.
        pkftp_dst d = pkftp_prepare_dst(*rel);
        if (!d.not_own.empty()) {
            static kvx_log_limit not_own_log;
            KVX_LOG_LIMITED(not_own_log, LOG_ERR, "%s is not a directory of this user: nothing received",
                            d.not_own.c_str());
        }
        if (link) {
            KVX_LOG_PLACE(LOG_INFO, "symlink old %s new %s", st.fileName.c_str(), st.dstfileName.c_str());
            const auto target = pkftp_field_text(c->fileName, sizeof c->fileName);
            if (!target || !d.dir.ok() ||
                symlinkat(target->c_str(), d.dir.get(), d.name.c_str()) != 0) {
                KVX_LOG_PLACE_ERRNO(LOG_ERR, "symlink failed");
                ack->error = 1;
            }
        } else {
            st.file.reset(d.dir.ok() ? pkftp_create_in(d.dir.get(), d.name) : -1);
            if (!st.file.ok()) {
                KVX_LOG_PLACE_ERRNO(LOG_ERR, "couldn't create file %s", st.dstfileName.c_str());
                ack->error = 1;
            }
        }
    }
    // A link is complete with this acknowledgement, so it leaves the state idle and the timer off,
    // just as a refusal does.
    const bool accepted = ack->error == 0 && !link;
    st.idle = !accepted;
    KVX_LOG_PLACE(LOG_ERR, "%s:%d: sending ack for control msg", __FILE_NAME__, __LINE__);
    pkftp_send_ack(PKFTP_KIND_ACK, 0, st.sessId, st.ack.get());
    if (accepted) set_timer(PKFTP_RCVR_TIMER, PKFTP_RCVR_TIMER);
}

// The last block is in: the checksum decides the last acknowledgement's flag.
void finish(pkftp_rcvr_state &st, int seq) {
    KVX_LOG_PLACE(LOG_DEBUG, "rcvd last seq");
    st.idle = true;
    // The file is complete: no tick, already posted or still to come, may remove it now.
    stop_timer();
    char sum[PKFTP_CHKSUM_FIELD];
    // The digest is taken from the file as written, not from the blocks, so bytes lost in a failed
    // write show up here. No digest at all counts as a mismatch.
    const int md5 = pkftp_md5sum(st.file.get(), sum);
    if (md5 == 0) KVX_LOG_PLACE(LOG_DEBUG, "kvxchksumStr %s", sum);
    st.file.reset();
    auto *ack = reinterpret_cast<pkftp_ack *>(st.ack.get());
    ack->error = 0;
    if (md5 != 0 || std::memcmp(sum, st.chksum, PKFTP_CHKSUM_TEXT) != 0) {
        KVX_LOG_PLACE(LOG_ERR, "checksums don't match");
        ack->error = 1;
    }
    KVX_LOG_PLACE(LOG_ERR, "%s:%d: sending ack for last packet", __FILE_NAME__, __LINE__);
    pkftp_send_ack(PKFTP_KIND_ACK, seq, st.sessId, st.ack.get());
}

// Only the next block in order is written, straight after the last one, with no seek to a position
// worked out from seq. A repeated or skipped block is not stored and goes to the gap handling at
// the end.
void handle_data(pkftp_rcvr_state &st, int seq, int len) {
    if (st.idle) return;
    if (seq == st.last_seq + 1) {
        set_timer(PKFTP_RCVR_TIMER, PKFTP_RCVR_TIMER);
        const unsigned char *block = st.data.get() + sizeof(pkftp_hdr);
        // The length check in pkftp_rcvr_handle keeps this from going below zero. With 2500 bytes
        // announced and 2000 written, a block of 500 still fits and one of 501 ends the transfer.
        const size_t n = static_cast<size_t>(len) - sizeof(pkftp_hdr);
        // The file is never longer than the control message announced: a block past that is
        // an error that ends the transfer.
        if (n > st.fileSize - st.written) {
            ++st.past_size;
            KVX_LOG_PLACE(LOG_ERR, "block %04x of %d bytes goes past the file size %u; transfer ended",
                    static_cast<unsigned>(seq), static_cast<int>(n),
                    static_cast<unsigned>(st.fileSize));
            give_up(st);
            return;
        }
        st.written += static_cast<uint32_t>(n);
        if (pkftp_write_full(st.file.get(), block, n) != 0) {
            KVX_LOG_PLACE_ERRNO(LOG_ERR, "Couldn't write to file");
        }
        // The last block is tested first, so a file of 20 blocks gets one acknowledgement at 10
        // and a single, final one at 20 from finish.
        if (seq == st.numBlocks) {
            finish(st, seq);
        } else if (seq == st.ack_point) {
            reinterpret_cast<pkftp_ack *>(st.ack.get())->error = 0;
            KVX_LOG_PLACE(LOG_ERR, "%s:%d: sending ack for 10th packet", __FILE_NAME__, __LINE__);
            pkftp_send_ack(PKFTP_KIND_ACK, seq, st.sessId, st.ack.get());
            st.ack_point += PKFTP_ACK_EVERY;
        }
        st.last_seq = seq;
        st.gap = false;
        return;
    }
    // One report per gap: after a lost block 5, blocks 6, 7 and 8 all arrive out of order, but
    // only the first can send a NACK, naming block 4, and restart the timer.
    if (st.gap) return;
    KVX_LOG_PLACE(LOG_ERR, "Unexpected seq %04x, expected %04x", static_cast<unsigned>(seq),
            static_cast<unsigned>(st.last_seq + 1));
    if (st.version != 0) {
        KVX_LOG_PLACE(LOG_ERR, "%s:%d: sending nack for last in-order packet", __FILE_NAME__, __LINE__);
        pkftp_send_ack(PKFTP_KIND_NACK, st.last_seq, st.sessId, st.ack.get());
    }
    st.gap = true;
    set_timer(PKFTP_RCVR_TIMER, PKFTP_RCVR_TIMER);
}

}  // namespace

int pkftp_rcvr_init(pkftp_rcvr_state &st) {
    st.ack = pkftp_alloc_pkt(sizeof(pkftp_ack));
    st.data = pkftp_alloc_pkt(KVX_PKT_MAX_PAYLOAD);
    if (!st.ack || !st.data) {
        KVX_LOG_PLACE(LOG_ERR, "null buf\n");
        return -1;
    }
    const int qid =
        pkftp_setup_queues(KVX_QKEY_IMGSTORED, KVX_QKEY_XFER2, "couldn't set sig handler");
    if (qid < 0) return -1;
    KVX_LOG_PLACE(LOG_INFO, "imgupd qid %d", qid);
    // The one directory files are received into, made (or healed) before the first push.
    pkftp_fd root(pkftp_open_root());
    // A root that could not be made does not stop the start: pkftp_open_root logged it, and each
    // control message with an acceptable destination tries again.
    return 0;
}

pkftp_dst pkftp_prepare_dst(const std::string &rel) {
    {
        pkftp_dst old = pkftp_open_dst(rel, false);
        // For a new file there is nothing to remove, so a failure here is only logged and the
        // destination is prepared all the same.
        if (!old.dir.ok() || unlinkat(old.dir.get(), old.name.c_str(), 0) != 0) {
            KVX_LOG_PLACE_ERRNO(LOG_ERR, "unlink failed");
        }
    }
    const size_t slash = rel.rfind('/');
    // Only a log line: no command runs, pkftp_open_dst makes the directories.
    KVX_LOG_PLACE(LOG_INFO, "cmd %s", ("mkdir -p " + std::string(PKFTP_RCVR_ROOT) + "/" +
                                 (slash == std::string::npos ? "" : rel.substr(0, slash)))
                                    .c_str());
    return pkftp_open_dst(rel, true);
}

// Fills in every field but error, which must already be set in buf; NACKs go out with the 0 left
// by the accepted control message or a later acknowledgement.
int pkftp_send_ack(uint32_t kind, int seq, uint16_t sessId, unsigned char *buf) {
    auto *ack = reinterpret_cast<pkftp_ack *>(buf);
    ack->sessId = sessId;
    ack->zero = 0;
    ack->kind = kind;
    ack->seq = static_cast<uint16_t>(seq);
    ack->zero2 = 0;
    if (pkftp_send(buf, sizeof(pkftp_ack), KVX_QKEY_IMGSTORED) < 0) {
        KVX_LOG_PLACE(LOG_ERR, "Couldn't send ack for seq %04x", static_cast<unsigned>(seq));
        return -1;
    }
    return 0;
}

void pkftp_rcvr_handle(pkftp_rcvr_state &st, int len) {
    if (len < static_cast<int>(sizeof(pkftp_hdr))) {
        ++st.dropped;
        KVX_LOG_PLACE(LOG_INFO, "dropped a message of %d bytes", len);
        return;
    }
    const int seq = reinterpret_cast<const pkftp_hdr *>(st.data.get())->seq;
    if (seq != 0) {
        handle_data(st, seq, len);
    } else if (len < PKFTP_CTRL_SIZE) {
        ++st.dropped;
        KVX_LOG_PLACE(LOG_INFO, "dropped a control message of %d bytes", len);
    } else {
        handle_ctrl(st, len);
    }
}

// Two separate limits: with a gap open, the first tick repeats the NACK (version 0 sends none) and
// the second gives up; without one, timeouts does the counting. Both are cleared by handle_ctrl
// and not by arriving blocks, so they hold for the whole transfer.
void pkftp_rcvr_timeout(pkftp_rcvr_state &st) {
    if (st.idle) {
        // Nothing is being received; a late tick must not remove a finished file.
        KVX_LOG_PLACE(LOG_DEBUG, "tick while idle ignored");
        return;
    }
    KVX_LOG_PLACE(LOG_INFO, "in timeout handler");
    if (st.gap) {
        KVX_LOG_PLACE(LOG_INFO, "nackSent = 1");
        if (!st.nack_resent) {
            st.nack_resent = true;
            if (st.version != 0) {
                if (pkftp_send_ack(PKFTP_KIND_NACK, st.last_seq, st.sessId, st.ack.get()) != 0) {
                    KVX_LOG_PLACE(LOG_ERR, "Couldn't send NACK for %04x",
                            static_cast<unsigned>(st.last_seq));
                }
            } else {
                KVX_LOG_PLACE(LOG_INFO, "Not resending NACK msg");
            }
            set_timer(PKFTP_RCVR_TIMER, PKFTP_RCVR_TIMER);
        } else {
            KVX_LOG_PLACE(LOG_INFO, "2 nack timeouts");
            give_up(st);
        }
        return;
    }
    if (st.timeouts < PKFTP_MAX_TIMEOUTS - 1) {
        ++st.timeouts;
        set_timer(PKFTP_RCVR_TIMER, PKFTP_RCVR_TIMER);
    } else {
        KVX_LOG_PLACE(LOG_INFO, "2 timeouts");
        give_up(st);
    }
}

void pkftp_rcvr_pass(pkftp_rcvr_state &st) {
    if (pkftp_poll_tick(KVX_QKEY_XFER2, &st.dropped)) pkftp_rcvr_timeout(st);
    const int n =
        pkftp_receive(st.data.get(), KVX_PKT_MAX_PAYLOAD, KVX_QKEY_IMGSTORED, &st.dropped);
    // A tick that cuts the wait short also ends up here with a negative n; the next pass then
    // polls the timer queue for it.
    if (n <= 0) {
        KVX_LOG_PLACE(LOG_DEBUG, "data len %d\n", n);
        return;
    }
    pkftp_rcvr_handle(st, n);
}

void pkftp_rcvr_loop(pkftp_rcvr_state &st) {
    for (;;) pkftp_rcvr_pass(st);
}
