// skmd_init: start-up, configuration, appliance and module facts, clock check, status and the
// pro-active alerts.
#include "skmd/skmd_init.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "qvcrypt/qvcrypt.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_cmd.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_msg.h"

namespace {

// Takes skmd from process start to a detached daemon with its queue, statistics, configuration and
// appliance facts, and then judges whether it is ready. The readers fill g_config and g_tarmo and
// record success or failure as flag pairs in g_config.flags; skmd_get_status combines those flags
// with the policy and the clock state. It also sends vitald an alert when the verdict, or the
// engine's result while the verdict is good, has changed. g_config must be cleared before either
// reader runs, since both leave flags in it. The command runner and the regular-expression helpers
// serve the version and board readers.
constexpr const char *kModule = "skmd_init";

// Handed out as a writable pointer by skmd_get_config. The functions here only read the engine
// flags and the time state, so those must be set through that pointer before the status can turn
// good.
skmd_config g_config;
skmd_tarmo_info g_tarmo;
int g_last_status = 0;        // 0 before the first computation
// The engine status that the last alert took into account. Comparing against it keeps an unchanged
// result from being reported on every status computation.
uint32_t g_alert_ae_status = 0;
int g_wait_passes = 0;

std::string conf_path() { return kvx_board_path(SKMD_CONF_FILE); }

// Copies at most size - 1 characters and ends the text.
void copy_text(char *dst, size_t size, const char *src) {
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Reads key into buf (size bytes); a missing key or a value that does not fit reads as none.
bool read_key(const char *key, char *buf, int size, const std::string &file) {
    return get_tuple_prop(key, buf, size, file.c_str()) == 0;
}

// The URL for a log line: without the user-info part.
std::string url_for_log(const char *url) {
    std::string u = url;
    const size_t scheme = u.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    // The host part ends at the first slash, question mark or hash, so an @ further on in a path
    // or query is not taken for the end of a user name.
    const size_t end = u.find_first_of("/?#", start);
    // The last @ is searched for, so a password that itself contains an @ is removed whole.
    const size_t at = u.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) u.erase(start, at + 1 - start);
    return u;
}

}  // namespace

skmd_config *skmd_get_config() { return &g_config; }
skmd_tarmo_info *skmd_get_tarmo_info() { return &g_tarmo; }

// Makes the next skmd_get_status behave like the first one after start-up, so an unchanged good
// status posts the data items and is alerted again. The configuration and the appliance facts
// stay.
void skmd_init_reset_memory() {
    g_last_status = 0;
    g_alert_ae_status = 0;
    g_wait_passes = 0;
}

// One letter or digit is enough to count as set; null, an empty text and the single space that
// skmd_read_config stores for a missing value all count as not set.
int skmd_str_is_set(const char *text) {
    if (text == nullptr) return 0;
    for (; *text != '\0'; ++text) {
        // The cast matters because isalnum is undefined for the negative values that a plain char
        // can hold.
        if (std::isalnum(static_cast<unsigned char>(*text)) != 0) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- start-up

void skmd_make_tempdir() {
    // Every failure in here ends the process with status 1. skmd_init_start calls it before
    // detaching, so whoever started skmd can still see that status.
    const std::string dir = kvx_board_path(SKMD_TEMP_DIR);
    struct stat st{};
    if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // A file or a link (never followed): removed, its target untouched.
        unlink(dir.c_str());
    }
    // The umask is narrowed so that the directory is never open to others, not even briefly, and
    // is put back at once because it applies to the whole process. The errno of mkdir is kept
    // across that call.
    const mode_t old = umask(077);
    const int made = mkdir(dir.c_str(), 0700);
    const int made_errno = errno;
    umask(old);
    // A directory that already exists is normal after an earlier run; whether it may be used is
    // decided by the checks below.
    if (made != 0 && made_errno != EEXIST) {
        errno = made_errno;
        kvx_log_errno(LOG_ERR, "Internal error SKMD-230 - tempdir creation failed");
        exit(1);
    }
    // Checked on what was opened, without following a link: the directory skmd keeps.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The facts come from the open descriptor, so they describe the very directory that fchmod
    // changes later, even if the path is replaced in between.
    if (dfd < 0 || fstat(dfd, &st) != 0) {
        kvx_log_errno(LOG_ERR, "Internal error SKMD-230 - tempdir creation failed");
        exit(1);
    }
    // The first objection wins. A directory of skmd's own with mode 0755 is narrowed to 0700 and
    // accepted, while 0777 is refused without a repair, because narrowing it would not remove
    // files already put there.
    const char *refused = nullptr;
    if (st.st_uid != geteuid())
        refused = "belongs to another user";
    else if ((st.st_mode & S_IWOTH) != 0)
        refused = "may be written by any user, so files could have been planted there";
    // Only skmd's user may enter it: the names of its files stay its own.
    else if ((st.st_mode & 07777) != 0700 && fchmod(dfd, 0700) != 0)
        refused = "cannot be closed to other users";
    close(dfd);
    if (refused != nullptr) {
        kvx_log(LOG_ERR, "%s %s (owner uid %u, mode %04o): skmd keeps its files only in a directory of its own",
                dir.c_str(), refused, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        // No system call need have failed on this path, so errno is given a fitting value for the
        // log line that prints it.
        errno = EPERM;
        kvx_log_errno(LOG_ERR, "Internal error SKMD-230 - tempdir creation failed");
        exit(1);
    }
}

// Clears buffer files that an earlier run left behind. It is done at start, before this run has
// made any of its own, because the name alone cannot tell old files from new ones.
void skmd_remove_stale_buffers() {
    const std::string dir = kvx_board_path(SKMD_TEMP_DIR);
    const std::string templ = SKMD_BUF_TEMPLATE;
    // Takes the last path component without its six placeholder characters. For /t/buf.XXXXXX the
    // slash is at 2 and the size is 13, so 13 - 2 - 1 - 6 = 4 characters remain: buf. with its
    // dot. The template must therefore contain a slash and end in six placeholders.
    const std::string prefix = templ.substr(templ.rfind('/') + 1, templ.size() - templ.rfind('/') - 1 - 6);
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    // On success the stream owns the descriptor and closedir closes it; only the failure path
    // below closes it directly.
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        close(dfd);
        return;
    }
    // Names are collected first and removed after the scan, since POSIX leaves open how readdir
    // treats entries that change while it runs.
    std::vector<std::string> stale;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) stale.push_back(name);
    }
    // Removal is relative to the opened directory, so a replaced path cannot redirect it. Failures
    // are ignored and a leftover simply stays.
    for (const std::string &name : stale) unlinkat(dirfd(d), name.c_str(), 0);
    closedir(d);
}

int skmd_init_start(int level) {
    skmd_set_log_mode(level);
    skmd_make_tempdir();
    kvx_daemonize("Skmd:", SKMD_PID_FILE);
    return skmd_init_detached();
}

// Invalid configuration or missing appliance facts do not stop the start: the result is 0 in
// either case, and the flags make skmd_get_status report bad with a reason.
int skmd_init_detached() {
    skmd_remove_stale_buffers();
    skmd_msgq_init();
    skmd_stats_open(kvx_board_path(SKMD_STATS_FILE).c_str());
    skmd_stat_inc(SKMD_STAT_STARTS);
    skmd_zero_run_stats();
    skmd_set_job_stat("AE_Agent_version", SKMD_AGENT_VERSION);
    g_config = skmd_config{};
    // Only -1 means invalid. A result of 1, which says that settings changed, is as good as 0 here
    // because everything is new at start.
    if (skmd_read_config() == -1) {
        g_config.flags = (g_config.flags & ~SKMD_FLAG_CONFIG_OK) | SKMD_FLAG_CONFIG_BAD;
    } else {
        g_config.flags = (g_config.flags & ~SKMD_FLAG_CONFIG_BAD) | SKMD_FLAG_CONFIG_OK;
    }
    skmd_init_tarmo_info();
    skmd_log_msg(LOG_DEBUG, "End of skmd_init_start in %s", kModule);
    return 0;
}

// ---------------------------------------------------------------- skm_conf

int skmd_read_config() {
    // Reads the settings straight into g_config: 1 when a compared setting changed, 0 when none
    // did, -1 at the first invalid one. After -1 the fields read so far hold their new values and
    // later ones their old values. The config id is not among the compared settings.
    skmd_config &c = g_config;
    const std::string file = conf_path();
    int changed = 0;

    if (std::strlen(SKMD_DEFAULT_OWNER) >= sizeof c.owner - 1) {
        skmd_log_msg(LOG_ERR, "DRM owner value (%s) exceeds size (%d)", SKMD_DEFAULT_OWNER, 100);
        return -1;
    }
    copy_text(c.owner, sizeof c.owner, SKMD_DEFAULT_OWNER);
    // Unlike the owner above, an overlong subject does not end the read: it is logged and
    // copy_text cuts it.
    if (std::strlen(SKMD_TELO_SUBJECT) >= sizeof c.telo_subject) {
        skmd_log_msg(LOG_ERR, "TELO Subject (%s) exceeds size (%d)", SKMD_TELO_SUBJECT, 200);
    }
    copy_text(c.telo_subject, sizeof c.telo_subject, SKMD_TELO_SUBJECT);

    char buf[128];

    // Config id.
    if (read_key("skm_cfg_key_cfg_id", buf, 20, file)) {
        const long id = std::strtol(buf, nullptr, 10);
        // Accepts 1 to 2147483646. The excluded 2147483647 is also what strtol returns on overflow
        // where long has 32 bits.
        if (id > 0 && id != 2147483647L && id < 2147483647L) {
            c.config_id = static_cast<uint32_t>(id);
        } else {
            c.config_id = 0;
            skmd_log_msg(LOG_ERR, "Error computing config id. Using default config id 0");
        }
    } else {
        c.config_id = 0;
        skmd_log_msg(LOG_ERR, "Error reading config id string. Using default config id 0.");
    }

    // Policy.
    const uint32_t old_policy = c.policy_enabled;
    if (read_key("skm_cfg_key_policy_enable", buf, 10, file)) {
        // Only the exact text yes enables the policy; Yes, 1 or a missing key disables it.
        c.policy_enabled = std::strcmp(buf, "yes") == 0 ? 1 : 0;
        if (c.policy_enabled == 0) skmd_log_msg(LOG_DEBUG, "Remote Support Policy disabled (%d)", 0);
    } else {
        c.policy_enabled = 0;
        skmd_log_msg(LOG_ERR, "No value for %s. Setting to Disabled.", "skm_cfg_key_policy_enable");
    }
    if (c.policy_enabled != old_policy) changed = 1;

    // Server URL: a configured URL that does not fit the field makes the configuration invalid
    // (cutting it would aim the engine at another address).
    char old_url[128];
    copy_text(old_url, sizeof old_url, c.url);
    {
        char url[128];
        // Called directly instead of through read_key, which would turn a value that is too long
        // into a missing one and so select the default URL.
        const int rc = get_tuple_prop("skm_cfg_key_brc_url", url, sizeof url, file.c_str());
        if (rc == TUPLE_ERR_TOOBIG) {
            skmd_log_msg(LOG_ERR, "Configured URL length exceeds size (%d)", 128);
            return -1;
        }
        if (rc == 0) {
            copy_text(c.url, sizeof c.url, url);
        } else {
            skmd_log_msg(LOG_ERR, "No value for %s. Using default (%s)", "skm_cfg_key_brc_url", SKMD_DEFAULT_URL);
            if (std::strlen(SKMD_DEFAULT_URL) >= sizeof c.url) {
                skmd_log_msg(LOG_ERR, "Default URL (%s) length exceeds size (%d)", SKMD_DEFAULT_URL, 128);
                return -1;
            }
            copy_text(c.url, sizeof c.url, SKMD_DEFAULT_URL);
        }
    }
    if (std::strcmp(old_url, c.url) != 0) changed = 1;

    // Proxy enable.
    const uint32_t old_proxy = c.proxy_enabled;
    if (read_key("skm_cfg_key_proxy_enable", buf, 10, file)) {
        c.proxy_enabled = std::strcmp(buf, "yes") == 0 ? 1 : 0;
    } else {
        c.proxy_enabled = 0;
        skmd_log_msg(LOG_ERR, "No value for %s. Setting to Disabled", "skm_cfg_key_proxy_enable");
    }
    if (c.proxy_enabled != old_proxy) changed = 1;

    // Protocol.
    const uint32_t old_protocol = c.proxy_protocol;
    // Cleared first, so a missing or unknown protocol, including one in lower case, ends as none.
    // That is an error only while the proxy is enabled.
    c.proxy_protocol = SKMD_PROXY_NONE;
    if (read_key("skm_cfg_key_proxy_protocol", buf, 10, file)) {
        if (std::strcmp(buf, "HTTP") == 0) c.proxy_protocol = SKMD_PROXY_HTTP;
        if (std::strcmp(buf, "SOCKS") == 0) c.proxy_protocol = SKMD_PROXY_SOCKS;
    }
    if (c.proxy_protocol != old_protocol) changed = 1;
    if (c.proxy_enabled == 1 && c.proxy_protocol == SKMD_PROXY_NONE) {
        skmd_log_msg(LOG_ERR, "Proxy enabled but did not find proxy protocol value");
        return -1;
    }

    // Host.
    char old_host[128];
    copy_text(old_host, sizeof old_host, c.proxy_host);
    if (!read_key("skm_cfg_key_proxy_host", c.proxy_host, sizeof c.proxy_host, file)) {
        // The single space stands for no value: skmd_str_is_set finds no letter or digit in it, so
        // the check below rejects it when the proxy is enabled.
        copy_text(c.proxy_host, sizeof c.proxy_host, " ");
    }
    if (std::strcmp(old_host, c.proxy_host) != 0) changed = 1;
    if (c.proxy_enabled == 1 && skmd_str_is_set(c.proxy_host) == 0) {
        skmd_log_msg(LOG_ERR, "Proxy enabled but did not find Proxy server value");
        return -1;
    }

    // Port: decimal, 0x hexadecimal or leading-0 octal; above 65535 is no port either.
    const uint32_t old_port = c.proxy_port;
    c.proxy_port = 0;
    if (read_key("skm_cfg_key_proxy_port", buf, 10, file)) {
        char *end = nullptr;
        // strtoul sets errno only on failure, so an older error would otherwise make a good port
        // look bad.
        errno = 0;
        const unsigned long port = std::strtoul(buf, &end, 0);
        // 8080 gives 8080, 0x50 gives 80 and 010 gives 8. 70000 and -1, which wraps to a huge
        // unsigned value, leave the port at 0, the mark for no port.
        if (errno == 0 && end != buf && port <= 65535) c.proxy_port = static_cast<uint32_t>(port);
    }
    if (c.proxy_port != old_port) changed = 1;
    if (c.proxy_enabled == 1 && c.proxy_port == 0) {
        skmd_log_msg(LOG_ERR, "Proxy enabled but did not find Proxy Port number value");
        return -1;
    }

    // Credentials.
    const uint32_t old_cred = c.proxy_use_credentials;
    if (read_key("skm_cfg_key_proxy_use_credentials", buf, 10, file)) {
        c.proxy_use_credentials = std::strcmp(buf, "yes") == 0 ? SKMD_CRED_YES : SKMD_CRED_NO;
    } else {
        c.proxy_use_credentials = SKMD_CRED_NO;
        skmd_log_msg(LOG_ERR, "No value for (%s) Setting to Disabled", "skm_cfg_key_proxy_use_credentials");
    }
    if (c.proxy_use_credentials != old_cred) changed = 1;

    // User.
    char old_user[128];
    copy_text(old_user, sizeof old_user, c.proxy_user);
    if (!read_key("skm_cfg_key_proxy_username", c.proxy_user, sizeof c.proxy_user, file)) {
        copy_text(c.proxy_user, sizeof c.proxy_user, " ");
    }
    if (std::strcmp(old_user, c.proxy_user) != 0) changed = 1;
    if (c.proxy_use_credentials == SKMD_CRED_YES && skmd_str_is_set(c.proxy_user) == 0) {
        skmd_log_msg(LOG_ERR, "Proxy enabled but did not find Proxy username value");
        return -1;
    }

    // Password, in clear only in this block; never logged.
    char old_password[128];
    copy_text(old_password, sizeof old_password, c.proxy_password);
    // A missing password does not invalidate the configuration, unlike a missing user name when
    // credentials are in use.
    if (get_tuple_passwd("skm_cfg_key_proxy_password", c.proxy_password, sizeof c.proxy_password, file.c_str()) != 0) {
        copy_text(c.proxy_password, sizeof c.proxy_password, " ");
        skmd_log_msg(LOG_ERR, "No value for %s. Setting to NULL.", "skm_cfg_key_proxy_password");
    }
    if (std::strcmp(old_password, c.proxy_password) != 0) changed = 1;
    // A plain memset on an array that is not read again may be optimised away; explicit_bzero is
    // not.
    explicit_bzero(old_password, sizeof old_password);

    skmd_log_msg(LOG_INFO, "skmd loaded with config id %d", static_cast<int>(c.config_id));
    skmd_log_msg(LOG_DEBUG, "End of skmd_read_config in %s", kModule);
    return changed;
}

// ---------------------------------------------------------------- appliance facts

int skmd_read_tarmo_info() {
    const std::string file = kvx_board_path(SKMD_TARMO_FILE);
    struct stat st{};
    if (stat(file.c_str(), &st) != 0) {
        skmd_log_msg(LOG_ERR, "Tuple file (%s) does not exist.", file.c_str());
        return -1;
    }
    skmd_tarmo_info &t = g_tarmo;
    // The system id is the one required key: without it the read fails before the other fields are
    // touched. The keys below are only logged when missing.
    if (!read_key("SYSTEM_ID", t.system_id, sizeof t.system_id, file)) {
        skmd_log_msg(LOG_ERR, "Could not get config value for %s from file %s", "SYSTEM_ID", file.c_str());
        return -1;
    }
    // All of these fields are read with a size of 128, so a field added to the table must hold at
    // least 128 bytes.
    const struct {
        const char *key;
        char *field;
    } texts[] = {{"HOSTNAME", t.hostname}, {"MODEL", t.model}, {"SYS_SERIAL_NUM", t.serial}};
    for (const auto &k : texts) {
        if (!read_key(k.key, k.field, 128, file)) {
            skmd_log_msg(LOG_ERR, "Could not get config value for %s from file %s", k.key, file.c_str());
        }
    }
    // These fields get 1 for the exact text on and 2 for anything else, including a missing key. A
    // value of 0 means that the read did not come this far.
    const struct {
        const char *key;
        uint32_t *field;
    } flags[] = {{"telo_enabled", &t.telo_enabled}, {"telo_to_orvane_enabled", &t.telo_orvane_enabled}};
    for (const auto &k : flags) {
        char buf[10];
        if (read_key(k.key, buf, sizeof buf, file)) {
            *k.field = std::strcmp(buf, "on") == 0 ? 1 : 2;
        } else {
            *k.field = 2;
            skmd_log_msg(LOG_ERR, "Could not get config value for %s from file %s", k.key, file.c_str());
        }
    }
    return 0;
}

// Missing information counts as up: only a tarmo_status that is present and differs from up gives
// status 2. The result is 0 in every case.
int skmd_read_runtime_registry() {
    const std::string file = kvx_board_path(SKMD_REGISTRY_FILE);
    struct stat st{};
    if (stat(file.c_str(), &st) != 0) {
        skmd_log_msg(LOG_ERR, "Tuple file (%s) does not exist. Setting tarmo status as UP", file.c_str());
        g_tarmo.status = 1;
        return 0;
    }
    char buf[32];
    if (!read_key("tarmo_status", buf, sizeof buf, file)) {
        skmd_log_msg(LOG_ERR, "Could not get alue for %s from file %s. Setting status as UP", "tarmo_status",
                     file.c_str());
        g_tarmo.status = 1;
        return 0;
    }
    g_tarmo.status = std::strcmp(buf, "up") == 0 ? 1 : 2;
    return 0;
}

namespace {

int skmd_read_fw_version() {
    FILE *out = skmd_run_cmd(kvx_board_path(SKMD_VERSION_CMD).c_str(), "-e -r", "r");
    if (out == nullptr) return -1;
    char line[200];
    while (fgets(line, sizeof line, out) != nullptr) {
        if (line[0] == '\0') continue;
        // The last non-empty line wins, since each match overwrites the previous one. The pattern
        // leaves out the newline, and a blank line gives an empty match, which leaves the stored
        // version alone.
        skmd_regex_extract("\\([^\n]*\\)", line, g_tarmo.fw_version, sizeof g_tarmo.fw_version, REG_ICASE, 1);
    }
    skmd_close_cmd(out);
    skmd_log_msg(LOG_ERR, "KVX firmware version is (%s)", g_tarmo.fw_version);
    return 0;
}

// Every line is tried against all three patterns, and a line that does not match leaves its field
// alone. serial#=A12 stores A12. If the command cannot be run, the fields keep what they had and
// the result is still 0.
int skmd_read_board_env() {
    FILE *out = skmd_run_cmd(kvx_board_path(SKMD_FW_PRINTENV).c_str(), nullptr, "r");
    if (out != nullptr) {
        char line[200];
        while (fgets(line, sizeof line, out) != nullptr) {
            skmd_regex_extract("serial#=\\([^\n]*\\)", line, g_tarmo.kvx_serial, sizeof g_tarmo.kvx_serial, REG_ICASE, 1);
            skmd_regex_extract("part#=\\([^\n]*\\)", line, g_tarmo.part_number, sizeof g_tarmo.part_number, REG_ICASE, 1);
            skmd_regex_extract("rev#=\\([^\n]*\\)", line, g_tarmo.hw_revision, sizeof g_tarmo.hw_revision, REG_ICASE, 1);
        }
        skmd_close_cmd(out);
    }
    skmd_log_msg(LOG_ERR, "KVX revision (%s), part number (%s) and serial number (%s)", g_tarmo.hw_revision,
                 g_tarmo.part_number, g_tarmo.kvx_serial);
    return 0;
}

}  // namespace

int skmd_read_kvx_info() {
    skmd_read_fw_version();
    skmd_read_board_env();
    return 0;
}

// Clears g_tarmo and sets the defaults before any reader runs. The ping rate goes to three places,
// the record, the job statistic and the run statistics, which have to agree.
int skmd_init_tarmo_info() {
    g_tarmo = skmd_tarmo_info{};
    g_tarmo.ping_rate = 300;
    skmd_set_job_stat("Ping_rate", "300");
    skmd_get_stats().ping_rate = 300;
    g_tarmo.entitlement = SKMD_ENT_UNINITIALIZED;
    skmd_set_job_stat("DUX_entitlement_status", "Uninitialized");
    copy_text(g_tarmo.device_model, sizeof g_tarmo.device_model, SKMD_DEVICE_MODEL);
    if (skmd_read_tarmo_info() == -1) {
        g_config.flags = (g_config.flags & ~SKMD_FLAG_TARMO_OK) | SKMD_FLAG_TARMO_BAD;
    } else {
        g_config.flags = (g_config.flags & ~SKMD_FLAG_TARMO_BAD) | SKMD_FLAG_TARMO_OK;
    }
    // The registry and the board facts do not influence the flags; only skmd_read_tarmo_info
    // decides between OK and BAD.
    skmd_read_runtime_registry();
    skmd_read_kvx_info();
    return 0;
}

// ---------------------------------------------------------------- clock

namespace {

// Gives 1 January 2008, midnight local time, as seconds. tm_year counts from 1900, and tm_isdst of
// -1 lets mktime work out daylight saving itself.
time_t skmd_valid_date() {
    struct tm tm{};
    tm.tm_year = 2008 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// 3 good, 2 wait, 1 set the clock, -1 error. Elapsed time on the monotonic clock.
int skmd_time_verdict(long long start, time_t valid) {
    // start is a monotonic second count, so the waiting time stays right even when the wall clock
    // jumps.
    struct timespec now{};
    if (kvx_clock().wall_now(&now) != 0) {
        kvx_log_errno(LOG_ERR, "Could not get current time");
        return -1;
    }
    if (now.tv_sec >= valid) return 3;
    const long long elapsed = static_cast<long long>(kvx_mono_now().tv_sec) - start;
    // With start at 100, a monotonic time of 639 has 539 seconds elapsed and still waits, while
    // 640 reaches 540 and asks for the clock to be set. From 86400 seconds on, the clock is
    // accepted as it stands.
    if (elapsed < 540) return 2;
    if (elapsed < 86400) return 1;
    return 3;
}

}  // namespace

// A start of 0 means not set and is refused. Only the verdict to set the clock changes anything
// outside; afterwards the clock is at the valid date, so later calls find it good unless it is set
// back.
int skmd_chk_time(long long start) {
    if (start == 0) {
        skmd_log_msg(LOG_ERR, "Did not set the start time");
        return -1;
    }
    const time_t valid = skmd_valid_date();
    if (valid == static_cast<time_t>(-1)) {
        kvx_log_errno(LOG_ERR, "Could not get time in seconds for SSL valid date");
        return -1;
    }
    int verdict = skmd_time_verdict(start, valid);
    if (verdict == 1) {
        char text[64];
        // ctime_r needs at least 26 bytes and ends its text with a newline, which is cut off for
        // the log line.
        ctime_r(&valid, text);
        text[strcspn(text, "\n")] = '\0';
        skmd_log_msg(LOG_ERR, "Setting KVX system time to (%s)", text);
        if (kvx_set_wall_clock(valid) != 0) {
            kvx_log_errno(LOG_ERR, "Could not set KVX sys time to SSL valid date");
            return -1;
        }
        verdict = 3;
        return verdict;
    }
    if (verdict == 3) {
        skmd_log_msg(LOG_ERR, "KVX Time is good");
        return 3;
    }
    if (verdict == 2) {
        // Called repeatedly while waiting, so only every hundredth wait is logged.
        if (++g_wait_passes >= 100) {
            skmd_log_msg(LOG_ERR, "Waiting to see KVX System time would be good");
            g_wait_passes = 0;
        }
        return 2;
    }
    skmd_log_msg(LOG_ERR, "Incorrect return code got (%d)", verdict);
    return -1;
}

// ---------------------------------------------------------------- status

int skmd_get_status() {
    // Asking for the status has effects: a turn to good posts all data items, and a change may
    // send an alert. The old status is stored over only at the end, because both steps compare
    // with it.
    const uint32_t need = SKMD_FLAG_TARMO_OK | SKMD_FLAG_CONFIG_OK | SKMD_FLAG_ENGINE_OK;
    const int status = g_config.policy_enabled == 1 && (g_config.flags & need) == need &&
                               g_config.time_state == SKMD_TIME_GOOD
                           ? SKMD_STATUS_GOOD
                           : SKMD_STATUS_BAD;
    if (status == SKMD_STATUS_GOOD && g_last_status != SKMD_STATUS_GOOD) skmd_post_all_data_items();
    skmd_send_pro_alert(status, g_last_status);
    g_last_status = status;
    return status;
}

// The first reason that applies wins, so a disabled policy hides a bad configuration. The buffer
// must hold 512 bytes.
void skmd_status_text(char *buffer) {
    // Stays in place when no cause below matches, for example when neither engine flag has been
    // set yet although everything else is good.
    const char *text = "Unknown error";
    if (g_config.policy_enabled != 1) {
        text = "Remote Support Policy is disabled";
    } else if ((g_config.flags & SKMD_FLAG_TARMO_BAD) != 0) {
        text = "Internal error SKMD-280 - configuration read failed";
    } else if ((g_config.flags & SKMD_FLAG_CONFIG_BAD) != 0) {
        text = "BRC or Proxy configuration is not valid";
    } else if ((g_config.flags & SKMD_FLAG_ENGINE_BAD) != 0) {
        text = "Internal error SKMD-290 - unable to apply SKM configuration";
    } else if (g_config.time_state != SKMD_TIME_GOOD) {
        text = "Waiting for KVX time to be set";
    }
    skmd_snprintf(buffer, 512, "%s", text);
}

namespace {

// Builds the form of a health-check reply without a request behind it. The message is 560 bytes
// long, ending with the four-byte config id at 556, so component_code at 560 lies outside it and
// must not be written.
skmd_cmd *skmd_new_alert_msg() {
    auto *m = static_cast<skmd_cmd *>(skmd_new_msg(SKM_CMD_LEN_REPLY, KVX_MSG_TYPE_SKM, KVX_QKEY_SKMD));
    if (m == nullptr) {
        skmd_log_msg(LOG_ERR, "Could not create msg structure for pro-active alerts");
        return nullptr;
    }
    m->kind = SKM_KIND_RESPONSE;
    m->command = SKM_CMD_HEALTH_CHECK;
    m->data_len = 4;
    m->data = g_config.config_id;
    return m;
}

// 1 when the message holds an alert to send.
int skmd_pro_cfg_alerts(skmd_cmd *m, int new_status, const ae_error *e) {
    if (m == nullptr) {
        skmd_log_msg(LOG_ERR, "Passed in NULL value for p_skmd_cmd in skmd_pro_cfg_alerts");
        return 0;
    }
    if (e == nullptr) {
        skmd_log_msg(LOG_ERR, "Passed in NULL value for p_ae_error in skmd_pro_cfg_alerts");
        return 0;
    }
    // A bad status is reported with skmd's own reason and the engine's result is not consulted. On
    // a turn to good the engine's result decides, and if it is neither success nor error, 0 is
    // returned and nothing is sent.
    if (new_status == SKMD_STATUS_BAD) {
        char text[512];
        skmd_status_text(text);
        m->status = SKM_STATUS_NOT_READY;
        skmd_snprintf(m->text, sizeof m->text, "%s", text);
        return 1;
    }
    if (e->status == SKMD_AE_SUCCESS) {
        m->status = SKM_STATUS_GOOD;
        return 1;
    }
    if (e->status == SKMD_AE_ERROR) {
        m->status = SKM_STATUS_DRM_ERROR;
        skmd_snprintf(m->text, sizeof m->text, "%s", e->text);
        return 1;
    }
    return 0;
}

// Used while the status stays good and only the engine's result moved. An error also posts the
// HealthCheck item, which the alerts for a status change do not do.
int skmd_pro_rt_alerts(skmd_cmd *m, const ae_error *e) {
    if (m == nullptr) {
        skmd_log_msg(LOG_ERR, "Passed in NULL value for p_skmd_cmd in skmd_pro_rt_alerts");
        return 0;
    }
    if (e == nullptr) {
        skmd_log_msg(LOG_ERR, "Passed in NULL value for p_ae_error in skmd_pro_rt_alerts");
        return 0;
    }
    if (e->status == SKMD_AE_SUCCESS) {
        m->status = SKM_STATUS_GOOD;
        return 1;
    }
    if (e->status == SKMD_AE_ERROR) {
        m->status = SKM_STATUS_DRM_ERROR;
        skmd_snprintf(m->text, sizeof m->text, "%s", e->text);
        skmd_post_digital_item("HealthCheck", 1, AE_DRM_QUALITY_GOOD);
        return 1;
    }
    return 0;
}

}  // namespace

void skmd_send_pro_alert(int new_status, int old_status) {
    const ae_error *e = skmd_get_ae_error();
    skmd_cmd *m = nullptr;
    int send = 0;
    // A change of status takes precedence over a change in the engine's result. Staying bad sends
    // nothing, even when the reason for it has changed.
    if (new_status != old_status) {
        m = skmd_new_alert_msg();
        send = skmd_pro_cfg_alerts(m, new_status, e);
        // A turn to good already reports the engine's result: the next computation must not
        // report the same result again.
        if (new_status == SKMD_STATUS_GOOD) g_alert_ae_status = e->status;
    } else if (new_status == SKMD_STATUS_GOOD && e->status != g_alert_ae_status) {
        // Noted before the message is built, so a result that cannot be sent is not tried again on
        // the next computation.
        g_alert_ae_status = e->status;
        m = skmd_new_alert_msg();
        send = skmd_pro_rt_alerts(m, e);
    }
    if (send == 0 || m == nullptr) return;
    skmd_log_msg(LOG_ERR, "Sending pro-active alert to HD. %s", m->text);
    // Sent without waiting for room in the queue, so a full queue cannot hold skmd up. The result
    // is not looked at.
    skmd_snd_msg(KVX_QKEY_VITALD, m, IPC_NOWAIT);
}

// ---------------------------------------------------------------- command runner

namespace {

// A FILE does not tell which child is behind it, so the pair is kept from skmd_run_cmd until
// skmd_close_cmd, which needs the process id to wait for the child.
struct running_cmd {
    FILE *stream;
    pid_t pid;
};
std::vector<running_cmd> g_running;

}  // namespace

// Starts a program with one end of a pipe as its standard output or input, without a shell:
// quotes, wildcards and redirections in args are ordinary characters. cmd must be a path, as PATH
// is not searched. The caller has to end the stream with skmd_close_cmd; a plain fclose would
// leave the child unreaped.
FILE *skmd_run_cmd(const char *cmd, const char *args, const char *mode) {
    if (cmd == nullptr || mode == nullptr) {
        skmd_log_msg(LOG_ERR, "Passed NULL value for cmd or flags");
        return nullptr;
    }
    struct stat st{};
    if (stat(cmd, &st) != 0) {
        skmd_log_msg(LOG_ERR, "Cmd (%s) does not exist", cmd);
        return nullptr;
    }
    std::vector<std::string> words = {cmd};
    if (args != nullptr) {
        if (std::strlen(cmd) + 1 + std::strlen(args) >= 200) {
            skmd_log_msg(LOG_ERR, "Cmd size exceeds limit of (%d) \n", 200);
            return nullptr;
        }
        std::string a = args;
        // Splits at spaces and tabs, and runs of them give no empty words. For -e -r the first
        // word spans 0 to 2, the second starts at 3 and reaches the end.
        for (size_t at = 0; at < a.size();) {
            const size_t start = a.find_first_not_of(" \t", at);
            if (start == std::string::npos) break;
            const size_t end = a.find_first_of(" \t", start);
            words.push_back(a.substr(start, end == std::string::npos ? std::string::npos : end - start));
            at = end == std::string::npos ? a.size() : end;
        }
    }
    const bool reading = mode[0] == 'r';
    int fds[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy
    // of the writing end would keep a reader from seeing the end of the data.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        kvx_log_errno(LOG_ERR, "Could not execute cmd (%s) (%s), having flags for popen (%s)", cmd,
                      args != nullptr ? args : "", mode);
        return nullptr;
    }
    // The pointers refer into words, which must not change any more. The array is built before the
    // fork, so the child needs no memory allocation.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        kvx_log_errno(LOG_ERR, "Could not execute cmd (%s) (%s), having flags for popen (%s)", cmd,
                      args != nullptr ? args : "", mode);
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        const int child_end = reading ? fds[1] : fds[0];
        // The copy made by dup2 does not inherit close-on-exec, so it survives execv while the
        // original pipe ends are closed.
        dup2(child_end, reading ? STDOUT_FILENO : STDIN_FILENO);
        execv(cmd, argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and the stdio buffers copied
        // from the parent, which would otherwise be written twice.
        _exit(127);
    }
    // The parent gives up the child's end; if it kept the writing end, its own reads would never
    // reach the end of the data.
    close(reading ? fds[1] : fds[0]);
    const int mine = reading ? fds[0] : fds[1];
    FILE *stream = fdopen(mine, reading ? "r" : "w");
    if (stream == nullptr) {
        close(mine);
        waitpid(pid, nullptr, 0);
        return nullptr;
    }
    g_running.push_back({stream, pid});
    return stream;
}

// Returns the raw wait status, not the exit code: a program that exits with 1 gives 256 on Linux,
// and one that could not be executed gives 127 * 256 = 32512.
int skmd_close_cmd(FILE *stream) {
    if (stream == nullptr) return -1;
    pid_t pid = -1;
    for (auto it = g_running.begin(); it != g_running.end(); ++it) {
        if (it->stream == stream) {
            pid = it->pid;
            g_running.erase(it);
            break;
        }
    }
    // Closed before the wait: a child that reads then sees the end of its input, and one still
    // writing is not left blocked on a full pipe. Waiting first could hang.
    fclose(stream);
    // A stream that skmd_run_cmd did not open is closed all the same, but there is no child to
    // wait for.
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// ---------------------------------------------------------------- regular expressions

int skmd_regex_extract(const char *pattern, const char *text, char *dest, int dest_size, int cflags, int sub) {
    // Group 0 is the whole match and 1 to 10 are the parenthesised parts. The result is 0, -1, or
    // the non-zero code of regcomp or regexec, so a text without a match is not -1. dest is
    // written only on success.
    constexpr int kMaxSub = 10;
    if (sub > kMaxSub) {
        skmd_log_msg(LOG_ERR, "Requested sub expression number (%d) exceeds the maximum defined/used (%d)", sub, kMaxSub);
        return -1;
    }
    if (pattern == nullptr || text == nullptr || dest == nullptr || sub < 0) return -1;
    regex_t re;
    int rc = regcomp(&re, pattern, cflags);
    if (rc != 0) {
        char err[512];
        regerror(rc, &re, err, sizeof err);
        skmd_log_msg(LOG_ERR, "Erred while compiling pattern (%s) \n", err);
        return rc;
    }
    // One slot more than the highest group, because slot 0 holds the whole match. Groups absent
    // from the pattern are set to -1, which skmd_regex_copy_match treats as empty.
    regmatch_t m[kMaxSub + 1];
    rc = regexec(&re, text, kMaxSub + 1, m, 0);
    if (rc != 0) {
        char err[512];
        regerror(rc, &re, err, sizeof err);
        skmd_log_msg(LOG_INFO, "Got error while pattern matching (%s)", err);
        regfree(&re);
        return rc;
    }
    const int result = skmd_regex_copy_match(text, m[sub], dest, dest_size);
    regfree(&re);
    return result;
}

// The offsets in match count from the start of text, so this must be the same text that was
// searched.
int skmd_regex_copy_match(const char *text, const regmatch_t &match, char *dest, int dest_size) {
    // In rev#=B2 group 1 runs from 5 to 7, which gives length 2 and needs a dest of at least 3
    // bytes. An unused group has a start of -1 and counts as length 0.
    const regoff_t len = match.rm_so < 0 ? 0 : match.rm_eo - match.rm_so;
    if (len <= 0) {
        skmd_log_msg(LOG_DEBUG, "Did not match a valid string");
        return -1;
    }
    // A result that does not fit is refused, not cut, and dest keeps its previous content.
    if (len + 1 > dest_size) {
        skmd_log_msg(LOG_ERR, "Output buffer small to store results. Actual result size(%d). Buffer (%d)",
                     static_cast<int>(len), dest_size);
        return -1;
    }
    std::memcpy(dest, text + match.rm_so, static_cast<size_t>(len));
    dest[len] = '\0';
    return 0;
}

// Used by the glue for its "Owner and URL" line.
std::string skmd_url_for_log(const char *url) { return url_for_log(url); }
