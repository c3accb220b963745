// The appliance's end of the serial line.
#include "sim/appliance/sim_appliance.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The monotonic clock does not jump when the system time is set, so deadlines and pacing based on
// it hold.
long long mono_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Zero or a negative time returns at once, so callers can pass "due minus now" without checking
// whether the moment has passed.
void sleep_ns(long long ns) {
    if (ns <= 0) return;
    struct timespec ts {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    // When a signal interrupts it, nanosleep stores the remaining time in ts, and the loop sleeps
    // just that remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Returns 0 only when all n bytes are written. Short writes continue from where they stopped; on
// EAGAIN it waits up to 100 ms for room and then tries again, whatever poll reported.
int write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                struct pollfd pfd {fd, POLLOUT, 0};
                poll(&pfd, 1, 100);
                continue;
            }
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Changes one content byte of a full frame so that its checksum no longer holds, keeping every
// delimiter where it was.
void corrupt(std::vector<unsigned char> &f) {
    for (size_t i = 5; i + 1 < f.size(); ++i) {
        // Flipping the lowest bit keeps a byte below 0xF6 below it (0xF5 becomes 0xF4), so no new
        // delimiter appears. A byte after LINK_ESCAPE is passed over because it belongs to an
        // escape pair. A frame with no suitable byte is left as it is.
        if (f[i] < 0xF6 && f[i - 1] != LINK_ESCAPE) {
            f[i] ^= 0x01;
            return;
        }
    }
}

}  // namespace

int sim_link_open(sim_link &l, const std::string &link_path) {
    l.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l.master < 0) return -1;
    char name[PATH_MAX];
    // The slave cannot be opened until grantpt and unlockpt have been called on the master.
    if (grantpt(l.master) != 0 || unlockpt(l.master) != 0 ||
        ptsname_r(l.master, name, sizeof name) != 0) {
        sim_link_close(l);
        return -1;
    }
    l.slave_path = name;
    // While this descriptor is open, a daemon closing the port is not the last close of the slave,
    // which would make the master see a hang-up.
    l.slave_hold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l.slave_hold < 0) {
        sim_link_close(l);
        return -1;
    }
    struct termios t {};
    if (tcgetattr(l.slave_hold, &t) == 0) {
        // Without raw mode the terminal layer would echo bytes back and translate or interpret
        // some of them, which would damage binary frames.
        cfmakeraw(&t);
        tcsetattr(l.slave_hold, TCSANOW, &t);
    }
    if (!link_path.empty()) {
        // symlink fails on an existing name, so the old entry goes first. link_path is stored only
        // once the link exists, so sim_link_close removes only a link made here.
        unlink(link_path.c_str());
        if (symlink(name, link_path.c_str()) != 0) {
            sim_link_close(l);
            return -1;
        }
        l.link_path = link_path;
    }
    l.rx_bytes.assign(LINK_RX_BUF, 0);
    // rx points into rx_bytes. The vector must not be resized while the link is open, and a copy
    // of the sim_link would still receive into the original's buffer.
    l.rx = link_rx_buf{l.rx_bytes.data(), l.rx_bytes.size(), 0};
    return 0;
}

// Works on a half-opened link and can be called twice, since closed descriptors become -1 and the
// link path is cleared.
void sim_link_close(sim_link &l) {
    if (l.master >= 0) close(l.master);
    if (l.slave_hold >= 0) close(l.slave_hold);
    l.master = l.slave_hold = -1;
    if (!l.link_path.empty()) unlink(l.link_path.c_str());
    l.link_path.clear();
}

int sim_write_bytes(sim_link &l, const unsigned char *bytes, size_t n) {
    // With split 4, ten bytes go out as 4, 4 and 2.
    const size_t piece = l.split == 0 ? n : l.split;
    for (size_t at = 0; at < n;) {
        const size_t take = std::min(piece, n - at);
        if (l.pace_bps > 0) {
            if (l.pace_start_ns == 0) l.pace_start_ns = mono_ns();
            // The due time is counted from the first paced byte, not from the previous piece, so
            // small delays do not add up. At 1000 bytes per second, with 500 bytes already sent,
            // the next piece is due 500 ms after the start. After an idle spell the schedule lies
            // in the past and pieces go out without waiting until it is caught up.
            const long long due =
                l.pace_start_ns +
                static_cast<long long>(l.paced_bytes * 1000000000ULL / static_cast<uint64_t>(l.pace_bps));
            sleep_ns(due - mono_ns());
            l.paced_bytes += take;
        }
        if (write_all(l.master, bytes + at, take) != 0) return -1;
        l.bytes_out += take;
        at += take;
        // The pause falls only between pieces, not after the last one.
        if (at < n && l.delay_us > 0) sleep_ns(l.delay_us * 1000LL);
    }
    return 0;
}

std::vector<unsigned char> sim_full_frame(int dest, const unsigned char *payload, size_t len,
                                          int length_field, int version) {
    std::vector<unsigned char> packet(LINK_PACKET_HDR + len);
    auto *hdr = reinterpret_cast<link_packet_hdr *>(packet.data());
    hdr->version = static_cast<uint8_t>(version);
    hdr->dest = static_cast<uint8_t>(dest);
    // The field has 16 bits, so a larger len wraps: 70000 is stored as 4464, while the packet
    // still carries all its bytes.
    hdr->length = static_cast<uint16_t>(length_field < 0 ? len : static_cast<size_t>(length_field));
    if (len > 0) std::memcpy(packet.data() + LINK_PACKET_HDR, payload, len);
    // Two bytes for each packet byte leave room for escapes, and six more for what the frame adds;
    // the vector is then cut to the length link_frame reports.
    std::vector<unsigned char> f(2 * packet.size() + 6);
    const link_result r = link_frame(packet.data(), packet.size(), f.data(), f.size());
    f.resize(r.length);
    return f;
}

std::vector<unsigned char> sim_short_frames(unsigned char start, const unsigned char *data,
                                            size_t n) {
    // Sized for up to three bytes per unit, then cut to what link_short_frame really wrote.
    std::vector<unsigned char> f(3 * n);
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) o += link_short_frame(start, data[i], f.data() + o);
    f.resize(o);
    return f;
}

int sim_send_full(sim_link &l, int dest, const unsigned char *payload, size_t len) {
    std::vector<unsigned char> f = sim_full_frame(dest, payload, len);
    if (l.corrupt_next > 0) {
        // Used up before the write, so a frame that fails to go out still counts against
        // corrupt_next, while full_out counts only frames written completely.
        --l.corrupt_next;
        corrupt(f);
    }
    if (sim_write_bytes(l, f.data(), f.size()) != 0) return -1;
    ++l.full_out;
    return 0;
}

int sim_send_short(sim_link &l, unsigned char start, const unsigned char *data, size_t n) {
    const std::vector<unsigned char> f = sim_short_frames(start, data, n);
    if (sim_write_bytes(l, f.data(), f.size()) != 0) return -1;
    l.short_out += n;
    return 0;
}

int sim_recv(sim_link &l, sim_packet &p, int timeout_ms) {
    std::vector<unsigned char> frame(LINK_FRAME_BUF), packet(LINK_PACKET_BUF);
    const long long deadline = mono_ns() + static_cast<long long>(timeout_ms) * 1000000LL;
    for (;;) {
        // The buffer is searched before the line is read, so a frame left from an earlier read is
        // returned at once, even with a time-out of 0.
        const link_search s = link_find_frame(l.rx, frame.data(), frame.size());
        if (s.found == link_found::frame) {
            const link_result r =
                s.kind == LINK_KIND_FULL
                    ? linkd_frame_to_packet(frame.data(), s.length, packet.data(), packet.size())
                    : linkd_short_frame_to_packet(frame.data(), s.length, packet.data(),
                                               packet.size());
            p.kind = s.kind;
            p.fault = r.fault;
            p.dest = r.dest;
            p.payload.clear();
            // A payload is handed over only from a frame that converted without a fault. Otherwise
            // it stays empty and the call still returns 1, with the reason in p.fault.
            if (r.fault == link_fault::none && r.length >= LINK_PACKET_HDR) {
                p.payload.assign(packet.begin() + LINK_PACKET_HDR, packet.begin() + static_cast<long>(r.length));
            }
            if (r.fault != link_fault::none) {
                ++l.errors_in;
            } else if (s.kind == LINK_KIND_FULL) {
                ++l.full_in;
            } else {
                ++l.short_in;
            }
            return 1;
        }
        // Whatever the search reports besides a frame or nothing is counted as an error and given
        // to the caller as frame_no_start with an otherwise default packet.
        if (s.found != link_found::nothing) {
            ++l.errors_in;
            p = sim_packet{};
            p.fault = link_fault::frame_no_start;
            return 1;
        }
        // A full buffer without a frame is discarded. Otherwise the read below would ask for 0
        // bytes, return 0 and be taken for a lost line.
        if (l.rx.n == l.rx.cap) l.rx.n = 0;

        // Recomputed from the fixed deadline on each pass, so signals and partial frames do not
        // extend the wait. A remainder below one millisecond becomes 0, and poll then only looks
        // without waiting.
        const long long left_ms = (deadline - mono_ns()) / 1000000LL;
        if (left_ms < 0) return 0;
        struct pollfd pfd {l.master, POLLIN, 0};
        int pr = poll(&pfd, 1, static_cast<int>(left_ms));
        if (pr < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (pr == 0) return 0;
        // poll woke without data to read, so the line has hung up or failed.
        if ((pfd.revents & POLLIN) == 0) return -1;
        ssize_t r = read(l.master, l.rx.b + l.rx.n, l.rx.cap - l.rx.n);
        if (r <= 0) {
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return -1;
        }
        // Bytes of an unfinished frame stay in l.rx when the call times out, and the next call
        // goes on from them.
        l.rx.n += static_cast<size_t>(r);
        l.bytes_in += static_cast<uint64_t>(r);
    }
}
