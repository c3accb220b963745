// The read-only commands: show, status and test, and the Ethernet state from phyquery.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "skmcli/kvx_msg.h"
#include "skmcli/skm_cli.h"

namespace {

// A missing key and an empty value both give an empty string, so callers that must tell them apart
// look at *found. The size is also the upper limit on how much of the value comes back.
std::string read_key(const char *key, const char *board_file, int size, bool *found) {
    std::string buf(static_cast<size_t>(size), '\0');
    const std::string file = kvx_board_path(board_file);
    *found = get_tuple_prop(key, buf.data(), size, file.c_str()) == TUPLE_OK;
    if (!*found) return {};
    // The buffer was made at full size and filled with zeros, so the string is cut back to the
    // text before the first zero byte. std::string keeps a terminator behind its last byte, so
    // strlen stops even when the value fills the buffer.
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

// Prints one configuration item ("label: value"); 1 when something was printed.
int show_item(uint32_t id) {
    cfg_item *item = find_cfg_item(id);
    // The table entry doubles as a cache: an item is loaded on first use and its state then tells
    // later calls what was found.
    if (item->state == SKM_STATE_UNKNOWN) skm_load_item(item);
    // Passwords are never printed. Returning 0 also keeps them from counting as output when a
    // caller decides on a blank line.
    if (item->type == SKM_TYPE_PASSWORD) return 0;
    if (item->state == SKM_STATE_LOADED) {
        std::printf("%s: %s\n", item->label, item->value);
        return 1;
    }
    // This is the one item whose default is shown when nothing was loaded; the others stay silent.
    if (id == SKM_ITEM_BRC_URL) {
        std::printf("%s: %s\n", item->label, item->defval);
        return 1;
    }
    return 0;
}

// Returns 1 if at least one item was printed. A clustered system shows its own host item in place
// of the ordinary one, never both.
int show_http_items() {
    int printed = show_item(skm_is_clustered() != 0 ? SKM_ITEM_HTTP_HOST_CLUSTER : SKM_ITEM_HTTP_HOST);
    // The loop relies on the ids from SKM_ITEM_HTTP_SSL to SKM_ITEM_HTTP_PASSWORD being
    // consecutive; an id inserted between them is shown too. The |= has no short circuit, so every
    // item gets its turn.
    for (uint32_t id = SKM_ITEM_HTTP_SSL; id <= SKM_ITEM_HTTP_PASSWORD; ++id) printed |= show_item(id);
    return printed;
}

// An empty configuration file counts the same as a missing one.
bool configured() {
    struct stat st {};
    const std::string conf = kvx_board_path(SKM_CONF_FILE);
    return stat(conf.c_str(), &st) == 0 && st.st_size > 0;
}

// Reads the file directly instead of the item table, so a value cached there has no influence. A
// missing key means not enabled.
bool policy_enabled() {
    bool found = false;
    const std::string v = read_key("skm_cfg_key_policy_enable", SKM_CONF_FILE, 10, &found);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "yes" passes and so does "yes" with something behind it.
    return found && v.rfind("yes", 0) == 0;
}

// An item that could not be loaded counts as "no". Unlike policy_enabled, this goes through the
// cached item and wants the exact word.
bool item_yes(uint32_t id) {
    cfg_item *item = find_cfg_item(id);
    if (item->state == SKM_STATE_UNKNOWN) skm_load_item(item);
    return item->state == SKM_STATE_LOADED && std::strcmp(item->value, "yes") == 0;
}

// Parses "-v"; 1 verbose, 0 not, -1 after printing the invalid option.
int verbose_option(int argc, char **argv) {
    if (argc <= 1) return 0;
    // With glibc, 0 makes getopt start over completely, which matters if the arguments were
    // already scanned once in this process. With opterr at 0 getopt prints nothing itself, and the
    // messages below take its place.
    optind = 0;
    opterr = 0;
    int verbose = 0;
    int c;
    while ((c = getopt(argc, argv, ":v")) != -1) {
        if (c != 'v') {
            std::printf("%s %c\n", "Invalid option", optopt);
            return -1;
        }
        verbose = 1;
    }
    // Words left over after the options are refused as well, since the commands using this take no
    // operands.
    if (optind < argc) {
        std::printf("%s %s\n", "Invalid option", argv[optind]);
        return -1;
    }
    return verbose;
}

// ---- status ----

struct component {
    // The heading in the report. The remaining fields are keys looked up in SKM_REGISTRY_FILE.
    const char *name;
    const char *status_key;
    const char *last_poll_key;
    const char *last_ok_key;
    const char *failed_since_key;
    // Unlike the other values, this one is stored in base64 and must be read with failure_reason,
    // not read_key.
    const char *reason_key;
};

constexpr component kHttp = {"HTTP", "_http_status", "_http_last_poll_time",
                             "_http_last_successful_poll_time", "_http_failed_since",
                             "_http_failure_reason"};
constexpr component kBrc = {"BRC", "_skm_status", "_skm_last_poll_time",
                            "_skm_last_successful_poll_time", "_skm_failed_since",
                            "_skm_failure_reason"};

// Turns a stored count of seconds into local time. A missing key and an unreadable number both end
// up as "not available".
std::string registry_time(const char *key) {
    bool found = false;
    const std::string v = read_key(key, SKM_REGISTRY_FILE, 64, &found);
    return found ? skm_time_text(v.c_str()) : "not available";
}

std::string failure_reason(const char *key) {
    // One byte more than the decoder is allowed to fill.
    unsigned char buf[TUPLE_B64_MAX_BYTES + 1] = {};
    int n = 0;
    const std::string file = kvx_board_path(SKM_REGISTRY_FILE);
    if (get_tuple_prop_base64(key, buf, TUPLE_B64_MAX_BYTES, &n, file.c_str()) != TUPLE_OK ||
        n <= 0) {
        return "not available";
    }
    std::string text(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    // Decoded data may hold a zero byte; the text ends at the first one, so the length used for
    // wrapping matches what is printed.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Prints the reason's words, wrapped before column 78 and lined up under the first one.
void print_wrapped(const std::string &reason, int start) {
    // The column reached so far, where start is the number of characters already on the line. It
    // has to be kept in step with each printf below, or the wrapping drifts.
    int col = start;
    bool first = true;
    size_t i = 0;
    while (i < reason.size()) {
        while (i < reason.size() && (reason[i] == ' ' || reason[i] == '\t' || reason[i] == '\n'))
            ++i;
        size_t j = i;
        while (j < reason.size() && reason[j] != ' ' && reason[j] != '\t' && reason[j] != '\n')
            ++j;
        // Only trailing blanks were left, so there is no further word.
        if (j == i) break;
        const int len = static_cast<int>(j - i);
        if (!first) {
            // The 1 is the space before the word. At column 70 a word of 6 letters gives 77 and
            // stays, one of 7 gives 78 and moves to the next line. Words are not split, and the
            // first is printed wherever it falls, so a very long word can still run past the
            // limit.
            if (col + 1 + len >= 78) {
                // An empty string padded to the width start gives the indentation.
                std::printf("\n%*s", start, "");
                col = start;
            } else {
                std::printf(" ");
                ++col;
            }
        }
        std::printf("%.*s", len, reason.c_str() + i);
        col += len;
        first = false;
        i = j;
    }
}

// Prints either one line per component or, when detailed, a block of labelled lines. Failure
// details appear only for a status that is known and is not "ok".
void component_report(const component &c, bool detailed) {
    bool found = false;
    std::string status = read_key(c.status_key, SKM_REGISTRY_FILE, 512, &found);
    bool known = true;
    if (!found) {
        status = "not available";
        // Without a result there is no failure to explain, so the details are left out here and
        // for a test still in progress.
        known = false;
    } else if (status == "unknown") {
        status = "test in progress";
        known = false;
    }
    const std::string checked = registry_time(c.last_poll_key);
    int col = 0;
    if (detailed) {
        std::printf("%s:\n", c.name);
        std::printf("%-20s: %s\n", "Status", status.c_str());
        std::printf("%-20s: %s\n", "Last checked", checked.c_str());
    } else {
        // printf returns the number of characters written, which print_wrapped needs as its
        // starting column. A status of up to 10 characters gives 20 + 2 + 10 = 32, and the "[ "
        // further down makes it 34.
        col = std::printf("%-20s: %-10s", c.name, status.c_str());
    }
    // Tells whether the cursor still stands on an unfinished line. The detailed lines end
    // themselves, except for the failure reason, which sets this again.
    bool open_line = !detailed;
    if (known && status != "ok") {
        open_line = true;
        const std::string last_ok = registry_time(c.last_ok_key);
        const std::string since = registry_time(c.failed_since_key);
        const std::string reason = failure_reason(c.reason_key);
        if (detailed) {
            std::printf("%-20s: %s\n", "Last successful at", last_ok.c_str());
            std::printf("%-20s: %s\n", "Failed since", since.c_str());
            std::printf("%-20s: %s", "Failure reason", reason.c_str());
        } else {
            col += std::printf("[ ");
            print_wrapped(reason, col);
            std::printf(" ]");
        }
    }
    if (open_line) std::printf("\n");
}

// The heartbeat rate is stored in seconds and shown in its largest units: 5400 gives "every 1 hour
// 30 minutes", 7200 gives "every 2 hours", 45 gives "every 45 seconds".
void support_information() {
    std::printf("%s:\n", "Support Information");
    bool found = false;
    const std::string id = read_key("SYSTEM_ID", SKM_TARMO_FILE, 128, &found);
    std::printf("%-20s: %s\n", "System ID", found && !id.empty() ? id.c_str() : "not available");
    const char *label = "Heartbeat check";
    const std::string rate = read_key("Ping_rate", SKM_JOB_STATS_FILE, 32, &found);
    if (!found) {
        std::printf("%-20s: %s \n", label, "not available");
        return;
    }
    char *end = nullptr;
    errno = 0;
    const long long n = std::strtoll(rate.c_str(), &end, 10);
    // The whole text must be a number from 0 to INT32_MAX. The upper limit also keeps the casts to
    // int below from overflowing.
    if (rate.empty() || *end != '\0' || errno != 0 || n < 0 || n > INT32_MAX) {
        std::printf("%-20s: %s\n", label, "not available");
        return;
    }
    const int h = static_cast<int>(n / 3600);
    const int m = static_cast<int>((n % 3600) / 60);
    const int s = static_cast<int>(n % 60);
    auto plural = [](int v) { return v >= 2 ? "s" : ""; };
    // Seconds are shown only when the rate is under a minute, so 90 reads "every 1 minute".
    if (h > 0 && m > 0) {
        std::printf("%-20s: every %d hour%s %d minute%s\n", label, h, plural(h), m, plural(m));
    } else if (h > 0) {
        std::printf("%-20s: every %d hour%s\n", label, h, plural(h));
    } else if (m > 0) {
        std::printf("%-20s: every %d minute%s\n", label, m, plural(m));
    } else {
        std::printf("%-20s: every %d second%s\n", label, s, plural(s));
    }
}

// On failure *out is left alone and the reason is logged. The name in what only selects the log
// message.
bool parse_count(const char *text, const char *what, long long *out) {
    char *end = nullptr;
    errno = 0;
    // Base 0 takes the C prefixes: "0x400" is 1024 and "010" is 8.
    const long long v = std::strtoll(text, &end, 0);
    // Text without digits or with something behind the number need not set errno, so it is set
    // here and one test covers these cases and overflow alike.
    if (errno == 0 && (end == text || *end != '\0')) errno = EINVAL;
    if (errno != 0) {
        if (std::strcmp(what, "offset") == 0) {
            kvx_log(LOG_ERR, "Error converting core offset into integer. (%s)", std::strerror(errno));
        } else {
            kvx_log(LOG_ERR, "Error converting core size into integer. (%s)", std::strerror(errno));
        }
        return false;
    }
    *out = v;
    return true;
}

struct job_report {
    const char *title;
    // Null for jobs that have no name to show; print_job then skips the line.
    const char *name_key;
    const char *status_key;
    const char *start_key;
    const char *completion_key;
};

// The core upload has to stay first: skm_cmd_status asks for the progress figures by index 0.
constexpr job_report kJobs[] = {
    {"Core upload", "Last_uploaded_core_name", "Last_uploaded_core_status",
     "Last_uploaded_core_start_time", "Last_uploaded_core_completion_time"},
    {"File upload", "Last_uploaded_diag_file_name", "Last_uploaded_diag_file_status",
     "Last_uploaded_diag_file_start_time", "Last_uploaded_diag_file_completion_time"},
    {"TELO trigger", nullptr, "Last_ran_TELO_status", "Last_ran_TELO_start_time",
     "Last_ran_TELO_completion_time"},
    {"Directory listing", nullptr, "Last_ran_Dir_listing_status", "Last_ran_Dir_Listing_start_time",
     "Last_ran_Dir_Listing_completion_time"},
};

void append(std::string &text, const char *label, const std::string &value) {
    // Roomy enough for the label and the longest value print_job reads (512 bytes); snprintf would
    // cut anything longer.
    char line[1100];
    std::snprintf(line, sizeof line, "%-20s: %-20s\n", label, value.c_str());
    text += line;
}

// 1 when the report printed anything.
int print_job(const job_report &job, bool core) {
    // The report is gathered before anything is printed, so a job without a single stored key
    // leaves no heading behind.
    std::string text;
    bool found = false;
    const int kValue = 512;
    if (job.name_key != nullptr) {
        const std::string name = read_key(job.name_key, SKM_JOB_STATS_FILE, kValue, &found);
        if (found) append(text, "Name", name);
    }
    const std::string status = read_key(job.status_key, SKM_JOB_STATS_FILE, kValue, &found);
    if (found) {
        char line[1100];
        // No newline yet, because the progress of a core upload may follow on the same line.
        std::snprintf(line, sizeof line, "%-20s: %-20s", "Status", status.c_str());
        text += line;
        if (core) {
            bool has_off = false;
            bool has_size = false;
            const std::string off =
                read_key("Last_uploaded_core_offset", SKM_JOB_STATS_FILE, 64, &has_off);
            const std::string size =
                read_key("Last_uploaded_core_size", SKM_JOB_STATS_FILE, 64, &has_size);
            long long o = 0;
            long long s = 0;
            // Progress is shown only if both numbers parse and 0 <= offset <= size, which keeps
            // the percentage between 0 and 100. A failed offset stops the chain, so the size is
            // then not parsed or logged.
            if (has_off && has_size && !off.empty() && !size.empty() &&
                parse_count(off.c_str(), "offset", &o) && parse_count(size.c_str(), "size", &s) &&
                o >= 0 && o <= s) {
                // A size of 0 counts as complete and avoids dividing by zero. The product is
                // formed in 128 bits since offset * 100 could overflow a long long. Offset 512 of
                // size 2048 gives 51200 / 2048 = 25, shown as "(25% of 2.00 KB complete)".
                const int pct =
                    s == 0 ? 100
                           : static_cast<int>(static_cast<__int128>(o) * 100 / static_cast<__int128>(s));
                std::snprintf(line, sizeof line, "(%d%% of %s complete)", pct,
                              skm_size_text(s).c_str());
                text += line;
            }
        }
        text += "\n";
    }
    const std::string start = read_key(job.start_key, SKM_JOB_STATS_FILE, 64, &found);
    if (found) append(text, "Start", skm_time_text(start.c_str()));
    const std::string done = read_key(job.completion_key, SKM_JOB_STATS_FILE, 64, &found);
    // A completion key that is present but empty prints a blank value, while an empty start time
    // reads "not available".
    if (found) append(text, "Completion", done.empty() ? std::string() : skm_time_text(done.c_str()));
    // Keeps the report to at most 1023 characters; what is lost comes from the end.
    if (text.size() > 1023) text.resize(1023);
    if (text.empty()) return 0;
    std::printf("%s:\n%s\n", job.title, text.c_str());
    return 1;
}

}  // namespace

// Units are powers of 1024 and the choice is made on the exact integer: 1023 gives "1023 bytes",
// 1536 gives "1.50 KB". A negative count falls through to plain bytes.
std::string skm_size_text(long long bytes) {
    char buf[64];
    const float b = static_cast<float>(bytes);
    if (bytes >= (1LL << 30)) {
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(b / static_cast<float>(1LL << 30)));
    } else if (bytes >= (1LL << 20)) {
        std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(b / static_cast<float>(1LL << 20)));
    } else if (bytes >= 1024) {
        std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(b / 1024.0f));
    } else {
        std::snprintf(buf, sizeof buf, "%lld bytes", bytes);
    }
    return buf;
}

// Takes a decimal count of seconds since the epoch and gives local time. The pointer must not be
// null; empty text, trailing characters and overflow all yield "not available".
std::string skm_time_text(const char *seconds) {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(seconds, &end, 10);
    if (*seconds == '\0' || *end != '\0' || errno != 0) return "not available";
    const time_t t = static_cast<time_t>(v);
    struct tm tm {};
    char buf[64];
    // localtime_r fails when the year does not fit its field, which a huge but valid number can
    // cause.
    if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%H:%M %b %d %Y", &tm) == 0)
        return "not available";
    return buf;
}

void skm_print_not_enabled() {
    std::printf("The Skelmar has not been enabled. \nPlease run \"skm setup\" command to enable the "
                "Skelmar.\n");
}

void skm_print_policy_line() {
    // Read afresh: after a commit the file holds what counts.
    bool found = false;
    const std::string v =
        read_key(find_cfg_item(SKM_ITEM_POLICY)->key, SKM_CONF_FILE, SKM_VALUE_SIZE, &found);
    // A missing key reads as disabled, and only the exact value "yes" as enabled.
    std::printf("%s\n", found && v == "yes" ? "Skelmar is enabled." : "Skelmar is disabled.");
}

// Without -v the output follows the settings: nothing beyond the policy line when the policy is
// off, and proxy details only when the proxy is in use. With -v these conditions are ignored,
// though passwords remain hidden.
int skm_cmd_show(int argc, char **argv) {
    const int all = verbose_option(argc, argv);
    if (all < 0) return -1;
    if (!configured()) {
        skm_print_not_enabled();
        return 0;
    }
    skm_print_policy_line();
    std::printf("\n");
    if (!item_yes(SKM_ITEM_POLICY) && all == 0) return 0;
    if (show_item(SKM_ITEM_BRC_URL) != 0) std::printf("\n");
    int printed = show_item(SKM_ITEM_PROXY_ENABLE);
    if (all != 0 || item_yes(SKM_ITEM_PROXY_ENABLE)) {
        // The ids in this range must stay consecutive. User and password are handled apart because
        // they depend on a further setting.
        for (uint32_t id = SKM_ITEM_PROXY_PROTOCOL; id <= SKM_ITEM_PROXY_USE_CRED; ++id)
            printed |= show_item(id);
        if (all != 0 || item_yes(SKM_ITEM_PROXY_USE_CRED)) {
            printed |= show_item(SKM_ITEM_PROXY_USER);
            printed |= show_item(SKM_ITEM_PROXY_PASSWORD);
        }
    }
    // The separating line is printed only if the proxy part showed something, so no double gap
    // appears.
    if (printed != 0) std::printf("\n");
    show_http_items();
    return 0;
}

int skm_cmd_show_policy(int, char **) {
    skm_print_policy_line();
    return 0;
}

int skm_cmd_show_brc(int, char **) {
    show_item(SKM_ITEM_BRC_URL);
    return 0;
}

int skm_cmd_show_proxy(int, char **) {
    // The range includes the password item, which show_item passes over in silence.
    for (uint32_t id = SKM_ITEM_PROXY_ENABLE; id <= SKM_ITEM_PROXY_PASSWORD; ++id) show_item(id);
    return 0;
}

int skm_cmd_show_http(int, char **) {
    show_http_items();
    return 0;
}

int skm_cmd_show_poll(int, char **) {
    for (uint32_t id = SKM_ITEM_POLL_PERIOD; id <= SKM_ITEM_POLL_WARN_TIME; ++id) show_item(id);
    return 0;
}

int skm_cmd_status(int argc, char **argv) {
    // Checked ahead of the options, so a disabled system gives its message and 0 whatever the
    // arguments are.
    if (!policy_enabled()) {
        skm_print_not_enabled();
        return 0;
    }
    skm_print_policy_line();
    std::printf("\n");
    const int detailed = verbose_option(argc, argv);
    if (detailed < 0) return -1;
    std::printf("%s:\n", "Connection status");
    if (detailed == 0) {
        component_report(kHttp, false);
        component_report(kBrc, false);
        std::printf("\n");
        support_information();
        return 0;
    }
    component_report(kHttp, true);
    std::printf("\n");
    component_report(kBrc, true);
    std::printf("\n");
    support_information();
    std::printf("\n");
    std::printf("%s: \n", "Recent activity");
    int any = 0;
    // The |= lets every job print while remembering whether one of them did.
    for (size_t i = 0; i < std::size(kJobs); ++i) any |= print_job(kJobs[i], i == 0);
    if (any == 0) std::printf("No recent activity found\n");
    return 0;
}

// ---- tests ----

int skm_run_test(uint32_t command) {
    // Results: 0 passed, -1 not enabled or not sent, -2 failed, -3 failed but worth retrying,
    // KVX_MSG_ERR for no memory or no answer in time.
    if (!policy_enabled()) {
        skm_print_not_enabled();
        return -1;
    }
    // The allocator is given the payload size alone, so the header is taken off the full record
    // here and again when the size is set.
    void *req = kvx_msg_alloc(sizeof(hd_cmd_msg) - sizeof(kvx_hdr));
    void *reply = kvx_msg_alloc(HD_REPLY_PAYLOAD);
    // Clears answers left from earlier runs. This has to come before the request is sent, or it
    // could throw away the answer itself. A failure is only logged, as the receive loop filters
    // out strays anyway.
    if (kvx_flushmsgq(KVX_QKEY_SKMCLI) != 0) kvx_log(LOG_ERR, "Could not flush CLI queue");
    if (req == nullptr || reply == nullptr) {
        std::printf("Insufficient memory to run test.\n");
        kvx_msg_free(req);
        kvx_msg_free(reply);
        return KVX_MSG_ERR;
    }
    const char *label = "Testing Bralco connection";
    if (command == HD_CMD_HTTP_CHECK) {
        label = skm_is_clustered() != 0 ? "Testing cluster management LIF HTTP connection"
                                        : "Testing storage controller HTTP connection";
    }
    // Views of the whole records (header and payload) of the two objects.
    auto *cmd = reinterpret_cast<hd_cmd_msg *>(kvx_msg_get_hdr(req));
    cmd->command = command;
    cmd->cookie = SKM_TEST_COOKIE;
    const int pid = static_cast<int>(getpid());
    kvx_msg_set_priority(req, 1);
    kvx_msg_set_type(req, KVX_MSG_TYPE_HD);
    // The process id and the cookie are what the receive loop later compares to recognise its own
    // answer.
    kvx_msg_set_pid(req, pid);
    kvx_msg_set_qkey(req, KVX_QKEY_SKMCLI);
    kvx_msg_set_size(req, sizeof(hd_cmd_msg) - sizeof(kvx_hdr));
    int rc = kvx_msg_snd(req, KVX_QKEY_VITALD, 0);
    if (rc != 0) {
        kvx_log(LOG_DEBUG, "kvx_msg_snd returned %d. %s\n", rc, std::strerror(errno));
        std::printf("Not able to run test\n");
        kvx_msg_free(req);
        kvx_msg_free(reply);
        return -1;
    }
    std::printf("%s ", label);
    // The line has no newline yet, so without the flush the label could stay in the buffer during
    // the wait.
    std::fflush(stdout);

    // One deadline on the monotonic clock, which nothing that arrives meanwhile moves: strays
    // (answers meant for another run, junk from anyone) are dropped and the wait goes on to it.
    // One dot for every 5 seconds waited and one for every 5 left, so that every verdict, early,
    // late or timed out, stands in the same column.
    const long long wait_ms = SKM_TEST_WAIT * 1000LL;
    const long long deadline = kvx_mono_ms() + wait_ms;
    int waited = 0;  // whole seconds
    bool answered = false;
    int got = 0;     // bytes of the answer after the priority word
    // Points into the reply object, so it shows whatever was received last and must not be used
    // once reply is freed.
    const auto *answer = reinterpret_cast<const hd_cmd_reply *>(kvx_msg_get_hdr(reply));
    // Received lengths are counted from behind the 4-byte priority word, while offsetof counts
    // from the start of the record.
    constexpr int kTextAt = offsetof(hd_cmd_reply, text) - 4;  // after the priority word
    while (!answered) {
        long long left = deadline - kvx_mono_ms();
        if (left <= 0) {
            kvx_log(LOG_DEBUG, "timed out waiting for test response failed (%d) (%s)", ETIMEDOUT,
                    std::strerror(ETIMEDOUT));
            break;
        }
        // Sleeps a second at most, or just the time left, then looks at the queue. An answer may
        // therefore be noticed up to about a second late.
        kvx_sleep_ms(static_cast<long>(std::min(left, 1000LL)));
        // Measured again because a sleep can overrun. The floor of 0 keeps waited from passing
        // SKM_TEST_WAIT, which the closing dots rely on.
        left = std::max(0LL, deadline - kvx_mono_ms());
        // Steps through each second passed, so a long sleep that skips several still prints its
        // dots.
        for (const int now = static_cast<int>((wait_ms - left) / 1000); waited < now;) {
            if (++waited % 5 == 0) {
                std::printf(".");
                std::fflush(stdout);
            }
        }
        // What came meanwhile, until the queue is empty, the answer is found or time is up.
        while (kvx_mono_ms() < deadline) {
            kvx_msg_set_size(reply, HD_REPLY_PAYLOAD);
            const int n = kvx_msg_rcv_count(reply, KVX_QKEY_SKMCLI, 0, 1);
            // Nothing more to fetch, or an error: either way it goes back to sleeping until the
            // deadline.
            if (n < 0) break;
            // The length is tested first, so a message too short to reach the text is dropped
            // before its other fields are compared.
            if (n >= kTextAt && kvx_msg_get_type(reply) == KVX_MSG_TYPE_HD &&
                kvx_msg_get_pid(reply) == pid && answer->cookie == SKM_TEST_COOKIE) {
                answered = true;
                got = n;
                break;
            }
            static kvx_log_limit limit;
            KVX_LOG_LIMITED(limit, LOG_DEBUG, "Unexpected message (Type = %d) discarded.",
                            n >= 4 ? static_cast<int>(kvx_msg_get_type(reply)) : -1);
        }
    }
    // Rounds the seconds left up to whole fives. If the wait were 60 and the answer came after 7,
    // one dot is out already and (53 + 4) / 5 = 11 follow, 12 in all, the same as after a full
    // wait.
    for (int i = 0; i < (SKM_TEST_WAIT - waited + 4) / 5; ++i) std::printf(".");
    // Fills up for the label's length so that different tests line up: the 25 letters of "Testing
    // Bralco connection" get 25 more dots.
    for (int i = static_cast<int>(std::strlen(label)); i < 50; ++i) std::printf(".");

    if (!answered) {
        std::printf(" failed\n%s. %s\n", "Test command timed out", "Please try again later");
        kvx_log(LOG_ERR, "%s: %d: test response not received.", "skm_test", __LINE__);
        rc = KVX_MSG_ERR;
    } else {
        char text[HD_REPLY_TEXT];
        const int avail = got - kTextAt;
        // The text may arrive without a terminator, so at most HD_REPLY_TEXT - 1 bytes are copied
        // and the zero is added here. avail cannot be negative, since shorter answers were dropped
        // above.
        const size_t n = avail < HD_REPLY_TEXT ? static_cast<size_t>(avail) : HD_REPLY_TEXT - 1;
        std::memcpy(text, answer->text, n);
        text[n] = '\0';
        const int32_t status = static_cast<int32_t>(static_cast<uint32_t>(answer->status));
        if (status == 0) {
            std::printf(" ok\n");
            rc = 0;
        } else if (status == 4 || status == 5) {
            // Statuses 4 and 5 get the advice to retry and their own result; other non-zero ones
            // show just the text received.
            std::printf(" failed\n%s. %s\n", text, "Please try again later");
            rc = -3;
        } else {
            std::printf(" failed\n%s\n", text);
            rc = -2;
        }
    }
    std::fflush(stdout);
    kvx_msg_free(req);
    kvx_msg_free(reply);
    return rc;
}

// Runs the phyquery tool and reads one binary skm_eth_state from its output. Returns 0 on success,
// 1 for bad arguments, 3 for a local failure, or else the tool's raw wait status; *state is
// written only on success.
int skm_eth_info(const char *interface, skm_eth_state *state) {
    if (interface == nullptr || state == nullptr || std::strlen(interface) > 16) return 1;
    const std::string tool = kvx_board_path(SKM_PHYQUERY);
    int fds[2];
    // Both ends close by themselves on exec. The copy that dup2 makes does not inherit the flag,
    // so the tool keeps its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        kvx_log(LOG_ERR, "error opening pipe for phyquery output (%s)", std::strerror(errno));
        return 3;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        kvx_log(LOG_ERR, "error opening pipe for phyquery output (%s)", std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return 3;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        char *argv[] = {const_cast<char *>("phyquery"), const_cast<char *>(interface),
                        const_cast<char *>("bin"), nullptr};
        execv(tool.c_str(), argv);
        // Reached only if execv failed. _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    // The parent must give up its write end, or read would never report end of input after a short
    // output.
    close(fds[1]);
    unsigned char buf[sizeof(skm_eth_state)];
    size_t got = 0;
    // A pipe may deliver the record in pieces, so reading goes on until it is full or the input
    // ends.
    while (got < sizeof buf) {
        const ssize_t n = read(fds[0], buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Closed before waiting: a tool that writes more than expected then gets an error instead of
    // blocking on a full pipe while the parent waits for it.
    close(fds[0]);
    int status = 0;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0) {
        kvx_log(LOG_ERR, "error closing pipe for phyquery output (%s)", std::strerror(errno));
        return 3;
    }
    // This is the undecoded status, so an exit code of 127 comes back as 127 * 256 = 32512. It is
    // tested before the length so that the tool's own failure is what gets reported.
    if (status != 0) return status;
    if (got != sizeof buf) {
        kvx_log(LOG_ERR, "error reading output of phyquery (read_status = %d)",
                static_cast<int>(got));
        return 3;
    }
    std::memcpy(state, buf, sizeof buf);
    return 0;
}

namespace {

// Values beyond the table give "invalid". The returned pointers refer to string literals, so they
// outlive the temporary list.
const char *table_text(uint32_t v, std::initializer_list<const char *> names) {
    if (v >= names.size()) return "invalid";
    return *(names.begin() + v);
}

}  // namespace

int skm_cmd_test(int, char **) {
    if (!policy_enabled()) {
        skm_print_not_enabled();
        return -1;
    }
    // A bitwise OR, not ||, so both tests run even if one fails. The result is reliable only as
    // zero or non-zero: -2 | -3 is -1, while 0 | -3 stays -3.
    const int rc = skm_run_test(HD_CMD_HTTP_CHECK) | skm_run_test(HD_CMD_BRC_CHECK);
    skm_eth_state eth{};
    const int erc = skm_eth_info("eth0", &eth);
    if (erc != 0) {
        // Trouble with the Ethernet query is only logged, and neither it nor the warning below
        // changes the command's result.
        kvx_log(LOG_ERR, "Error fetching ethernet information for eth0. Error code = %d", erc);
    } else if (eth.duplex != 2u || eth.speed != 2u) {
        // Reached unless speed and duplex are both 2, which the tables here name "100 Mbps" and
        // "full". Link and negotiation state are reported but do not trigger the warning.
        const char *link = table_text(eth.link, {"unknown", "up", "down"});
        const char *speed = table_text(eth.speed, {"unknown", "10 Mbps", "100 Mbps"});
        const char *duplex = table_text(eth.duplex, {"unknown", "half", "full"});
        const char *autoneg =
            table_text(eth.autoneg, {"unknown", "complete", "incomplete", "failed", "disabled"});
        kvx_log(LOG_WARNING,
                "Warning: Ethernet configuration not optimal (Link: %s, Speed: %s, Duplex: %s, "
                "Auto-negotiation: %s)",
                link, speed, duplex, autoneg);
        std::printf("Warning: Ethernet configuration not optimal\n(Link: %s, Speed: %s, Duplex: %s, "
                    "Auto-negotiation: %s)\n",
                    link, speed, duplex, autoneg);
    }
    std::printf("%s\n", rc != 0 ? "One or more configuration tests failed."
                                : "All configuration tests passed.");
    return rc;
}

int skm_cmd_test_http(int, char **) { return skm_run_test(HD_CMD_HTTP_CHECK); }

int skm_cmd_test_brc(int, char **) { return skm_run_test(HD_CMD_BRC_CHECK); }
