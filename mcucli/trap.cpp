// SNMPv1 traps and takeover notices: settings, the message (BER through net-snmp's builders),
// the pre-built slots and both send paths.
//
// Built twice: the normal library and, with KVX_TRAP_GEN1, the first-generation form that sends
// IPv4 only and reads neither the trap version nor the takeover address family.
#include "mcucli/trap.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_impl.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_sel.h"
#include "common/tupleslib.h"

namespace {

unsigned long sel_dropped = 0;  // trap records not sent because key 7 stayed full

// One row per reason code: the words that go into the notice text, plus how the event is logged.
// find_event looks rows up by reason, so their order in the table carries no meaning.
struct trap_event {
    int reason;
    const char *type;
    const char *severity;
    const char *event;
    // Nonzero adds the takeover secret as ", ss=..." to the takeover form of the notice; the SNMP
    // form leaves it out whatever this says.
    int secret;
    // Severity of the event-log record that trap_send_sel writes. It follows the severity word:
    // info 0, notice 1, warning 2, alert 3.
    uint32_t log_severity;
};

// Covers reasons 22 to 31, the same range trap_specific_type accepts. A new reason has to be added
// in both places: trap_build_pdu fails if either one does not know it.
constexpr trap_event trap_event_tab[] = {
    {22, "test", "notice", "test", 0, 1},
    {23, "system_down", "notice", "power_off_via_kvx", 1, 1},
    {24, "system_down", "notice", "power_cycle_via_kvx", 1, 1},
    {25, "system_down", "notice", "reset_via_kvx", 1, 1},
    {26, "system_down", "alert", "post_error", 1, 3},
    {28, "system_down", "alert", "abnormal_reboot", 1, 3},
    {29, "system_down", "alert", "l2_watchdog_reset", 1, 3},
    {27, "system_down", "alert", "power_loss", 1, 3},
    {30, "keep_alive", "warning", "loss_of_heartbeat", 0, 2},
    {31, "keep_alive", "info", "periodic_message", 0, 0},
};

// Returns a pointer into the constant table, so it stays valid and nobody frees it; nullptr for an
// unknown reason, which callers must check.
const trap_event *find_event(int reason) {
    for (const auto &e : trap_event_tab)
        if (e.reason == reason) return &e;
    return nullptr;
}

// One half of a slot: a message for one address family, with the kind and reason it was built
// for. A send uses a half only when both match.
struct trap_half {
    unsigned char buf[TRAP_MSG_MAX];
    // Bytes of buf in use; 0 after a failed encoding, which also leaves valid at 0.
    size_t len;
    int valid;
    int takeover;
    int reason;
};
// Both halves can hold a message at the same time, because an SNMP trap is built once per address
// family while a takeover notice is built for the configured family alone.
struct trap_slot {
    trap_half half[2];  // 0 IPv4, 1 IPv6
};

// SNMP power loss, takeover power loss, takeover periodic, SNMP other, takeover other.
constexpr int kSlots = 5;
// Static storage, so every half starts with valid 0 and a send before the first build is refused.
// The two "other" slots are shared: building SNMP reason 23 after 22 replaces the message for 22,
// and a later send for 22 finds nothing.
trap_slot slots[kSlots];
// Both enabled flags start at 0, so building and sending through the public calls fail until
// trap_load_config has succeeded.
trap_settings cfg = {0, 0, 0, {}, 0, AF_INET, {}, 0, {}, 0, 0};
// Kept as text, ready to be appended to a takeover test notice; empty until trap_set_test_id is
// called.
char test_id[32];

#ifdef KVX_TRAP_GEN1
// A constant tested with plain if statements instead of more preprocessor blocks, so the code of
// both forms is compiled in either build.
constexpr bool kGen1 = true;
#else
constexpr bool kGen1 = false;
#endif

// Picks the slot for a reason and kind: (27, SNMP) gives 0, (27, takeover) 1, (31, takeover) 2. An
// SNMP periodic message, (31, SNMP), has no slot of its own and falls to 3 with the other SNMP
// reasons.
int slot_index(int reason, int takeover) {
    if (!takeover) return reason == TRAP_REASON_POWER_LOSS ? 0 : 3;
    if (reason == TRAP_REASON_POWER_LOSS) return 1;
    if (reason == TRAP_REASON_PERIODIC) return 2;
    return 4;
}

int half_index(int family) { return family == AF_INET ? 0 : 1; }

// Finds a message built earlier, or nullptr. The kind and reason check matters for the shared
// slots 3 and 4, where the bytes present may belong to another reason. The pointer refers to the
// slot itself, so the next build into that half changes what it points to.
const trap_half *built_half(int reason, int takeover, int family) {
    const trap_half &h = slots[slot_index(reason, takeover)].half[half_index(family)];
    if (!h.valid || h.takeover != takeover || h.reason != reason) return nullptr;
    return &h;
}

// Returns the tuple store's own code, 0 for success. The temporary path string lives until the
// call has returned, so handing over its c_str() is fine.
int read_prop(const char *key, char *buf, int len, const char *file) {
    return get_tuple_prop(key, buf, len, kvx_board_path(file).c_str());
}

// A decimal number from min to max, the whole text (blanks around it allowed): true and *out.
bool parse_bounded(const char *text, long min, long max, int *out) {
    // strtol sets errno on overflow but does not clear it on success; without this reset an old
    // ERANGE would reject a good number.
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    // Rejects trailing text and values out of bounds: with 1 to 65535, "162x" stops at the x and
    // "70000" exceeds max. The comparison is made on the long, before the narrowing to int.
    if (*end != '\0' || v < min || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

// The tuple store's code for a missing key; TRAP_ERR_RANGE for a value that is no number from
// min to max (logged here with the text as read). *out is set only on success.
constexpr int TRAP_ERR_RANGE = -100;
int read_num(const char *key, int *out, const char *file, long min = INT_MIN, long max = INT_MAX) {
    char v[32];
    const int rc = read_prop(key, v, sizeof v, file);
    if (rc != 0) return rc;
    if (!parse_bounded(v, min, max, out)) {
        kvx_log(LOG_ERR, "Value of key %s out of range (%ld to %ld): %s", key, min, max, v);
        return TRAP_ERR_RANGE;
    }
    return 0;
}

// Loads version and host list into cfg; 0 on success, -1 otherwise. The caller turns SNMP off on
// -1, so a half-loaded list is not used by the enabled paths.
int trap_conf_load() {
    int rc;
    if (kGen1) {
        cfg.version = 0;
    } else if ((rc = read_num("version", &cfg.version, TRAP_CONF_FILE, 0)) != 0) {
        // An unusable number fails the load, while any other read error, such as a missing key, is
        // taken as an older configuration and continues with version 0.
        if (rc == TRAP_ERR_RANGE) return -1;
        kvx_log(LOG_INFO, "Older Pelox, Newer KVX FW, use only v4 traps");
        cfg.version = 0;
    }
    // Read whole: a count that does not fit an int fails instead of wrapping into range.
    int n = 0;
    if ((rc = read_num("num_traphosts", &n, TRAP_CONF_FILE)) == TRAP_ERR_RANGE) return -1;
    if (rc != 0) {
        kvx_log(LOG_ERR, "Could not get value of key num_traphosts, err %d", rc);
        return -1;
    }
    // The host array has TRAP_MAX_HOSTS entries and the loop below writes n of them, so this check
    // has to come first.
    if (n > TRAP_MAX_HOSTS) {
        kvx_log(LOG_ERR, "Number of traphosts %d exceeds max limit of %d", n, TRAP_MAX_HOSTS);
        return -1;
    }
    if (n < 1) {
        kvx_log(LOG_ERR, "traphosts not set, num_traphosts %d", n);
        return -1;
    }
    memset(cfg.hosts, 0, sizeof cfg.hosts);
    // The count stays 0 until every host has been read. If one read fails, has_hosts and the send
    // loop see an empty list instead of a partial one.
    cfg.num_hosts = 0;
    for (int i = 0; i < n; i++) {
        char key[24];
        snprintf(key, sizeof key, "traphost[%d]", i);
        if ((rc = read_prop(key, cfg.hosts[i], TRAP_HOST_LEN, TRAP_CONF_FILE)) != 0) {
            kvx_log(LOG_ERR, "Could not get value of key traphost[%d], err %d", i, rc);
            memset(cfg.hosts, 0, sizeof cfg.hosts);
            return -1;
        }
    }
    cfg.num_hosts = n;
    return 0;
}

// Loads everything a takeover notice needs; the first bad or missing key ends the load with -1.
// Fields read before that keep their new values, so takeover_enabled decides whether they may be
// used.
int takeover_conf_load() {
    int rc;
    cfg.ip_family = AF_INET;
    if (!kGen1 && (rc = read_num("ip_family", &cfg.ip_family, TAKEOVER_CONF_FILE)) != 0) {
        // read_num has already logged a value out of range, so only the other errors get a line
        // here. The later reads follow the same pattern.
        if (rc != TRAP_ERR_RANGE) kvx_log(LOG_ERR, "Could not get value of key ip_family err %d", rc);
        return -1;
    }
    // The file holds the platform's own address family number, which on Linux is 2 for IPv4 and 10
    // for IPv6; it is later passed to socket() unchanged.
    if (cfg.ip_family != AF_INET && cfg.ip_family != AF_INET6) {
        kvx_log(LOG_ERR, "Unknown ip_family %d", cfg.ip_family);
        return -1;
    }
    // The partner has a separate key for each family, so the family must be settled before the
    // address is read.
    const char *pkey = cfg.ip_family == AF_INET ? "partner_ip" : "partner_ip6";
    if ((rc = read_prop(pkey, cfg.partner, TRAP_HOST_LEN, TAKEOVER_CONF_FILE)) != 0) {
        kvx_log(LOG_ERR, "Could not get value of key %s err %d", pkey, rc);
        return -1;
    }
    if ((rc = read_prop("partner_port", cfg.partner_port_text, sizeof cfg.partner_port_text,
                        TAKEOVER_CONF_FILE)) != 0) {
        kvx_log(LOG_ERR, "Could not get value of key partner_port, err %d", rc);
        return -1;
    }
    // The port is kept in two forms: the text goes to getaddrinfo when sending, the number proves
    // it is in range and is there for callers to read.
    if (!parse_bounded(cfg.partner_port_text, 1, 65535, &cfg.partner_port)) {
        kvx_log(LOG_ERR, "Value of key %s out of range (%ld to %ld): %s", "partner_port", 1L, 65535L,
                cfg.partner_port_text);
        return -1;
    }
    // The lower bound of 1 guarantees that the send loop runs at least once; the upper bound
    // limits how many copies one event can put on the network.
    if ((rc = read_num("repeat_count", &cfg.repeat_count, TAKEOVER_CONF_FILE, 1, TRAP_REPEAT_MAX)) != 0) {
        if (rc != TRAP_ERR_RANGE) kvx_log(LOG_ERR, "Could not get value of key repeat_count,  err %d", rc);
        return -1;
    }
    if ((rc = read_num("hello_interval", &cfg.hello_interval, TAKEOVER_CONF_FILE, 0)) != 0) {
        if (rc != TRAP_ERR_RANGE) kvx_log(LOG_ERR, "Could not get value of key hello_interval,  err %d", rc);
        return -1;
    }
    return 0;
}

// Time since boot in hundredths of a second, the unit of SNMP TimeTicks. 12 s and 345,000,000 ns
// give 1200 + 34 = 1234. CLOCK_BOOTTIME also counts time spent suspended.
unsigned long uptime_hundredths() {
    struct timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 100UL +
           static_cast<unsigned long>(ts.tv_nsec / 10000000L);
}

// Rewrites the 4-byte header at start to cover everything up to end.
bool fix_length(unsigned char *start, unsigned char *end, unsigned char type) {
    // The header itself takes 4 bytes; with less than that between the pointers the subtraction
    // below would wrap to a huge length.
    if (end - start < 4) {
        kvx_log(LOG_ERR, "Ran out of space in buffer when resetting length");
        return false;
    }
    // Only the header is rewritten, so its 4 bytes are all the room the builder needs. A sequence
    // spanning 300 bytes gets 296 as its length, since the header does not count itself.
    size_t room = 4;
    if (asn_build_sequence(start, &room, type, static_cast<size_t>(end - start - 4)) == nullptr) {
        kvx_log(LOG_ERR, "Reset asn length failure");
        return false;
    }
    return true;
}

// Returns 0, -1 if the TOS option failed or -2 if the priority failed; callers use the difference
// to choose their log text.
int set_prio(int fd, int family) {
    if (family == AF_INET) {
        int tos = 0x60;
        if (setsockopt(fd, SOL_IP, IP_TOS, &tos, sizeof tos) != 0) return -1;
    }
    // Must come after IP_TOS: on Linux, setting the TOS also recalculates the socket's priority
    // and would overwrite the 1 set here.
    int prio = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio) != 0) return -2;
    return 0;
}

// Tells the families apart by a colon in the host text, the same test the send loop uses. A host
// name has no colon and therefore counts as IPv4.
bool has_hosts(int family) {
    for (int i = 0; i < cfg.num_hosts; i++) {
        bool v6 = strchr(cfg.hosts[i], ':') != nullptr;
        if (v6 == (family == AF_INET6)) return true;
    }
    return false;
}

// Sends the built message of one family to every trap host of that family; the count of
// datagrams sent, or -1 when nothing could be tried.
int send_hosts_family(int reason, int family) {
    const bool v4 = family == AF_INET;
    // Looked up before any socket is opened: a family whose build failed ends here with nothing to
    // clean up.
    const trap_half *h = built_half(reason, 0, family);
    if (h == nullptr) {
        kvx_log(LOG_INFO, v4 ? "Invalid SNMP IPv4 Trap buffer" : "Invalid SNMP IPv6 Trap buffer");
        return -1;
    }
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, v4 ? "SNMP fail to open IPv4 socket" : "SNMP fail to open IPv6 socket");
        return -1;
    }
    int rc = set_prio(fd, family);
    if (rc != 0) {
        kvx_log_errno(LOG_ERR, rc == -1 ? "SNMP setsockopt SOL_IP failed"
                                        : "SNMP setsockopt SOL_SOCKETfor sockfd failed");
        close(fd);
        return -1;
    }
    // One socket serves all hosts of the family. A host that cannot be resolved or reached is
    // logged and passed over, so it does not keep the trap from the rest; the result can then be
    // 0, which the caller treats as failure.
    int sent = 0;
    for (int i = 0; i < cfg.num_hosts; i++) {
        const char *host = cfg.hosts[i];
        if ((strchr(host, ':') != nullptr) == v4) continue;
        struct addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        struct addrinfo *res = nullptr;
        int g = getaddrinfo(host, "162", &hints, &res);
        if (g != 0) {
            kvx_log(LOG_ERR, "%s: getaddrinfo failed under SNMPfor send - %s ", gai_strerror(g), host);
            continue;
        }
        // Uses the first address getaddrinfo returned; further addresses of the same host are not
        // tried.
        if (sendto(fd, h->buf, h->len, 0, res->ai_addr, res->ai_addrlen) < 0) {
            kvx_log_errno(LOG_ERR, "sendto sockfd failure");
        } else {
            sent++;
            if (reason != TRAP_REASON_POWER_LOSS)
                kvx_log(LOG_DEBUG, v4 ? "Sent SNMP IPv4 trap to host %s" : "Sent SNMP IPv6 trap to host %s",
                        host);
        }
        freeaddrinfo(res);
    }
    close(fd);
    return sent;
}

}  // namespace

// A reference to the live settings, not a copy: a later trap_load_config changes what the caller
// sees through it.
const trap_settings &trap_current_settings() { return cfg; }

// Maps a reason to the specific-trap number of the message, so 24 gives 536 and 28 gives 532;
// anything outside 22 to 31 gives -1 and stops the build.
int trap_specific_type(int reason) {
    if (reason == 22) return 556;
    if (reason >= 23 && reason <= 25) return 536;
    if (reason >= 26 && reason <= 30) return 532;
    if (reason == 31) return 547;
    return -1;
}

// Each kind is loaded on its own and leaves the other's settings alone. An unknown type returns 0,
// the same as a disabled one.
int trap_load_config(int type) {
    char v[16];
    if (type == TRAP_KIND_SNMP) {
        // Cleared before reading, so a missing key or a failed load ends with the kind disabled
        // even if an earlier load had enabled it.
        cfg.snmp_enabled = 0;
        if (read_prop("trap_enable", v, sizeof v, TRAP_CONF_FILE) != 0) {
            kvx_log(LOG_ERR, "Could not get value of key trap_enable");
        } else if (strncmp(v, "on", 2) == 0) {
            cfg.snmp_enabled = 1;
            if (trap_conf_load() != 0) cfg.snmp_enabled = 0;
        }
        kvx_log(LOG_INFO, "snmp trap enable %d", cfg.snmp_enabled);
        return cfg.snmp_enabled;
    }
    if (type == TRAP_KIND_TAKEOVER) {
        cfg.takeover_enabled = 0;
        if (read_prop("takeover_enable", v, sizeof v, TAKEOVER_CONF_FILE) != 0) {
            kvx_log(LOG_ERR, "Could not get value of key takeover_enable");
        } else if (strncmp(v, "on", 2) == 0) {
            cfg.takeover_enabled = 1;
            if (takeover_conf_load() != 0) cfg.takeover_enabled = 0;
        }
        return cfg.takeover_enabled;
    }
    kvx_log(LOG_ERR, "Invalid type requested");
    return 0;
}

// Takes effect on takeover test notices (reason 22) built after this call; a message already in
// its slot keeps the old id.
void trap_set_test_id(int id) {
    snprintf(test_id, sizeof test_id, "%d", id);
    kvx_log(LOG_INFO, "Test takeover trap id is %s", test_id);
}

// The notice text; -1 for an unknown reason or a setting too long for its field.
int trap_build_text(int reason, int takeover, char *out, size_t outlen) {
    const trap_event *e = find_event(reason);
    if (e == nullptr) {
        kvx_log(LOG_ERR, "Unknown trap event type %d", reason);
        return -1;
    }
    std::string t = "Remote Management Event: type=";
    t += e->type;
    t += ", severity=";
    t += e->severity;
    t += ", event=";
    t += e->event;
    if (takeover) {
        if (e->secret) {
            char secret[33];
            int rc = read_prop("secret", secret, sizeof secret, TAKEOVER_CONF_FILE);
            // Code 4 is handled as a value too long for the field and fails the build, so a
            // shortened secret is never sent. Any other error sends the field empty.
            if (rc == 4) {
                kvx_log(LOG_ERR, "The takeover secret is longer than %zu characters", sizeof secret - 1);
                return -1;
            }
            if (rc != 0) secret[0] = '\0';
            t += ", ss=";
            t += secret;
        }
        char sysid[65];
        int rc = read_prop("SYSTEM_ID", sysid, sizeof sysid, KVX_CONFIG_FROM_TARMO);
        if (rc == 4) {
            kvx_log(LOG_ERR, "SYSTEM_ID is longer than %zu characters", sizeof sysid - 1);
            return -1;
        }
        t += ", system_id=";
        t += rc == 0 ? sysid : "unknown";
        if (reason == TRAP_REASON_TEST) {
            t += ", test_id=";
            t += test_id;
        }
    }
    // outlen includes the terminating NUL: with 1024 bytes the longest text that fits is 1023. A
    // longer text is refused, not cut.
    if (t.size() >= outlen) return -1;
    memcpy(out, t.c_str(), t.size() + 1);
    return 0;
}

// Writes version, community and trap body front to back, each builder moving p forward and
// reducing len. Three nested sequences get a header with a provisional length first, and the real
// lengths are filled in at the end, once p is known.
size_t snmp_build_trap_pdu(unsigned char *buf, size_t buflen, int family, int specific, const char *text) {
    kvx_openlog("libsnmp", KVX_LOG_OPTIONS, LOG_USER);
    // The SNMPv1 agent address field is four bytes and can hold only an IPv4 address, so an IPv6
    // message leaves it at zero and needs no module address.
    unsigned char agent_addr[4] = {0, 0, 0, 0};
    if (family == AF_INET) {
        // Sized for the longest dotted address: 15 characters and the NUL.
        char ip[16];
        if (read_prop("ip", ip, sizeof ip, KVX_CONFIG_TO_TARMO) != 0) {
            kvx_log(LOG_ERR, "Could not get IPv4 address from KVX");
            return 0;
        }
        struct addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(ip, nullptr, &hints, &res) != 0) {
            kvx_log(LOG_ERR, "getaddrinfo failed under Build IPv4 SNMP");
            return 0;
        }
        memcpy(agent_addr, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, 4);
        freeaddrinfo(res);
    }
    char serial[65];
    int src = read_prop("SYS_SERIAL_NUM", serial, sizeof serial, KVX_CONFIG_FROM_TARMO);
    // A serial number that is too long fails the message; one that cannot be read for another
    // reason is replaced by "unknown", because the trap is still useful without it.
    if (src == 4) {
        kvx_log(LOG_ERR, "SYS_SERIAL_NUM is longer than %zu characters", sizeof serial - 1);
        return 0;
    }
    if (src != 0) strcpy(serial, "unknown");

    // Counts the bytes still free, not the bytes written. Each builder returns null when its part
    // does not fit, which makes a short buffer end with 0.
    size_t len = buflen;
    unsigned char *p = buf;
    long version = SNMP_VERSION_1;
    unsigned char community[] = "public";
    size_t community_len = 6;
    if ((p = snmp_comstr_build(p, &len, community, &community_len, &version, 0)) == nullptr) {
        kvx_log(LOG_ERR, "auth build failed");
        return 0;
    }
    // Remembers where the trap header starts so that its length can be corrected later; vbl does
    // the same for the variable list.
    unsigned char *pdu = p;
    if ((p = asn_build_sequence(p, &len, SNMP_MSG_TRAP, 0)) == nullptr) {
        kvx_log(LOG_ERR, "header build failed");
        return 0;
    }
    oid enterprise[] = {1, 3, 6, 1, 4, 1, 32473};
    if ((p = asn_build_objid(p, &len, ASN_UNIVERSAL | ASN_PRIMITIVE | ASN_OBJECT_ID, enterprise,
                             OID_LENGTH(enterprise))) == nullptr) {
        kvx_log(LOG_ERR, "build enterprise failed");
        return 0;
    }
    if ((p = asn_build_string(p, &len, ASN_IPADDRESS, agent_addr, sizeof agent_addr)) == nullptr) {
        kvx_log(LOG_ERR, "build agent_addr failed");
        return 0;
    }
    long generic = SNMP_TRAP_ENTERPRISESPECIFIC;
    if ((p = asn_build_int(p, &len, ASN_INTEGER, &generic, sizeof generic)) == nullptr) {
        kvx_log(LOG_ERR, "build trap_type failed");
        return 0;
    }
    long spec = specific;
    if ((p = asn_build_int(p, &len, ASN_INTEGER, &spec, sizeof spec)) == nullptr) {
        kvx_log(LOG_ERR, "build specificType failed");
        return 0;
    }
    u_long ticks = uptime_hundredths();
    if ((p = asn_build_unsigned_int(p, &len, ASN_TIMETICKS, &ticks, sizeof ticks)) == nullptr) {
        kvx_log(LOG_ERR, "build timestampfailed");
        return 0;
    }
    unsigned char *vbl = p;
    if ((p = asn_build_sequence(p, &len, ASN_SEQUENCE | ASN_CONSTRUCTOR, 0)) == nullptr) {
        kvx_log(LOG_ERR, "build variable list failed");
        return 0;
    }
    // First of two variables: this one carries the notice text, the one after it the serial
    // number.
    oid text_oid[] = {1, 3, 6, 1, 4, 1, 32473, 1, 1, 12, 0};
    size_t text_oid_len = OID_LENGTH(text_oid);
    if ((p = snmp_build_var_op(p, text_oid, &text_oid_len, ASN_OCTET_STR, strlen(text),
                               reinterpret_cast<u_char *>(const_cast<char *>(text)), &len)) == nullptr) {
        kvx_log(LOG_ERR, "build varop failed");
        return 0;
    }
    oid serial_oid[] = {1, 3, 6, 1, 4, 1, 32473, 1, 1, 9, 0};
    size_t serial_oid_len = OID_LENGTH(serial_oid);
    if ((p = snmp_build_var_op(p, serial_oid, &serial_oid_len, ASN_OCTET_STR, strlen(serial),
                               reinterpret_cast<u_char *>(serial), &len)) == nullptr) {
        kvx_log(LOG_ERR, "build var2 (serialnum) failed");
        return 0;
    }
    // All three sequences end at p, so each is measured from its own header to the same end.
    // Correcting a length does not move any bytes, because the header keeps its 4-byte size.
    if (!fix_length(vbl, p, ASN_SEQUENCE | ASN_CONSTRUCTOR) || !fix_length(pdu, p, SNMP_MSG_TRAP) ||
        !fix_length(buf, p, ASN_SEQUENCE | ASN_CONSTRUCTOR))
        return 0;
    return static_cast<size_t>(p - buf);
}

// Builds the message for one reason, kind and family and stores it in its slot for a later send.
// It does not look at the enabled flags; its callers do that.
int trap_build_pdu(int reason, int takeover, int family) {
    int specific = trap_specific_type(reason);
    if (specific < 0) {
        kvx_log(LOG_ERR, "Could not get the trap type for reason %d", reason);
        return -1;
    }
    char text[1024];
    if (trap_build_text(reason, takeover, text, sizeof text) != 0) return -1;
    trap_half &h = slots[slot_index(reason, takeover)].half[half_index(family)];
    // Drops the previous message first, so a failed encoding leaves an invalid half rather than an
    // old message that still looks ready.
    memset(&h, 0, sizeof h);
    h.takeover = takeover;
    h.reason = reason;
    h.len = snmp_build_trap_pdu(h.buf, sizeof h.buf, family, specific, text);
    // The text can contain the takeover secret. explicit_bzero is used because an ordinary memset
    // of a buffer about to go out of scope may be optimised away.
    explicit_bzero(text, sizeof text);
    h.valid = h.len > 0;
    return h.valid ? 0 : -1;
}

// Builds both families whether or not they are in use at the moment; that is checked when sending.
// One family is enough for success, since IPv4 can fail alone when the module has no IPv4 address.
int snmp_trap_build(int reason) {
    if (!cfg.snmp_enabled) {
        kvx_log(LOG_ERR, "SNMP not enabled, not building trap");
        return -1;
    }
    int r4 = trap_build_pdu(reason, 0, AF_INET);
    if (r4 != 0) kvx_log(LOG_ERR, "Building SNMP IPv4 traps FAILED");
    if (kGen1) return r4;
    int r6 = trap_build_pdu(reason, 0, AF_INET6);
    if (r6 != 0) kvx_log(LOG_ERR, "Building SNMP IPv6 traps FAILED");
    if (r4 != 0 && r6 != 0) {
        kvx_log(LOG_ERR, "Building SNMP traps FAILED");
        return -1;
    }
    return 0;
}

// Builds only the half for the configured family. If the settings are reloaded with another
// family, the message has to be built again, because the send looks in the other half.
int takeover_trap_build(int reason) {
    if (!cfg.takeover_enabled) {
        kvx_log(LOG_ERR, "Takeover not enabled, not building trap");
        return -1;
    }
    if (trap_build_pdu(reason, 1, cfg.ip_family) != 0) {
        kvx_log(LOG_ERR, cfg.ip_family == AF_INET ? "Building the HW Assit trap for IPv4 failed"
                                                  : "Building the HW Assit trap for IPv6 failed");
        return -1;
    }
    return 0;
}

// 1 if an interface other than "lo" is up and has an address of the family. A failed query counts
// as not up, and the family is then skipped.
int trap_family_up(int family) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        kvx_log_errno(LOG_ERR, "GETIFADDRS failed while processing SNMP");
        return 0;
    }
    int up = 0;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address too, with ifa_addr null, so this test
        // must precede reading the family.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
        if (strcmp(i->ifa_name, "lo") == 0 || !(i->ifa_flags & IFF_UP)) continue;
        up = 1;
        break;
    }
    freeifaddrs(list);
    return up;
}

int snmp_trap_send_v4(int reason) { return send_hosts_family(reason, AF_INET); }
int snmp_trap_send_v6(int reason) { return send_hosts_family(reason, AF_INET6); }

// Sends messages built earlier, one family after the other. Returns 0 only if at least one family
// was tried and each one tried reached at least one host.
int snmp_trap_send_hosts(int reason) {
    if (!cfg.snmp_enabled) {
        kvx_log(LOG_ERR, "SNMP not enabled, not sending trap");
        return -1;
    }
    bool used = false, failed = false;
    int sent = 0;
    const int families[] = {AF_INET, AF_INET6};
    for (int family : families) {
        if (kGen1 && family != AF_INET) continue;
        // A family without a usable interface or without hosts is skipped, which is not a failure
        // unless it happens to both.
        if (!trap_family_up(family) || !has_hosts(family)) continue;
        used = true;
        int n = family == AF_INET ? snmp_trap_send_v4(reason) : snmp_trap_send_v6(reason);
        if (n <= 0) {
            kvx_log(LOG_ERR, family == AF_INET ? "Failure to send SNMP IPv4 traps" : "Failure to send SNMP IPv6 traps");
            failed = true;
        } else {
            sent += n;
        }
    }
    // Needs just one datagram sent: with two IPv4 hosts reached and IPv6 failed, the event is
    // recorded and the result is still -1. Power loss is left out because writing the record can
    // wait up to TRAP_SEL_WAIT_MS.
    if (sent > 0 && reason != TRAP_REASON_POWER_LOSS) (void)trap_send_sel(reason, 0);
    return (!used || failed) ? -1 : 0;
}

// The caller owns the returned descriptor and must close it. takeover affects only the wording of
// the log lines; the socket options are the same for both kinds.
int trap_open_socket(int family, int takeover) {
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, takeover ? "Fail to open socket"
                                        : (family == AF_INET ? "SNMP fail to open IPv4 socket"
                                                             : "SNMP fail to open IPv6 socket"));
        return -1;
    }
    int rc = set_prio(fd, family);
    if (rc != 0) {
        kvx_log_errno(LOG_ERR, rc == -1 ? "SNMP setsockopt SOL_IP failed"
                                        : (takeover ? "Takeover setsockopt SOL_SOCKET failed"
                                                    : "SNMP setsockopt SOL_SOCKETfor sockfd failed"));
        // Closed after logging, so that close() cannot change the errno being reported.
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the stored notice to the partner repeat_count times, as UDP gives no sign of a lost
// datagram. The message must have been built for the same reason and the current family.
int takeover_trap_send_partner(int reason) {
    if (!cfg.takeover_enabled) {
        kvx_log(LOG_ERR, "Takeover not enabled, not sending trap");
        return -1;
    }
    const int family = cfg.ip_family;
    const trap_half *h = built_half(reason, 1, family);
    if (h == nullptr) {
        if (family == AF_INET) kvx_log(LOG_INFO, "Invalid HW Assist IPv4 Trap buffer");
        return -1;
    }
    int fd = trap_open_socket(family, 1);
    if (fd < 0) return -1;
    struct addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo *res = nullptr;
    int g = getaddrinfo(cfg.partner, cfg.partner_port_text, &hints, &res);
    if (g != 0) {
        kvx_log(LOG_ERR, "getaddrinfo failed under  HW Assist Takeover for send - %s", gai_strerror(g));
        close(fd);
        return -1;
    }
    int sent = 0;
    int rc = 0;
    for (int i = 0; i < cfg.repeat_count; i++) {
        if (sendto(fd, h->buf, h->len, 0, res->ai_addr, res->ai_addrlen) < 0) {
            // An interrupted send uses up one of the attempts: with a repeat_count of 3 and one
            // interruption, two copies go out. If every attempt is interrupted, sent stays 0 and
            // the call fails.
            if (errno == EINTR) continue;
            kvx_log_errno(LOG_ERR, "sendto failure");
            rc = -1;
            break;
        }
        sent++;
        // The periodic message is sent once however high repeat_count is.
        if (reason == TRAP_REASON_PERIODIC) break;
    }
    freeaddrinfo(res);
    close(fd);
    // A send error fails the call even if earlier copies went out, and then no event-log record is
    // written.
    if (rc != 0 || sent == 0) return -1;
    if (reason != TRAP_REASON_POWER_LOSS && reason != TRAP_REASON_PERIODIC) {
        const trap_event *e = find_event(reason);
        kvx_log(LOG_DEBUG, "Sent HW Assist trap %s to %s, repeat count %d", e ? e->event : "?", cfg.partner,
                cfg.repeat_count);
        (void)trap_send_sel(reason, 1);
    }
    return 0;
}

// Build and send in one step. If only one family could be built, the other one still makes the
// send fail when it is up and has hosts, although the good family's traps have gone out.
int snmp_trap_send(int reason) {
    if (snmp_trap_build(reason) != 0) return -1;
    if (snmp_trap_send_hosts(reason) != 0) {
        kvx_log(LOG_ERR, "Sending one of more SNMP traps failed");
        return -1;
    }
    return 0;
}

int takeover_trap_send(int reason) {
    if (takeover_trap_build(reason) != 0) return -1;
    if (takeover_trap_send_partner(reason) != 0) {
        kvx_log(LOG_ERR, "Sending the HW Assist trap failed");
        return -1;
    }
    return 0;
}

// Counts since the process started; nothing here resets it, so callers compare two readings.
unsigned long trap_sel_dropped() { return sel_dropped; }

// Records a sent message in the event log. Both send paths ignore the result, so a full log does
// not turn a delivered trap into a failure.
int trap_send_sel(int reason, int takeover) {
    const trap_event *e = find_event(reason);
    if (e == nullptr) return -1;
    sel_record rec{};
    rec.timestamp = static_cast<uint32_t>(kvx_time_now());
    rec.severity = e->log_severity;
    rec.type = SEL_TRAP;
    be32 r;
    r = static_cast<uint32_t>(reason);
    // The reason fills the first four data bytes; the readable text follows at offset 4, copied
    // without its NUL.
    memcpy(rec.data, &r, sizeof r);
    // The longest text, "hwassist power_cycle_via_kvx (24)", has 33 characters, so no current
    // table entry is cut. A longer event name would be shortened by snprintf.
    char text[39];
    snprintf(text, sizeof text, "%s %s (%d)", takeover ? "hwassist" : "SNMP", e->event, reason);
    memcpy(rec.data + 4, text, strlen(text));
    // Any local user can fill the event log's queue: the trap waits for it a bounded time only.
    if (sel_send_records_within(1, 1, &rec, TRAP_SEL_WAIT_MS) != 0) {
        ++sel_dropped;
        // Static, so the limit holds across calls; each drop is counted even when its log line is
        // held back.
        static kvx_log_limit limit;
        KVX_LOG_LIMITED(limit, LOG_ERR, "Cound not send trap sel msg");
        return -1;
    }
    kvx_log(LOG_DEBUG, "Trap sel msg sent reason %s", e->event);
    return 0;
}
