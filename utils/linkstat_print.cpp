// The record table and printers of linkstat; see linkstat.h.
#include "utils/linkstat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "beats/beat_records.h"
#include "common/kvx_clock.h"
#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "diagfetchd/cd_msg.h"
#include "hostexecd/ne_msg.h"
#include "link/link_stats.h"
#include "skmd/skmd_log.h"
#include "utils/linkstat_records.h"
#include "vitald/hd_records.h"

namespace {

// Label and value columns shared by the row printers. A line is 35 label characters, a space, 15
// value characters and the overflow mark. The widths are minimums: a longer label or value pushes
// the rest of its line to the right and is not cut.
constexpr int LABEL_WIDTH = 35;
constexpr int VALUE_WIDTH = 15;

// Label flush left, value flush right, then "+" when the overflow word is not zero, else a space.
// "frames dropped" has 14 characters, so 21 spaces fill its column before the value column begins.
// The mark tells the reader that the number alone is not the whole count.
void line(FILE *out, const char *label, long long value, uint32_t overflow) {
    std::fprintf(out, "%-*s %*lld%c\n", LABEL_WIDTH, label, VALUE_WIDTH, value, overflow != 0 ? '+' : ' ');
}
// The overloads let the printers write the same call for each counter type; they differ only in
// how the value is widened to the signed type that line prints.
void counter(FILE *out, const char *label, const stat_counter &c) { line(out, label, c.value, c.overflow); }
void counter(FILE *out, const char *label, const stat_counter64 &c) {
    // Converted in two explicit steps, first to a plain 64-bit number and then to the signed type
    // of the format; a value up to 2^63 - 1 prints unchanged.
    line(out, label, static_cast<long long>(static_cast<uint64_t>(c.value)), c.overflow);
}
void counter(FILE *out, const char *label, const ecc_count &c) { line(out, label, c.value, c.overflow); }
// One line per queue key from 1 to 31, labelled "<key's owner> <what>".
void per_key(FILE *out, const char *what, const stat_counter64 (&by_key)[32]) {
    // Slot 0 is skipped, so the array's 32 slots give 31 lines. The parameter is a reference to an
    // array of exactly 32, so an array of another length does not compile and the bound here
    // cannot run past its end.
    for (int k = 1; k < 32; ++k) {
        char label[64];
        // A label that would not fit is cut at 63 characters, still terminated.
        std::snprintf(label, sizeof(label), "%s %s", kvx_qkey_name(k), what);
        counter(out, label, by_key[k]);
    }
}

// A time word in local time, or NA for 0.
void time_line(FILE *out, const char *label, uint32_t t) {
    // Preset to the text for zero, so a zero word falls through to the print below and does not
    // show as the start of 1970.
    char text[32] = "NA";
    if (t != 0) {
        const time_t when = t;
        struct tm tm {};
        // In the C locale the format gives exactly 15 characters, such as "Jan 02 03:04:05", which
        // fills the value column. The year is not shown.
        if (localtime_r(&when, &tm) == nullptr || std::strftime(text, sizeof(text), "%b %d %T", &tm) == 0) {
            // After a failed strftime the contents of text are unspecified, so it is written
            // afresh, here with the raw number of seconds.
            std::snprintf(text, sizeof(text), "%u", t);
        }
    }
    // Same columns as a counter line, but without the overflow mark, since a time word has none.
    std::fprintf(out, "%-*s %*s\n", LABEL_WIDTH, label, VALUE_WIDTH, text);
}
// Prints a count and the time kept with it as two neighbouring lines, each under its own label.
void timed(FILE *out, const char *count_label, const char *time_label, const cd_timed_counter &c) {
    counter(out, count_label, c.count);
    time_line(out, time_label, c.time);
}

// Copies the raw bytes into a real T, because the byte buffer promises neither T's type nor its
// alignment. T must be trivially copyable and the buffer must hold sizeof(T) bytes;
// linkstat_print_row calls a printer only after reading row.size bytes, which the table sets to
// the size of the same type. The result is the caller's own copy, which print_ecc relies on when
// it changes fields.
template <typename T>
T as(const unsigned char *record) {
    T rec;
    std::memcpy(&rec, record, sizeof(rec));
    return rec;
}

// Prints 53 lines: 22 single counters and the 31 of per_key. Fields are read by name, so the order
// of the lines here is independent of the order in the record.
void print_reader(FILE *out, const unsigned char *raw) {
    const auto r = as<linkd_reader_stats>(raw);
    counter(out, "restarts", r.restarts);
    counter(out, "port config errors", r.port_config_errors);
    counter(out, "port open errors", r.port_open_errors);
    counter(out, "memory allocation errors", r.memory_allocation_errors);
    counter(out, "port read errors", r.port_read_errors);
    counter(out, "bytes read", r.bytes_read);
    counter(out, "max GDB frames pending", r.max_gdb_frames_pending);
    counter(out, "max firmware frames pending", r.max_fw_frames_pending);
    counter(out, "max console frames pending", r.max_console_frames_pending);
    counter(out, "max frames pending", r.max_frames_pending);
    counter(out, "normal frames received", r.normal_frames_received);
    counter(out, "short frames received", r.short_frames_received);
    counter(out, "frames dropped", r.frames_dropped);
    counter(out, "short frames merged", r.short_frames_merged);
    counter(out, "frame buf length errors", r.frame_buf_length_errors);
    counter(out, "frame delimiter errors", r.frame_delimiter_errors);
    counter(out, "frame CRC errors", r.frame_crc_errors);
    counter(out, "packet destination errors", r.packet_destination_errors);
    counter(out, "packet buf length errors", r.packet_buf_length_errors);
    counter(out, "message buf length errors", r.message_buf_length_errors);
    counter(out, "messages dropped", r.messages_dropped);
    per_key(out, "messages sent", r.messages_sent);
    counter(out, "message bytes sent", r.message_bytes_sent);
}

// Works as print_reader does; the per-key lines come just before the final byte count.
void print_writer(FILE *out, const unsigned char *raw) {
    const auto w = as<linkd_writer_stats>(raw);
    counter(out, "restarts", w.restarts);
    counter(out, "port config errors", w.port_config_errors);
    counter(out, "port open errors", w.port_open_errors);
    counter(out, "memory allocation errors", w.memory_allocation_errors);
    counter(out, "message queue get errors", w.message_queue_get_errors);
    counter(out, "message queue resize errors", w.message_queue_resize_errors);
    counter(out, "max messages queued", w.max_messages_queued);
    counter(out, "max bytes queued", w.max_bytes_queued);
    counter(out, "message buf length errors", w.message_buf_length_errors);
    counter(out, "message read errors", w.message_read_errors);
    counter(out, "packet buf length errors", w.packet_buf_length_errors);
    counter(out, "frame buf length errors", w.frame_buf_length_errors);
    counter(out, "write port errors", w.write_port_errors);
    counter(out, "messages received", w.messages_received);
    counter(out, "frames dropped", w.frames_dropped);
    counter(out, "normal frames sent", w.normal_frames_sent);
    counter(out, "short frames sent", w.short_frames_sent);
    per_key(out, "packets created", w.packets_created);
    counter(out, "frame bytes sent", w.frame_bytes_sent);
}

void print_conlog(FILE *out, const unsigned char *raw) {
    const auto c = as<conlog_stats>(raw);
    counter(out, "restarts", c.restarts);
    // This line is a constant: the 0 is not read from the record. The leading newline sets the
    // console counters apart from the restarts, as the bare newline further down does for the
    // dumper counters.
    std::fprintf(out, "\n%-*s %*d\n", LABEL_WIDTH, "controller number", VALUE_WIDTH, 0);
    counter(out, "total console packets received", c.packets_received);
    counter(out, "total console bytes received", c.bytes_received);
    counter(out, "Firmware to PELOX transitions", c.fw_to_pelox);
    counter(out, "PELOX to Firwmare transitions", c.pelox_to_fw);
    counter(out, "Firmware to Firmware transitions", c.fw_to_fw);
    counter(out, "untagged console packets", c.untagged_packets);
    std::fprintf(out, "\n");
    counter(out, "dumper requests", c.dumper_requests);
    counter(out, "dumper clean-up requests", c.dumper_cleanups);
    counter(out, "dumper requests failed", c.dumper_failures);
}

void print_t2k(FILE *out, const unsigned char *raw) {
    const auto d = as<t2k_stats>(raw);
    counter(out, "downbeat restarts", d.t2k_restarts);
    counter(out, "downbeat packets", d.t2k_packets);
    counter(out, "downbeats missed", d.t2k_missed_beats);
    counter(out, "downbeats in sync", d.t2k_tarmo_kvx_in_sync);
    counter(out, "max seconds kvx led tarmo", d.t2k_kvx_led_tarmo);
    counter(out, "max seconds tarmo led kvx", d.t2k_tarmo_led_kvx);
}

void print_k2t(FILE *out, const unsigned char *raw) {
    const auto u = as<k2t_stats>(raw);
    counter(out, "upbeat restarts", u.k2t_restarts);
    counter(out, "upbeat packets", u.k2t_packets);
}

void print_ecc(FILE *out, const unsigned char *raw) {
    // Not const, unlike the other printers' copies, because linkstat_ecc_window writes the window
    // counts and maxima into it. Only this copy changes; the record's file is opened for reading
    // only.
    auto e = as<ecc_stats>(raw);
    // The two totals keep value and overflow as separate fields of their own widths, two bytes and
    // one byte, so they go to line directly and not through a counter overload.
    line(out, "total corrections", e.total_corrections, e.total_corrections_overflow);
    line(out, "total uncorrectable errors", e.total_uncorrectable, e.total_uncorrectable_overflow);
    // With a clock before ECC_EPOCH no window can be worked out, so the section ends after the two
    // totals. Past this point the counts shown are those just computed from the entries, not the
    // ones stored in the record.
    if (!linkstat_ecc_window(e, kvx_time_now())) return;
    counter(out, "hourly corrections", e.hourly);
    counter(out, "max hourly corrections", e.max_hourly);
    counter(out, "daily corrections", e.daily);
    counter(out, "max daily corrections", e.max_daily);
    counter(out, "weekly corrections", e.weekly);
    counter(out, "max weekly corrections", e.max_weekly);
}

void print_watcher(FILE *out, const unsigned char *raw) {
    const auto w = as<watcher_stats>(raw);
    std::vector<std::string> programs;
    // A null list is not an error here: programs stays empty and the counters are printed without
    // names.
    if (FILE *list = linkstat_open_watcher_list()) {
        programs = linkstat_watcher_programs(list);
        // Closing the stream also closes the descriptor that linkstat_open_watcher_list opened.
        std::fclose(list);
    }
    counter(out, "watcher restarts", w.restarts);
    // Reached for a list that could not be opened and also for one with only blank lines and
    // comments. All 64 counters are then printed with an empty label, zeros included.
    if (programs.empty()) {
        for (const stat_counter &c : w.program) counter(out, "", c);
        return;
    }
    // The counter is matched to the program by position alone: the first accepted line of the list
    // goes with program[0]. The index stays in range because linkstat_watcher_programs returns at
    // most WATCHER_PROGRAMS names, the length of the array.
    for (size_t i = 0; i < programs.size(); ++i) {
        // A NUL ends the name shown, not the line: the next program keeps its own counter.
        const std::string p = programs[i].substr(0, programs[i].find('\0'));
        // Only the last path component is shown: "/usr/sbin/skmd" becomes "skmd restarts". A name
        // without a slash is used whole.
        const size_t slash = p.rfind('/');
        const std::string label = (slash == std::string::npos ? p : p.substr(slash + 1)) + " restarts";
        counter(out, label.c_str(), w.program[i]);
    }
}

// Trap lines of one block, in print order: counter index and the label after the block's name.
struct trap_line {
    // Position in the block, one of the trap_block_counter values.
    int index;
    const char *label;
};
// The order here is the order on the screen and differs from the order of the indexes: power_loss
// has index 29 but follows abnormal_reboot at 30 and l2_watchdog_timeout at 31. Each entry carries
// its index, so lines can be moved without changing which counter they show.
constexpr trap_line kTrapLines[] = {
    {TRAP_POWER_OFF, "power_off_via_kvx"},     {TRAP_POWER_CYCLE, "power_cycle_via_kvx"},
    {TRAP_RESET, "reset_via_kvx"},             {TRAP_POST_ERROR, "post_error"},
    {TRAP_ABNORMAL_REBOOT, "abnormal_reboot"}, {TRAP_L2_WATCHDOG, "l2_watchdog_timeout"},
    {TRAP_POWER_LOSS, "power_loss"},           {TRAP_LOSS_OF_HEARTBEAT, "loss_of_heartbeat"},
    {TRAP_KEEP_ALIVE, "periodic_keep_alive"},
};

// Prints one block under the given name, which is both the label's prefix and the test for the
// "sent" suffix below. The block must have TRAP_BLOCK counters, since the highest index read is
// 42, the last of 43.
void trap_block(FILE *out, const char *name, const stat_counter *block) {
    for (const trap_line &t : kTrapLines) {
        std::string label = std::string(name) + " trap " + t.label;
        // Only the SNMP power-loss line says "sent".
        if (t.index == TRAP_POWER_LOSS && std::strcmp(name, "snmp") == 0) label += " sent";
        counter(out, label.c_str(), block[t.index]);
    }
    // The two test counters are kept out of the table because their labels are worded differently:
    // "snmp test trap", not "snmp trap" and a suffix. The temporary string lives until the call
    // ends, so its c_str() is valid throughout.
    counter(out, (std::string(name) + " test trap").c_str(), block[TRAP_TEST]);
    counter(out, (std::string(name) + " test trap failure").c_str(), block[TRAP_TEST_FAILURE]);
}

// Takeover comes first, although snmp_enable precedes takeover_enable in the record. The refresh
// counter is printed here and not by trap_block, because the enable line stands between it and the
// rest of its block.
void print_trapfwdd(FILE *out, const unsigned char *raw) {
    const auto t = as<trapfwdd_stats>(raw);
    counter(out, "trap restarts", t.restarts);
    counter(out, "takeover refresh trap msgs rcvd", t.takeover[TRAP_REFRESH]);
    counter(out, "takeover enable", t.takeover_enable);
    trap_block(out, "takeover", t.takeover);
    counter(out, "snmp refresh trap msgs rcvd", t.snmp[TRAP_REFRESH]);
    counter(out, "snmp enable", t.snmp_enable);
    trap_block(out, "snmp", t.snmp);
}

// Request kinds with a time stamp go through timed, which gives two lines each; plain counts of
// outcomes go through counter and give one.
void print_cd(FILE *out, const unsigned char *raw) {
    const auto s = as<cd_stats>(raw);
    counter(out, "restarts", s.starts);
    timed(out, "get data requests", "last get data request", s.file_data);
    timed(out, "directory listing requests", "last directory listing request", s.dir_listing);
    timed(out, "file stats requests", "last file stats request", s.file_stats);
    timed(out, "validate core requests", "last validate core request", s.validate_core);
    counter(out, "valid cores", s.cores_valid);
    counter(out, "corrupted cores", s.cores_corrupt);
    timed(out, "cancel core validation rqsts", "last cancel core validation rqst", s.cancel_validation);
    timed(out, "sync requests", "last sync rqst", s.sync);
    timed(out, "health check requests", "last health check request", s.health_chk);
    counter(out, "health check requests passed", s.health_passed);
    counter(out, "health check requests failed", s.health_failed);
    timed(out, "config changed msgs", "last config changed msg", s.update_config);
    timed(out, "invalid requests", "last invalid request", s.invalid);
    counter(out, "libcurl errors", s.transfers_failed);
    // The telo and DORQ fields, then the outcomes of the requests and the HTTP statuses.
    counter(out, "trigger telo requests", s.telo);
    counter(out, "trigger telo requests failed", s.telo_failed);
    time_line(out, "last trigger telo request", s.telo_time);
    timed(out, "DORQ calls", "last DORQ call", s.dorq);
    counter(out, "DORQ calls failed", s.dorq_failed);
    timed(out, "get data requests succeeded", "last get data success", s.file_data_ok);
    timed(out, "get data requests failed", "last get data failure", s.file_data_failed);
    timed(out, "directory listings succeeded", "last directory listing success", s.dir_listing_ok);
    timed(out, "directory listings failed", "last directory listing failure", s.dir_listing_failed);
    timed(out, "core validations started", "last core validation started", s.validation_started);
    timed(out, "core validations refused", "last core validation refused", s.validation_refused);
    timed(out, "HTTP 206 responses", "last HTTP 206 response", s.http_206);
    timed(out, "HTTP 403 responses", "last HTTP 403 response", s.http_403);
    timed(out, "HTTP 404 responses", "last HTTP 404 response", s.http_404);
    timed(out, "HTTP 416 responses", "last HTTP 416 response", s.http_416);
    timed(out, "HTTP 500 responses", "last HTTP 500 response", s.http_500);
    timed(out, "HTTP 503 responses", "last HTTP 503 response", s.http_503);
}

void print_ne(FILE *out, const unsigned char *raw) {
    static const char *const labels[] = {
        "node execute restarts", "invalid configuration error", "message queue receive error",
        "message queue send error", "total commands received", "commands with invalid params",
        "total commands failed", "total commands successful", "total node commands dropped",
        "netl init failed", "validate system failed", "trigger telo commands",
        "trigger telo commands failed", "core complete commands", "core complete commands failed",
        "core complete savecore done", "core complete savecore in progress", "set verbose level commands",
        "set verbose level commands failed", "health check commands", "health check commands failed",
        "update config commands", "update config commands failed", "invalid commands",
    };
    // Ties the table to the record: 24 labels of one counter each must add up to the size of
    // ne_stats, so a counter added without a label stops the build. It checks the number only; the
    // order of the labels must be kept by hand.
    static_assert(sizeof(labels) / sizeof(labels[0]) * sizeof(stat_counter) == sizeof(ne_stats));
    const auto n = as<ne_stats>(raw);
    const stat_counter *c = &n.starts;  // ne_stats is 24 counters in this order
    for (size_t i = 0; i < std::size(labels); ++i) counter(out, labels[i], c[i]);
}

void print_skmd(FILE *out, const unsigned char *raw) {
    static const char *const jobs[] = {
        "Successful core file uploads", "Failed core file uploads", "Pre-empted core file uploads",
        "Re-activated core file uploads", "Canceled core file uploads", "Paused core file uploads",
        "Successful log file uploads", "Failed log file uploads", "Pre-empted log file uploads",
        "Re-activated log file uploads", "Canceled log file uploads", "Paused log file uploads",
        "Successful dir list uploads", "Failed dir list uploads", "Pre-empted dir list uploads",
        "Re_activated dir list uploads", "Cancelled dir list uploads", "Paused dir list uploads",
        "Successful TELO trigger", "Failed TELO trigger", "Successful Health Daemon reqests",
        "Failed Health Daemon requests",
    };
    static const char *const run[] = {
        "Outstanding tasks", "Timed out tasks", "Retried tasks", "Tarmo network connection lost err",
        "Tarmo inaccessible errors", "Message que get errors", "Messages sent", "Messages read errors",
        "Number of messages received", "Config file read errors", "Alarms posted", "Events posted",
        "File upload requests posted", "AE network errors", "AE network timeout error",
        "AE network would block", "AE network unknown host", "AE network connection lost",
        "AE network connection refused", "AE network connection reset", "AE network connection aborted",
        "AE network not connected", "AE web bad response", "AE web authentication failed",
        "AE web authentication unsupported", "AE SSL general", "AE SSL Weaker cipher",
        "AE SSL cert. issuer unknown", "AE SSL cert invalid", "AE SSL cert verify failed",
        "AE SSL handshake failed", "AE SOCKS wrong version", "AE SOCKS auth failed", "AE SOCKS general",
        "AE SOCKS perm", "AE SOCKS network unreachable", "AE SOCKS network host unreachable",
        "AE SOCKS connection refused", "AE SOCKS TTL", "AE SOCKS bad command", "AE SOCKS bad address",
        "AE netnet Unreachable", "AE net host unreachable",
    };
    // The pairs are laid out as the 22 job counters in slots 0 to 21, the restarts in slot 22,
    // then the run counters to the end. This assertion fixes where the restarts lie and the next
    // one that no pair is left without a label. Neither sees two labels swapped.
    static_assert(std::size(jobs) == SKMD_STAT_STARTS);
    static_assert(std::size(jobs) + 1 + std::size(run) == SKMD_STAT_PAIRS);
    const auto s = as<skmd_stats>(raw);
    // Restarts are printed first although they lie in the middle of the record.
    counter(out, "skmd restarts", s.pair[SKMD_STAT_STARTS]);
    for (size_t i = 0; i < std::size(jobs); ++i) counter(out, jobs[i], s.pair[i]);
    // The 1 steps over the restarts slot: run[0], "Outstanding tasks", is pair 23.
    for (size_t i = 0; i < std::size(run); ++i) counter(out, run[i], s.pair[SKMD_STAT_STARTS + 1 + i]);
    // These two lie outside the pair array with overflow words of their own, hence line and not
    // counter.
    line(out, "Current Ping Rate", s.ping_rate, s.ping_rate_overflow);
    line(out, "Current DUX Entitlement", s.entitlement, s.entitlement_overflow);
}

void print_hd(FILE *out, const unsigned char *raw) {
    static const char *const queue[] = {
        "vitald_restarts", "queue_high_watermark", "queue_cmd_outstanding", "queue_cmd_received",
        "queue_cmd_queued", "queue_cmd_rejected", "queue_cmd_timeout", "queue_cmd_completed",
        "queue_cmd_response_fail",
    };
    static const char *const groups[] = {
        "curr_state", "state_entry_tickstamp", "transitions", "num_poll_tries", "num_polls",
        "num_alert_tries", "num_alerts", "last_poll_tickstamp", "last_alert_tickstamp",
    };
    static const char *const components[] = {"[CD]", "[NE]", "[SKM]", "[TARMO]"};
    // The first assertion requires the nine queue labels to end where HD_ST_CURR_STATE begins; the
    // second requires 9 + 9 * 4 = 45 counters in all, so i below ends exactly at the array's
    // length.
    static_assert(std::size(queue) == HD_ST_CURR_STATE);
    static_assert(std::size(queue) + std::size(groups) * std::size(components) == HD_STAT_COUNT);
    const auto h = as<hd_stats>(raw);
    // One index runs through both loops, so the order of the labels is the order of the record.
    int i = 0;
    for (const char *q : queue) counter(out, q, h.c[i++]);
    for (const char *g : groups) {
        // The component varies fastest: slot 9 is "curr_state[CD]", slot 10 "curr_state[NE]" and
        // slot 13 "state_entry_tickstamp[CD]". Swapping the two loops would put labels on the
        // wrong counters.
        for (const char *c : components) counter(out, (std::string(g) + c).c_str(), h.c[i++]);
    }
}

}  // namespace

std::vector<linkstat_record> linkstat_records() {
    // Fills in what the rows have in common: the path resolved by kvx_board_path and selected
    // false. The size and the printer of a row must belong to the same record type, as the printer
    // copies that many bytes out of the buffer; the compiler does not check this.
    auto row = [](char option, const char *title, const char *path, size_t size,
                  void (*print)(FILE *, const unsigned char *)) {
        return linkstat_record{option, title, kvx_board_path(path), size, print, false};
    };
    // main selects rows in any order but prints them in this one. Two rows have the letter o, so
    // -o prints both the diagnostics and the health check sections.
    return {
        row('r', "packet reader daemon", "/proc/kvx/linkd_reader", sizeof(linkd_reader_stats), print_reader),
        row('w', "packet writer daemon", "/proc/kvx/linkd_writer", sizeof(linkd_writer_stats), print_writer),
        row('c', "console logger daemon", "/proc/kvx/conlog", sizeof(conlog_stats), print_conlog),
        row('d', "downbeat daemon", T2K_STATS_FILE, sizeof(t2k_stats), print_t2k),
        row('u', "upbeat daemon", K2T_STATS_FILE, sizeof(k2t_stats), print_k2t),
        row('e', "ECC memory", "/proc/kvx/ecc", sizeof(ecc_stats), print_ecc),
        row('a', "watcher daemon", "/proc/kvx/watcher", sizeof(watcher_stats), print_watcher),
        row('t', "trap daemon", "/proc/kvx/trapfwdd", sizeof(trapfwdd_stats), print_trapfwdd),
        row('o', "collect diagnostics daemon", CD_STATS_FILE, sizeof(cd_stats), print_cd),
        row('n', "node execute daemon", NE_STATS_FILE, sizeof(ne_stats), print_ne),
        row('s', "skm daemon", "/proc/kvx/skmd", sizeof(skmd_stats), print_skmd),
        row('o', "Health Check Daemon", "/proc/kvx/rs_vitald", sizeof(hd_stats), print_hd),
    };
}

// For the first two rows the result begins "hprR:wW:". The letters h and p belong to the program
// itself and are handled first in main, so a row must not use them. The second o row repeats
// "oO:", which does no harm because getopt takes the first match.
std::string linkstat_optstring(const std::vector<linkstat_record> &rows) {
    std::string s = "hp";
    for (const auto &r : rows) {
        s += r.option;
        // Works for the letters a to z only: 'r' is 114, and 114 - 97 + 65 = 82 is 'R'.
        s += static_cast<char>(r.option - 'a' + 'A');
        // The colon makes getopt demand an argument, so main can use optarg for an upper-case
        // letter without testing it for null.
        s += ':';
    }
    return s;
}

void linkstat_usage(FILE *out, const char *prog, const std::vector<linkstat_record> &rows) {
    std::fprintf(out, "usage: %s [-%c] ", prog, 'p');
    for (const auto &r : rows) std::fprintf(out, "[-%c] ", r.option);
    std::fprintf(out, "\n    -%c\tprint all statistics\n", 'p');
    // One line per row, not per letter, so -o is listed twice, each time with its own title.
    for (const auto &r : rows) std::fprintf(out, "    -%c\t%s\n", r.option, r.title);
    std::fprintf(out, "\n");
}

void linkstat_print_row(FILE *out, const linkstat_record &row, unsigned char *buf) {
    std::fprintf(out, "\n%s\n", row.title);
    std::fprintf(out, "---------------------------------------------------\n");
    // Never blocks on a FIFO or a device named in place of a record: opened without waiting, and
    // only a regular file is read.
    const int fd = open(row.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // strerror is given errno from the open just above; a call placed between them could
        // overwrite it. The failure ends this section only, and main goes on with the next row.
        std::fprintf(out, "%s: %s\n", row.path.c_str(), std::strerror(errno));
        return;
    }
    // A regular file of another size holds some other record (a /proc file shows size 0).
    struct stat st {};
    // The tests run left to right, so st is looked at only after fstat has filled it. For conlog,
    // whose record is 80 bytes, a size of 0 or 80 passes and 79 or 81 does not.
    bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 (st.st_size == 0 || static_cast<size_t>(st.st_size) == row.size);
    // One read must deliver the whole record. A short count and the -1 of an error both differ
    // from row.size, so neither reaches the printer, which would otherwise show bytes left in buf
    // by an earlier row.
    if (whole) whole = read(fd, buf, row.size) == static_cast<ssize_t>(row.size);
    if (whole) {
        row.print(out, buf);
    } else {
        std::fprintf(out, "Unable to read all the stats.\n");
    }
    // Reached after both a good and a failed read; the one earlier return is taken when there is
    // no descriptor to close.
    close(fd);
}

// Reads from the stream's current position and leaves it open for the caller to close. Comments
// and blank lines take no place in the result, so they do not shift the pairing of names with
// counters in print_watcher.
std::vector<std::string> linkstat_watcher_programs(FILE *list) {
    constexpr size_t kLineMax = 79;
    std::vector<std::string> programs;
    // Lines are taken by their length, never as C strings: a NUL inside a line stays in that line.
    while (programs.size() < WATCHER_PROGRAMS) {
        std::string text;
        int ch = EOF;
        // The length is tested before the read, so after 79 characters nothing more is taken from
        // the stream and ch still holds the last character stored. That is how the code below
        // tells a full buffer from a finished line.
        while (text.size() < kLineMax && (ch = std::fgetc(list)) != EOF) {
            if (ch == '\n') break;
            text.push_back(static_cast<char>(ch));
        }
        // Also the normal way out at the end of the list, where text is empty.
        if (ch == EOF) break;  // a last line without its newline
        // A line of exactly 79 characters comes here too, and the loop below then consumes just
        // its newline.
        if (ch != '\n') {
            // A line longer than 79 characters: its first 79 name the program; the rest is
            // skipped so that it cannot become a program of its own.
            while ((ch = std::fgetc(list)) != EOF && ch != '\n') {
            }
            // A long line that ends without a newline is dropped like a short one.
            if (ch == EOF) break;
        }
        // A first character of NUL is neither case, so such a line is kept and holds its counter's
        // place.
        if (text.empty() || text[0] == '#') continue;
        programs.push_back(std::move(text));
    }
    return programs;
}

// The caller owns the returned stream and must close it with fclose. As in linkstat_print_row, the
// open does not wait on a FIFO, and the file type is checked on the open descriptor, so the file
// tested is the file read.
FILE *linkstat_open_watcher_list() {
    const std::string path = kvx_board_path(WATCHER_CONF);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *list = fdopen(fd, "r");
    // fdopen takes over the descriptor only when it succeeds; on failure it is still open and must
    // be closed here.
    if (list == nullptr) close(fd);
    return list;
}

bool linkstat_ecc_window(ecc_stats &rec, time_t now) {
    // Tested before anything is written, which is what leaves rec unchanged on false.
    if (now < ECC_EPOCH) return false;
    const long long t = now;
    int hourly = 0, daily = 0, weekly = 0;
    for (const ecc_entry &e : rec.entries) {
        // Kept unsigned for the range test: a stamp above INT64_MAX would turn negative if
        // converted first. An entry with a zero stamp is below ECC_EPOCH and is skipped as well.
        const uint64_t raw = e.time;
        if (raw < static_cast<uint64_t>(ECC_EPOCH) || raw > static_cast<uint64_t>(INT64_MAX)) continue;
        const long long stamp = static_cast<long long>(raw);
        // The windows are nested, so an entry too old for one is too old for the shorter ones and
        // the rest can be skipped. The far edge is excluded: an entry 604800 seconds old is not
        // counted, one of 604799 counts for the week. At an age of 3600 seconds it counts for the
        // week and the day, at 3599 for the hour too.
        if (stamp <= t - 604800) continue;
        ++weekly;
        if (stamp <= t - 86400) continue;
        ++daily;
        if (stamp > t - 3600) ++hourly;
    }
    // The casts lose nothing, as there are only 16 entries to count. Only the values are replaced;
    // the overflow words stay as the record had them and still decide the "+" in the output.
    rec.hourly.value = static_cast<uint8_t>(hourly);
    rec.daily.value = static_cast<uint8_t>(daily);
    rec.weekly.value = static_cast<uint8_t>(weekly);
    // A maximum only rises: with 3 stored, a count of 5 makes it 5 and a count of 2 leaves it at
    // 3.
    rec.max_hourly.value = std::max<uint8_t>(rec.max_hourly.value, rec.hourly.value);
    rec.max_daily.value = std::max<uint8_t>(rec.max_daily.value, rec.daily.value);
    rec.max_weekly.value = std::max<uint8_t>(rec.max_weekly.value, rec.weekly.value);
    return true;
}
