// The appliance's side of file transfer. Messages are laid out here byte by byte from the
// protocol's tables, independently of the module's record structs, so a layout mistake on either
// side shows.
#include "sim/appliance/sim_pkftp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/evp.h>

namespace {

constexpr int kSender = 19;    // the module's service for files the appliance asks for
constexpr int kReceiver = 8;   // the module's service for files the appliance pushes
// Block numbers start at 1, and block n starts at byte (n - 1) * 1000 of the file.
constexpr int kBlock = 1000;
constexpr int kAckEvery = 10;
// Bytes 0 to 455 of the control message. The optional version byte follows at offset 456.
constexpr size_t kCtrl = 456;

// Monotonic time, so setting the system clock does not disturb retries, give-up or pacing.
long long mono_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// High byte first. The caller must have sized the buffer, as nothing is checked here.
void put16(std::vector<unsigned char> &b, size_t at, unsigned v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}
void put32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
// A field that runs past the end reads as 0.
unsigned get16(const std::vector<unsigned char> &b, size_t at) {
    return b.size() < at + 2 ? 0 : static_cast<unsigned>(b[at] << 8 | b[at + 1]);
}
uint32_t get32(const std::vector<unsigned char> &b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < b.size(); ++i) v = v << 8 | b[at + i];
    return v;
}
// No terminator is written. Shorter text ends at the zeros the caller filled the buffer with; text
// of width bytes or more is cut and fills the whole field.
void put_text(std::vector<unsigned char> &b, size_t at, size_t width, const std::string &s) {
    std::memcpy(b.data() + at, s.data(), std::min(width, s.size()));
}

void send(sim_link &l, int dest, const std::vector<unsigned char> &payload) {
    sim_send_full(l, dest, payload.data(), payload.size());
}

// Setting an outcome other than running makes sim_pkftp_done true, after which packets and polls
// no longer change the transfer.
void finish(sim_pkftp &e, sim_pkftp_outcome o) {
    e.result.outcome = o;
    e.result.seconds = static_cast<double>(mono_ns() - e.started_ns) / 1e9;
}

// ---- push ----

void push_block(sim_pkftp &e, sim_link &l, int seq) {
    const auto &d = e.push.data;
    // With 2500 bytes of data, block 3 starts at 2000 and carries the remaining 500.
    const size_t from = static_cast<size_t>(seq - 1) * kBlock;
    const size_t n = std::min<size_t>(kBlock, d.size() - from);
    std::vector<unsigned char> m(4 + n);
    put16(m, 0, e.push.sessId);
    put16(m, 2, static_cast<unsigned>(seq));
    std::memcpy(m.data() + 4, d.data() + from, n);
    send(l, kReceiver, m);
    ++e.result.blocks_out;
}

// Sends the blocks after the last acknowledged one, up to the receiver's next acknowledgement
// point, with the impairments asked for.
void push_window(sim_pkftp &e, sim_link &l) {
    if (e.silent) return;
    const int first = e.acked + 1;
    // The window ends at the next multiple of 10 or at the last block. With 25 blocks, acked 0
    // gives 1 to 10, acked 3 after a NACK gives 4 to 10, and acked 20 gives 21 to 25.
    const int last = std::min(e.numBlocks, (e.acked / kAckEvery + 1) * kAckEvery);
    for (int seq = first; seq <= last && !e.silent; ++seq) {
        // The flag limits the loss to one time, so the block goes out normally when a later window
        // covers it again.
        if (seq == e.push.lose && !e.lost_done) {
            e.lost_done = true;
            continue;
        }
        // Both blocks must lie in the same window; the last block of a window goes out in its
        // normal place. The extra increment skips the partner already sent.
        if (seq == e.push.swap && !e.swap_done && seq < last) {
            e.swap_done = true;
            push_block(e, l, seq + 1);
            push_block(e, l, seq);
            ++seq;
        } else {
            push_block(e, l, seq);
        }
        if (e.push.silent_after != 0 && seq >= e.push.silent_after) e.silent = true;
    }
    e.sent_ns = mono_ns();
}

// Also sent again by sim_pkftp_poll until the module acknowledges it, so it must build the same
// message each time.
void push_ctrl(sim_pkftp &e, sim_link &l) {
    const auto &o = e.push;
    std::vector<unsigned char> m(kCtrl + (o.version >= 0 ? 1 : 0), 0);
    put16(m, 0, o.sessId);
    put16(m, 2, 0);
    put16(m, 4, static_cast<unsigned>(e.numBlocks));
    put_text(m, 6, 200, o.fileName);
    put_text(m, 206, 200, o.dst);
    put32(m, 408, static_cast<uint32_t>(o.data.size()));
    put16(m, 412, kBlock);
    std::string sum = sim_md5_hex(o.data.data(), o.data.size());
    // Changing the first digit ensures a mismatch: '0' becomes '1', and any other digit becomes
    // '0'.
    if (o.wrong_chksum) sum[0] = sum[0] == '0' ? '1' : '0';
    put_text(m, 414, 41, sum);
    m[455] = o.symlink ? 1 : 0;
    if (o.version >= 0) m[456] = static_cast<unsigned char>(o.version);
    send(l, kReceiver, m);
    e.sent_ns = mono_ns();
}

// Session number at offset 0, kind at 4, block number at 8, error flag at 10. Any message of this
// session counts as progress, even one that is then ignored.
void push_ack(sim_pkftp &e, sim_link &l, const std::vector<unsigned char> &p) {
    if (p.size() < 12 || get16(p, 0) != e.push.sessId) return;
    const uint32_t kind = get32(p, 4);
    const int seq = static_cast<int>(get16(p, 8));
    const int error = p[10];
    e.progress_ns = mono_ns();
    if (kind == 4) {  // NACK: the receiver has everything up to seq
        ++e.result.nacks;
        // If block 4 is lost, a NACK with 3 sends 4 to 10 again. The blocks already under way may
        // cause more NACKs, and answering each would repeat the window, so they are ignored until
        // a newer ACK or a retry clears recovering.
        if (!e.ctrl_acked || e.recovering || seq < e.acked) return;
        e.acked = seq;
        e.recovering = true;
        push_window(e, l);
        return;
    }
    if (kind != 3) return;
    ++e.result.acks;
    // Block number 0 acknowledges the control message. A repeated one is dropped, or the first
    // window would go out twice.
    if (seq == 0) {
        if (e.ctrl_acked) return;
        e.ctrl_acked = true;
        if (error != 0) {
            // A symlink or an empty file has no blocks to send, so this acknowledgement already
            // ends the transfer.
            finish(e, sim_pkftp_outcome::refused);
        } else if (e.push.symlink || e.numBlocks == 0) {
            finish(e, sim_pkftp_outcome::ok);
        } else {
            push_window(e, l);
        }
        return;
    }
    // The acknowledgement of the last block carries the receiver's verdict in its error flag.
    if (seq == e.numBlocks) {
        finish(e, error != 0 ? sim_pkftp_outcome::bad_checksum : sim_pkftp_outcome::ok);
        return;
    }
    // An old or repeated ACK must not move acked back or send the window again.
    if (seq <= e.acked) return;
    e.acked = seq;
    e.recovering = false;
    push_window(e, l);
}

// ---- pull ----

void pull_request(sim_pkftp &e, sim_link &l) {
    // Two 16-bit fields and two 200-byte names make 404 bytes. The request is sent once, so a pull
    // that gets no answer ends as timed_out.
    std::vector<unsigned char> m(404, 0);
    put16(m, 0, e.pull.sessId);
    put16(m, 2, 0);
    put_text(m, 4, 200, e.pull.src);
    put_text(m, 204, 200, e.pull.dst);
    send(l, kSender, m);
}

void pull_packet(sim_pkftp &e, sim_link &l, const std::vector<unsigned char> &p) {
    if (p.size() < 4 || get16(p, 0) != e.pull.sessId) return;
    const int seq = static_cast<int>(get16(p, 2));
    e.progress_ns = mono_ns();
    if (seq == 0) {
        if (p.size() < kCtrl || e.ctrl_seen) return;
        e.ctrl_seen = true;
        e.numBlocks = static_cast<int>(get16(p, 4));
        e.result.fileSize = get32(p, 408);
        // The field may lack a terminator, so the length is bounded to 41 bytes. The size check
        // above guarantees they are present.
        e.result.chksum.assign(reinterpret_cast<const char *>(p.data()) + 414,
                               strnlen(reinterpret_cast<const char *>(p.data()) + 414, 41));
        if (e.result.fileSize == 0) finish(e, sim_pkftp_outcome::refused);
        return;
    }
    if (!e.ctrl_seen) return;
    ++e.result.blocks_in;
    // Data is appended only in order. With expected at 5, block 7 is dropped without an
    // acknowledgement, while a repeated block 3 is acknowledged again but not stored twice.
    if (seq == e.expected) {
        e.result.data.insert(e.result.data.end(), p.begin() + 4, p.end());
        ++e.expected;
    }
    if (seq > e.expected) return;  // never acknowledged what is not here
    if (e.pull.silent_after != 0 && seq >= e.pull.silent_after) return;
    // The data is already stored at this point; only the acknowledgement is withheld, so the block
    // has to arrive again before it is acknowledged.
    if (seq == e.pull.hold_ack && !e.held_done) {
        e.held_done = true;
        return;
    }
    std::vector<unsigned char> ack(4);
    put16(ack, 0, e.pull.sessId);
    put16(ack, 2, static_cast<unsigned>(seq));
    send(l, kSender, ack);
    // Checked after the acknowledgement is sent, so the module still gets the one for the last
    // block.
    if (seq == e.numBlocks && e.expected > e.numBlocks) {
        const bool good = e.result.data.size() == e.result.fileSize &&
                          sim_md5_hex(e.result.data.data(), e.result.data.size()) ==
                              e.result.chksum;
        finish(e, good ? sim_pkftp_outcome::ok : sim_pkftp_outcome::bad_checksum);
    }
}

// Runs either direction to its end, with start choosing which. The engine is local, and the caller
// gets a copy of its result.
template <typename Opts>
sim_pkftp_result run(sim_link &l, const Opts &o, long pace_in_bps,
                     void (*start)(sim_pkftp &, sim_link &, const Opts &),
                     const std::function<void(const sim_packet &)> &other) {
    sim_pkftp e;
    start(e, l, o);
    const long long t0 = mono_ns();
    const uint64_t in0 = l.bytes_in;
    while (!sim_pkftp_done(e)) {
        // The rate counts bytes per second: at 11520, 1152 bytes taken since the start are due
        // after 100 ms.
        if (pace_in_bps > 0) {
            // The line delivers no faster than its rate: wait until the bytes already taken
            // would have arrived.
            const long long due =
                t0 + static_cast<long long>((l.bytes_in - in0) * 1000000000ULL /
                                            static_cast<uint64_t>(pace_in_bps));
            const long long now = mono_ns();
            if (due > now) {
                struct timespec ts {static_cast<time_t>((due - now) / 1000000000LL),
                                    static_cast<long>((due - now) % 1000000000LL)};
                // An interrupted nanosleep leaves the remaining time in ts, so the loop continues
                // with just that.
                while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
                }
            }
        }
        sim_packet p;
        const int got = sim_recv(l, p, 50);
        if (got == 1 && !sim_pkftp_packet(e, l, p) && other) other(p);
        // Polled on each pass, with or without a packet, so that a silent line still leads to
        // retries and the give-up.
        sim_pkftp_poll(e, l);
    }
    return e.result;
}

}  // namespace

const char *sim_pkftp_outcome_name(sim_pkftp_outcome o) {
    switch (o) {
    case sim_pkftp_outcome::running: return "running";
    case sim_pkftp_outcome::ok: return "ok";
    case sim_pkftp_outcome::refused: return "refused";
    case sim_pkftp_outcome::bad_checksum: return "bad_checksum";
    case sim_pkftp_outcome::timed_out: return "timed_out";
    }
    return "?";
}

// The engine is reset before the options are copied, so o must not refer to e.push.
void sim_pkftp_start_push(sim_pkftp &e, sim_link &l, const sim_pkftp_push_opts &o) {
    e = sim_pkftp{};
    e.kind = sim_pkftp_kind::push;
    e.push = o;
    // Rounds up: 2500 bytes give 3 blocks, 1000 give 1, and an empty file gives 0.
    e.numBlocks = static_cast<int>((o.data.size() + kBlock - 1) / kBlock);
    e.started_ns = e.progress_ns = mono_ns();
    push_ctrl(e, l);
}

void sim_pkftp_start_pull(sim_pkftp &e, sim_link &l, const sim_pkftp_pull_opts &o) {
    e = sim_pkftp{};
    e.kind = sim_pkftp_kind::pull;
    e.pull = o;
    e.started_ns = e.progress_ns = mono_ns();
    pull_request(e, l);
}

// Traffic for either service is claimed even when the engine is idle or done, so late repeats do
// not reach the caller's other services.
bool sim_pkftp_packet(sim_pkftp &e, sim_link &l, const sim_packet &p) {
    if (p.fault != link_fault::none || p.kind != LINK_KIND_FULL) return false;
    if (p.dest != kSender && p.dest != kReceiver) return false;
    if (sim_pkftp_done(e)) return true;
    if (e.kind == sim_pkftp_kind::push && p.dest == kReceiver) push_ack(e, l, p.payload);
    if (e.kind == sim_pkftp_kind::pull && p.dest == kSender) pull_packet(e, l, p.payload);
    return true;
}

void sim_pkftp_poll(sim_pkftp &e, sim_link &l) {
    if (sim_pkftp_done(e)) return;
    const long long now = mono_ns();
    const int give_up = e.kind == sim_pkftp_kind::push ? e.push.give_up_ms : e.pull.give_up_ms;
    // Measured from the last message received. Sending again does not move progress_ns, so retries
    // cannot keep a dead transfer alive.
    if (now - e.progress_ns > static_cast<long long>(give_up) * 1000000LL) {
        finish(e, sim_pkftp_outcome::timed_out);
        return;
    }
    if (e.kind == sim_pkftp_kind::push && !e.silent &&
        now - e.sent_ns > static_cast<long long>(e.push.retry_ms) * 1000000LL) {
        ++e.result.retries;
        // Cleared so that a NACK for the repeated window is acted on again.
        e.recovering = false;
        if (e.ctrl_acked) {
            push_window(e, l);
        } else {
            push_ctrl(e, l);
        }
    }
}

// An engine that was never started counts as done.
bool sim_pkftp_done(const sim_pkftp &e) {
    return e.kind == sim_pkftp_kind::none || e.result.outcome != sim_pkftp_outcome::running;
}

sim_pkftp_result sim_pkftp_run_push(sim_link &l, const sim_pkftp_push_opts &o, long pace_in_bps,
                                    const std::function<void(const sim_packet &)> &other) {
    return run(l, o, pace_in_bps, sim_pkftp_start_push, other);
}

sim_pkftp_result sim_pkftp_run_pull(sim_link &l, const sim_pkftp_pull_opts &o, long pace_in_bps,
                                    const std::function<void(const sim_packet &)> &other) {
    return run(l, o, pace_in_bps, sim_pkftp_start_pull, other);
}

// Returns an empty string when the digest fails. Otherwise each of the 16 digest bytes becomes two
// digits.
std::string sim_md5_hex(const unsigned char *data, size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string out;
    if (EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr) != 1) return out;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}
