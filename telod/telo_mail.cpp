// send_email: one telo mail per call, from the current order and the appliance's mail settings.
#include "telod/telo_mail.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/tupleslib.h"
#include "telod/telo_mime.h"
#include "telod/telo_order.h"
#include "telod/telo_smtp.h"

namespace {

// Builds one alert mail and delivers it over SMTP to the first configured mail host that takes a
// connection. send_email maps the order to get the debug level and the mail type, read_settings
// fills a telo_settings, connect_mailhost returns a socket with the local address, and dialogue
// runs the exchange on it, calling send_message once the server has agreed to take data. One
// telo_smtp session is passed through these steps and keeps the last reply and error text for the
// log. A step that ends the attempt makes the result 1. The table below is indexed by mail type,
// so its order must follow the type numbers.
constexpr std::array<const char *, TELO_TYPE_MAX + 1> kSubjectSuffix = {
    " (KVX_TELO_UNKNOWN)",
    " (APPLIANCE_TELO_UNKNOWN)",
    " (APPLIANCE_TELO_KVX_HEARTBEAT_STOPS)",
    " (REBOOT (abnormal)) WARNING",
    " (HEARTBEAT_LOSS) WARNING",
    " (REBOOT (watchdog reset)) CRITICAL",
    " (REBOOT (power loss)) CRITICAL",
    " (USER_TRIGGERED (kvx test)) INFO",
    " (USER_TRIGGERED (system power cycle)) NOTICE",
    " (USER_TRIGGERED (system power off)) NOTICE",
    " (USER_TRIGGERED (system power on)) NOTICE",
    " (USER_TRIGGERED (system nmi)) NOTICE",
    " (USER_TRIGGERED (system reset)) NOTICE",
    " (SYSTEM_BOOT_FAILED (POST failed)) CRITICAL",
    " TELO_CEILING_REACHED",
};

// The trailing space makes each name match as a whole word: "ip " does not match a line starting
// with "ip6_addr ", which has its own entry. "mailhost[" has no closing digit, so it covers every
// index.
constexpr std::array<std::string_view, 12> kNetworkPrefixes = {
    "dhcp ",          "ip ",        "netmask ",          "gateway ",
    "smtp_to_ip ",    "telo_to_local ", "HOSTNAME ",     "PARTNER_HOSTNAME ",
    "ip6_addr ",      "ip6_prefix ",    "ip6_gate ",     "mailhost[",
};

// argv must end with a null pointer, so four slots leave room for a program and at most two
// arguments. name is the attachment's name in the mail.
struct report_tool {
    const char *argv[4];
    const char *name;
    bool console;  // left out of a minimal mail
};
// Attachments are made in this order, after the text part.
constexpr report_tool kReportTools[] = {
    {{"/usr/local/bin/sel", "rd_last", "500", nullptr}, "system_event_log.gz", false},
    {{"/usr/local/bin/dumper", "-a", nullptr, nullptr}, "console_logs.gz", true},
    {{"/usr/local/bin/mcu_report.sh", nullptr, nullptr, nullptr}, "mcu_report.gz", false},
};

constexpr size_t kValueMax = 128;  // a setting holds at most 127 characters
constexpr int kDigits = 5;         // mail host and recipient keys carry the digits 0 to 4
// Two recipient families with kDigits keys each give at most 10 entries, so rcpt has room for both
// when they are full.
constexpr int kMaxRecipients = 10;

using setting = std::array<char, kValueMax>;

// Only the first nhosts entries of hosts and the first nrcpt entries of rcpt are valid. A slot
// past the count may have been used for a failed read, so loops must stop at the count.
struct telo_settings {
    std::string file;
    setting hostname{};
    setting from{};
    std::array<setting, kDigits> hosts{};
    int nhosts = 0;
    std::array<setting, kMaxRecipients> rcpt{};
    int nrcpt = 0;
    bool minimal = false;
};

// The current order, mapped read-only for the length of one mail.
class order_mapping {
  public:
    // Handles every stage at which open can stop: fd_ stays -1 and order_ stays null until their
    // step succeeds, so a failed mmap still gets its descriptor closed.
    ~order_mapping() {
        if (order_ != nullptr) munmap(const_cast<telo_mail_order *>(order_), sizeof *order_);
        if (fd_ >= 0) close(fd_);
    }
    // Meant to be called once per object, since it overwrites fd_ and order_ without releasing
    // earlier values. On false the reason has been logged and order() must not be used.
    bool open(const std::string &path) {
        struct stat st {};
        if (stat(path.c_str(), &st) < 0) {
            kvx_log_errno(LOG_ERR, "stat fails");
            return false;
        }
        // The size must match exactly: reading a mapped page that lies past the end of a shorter
        // file raises SIGBUS, and a file of another size does not hold this structure.
        if (st.st_size != static_cast<off_t>(sizeof(telo_mail_order))) {
            kvx_log(LOG_ERR, "bad mmap size:%d", static_cast<int>(st.st_size));
            return false;
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            kvx_log_errno(LOG_ERR, "open fail %s\n", path.c_str());
            return false;
        }
        void *p = mmap(nullptr, sizeof(telo_mail_order), PROT_READ, MAP_SHARED, fd_, 0);
        // mmap reports failure with MAP_FAILED, not null. order_ is set only after this test,
        // because the destructor unmaps whatever is not null.
        if (p == MAP_FAILED) {
            kvx_log_errno(LOG_ERR, "mmap fails on %s\n", path.c_str());
            return false;
        }
        order_ = static_cast<const telo_mail_order *>(p);
        return true;
    }
    // Valid only after open has returned true, and only while this object lives.
    const telo_mail_order &order() const { return *order_; }

  private:
    int fd_ = -1;
    const telo_mail_order *order_ = nullptr;
};

// A value read from the settings is put into SMTP commands and mail headers: a control
// character in it (a line break above all) would let it write commands of its own.
bool has_control(const char *value) {
    for (const char *p = value; *p != '\0'; ++p) {
        // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be -61, fall below 0x20
        // and be rejected as a control character. As unsigned it is 195 and passes.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// True when key is set to a non-empty value without control characters.
bool read_setting(const telo_settings &cfg, const char *key, setting &value) {
    value.fill('\0');
    if (get_tuple_prop(key, value.data(), static_cast<int>(value.size()), cfg.file.c_str()) != 0 ||
        value[0] == '\0')
        return false;
    if (has_control(value.data())) {
        kvx_log(LOG_ERR, "%s holds a control character, not used", key);
        // Clears the rejected text, so a caller that ignores the result sees an empty setting.
        value.fill('\0');
        return false;
    }
    return true;
}

// Gaps in the digits are allowed. nrcpt moves on only after a good read, so with keys 0 and 3 set,
// the failed reads of 1 and 2 reuse slot 1 and key 3 ends up there.
void add_recipients(telo_settings &cfg, const char *family) {
    for (int d = 0; d < kDigits && cfg.nrcpt < kMaxRecipients; ++d) {
        char key[32];
        std::snprintf(key, sizeof key, "%s[%c]", family, '0' + d);
        if (read_setting(cfg, key, cfg.rcpt[static_cast<size_t>(cfg.nrcpt)])) ++cfg.nrcpt;
    }
}

// Fills cfg or returns false after logging which required item is absent: hostname, a mail host,
// telo_from or at least one recipient. The file path is set first because read_setting takes it
// from cfg.
bool read_settings(telo_settings &cfg, int debug) {
    cfg.file = kvx_board_path(TELO_SETTINGS_FILE);
    if (!read_setting(cfg, "hostname", cfg.hostname)) {
        kvx_log(LOG_ERR, "no hostname in %s", cfg.file.c_str());
        return false;
    }
    setting smtp_to_ip{};
    read_setting(cfg, "smtp_to_ip", smtp_to_ip);
    for (int d = 0; d < kDigits; ++d) {
        char key[32];
        std::snprintf(key, sizeof key, "mailhost[%c]", '0' + d);
        setting &host = cfg.hosts[static_cast<size_t>(cfg.nhosts)];
        // Unlike recipients, hosts must be numbered without a gap: the first unusable key ends the
        // search. With 0, 1 and 3 set, only 0 and 1 are used, and nhosts equals d at every read.
        if (!read_setting(cfg, key, host)) break;
        kvx_log(LOG_INFO, "mailhost[%d]: %s", d, host.data());
        if (debug >= 3) {
            for (const char *p = host.data(); *p != '\0'; ++p) std::putchar(*p);
            std::putchar('\n');
        }
        ++cfg.nhosts;
    }
    // smtp_to_ip is a fallback only; it is ignored as soon as one mailhost entry was read.
    if (cfg.nhosts == 0) {
        if (smtp_to_ip[0] == '\0') {
            kvx_log(LOG_ERR, "no mail host set");
            return false;
        }
        cfg.hosts[0] = smtp_to_ip;
        cfg.nhosts = 1;
    }
    if (!read_setting(cfg, "telo_from", cfg.from)) {
        kvx_log(LOG_ERR, "no telo_from in %s", cfg.file.c_str());
        return false;
    }
    add_recipients(cfg, "telo_to_local");
    setting enabled{};
    // A missing setting counts as enabled. Only the first three characters are compared, so any
    // value starting with "off" leaves this family out.
    if (!read_setting(cfg, "telo_to_orvane_enabled", enabled) ||
        std::strncmp(enabled.data(), "off", 3) != 0)
        add_recipients(cfg, "telo_to_orvane");
    if (cfg.nrcpt == 0) {
        kvx_log(LOG_ERR, "no recipient set");
        return false;
    }
    setting content{};
    cfg.minimal = read_setting(cfg, "telodesk.content", content) &&
                  std::strncmp(content.data(), "minimal", 7) == 0;
    return true;
}

// Connects to the first mail host address that answers; fills the module's own address on that
// connection (empty when it cannot be found). Returns the socket or -1.
int connect_mailhost(const telo_settings &cfg, char *local_ip, size_t local_max) {
    local_ip[0] = '\0';
    for (int h = 0; h < cfg.nhosts; ++h) {
        const char *host = cfg.hosts[static_cast<size_t>(h)].data();
        struct addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *list = nullptr;
        int rc = getaddrinfo(host, "25", &hints, &list);
        if (rc != 0) {
            // getaddrinfo returns its own error code, which gai_strerror turns into text; a name
            // that does not resolve only moves on to the next host.
            kvx_log(LOG_ERR, "cannot resolve %s: %s", host, gai_strerror(rc));
            continue;
        }
        int fd = -1;
        int family = 0;
        // Addresses are tried in the order the resolver gave them, and the loop stops once fd is
        // set. A socket whose connect failed is closed here, so at most one stays open.
        for (struct addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
            int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (s < 0) {
                kvx_log_errno(LOG_ERR, "socket failed");
                continue;
            }
            if (connect(s, ai->ai_addr, ai->ai_addrlen) < 0) {
                kvx_log_errno(LOG_ERR, "connect to %s failed", host);
                close(s);
                continue;
            }
            fd = s;
            family = ai->ai_family;
        }
        // fd and family were copied out, so nothing below still points into the list.
        freeaddrinfo(list);
        if (fd < 0) continue;

        kvx_log(LOG_INFO, "Connecting to %s over %s", host, family == AF_INET6 ? "IPv6" : "IPv4");
        struct sockaddr_storage local {};
        socklen_t len = sizeof local;
        // Failing to learn the local address does not end the attempt: local_ip stays empty and
        // the connected socket is still returned.
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) < 0) {
            kvx_log_errno(LOG_ERR, "getsockname fail");
        } else if (local.ss_family == AF_INET6) {
            const auto *a6 = reinterpret_cast<const struct sockaddr_in6 *>(&local);
            if (inet_ntop(AF_INET6, &a6->sin6_addr, local_ip, static_cast<socklen_t>(local_max)) ==
                nullptr) {
                kvx_log_errno(LOG_ERR, "ipv6 inet_ntop fail");
                local_ip[0] = '\0';
            }
        } else {
            const auto *a4 = reinterpret_cast<const struct sockaddr_in *>(&local);
            if (inet_ntop(AF_INET, &a4->sin_addr, local_ip, static_cast<socklen_t>(local_max)) ==
                nullptr) {
                kvx_log_errno(LOG_ERR, "ipv4 inet_ntop fail");
                local_ip[0] = '\0';
            }
        }
        kvx_log(LOG_INFO, "KVX IP %s", local_ip);
        return fd;
    }
    kvx_log(LOG_ERR, "Could not resolve any mailhost");
    return -1;
}

// Sends one line of the text part as it stands in the settings file, with a leading dot doubled
// so that no line of the file can end the mail data early.
void send_text_line(telo_smtp &s, const char *line, size_t len) {
    // The receiver removes one leading dot, so a line "." travels as ".." and arrives as ".". The
    // test is made for each piece, because each piece begins a line of its own on the wire.
    if (len > 0 && line[0] == '.') telo_smtp_send(s, ".", 1);
    telo_smtp_send(s, line, len);
    telo_smtp_send(s, "\r\n", 2);
}

// The text part: every line of the settings file, network lines left out of a minimal mail.
// Lines are read in pieces of at most 511 characters; each piece goes out as a line of its own.
void send_settings_text(telo_smtp &s, const telo_settings &cfg) {
    // If the file cannot be opened, the text part stays empty and the mail still goes out with its
    // attachments.
    FILE *f = std::fopen(cfg.file.c_str(), "re");
    if (f == nullptr) {
        kvx_log_errno(LOG_ERR, "cannot read %s", cfg.file.c_str());
        return;
    }
    char line[512];
    bool line_start = true;
    bool skip = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        size_t len = std::strlen(line);
        // The length test matters when a line begins with a NUL byte: strlen gives 0 and line[len
        // - 1] would lie before the buffer.
        bool ends = len > 0 && line[len - 1] == '\n';
        if (ends) line[--len] = '\0';
        // Decided only at the start of a file line and kept for its later pieces. A network line
        // of 600 characters comes as 511 and then 89; the second piece has no known prefix but is
        // still skipped, since line_start is false.
        if (line_start) skip = cfg.minimal && is_network_cfg_line(line) != 0;
        if (!skip) send_text_line(s, line, len);
        line_start = ends;
    }
    std::fclose(f);
}

// Headers, text part, attachments and the closing boundary. Failed sends are not checked here:
// a broken connection fails the end of the data.
void send_message(telo_smtp &s, const telo_settings &cfg, uint32_t telo_type, int debug) {
    telo_smtp_sendf(s, "From: <%s>\r\n", cfg.from.data());
    telo_smtp_send_text(s, "To: ");
    // Lists every configured recipient, including those the server refused in the dialogue.
    for (int i = 0; i < cfg.nrcpt; ++i) {
        if (i > 0) telo_smtp_send_text(s, ",");
        telo_smtp_send_text(s, cfg.rcpt[static_cast<size_t>(i)].data());
    }
    telo_smtp_send_text(s, "\r\n");

    time_t now = kvx_time_now();
    struct tm tm {};
    // tm_year counts from 1900, so 100 means 2000 and fails while 101 passes. A clock that was
    // never set gives a year near 1970, and the Date header is then left out.
    if (localtime_r(&now, &tm) != nullptr && tm.tm_year + 1900 > 2000) {
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %T %z", &tm);
        telo_smtp_sendf(s, "Date: %s\r\n", date);
    } else {
        kvx_log(LOG_DEBUG, "KVX time not in sync");
    }
    telo_smtp_sendf(s, "Subject: System Alert from KVX of %s%s\r\n", cfg.hostname.data(),
                    telo_subject_suffix(telo_type));
    telo_smtp_send_text(s, "Mime-Version: 1.0\r\n");
    telo_smtp_sendf(s, "Content-Type: multipart/mixed; boundary=\"%s\"\r\n", TELO_MIME_BOUNDARY);
    // This empty line ends the mail headers; a header sent after it would become part of the body.
    telo_smtp_send_text(s, "\r\n");

    telo_smtp_sendf(s, "\r\n--%s\r\n", TELO_MIME_BOUNDARY);
    telo_smtp_send_text(s, "Content-Type: text/plain\r\n");
    telo_smtp_send_text(s, "\r\n");
    send_settings_text(s, cfg);

    for (const report_tool &tool : kReportTools) {
        if (tool.console && cfg.minimal) continue;
        attach_command_output(s, tool.argv, tool.name, debug);
    }
    // The two dashes after the boundary mark the end of the last part, so nothing may be attached
    // after this line.
    telo_smtp_sendf(s, "\r\n--%s--\r\n", TELO_MIME_BOUNDARY);
}

void log_step(const telo_smtp &s, const char *tag) { kvx_log(LOG_ERR, "%s: %s", tag, s.error); }

// A command line and its reply: the reply's code, or -1 after logging the step that failed.
int command(telo_smtp &s, int timeout_s, const char *send_tag, const char *recv_tag,
            const char *line) {
    if (telo_smtp_send_text(s, line) != 0) {
        log_step(s, send_tag);
        return -1;
    }
    int code = telo_smtp_reply(s, timeout_s);
    if (code < 0) log_step(s, recv_tag);
    return code;
}

// QUIT and its reply; what the server answers does not change the result.
void quit(telo_smtp &s) {
    int code = command(s, TELO_SMTP_COMMAND_TIMEOUT, "S8", "R8", "QUIT\r\n");
    // A negative code was already logged by command, so only an unexpected answer is reported
    // here.
    if (code >= 0 && code != 221)
        kvx_log(LOG_DEBUG, "buffer %s,connection termination failure", s.reply.data());
}

// The SMTP dialogue on a connected socket: 0 when the server accepted the mail, else 1.
int dialogue(telo_smtp &s, const telo_settings &cfg, const char *local_ip, uint32_t telo_type,
             int debug) {
    kvx_sleep(2);
    int code = telo_smtp_reply(s, TELO_SMTP_GREETING_TIMEOUT);
    if (code < 0) {
        kvx_log(LOG_ERR, "send_email: recv one: %s", s.error);
        return 1;
    }
    if (code != 220) {
        kvx_log(LOG_ERR, "send_email: rat=%d\n", code);
        return 1;
    }

    // Large enough for each command: a setting has at most 127 characters, so the longest, RCPT
    // TO, takes 9 + 127 + 3 = 139.
    char line[512];
    // A colon occurs in IPv6 text but not in dotted IPv4, and SMTP writes an IPv6 address literal
    // with the "IPv6:" tag.
    if (std::strchr(local_ip, ':') != nullptr)
        std::snprintf(line, sizeof line, "HELO [IPv6:%s]\r\n", local_ip);
    else
        std::snprintf(line, sizeof line, "HELO [%s]\r\n", local_ip);
    if (command(s, TELO_SMTP_COMMAND_TIMEOUT, "S2", "R2", line) < 0) return 1;  // code not used

    std::snprintf(line, sizeof line, "MAIL FROM:<%s>\r\n", cfg.from.data());
    code = command(s, TELO_SMTP_COMMAND_TIMEOUT, "S3", "R3", line);
    if (code < 0) return 1;
    if (code != 250) {
        kvx_log(LOG_ERR, "MAIL FROM refused: %s, quitting", s.reply.data());
        quit(s);
        return 1;
    }

    int accepted = 0;
    for (int i = 0; i < cfg.nrcpt; ++i) {
        const char *rcpt = cfg.rcpt[static_cast<size_t>(i)].data();
        std::snprintf(line, sizeof line, "RCPT TO:<%s>\r\n", rcpt);
        code = command(s, TELO_SMTP_COMMAND_TIMEOUT, "S4", "R4", line);
        if (code < 0) return 1;
        // 251 also means accepted: the server will forward the mail for a user who is not local.
        if (code == 250 || code == 251) {
            ++accepted;
        } else {
            kvx_log(LOG_ERR, "RCPT TO:<%s> refused: %s", rcpt, s.reply.data());
        }
    }
    // One accepted recipient is enough to go on. Refusals of the others are logged but do not
    // change the result.
    if (accepted == 0) {
        kvx_log(LOG_ERR, "no recipient accepted, quitting");
        quit(s);
        return 1;
    }

    code = command(s, TELO_SMTP_DATA_TIMEOUT, "S5", "R5", "DATA\r\n");
    if (code < 0) return 1;
    if (code != 354) {
        kvx_log(LOG_ERR, "DATA rsp failure %s, quitting", s.reply.data());
        quit(s);
        return 1;
    }

    send_message(s, cfg, telo_type, debug);

    // The leading line break makes sure the dot stands alone on its line, whatever was sent before
    // it. This is also where a connection broken during send_message is noticed.
    if (telo_smtp_send_text(s, "\r\n.\r\n") != 0) {
        log_step(s, "S7");
        return 1;
    }
    code = telo_smtp_reply(s, TELO_SMTP_DOT_TIMEOUT);
    if (code < 0) {
        log_step(s, "R7");
        return 1;
    }
    int result = 0;
    if (code == 250) {
        kvx_log(LOG_INFO, "send message complete, closing connection");
    } else {
        kvx_log(LOG_ERR, "message refused: %s, closing connection", s.reply.data());
        result = 1;
    }
    // The result is fixed before QUIT, so a failed goodbye cannot turn an accepted mail into an
    // error.
    quit(s);
    return result;
}

}  // namespace

// A type above TELO_TYPE_MAX gets entry 0, so the index stays in range; type 3 gives " (REBOOT
// (abnormal)) WARNING". The suffix starts with a space because it directly follows the host name
// in the subject.
const char *telo_subject_suffix(uint32_t telo_type) {
    return telo_type <= TELO_TYPE_MAX ? kSubjectSuffix[telo_type] : kSubjectSuffix[0];
}

// Returns 1 for a match at the very start of the line, case included, else 0, also for null.
// substr shortens itself on a line shorter than the prefix, which then compares unequal.
int is_network_cfg_line(const char *line) {
    if (line == nullptr) return 0;
    std::string_view l(line);
    for (std::string_view prefix : kNetworkPrefixes) {
        if (l.substr(0, prefix.size()) == prefix) return 1;
    }
    return 0;
}

// Returns 0 only when the server accepted the message, else 1. map must outlive the dialogue call,
// which reads the mail type from it; its destructor releases the mapping on every return.
int send_email() {
    order_mapping map;
    if (!map.open(kvx_board_path(TELO_ORDER_FILE))) return 1;
    const int debug = static_cast<int>(map.order().debug_level.get());

    telo_settings cfg;
    if (!read_settings(cfg, debug)) return 1;

    char local_ip[INET6_ADDRSTRLEN] = "";
    int fd = connect_mailhost(cfg, local_ip, sizeof local_ip);
    // Leaves before telo_smtp_open, so every opened session reaches the telo_smtp_close below.
    if (fd < 0) return 1;

    telo_smtp s;
    telo_smtp_open(s, fd);
    int result = dialogue(s, cfg, local_ip, map.order().telo_type, debug);
    telo_smtp_close(s);
    return result;
}
