// The configuration schema, its checks, the setup dialogues and option forms, the commit through
// the configuration daemon and the update-config messages.
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_base64.h"
#include "common/kvx_cfgkeepd.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_msg.h"
#include "skmd/skmd_cmd.h"
#include "qvcrypt/qvcrypt.h"
#include "skmcli/kvx_msg.h"
#include "skmcli/kvx_proc.h"
#include "skmcli/skm_cli.h"

namespace {

// Carries configuration items from the stored file or the user through a check into one commit. A
// dialogue loads an item, asks for it and checks it until the answer passes; the option form fills
// the same items from getopt arguments. Both mark what they set as changed in the shared
// ConfigItems array. commit_config writes the changed items and a new configuration id into a
// temporary file, which the configuration daemon copies over the real one, and three daemons are
// then told to reload. In this initial table a row's position equals its id.
constexpr cfg_item kSchema[SKM_ITEM_COUNT] = {
    {0, "skm_cfg_key_cfg_id", {}, 0, SKM_TYPE_NONE, "", "", "", false},
    {1, "skm_cfg_key_policy_enable", {}, 0, SKM_TYPE_YESNO, "Would you like to enable Skelmar?",
     "Skelmar enabled?", "yes", false},
    {2, "skm_cfg_key_brc_url", {}, 0, SKM_TYPE_URL,
     "Enter URL for Remote Support (or press return)", "Bralco URL", SKM_DEFAULT_BRC_URL, false},
    {3, "skm_cfg_key_proxy_enable", {}, 0, SKM_TYPE_YESNO,
     "Do you use a proxy to connect to the internet?", "Use proxy", "no", false},
    {4, "skm_cfg_key_proxy_protocol", {}, 0, SKM_TYPE_PROTOCOL,
     "Choose proxy protocol (HTTP or SOCKS)", "Proxy protocol", "http", false},
    {5, "skm_cfg_key_proxy_host", {}, 0, SKM_TYPE_HOST, "Enter proxy host name or ip-address",
     "Proxy host", "", false},
    {6, "skm_cfg_key_proxy_port", {}, 0, SKM_TYPE_PORT, "Enter proxy port number", "Proxy port",
     "9999", false},
    {7, "skm_cfg_key_proxy_use_credentials", {}, 0, SKM_TYPE_YESNO,
     "Does the proxy require a username and password?",
     "Use username/password for proxy authentication", "no", false},
    {8, "skm_cfg_key_proxy_username", {}, 0, SKM_TYPE_PROXY_USER, "Enter proxy username",
     "Proxy username", "", false},
    {9, "skm_cfg_key_proxy_password", {}, 0, SKM_TYPE_PASSWORD, "Enter proxy password", "", "",
     false},
    {10, "skm_cfg_key_http_host", {}, 0, SKM_TYPE_HOST,
     "Enter the HTTP host name or ip-address of your storage controller",
     "Storage controller HTTP host", "", false},
    {11, "skm_cfg_key_http_host_cluster", {}, 0, SKM_TYPE_HOST,
     "Enter the cluster management IP address of your storage cluster", "Cluster Management LIF",
     "", false},
    {12, "skm_cfg_key_http_ssl", {}, 0, SKM_TYPE_YESNO, "Do you want to use HTTP with SSL?",
     "HTTP with SSL enabled", "yes", false},
    {13, "skm_cfg_key_http_port", {}, 0, SKM_TYPE_PORT, "Enter HTTP port number",
     "Storage controller HTTP port", "80", false},
    {14, "skm_cfg_key_http_username", {}, 0, SKM_TYPE_USER, "Enter HTTP username",
     "Storage controller HTTP username", "", false},
    {15, "skm_cfg_key_http_password", {}, 0, SKM_TYPE_PASSWORD, "Enter HTTP password", "", "",
     false},
    {16, "skm_cfg_key_poll_period", {}, 0, SKM_TYPE_MINUTES,
     "Enter poll period when all components report healthy (minutes)",
     "Poll period when all components report healthy (minutes)", "1440", false},
    {17, "skm_cfg_key_poll_period_fail", {}, 0, SKM_TYPE_MINUTES,
     "Enter fast poll period when atleast one component reports errors (minutes)",
     "Fast poll period when atleast one component reports errors (minutes)", "60", false},
    {18, "skm_cfg_key_poll_warn_time", {}, 0, SKM_TYPE_MINUTES,
     "Enter wait time before alerting component errors (minutes)",
     "Wait time before alerting component errors (minutes)", "480", false},
};

void set_value(cfg_item *item, const char *text) {
    // Text beyond 258 characters is cut and the value is still terminated, so a caller that must
    // refuse overlong text measures it first, as run_options does.
    std::snprintf(item->value, sizeof item->value, "%s", text);
}

bool is_digits(const char *s) {
    // An empty text is not a number. Signs and blanks fail in the loop below, so the strtol calls
    // that follow this check see plain digits.
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// A decimal number within [lo, hi] and nothing else.
bool in_range(const char *s, long lo, long hi) {
    // Nine digits at most keep the value below 1000000000, which fits a 32-bit long, so strtol
    // cannot overflow. Leading zeros count: "0080" passes as 80, "0000000080" is refused for its
    // length.
    if (!is_digits(s) || std::strlen(s) > 9) return false;
    const long v = std::strtol(s, nullptr, 10);
    return v >= lo && v <= hi;
}

void lower(char *s) {
    for (; *s != '\0'; ++s) {
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
    }
}

bool valid_host(const char *s) {
    if (*s == '\0' || std::strlen(s) > SKM_TEXT_MAX) return false;
    for (; *s != '\0'; ++s) {
        const char c = *s;
        // The colon lets IPv6 addresses through. Just the length and the characters are looked at,
        // not whether the parts form a real name or address.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// A URL is one word of the tuple file and of the daemons' requests: no white space or control
// character anywhere.
bool has_space_or_control(const char *s) {
    for (; *s != '\0'; ++s) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, count as <=
        // ' ' and get every UTF-8 text refused.
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c <= ' ' || c == 0x7f) return true;
    }
    return false;
}

bool valid_url(const char *s) { return std::strlen(s) <= SKM_TEXT_MAX && !has_space_or_control(s); }

// User names reach tuple files (no white space at all) and the daemons' 128-byte buffers.
bool valid_user(const char *s, bool proxy) {
    const size_t n = std::strlen(s);
    if (n == 0 || n > SKM_TEXT_MAX) return false;
    const char *forbidden = proxy ? "\"*+,:;<=>?[]|" : "\"*+,/:;<=>?[\\]|";
    return !has_space_or_control(s) && std::strpbrk(s, forbidden) == nullptr;
}

}  // namespace

cfg_item ConfigItems[SKM_ITEM_COUNT];

void skm_reset_items() {
    // Whole rows are copied, so this also undoes the question, defval and reset changes that the
    // dialogues make, and overwrites any password still held in a value.
    for (uint32_t i = 0; i < SKM_ITEM_COUNT; ++i) ConfigItems[i] = kSchema[i];
}

namespace {
// Its constructor fills ConfigItems before main starts. Until then the array is all zero, each id
// would read 0 and a lookup of any other id would abort.
struct schema_init {
    schema_init() { skm_reset_items(); }
} schema_init_once;
}  // namespace

cfg_item *find_cfg_item(uint32_t id) {
    for (cfg_item &item : ConfigItems) {
        if (item.id == id) return &item;
    }
    // Callers use the result without a null check, so an unknown id ends the program here: through
    // the assert, or through abort when asserts are compiled out.
    assert(!"configuration item not in the schema");
    std::abort();
}

// Success leaves the state alone, so the caller marks the item as changed itself. Failure makes it
// unknown, which lets the next round of skm_prompt_item load the stored value again.
int check_item(cfg_item *item) {
    bool ok = false;
    char *v = item->value;
    switch (item->type) {
    case SKM_TYPE_YESNO:
        lower(v);
        ok = std::strcmp(v, "yes") == 0 || std::strcmp(v, "no") == 0;
        break;
    case SKM_TYPE_URL:
        ok = valid_url(v);
        break;
    case SKM_TYPE_PASSWORD:
        // Length is the one limit here: the password is stored encrypted and base64-encoded, so
        // blanks or punctuation in it never reach the tuple file as such.
        ok = std::strlen(v) <= SKM_TEXT_MAX;
        break;
    case SKM_TYPE_HOST:
        ok = valid_host(v);
        break;
    case SKM_TYPE_PORT:
        ok = in_range(v, 0, 65535);
        break;
    case SKM_TYPE_USER:
        ok = valid_user(v, false);
        break;
    case SKM_TYPE_PROXY_USER:
        ok = valid_user(v, true);
        break;
    case SKM_TYPE_MINUTES:
        // Both ends are allowed: 10 and 1440 (one day) pass, 9 and 1441 do not.
        ok = in_range(v, 10, 1440);
        break;
    case SKM_TYPE_PROTOCOL:
        // Lowering first makes "h", "Http" and the stored form "HTTP" all match, so a value loaded
        // from the file passes the check again when the user just presses return.
        lower(v);
        if (std::strcmp(v, "h") == 0 || std::strcmp(v, "http") == 0) {
            set_value(item, "HTTP");
            ok = true;
        } else if (std::strcmp(v, "s") == 0 || std::strcmp(v, "socks") == 0) {
            set_value(item, "SOCKS");
            ok = true;
        }
        break;
    default:
        ok = true;
        break;
    }
    if (!ok) item->state = SKM_STATE_UNKNOWN;
    return ok ? 1 : 0;
}

int skm_load_item(cfg_item *item) {
    const std::string conf = kvx_board_path(SKM_CONF_FILE);
    char buf[SKM_VALUE_SIZE] = {};
    const int rc = get_tuple_prop(item->key, buf, sizeof buf, conf.c_str());
    // The item keeps its value and state when the key is not found. A still unknown state then
    // makes skm_ask_item propose the default.
    if (rc != TUPLE_OK) return 0;
    // A password's value never stays in memory: only the fact that one is stored.
    if (item->type == SKM_TYPE_PASSWORD) {
        item->value[0] = '\0';
    } else {
        set_value(item, buf);
    }
    // The buffer may have held the stored form of a password. explicit_bzero is used because a
    // plain memset before the end of a buffer's life may be optimised away.
    explicit_bzero(buf, sizeof buf);
    item->state = SKM_STATE_LOADED;
    return 1;
}

int skm_is_clustered() {
    char buf[16] = {};
    const std::string file = kvx_board_path(SKM_TARMO_FILE);
    // The comparison is exact: a missing file, a missing key or another spelling such as "true"
    // all count as not clustered.
    return get_tuple_prop("IS_CLUSTERED_PELOX", buf, sizeof buf, file.c_str()) == TUPLE_OK &&
                   std::strcmp(buf, "TRUE") == 0
               ? 1
               : 0;
}

// ---- dialogues ----

int skm_ask_item(cfg_item *item) {
    // Only a value loaded from the file is worth proposing. An unknown item gets its default, and
    // so does one that was already changed in this run and is asked again.
    if (item->state != SKM_STATE_LOADED) set_value(item, item->defval);
    if (item->id == SKM_ITEM_BRC_URL) {
        std::printf("Configuring Bralco information. \n");
        std::printf("%s %s. ", "Current Remote Support URL is", item->value);
        std::printf("To restore to the default value of %s, just press the return key.\n",
                    item->defval);
    }
    // This comes after the URL notice on purpose: the notice shows the stored URL, while an empty
    // answer below takes the default.
    if (item->reset) set_value(item, item->defval);

    std::string answer;
    if (item->type == SKM_TYPE_PASSWORD) {
        // The loop repeats in one case: nothing was typed, no password is stored and the user
        // declines to go on without one. If input has ended, that question falls back to no and
        // the next read returns 1.
        for (;;) {
            std::printf("%s: ", item->question);
            const skm_read r = skm_read_password(answer);
            if (r == skm_read::end) return 1;
            if (r != skm_read::line) return 2;
            if (!answer.empty()) {
                set_value(item, answer.c_str());
                // Wipes the line buffer's copy. The one in the item has to stay until
                // commit_config has encrypted it.
                explicit_bzero(answer.data(), answer.size());
                item->state = SKM_STATE_CHANGED;
                return 0;
            }
            if (item->state == SKM_STATE_LOADED) {
                // Answering no leaves the state at loaded, so the commit skips this key and does
                // not replace the stored password. Answering yes marks an empty password as
                // changed, and that one is encrypted and written like any other.
                if (ask_yes_no("Continue without a password? (answering no will retain your old "
                               "password)",
                               0) != 0) {
                    set_value(item, "");
                    item->state = SKM_STATE_CHANGED;
                }
                return 0;
            }
            if (ask_yes_no("Continue without a password?", 0) != 0) {
                set_value(item, "");
                item->state = SKM_STATE_CHANGED;
                return 0;
            }
        }
    }
    if (item->type == SKM_TYPE_YESNO) {
        // The current value becomes the default answer: "no" proposes no, anything else proposes
        // yes. The item is marked as changed even when the answer equals the stored value, so it
        // is written again.
        const int yes = ask_yes_no(item->question, std::strcmp(item->value, "no") == 0 ? 0 : 1);
        set_value(item, yes != 0 ? "yes" : "no");
        item->state = SKM_STATE_CHANGED;
        return 0;
    }
    std::printf("%s [%s]: ", item->question, item->value);
    const skm_read r = skm_read_line(answer);
    if (r == skm_read::end) {
        std::printf("\n");
        return 1;
    }
    if (r != skm_read::line) return 2;
    if (!answer.empty()) {
        set_value(item, answer.c_str());
        item->state = SKM_STATE_CHANGED;
    } else if (item->reset || item->state == SKM_STATE_UNKNOWN) {
        item->state = SKM_STATE_CHANGED;
    }
    return 0;
}

int skm_prompt_item(cfg_item *item) {
    for (;;) {
        // On the first round this fetches the stored value. After a refused answer the state is
        // unknown again, so the stored value or the default is proposed rather than the bad input.
        if (item->state == SKM_STATE_UNKNOWN) skm_load_item(item);
        const int r = skm_ask_item(item);
        if (r == 1) {
            std::printf("Unable to receive/process user input. Aborting setup now\n");
            return -1;
        }
        if (r == 0 && check_item(item) != 0) return 0;
        // check_item has already done this for a value it turned down, but an overlong or refused
        // line (result 2) never gets that far. Without the reset, the next round could propose
        // stale text.
        item->state = SKM_STATE_UNKNOWN;
        std::printf("Invalid input. Please try again\n");
    }
}

namespace {

bool item_is(uint32_t id, const char *text) {
    return std::strcmp(find_cfg_item(id)->value, text) == 0;
}

int dialogue_policy() {
    cfg_item *policy = find_cfg_item(SKM_ITEM_POLICY);
    // Makes the question propose yes even when no is stored, so pressing return enables the
    // feature again.
    policy->reset = true;
    if (skm_prompt_item(policy) != 0) return -1;
    if (item_is(SKM_ITEM_POLICY, "no")) {
        std::printf("\n\tDisabling the Skelmar may increase your case resolution\n\ttime and your "
                    "ability to receive remote support.\n");
    }
    return 0;
}

int dialogue_proxy() {
    if (skm_prompt_item(find_cfg_item(SKM_ITEM_PROXY_ENABLE)) != 0) return -1;
    // A no ends the questions early. The items not asked stay unknown, so the commit does not pass
    // their keys on; the same holds for the user name and password below.
    if (item_is(SKM_ITEM_PROXY_ENABLE, "no")) return 0;
    for (uint32_t id : {SKM_ITEM_PROXY_PROTOCOL, SKM_ITEM_PROXY_HOST, SKM_ITEM_PROXY_PORT,
                        SKM_ITEM_PROXY_USE_CRED}) {
        if (skm_prompt_item(find_cfg_item(id)) != 0) return -1;
    }
    if (item_is(SKM_ITEM_PROXY_USE_CRED, "no")) return 0;
    for (uint32_t id : {SKM_ITEM_PROXY_USER, SKM_ITEM_PROXY_PASSWORD}) {
        if (skm_prompt_item(find_cfg_item(id)) != 0) return -1;
    }
    return 0;
}

int dialogue_http() {
    // Just one of the two host items is asked and written, depending on the appliance. run_options
    // makes the same choice for its -h option.
    const uint32_t host = skm_is_clustered() != 0 ? SKM_ITEM_HTTP_HOST_CLUSTER : SKM_ITEM_HTTP_HOST;
    if (skm_prompt_item(find_cfg_item(host)) != 0) return -1;
    cfg_item *ssl = find_cfg_item(SKM_ITEM_HTTP_SSL);
    if (ssl->state == SKM_STATE_UNKNOWN) skm_load_item(ssl);
    // Must be read before the prompt, which overwrites the value. The comparison ignores case
    // because a loaded value has not yet been lowered by check_item.
    const bool stored_yes = ssl->state == SKM_STATE_LOADED && strcasecmp(ssl->value, "yes") == 0;
    if (skm_prompt_item(ssl) != 0) return -1;
    const bool chose_yes = std::strcmp(ssl->value, "yes") == 0;
    cfg_item *port = find_cfg_item(SKM_ITEM_HTTP_PORT);
    if (chose_yes) {
        port->defval = "443";
        port->question = "Enter HTTPS port number";
    }
    // A stored port belongs to the stored SSL choice. With SSL and port 8443 stored, keeping SSL
    // proposes 8443, while switching it off proposes 80. With nothing stored, choosing SSL counts
    // as a switch and proposes 443.
    if (chose_yes != stored_yes) port->reset = true;
    for (uint32_t id : {SKM_ITEM_HTTP_PORT, SKM_ITEM_HTTP_USER, SKM_ITEM_HTTP_PASSWORD}) {
        if (skm_prompt_item(find_cfg_item(id)) != 0) return -1;
    }
    return 0;
}

int dialogue_brc() {
    cfg_item *url = find_cfg_item(SKM_ITEM_BRC_URL);
    // With reset set, pressing return restores the default URL instead of keeping the stored one,
    // as the notice in skm_ask_item announces.
    url->reset = true;
    return skm_prompt_item(url) != 0 ? -1 : 0;
}

int dialogue_poll() {
    for (uint32_t id : {SKM_ITEM_POLL_PERIOD, SKM_ITEM_POLL_PERIOD_FAIL, SKM_ITEM_POLL_WARN_TIME}) {
        if (skm_prompt_item(find_cfg_item(id)) != 0) return -1;
    }
    return 0;
}

// ---- option forms ----

enum class invalid_form { spaced, colon, poll };

struct option_map {
    char letter;
    uint32_t item;
};

// Applies the options of a setup command, then commits without asking.
int run_options(int argc, char **argv, const char *optstring, const option_map *map, size_t n,
                invalid_form form) {
    optind = 0;  // full re-initialisation: several commands may run in one process
    // Silences getopt's own messages, since the errors are printed below in the form each command
    // wants.
    opterr = 0;
    int c;
    // Options are applied in the order given, and a repeated one overrides the earlier. The first
    // bad one returns before the commit, so nothing is written even if earlier options were valid.
    while ((c = getopt(argc, argv, optstring)) != -1) {
        const option_map *hit = nullptr;
        for (size_t i = 0; i < n; ++i) {
            if (map[i].letter == c) hit = &map[i];
        }
        if (c == '?' || c == ':' || hit == nullptr) {
            // For an unknown option or a missing argument getopt returns '?' or ':' and leaves the
            // letter in optopt.
            const int letter = (c == '?' || c == ':') ? optopt : c;
            if (form == invalid_form::spaced) std::printf("%s %c\n", "Invalid option", letter);
            else if (form == invalid_form::poll) std::printf("Invalid option: %c\n", letter);
            else std::printf("%s: %c\n", "Invalid option", letter);
            return -1;
        }
        uint32_t id = hit->item;
        if (id == SKM_ITEM_HTTP_HOST && skm_is_clustered() != 0) id = SKM_ITEM_HTTP_HOST_CLUSTER;
        cfg_item *item = find_cfg_item(id);
        // optarg is null for an option whose argument is optional and absent: a bare -x sets an
        // empty password. Such an argument must be attached, as in -xabc; in "-x abc" the word abc
        // is left over and refused after the loop.
        const char *arg = optarg != nullptr ? optarg : "";
        const bool fits = std::strlen(arg) < sizeof item->value;
        if (fits) set_value(item, arg);
        if (!fits || check_item(item) == 0) {
            item->state = SKM_STATE_UNKNOWN;
            if (form == invalid_form::spaced) std::printf("%s %s\n", "Invalid argument", arg);
            else std::printf("%s: %s\n", "Invalid argument", arg);
            return -1;
        }
        item->state = SKM_STATE_CHANGED;
    }
    // GNU getopt moves words that are not options to the end, so stray words can be seen only once
    // the loop is done. They stop the command before the commit.
    if (optind < argc) {
        if (form == invalid_form::spaced) std::printf("%s %s\n", "Invalid argument", argv[optind]);
        else std::printf("%s: %s\n", "Invalid argument", argv[optind]);
        return -1;
    }
    return commit_config(0);
}

// A setup command: its dialogue and an interactive commit, or its options.
int setup_command(int argc, char **argv, int (*dialogue)(), const char *optstring,
                  const option_map *map, size_t n, invalid_form form) {
    if (argc > 1) return run_options(argc, argv, optstring, map, n, form);
    // An aborted dialogue returns here, so the answers already given are not written.
    if (dialogue() != 0) return -1;
    return commit_config(1);
}

// ---- commit ----

// The stored form of a password: the 128-byte block (password, NUL, random filler) encrypted
// and base64-encoded. Empty on failure.
std::string encrypt_password(const char *password) {
    unsigned char block[QV_PASSWD_BLOCK];
    unsigned char cipher[QV_PASSWD_BLOCK];
    const size_t len = std::strlen(password);
    if (len > SKM_TEXT_MAX) return {};
    std::memcpy(block, password, len);
    block[len] = '\0';
    // The room left after the password and its NUL. In a 128-byte block, 8 characters leave 119
    // bytes of filler and the longest password, 127 characters, leaves none.
    const size_t fill = sizeof block - len - 1;
    if (fill > 0 && getrandom(block + len + 1, fill, 0) != static_cast<ssize_t>(fill)) {
        for (size_t i = len + 1; i < sizeof block; ++i) {
            block[i] = static_cast<unsigned char>(std::rand());
        }
    }
    const int rc = qv_encrypt(block, cipher, sizeof block);
    // Done before the result is looked at, so the plain text is wiped on the failure path too.
    explicit_bzero(block, sizeof block);
    if (rc != 0) {
        kvx_log(LOG_ERR, "%s: qv_encrypt failed (%d)", "commit_config", rc);
        // An empty result can stand for failure because even an empty password fills a whole block
        // and so encodes to a non-empty text.
        return {};
    }
    char text[base64_encoded_size(QV_PASSWD_BLOCK)];
    if (base64_encode(text, sizeof text, cipher, sizeof cipher) != 0) {
        kvx_log(LOG_ERR, "%s: base64encode failed", "commit_config");
        return {};
    }
    return text;
}

// A temporary copy under /orvane, created under the mask 0122; its board path and host path.
struct temp_copy {
    std::string board;
    std::string host;
    bool made = false;
    temp_copy() {
        std::string path = kvx_board_path(SKM_TEMP_TEMPLATE);
        // The mask belongs to the whole process, so the old one is put back right after the file
        // is created.
        const mode_t old = umask(0122);
        const int fd = mkstemp(path.data());
        umask(old);
        if (fd < 0) return;
        // Only the name is needed from here on: the tuple library and the daemon open the file by
        // path.
        close(fd);
        host = path;
        const size_t tail = std::strlen("skm_configXXXXXX");
        // Joins the template's directory to the name mkstemp made up. The tail is 16 characters
        // and the template 24, so the first 8, "/orvane/", are kept and the last 16 of the host
        // path follow. This process opens the host path; the daemon is given the board path.
        board = std::string(SKM_TEMP_TEMPLATE).substr(0, std::strlen(SKM_TEMP_TEMPLATE) - tail) +
                path.substr(path.size() - tail);
        made = true;
    }
    ~temp_copy() {
        // The file goes when the object leaves its scope, so the object has to outlive the
        // daemon's copy. If creation failed there is nothing to remove.
        if (made) unlink(host.c_str());
    }
};

void finish_line(int rc, const char *failure) {
    // Completes a line that the caller began without a newline, such as "Committing configuration
    // changes... ".
    std::printf("%s\n", rc != 0 ? failure : "done");
    skm_print_policy_line();
}

constexpr const char *kCommitFailed = "Error committing configuration changes. Aborting.";

// A commit's last words: the dialogue's "done" or failure line and the policy line; the option
// forms, which print nothing on success, say a failure in one line.
void commit_end(int interactive, int rc) {
    if (interactive != 0) {
        finish_line(rc, kCommitFailed);
    } else if (rc != 0) {
        std::printf("%s\n", kCommitFailed);
    }
}

}  // namespace

int skm_bump_cfg_id() {
    const std::string conf = kvx_board_path(SKM_CONF_FILE);
    char buf[32] = {};
    // A missing, non-numeric or overlong id starts the count again at 1. Ten digits hold every
    // positive int and cannot overflow the long long below.
    if (get_tuple_prop(find_cfg_item(SKM_ITEM_CFG_ID)->key, buf, sizeof buf, conf.c_str()) !=
            TUPLE_OK ||
        !is_digits(buf) || std::strlen(buf) > 10) {
        return 1;
    }
    const long long n = std::strtoll(buf, nullptr, 10);
    // Restarts at 1 before the int range runs out: 41 gives 42, 2147483645 gives 2147483646, and
    // 2147483646 gives 1.
    if (n <= 0 || n >= INT_MAX - 1) return 1;
    return static_cast<int>(n + 1);
}

// Returns 0 when the daemon's copy succeeded, 1 when the user cancelled or no temporary file could
// be made, and otherwise the code of the step that failed. The items must have passed check_item
// already, as nothing is checked again here.
int commit_config(int interactive) {
    if (interactive != 0) {
        std::printf("\n");
        if (ask_confirm("Do you want to commit configuration changes entered above?") == 0) {
            std::printf("%s\n\n", "SKM setup canceled, changes were not saved.");
            return 1;
        }
    }
    cfg_item *id = find_cfg_item(SKM_ITEM_CFG_ID);
    // The id is always among the changed items, so at least one key is written even when each
    // answer kept its stored value.
    std::snprintf(id->value, sizeof id->value, "%d", skm_bump_cfg_id());
    id->state = SKM_STATE_CHANGED;

    std::vector<const char *> keys;
    std::vector<std::string> values;
    values.reserve(SKM_ITEM_COUNT);
    for (cfg_item &item : ConfigItems) {
        if (item.state != SKM_STATE_CHANGED) continue;
        keys.push_back(item.key);
        if (item.type == SKM_TYPE_PASSWORD) {
            std::string stored = encrypt_password(item.value);
            // The plain password is wiped as soon as its stored form exists, and also when
            // encryption failed, since this runs before the test.
            explicit_bzero(item.value, sizeof item.value);
            if (stored.empty()) {
                // Nothing is written: an unreadable password must not pass for a stored one.
                commit_end(interactive, -1);
                return -1;
            }
            values.push_back(std::move(stored));
        } else {
            values.emplace_back(item.value);
        }
    }
    // The pointers are taken after the last string is added. Growing the vector could move short
    // strings, which live inside their objects, and leave earlier pointers dangling.
    std::vector<const char *> vals;
    for (const std::string &v : values) vals.push_back(v.c_str());

    if (interactive != 0) std::printf("Committing configuration changes... ");
    std::fflush(stdout);
    temp_copy temp;
    if (!temp.made) {
        kvx_log(LOG_ERR, "Unable to create temporary config file.");
        commit_end(interactive, 1);
        return 1;
    }
    struct sigaction saved_quit {};
    struct sigaction saved_int {};
    ignore_sigint_sigquit(&saved_quit, &saved_int);
    const std::string conf = kvx_board_path(SKM_CONF_FILE);
    int rc = set_tuple_prop_n(keys.data(), vals.data(), static_cast<int>(keys.size()), 1,
                              conf.c_str(), temp.host.c_str());
    if (rc != TUPLE_OK) {
        kvx_log(LOG_ERR, "set_tuple_prop_n failed. Error code is %d.\n", rc);
        // The real file has not been touched at this point, so no daemon is told to reload.
        restore_sigint_sigquit(&saved_int, &saved_quit);
    } else {
        // Both names are board paths, as the daemon expects them, unlike the paths given to the
        // tuple library above, which went through kvx_board_path.
        rc = safe_copy_using_setkeepd(temp.board.c_str(), SKM_CONF_FILE);
        restore_sigint_sigquit(&saved_int, &saved_quit);
        skm_send_update_config();
    }
    for (std::string &v : values) explicit_bzero(v.data(), v.size());
    commit_end(interactive, rc);
    return rc;
}

int skm_clear_config() {
    if (ask_confirm("Do you want to clear Skelmar configuration?") == 0) {
        std::printf("Configuration clear cancelled.\n");
        return 1;
    }
    std::printf("Clearing Skelmar configuration... ");
    std::fflush(stdout);
    // The new file is left empty, and copying it over the configuration is what clears it. The
    // stored id goes too, so the next commit starts again at 1.
    temp_copy temp;
    if (!temp.made) {
        kvx_log(LOG_ERR, "Unable to create temporary config file.");
        finish_line(1, "error clearing configuration. Aborting.");
        return 1;
    }
    struct sigaction saved_quit {};
    struct sigaction saved_int {};
    ignore_sigint_sigquit(&saved_quit, &saved_int);
    const int rc = safe_copy_using_setkeepd(temp.board.c_str(), SKM_CONF_FILE);
    restore_sigint_sigquit(&saved_int, &saved_quit);
    skm_send_update_config();
    finish_line(rc, "error clearing configuration. Aborting.");
    return rc;
}

void skm_send_update_config() {
    void *m = kvx_msg_alloc(540);
    if (m == nullptr) {
        kvx_log(LOG_ERR, "Insufficient memory. Not able to send update config command");
        return;
    }
    // The object's whole record (header and payload) seen as each daemon's request.
    kvx_hdr *const hdr = kvx_msg_get_hdr(m);
    // Fills in the header and sends the record. It has to run after the buffer was zeroed and the
    // payload set. A failed send is just logged, so the remaining daemons still get their message.
    auto send = [&](int key, uint32_t type, size_t length, const char *debug, const char *name) {
        kvx_msg_set_priority(m, 1);
        kvx_msg_set_type(m, type);
        kvx_msg_set_pid(m, 0);
        kvx_msg_set_qkey(m, KVX_QKEY_SKMCLI);
        // length counts the whole record with its header, while the size field holds the payload
        // alone.
        kvx_msg_set_size(m, static_cast<int>(length - sizeof(kvx_hdr)));
        kvx_log(LOG_DEBUG, "%s", debug);
        const int rc = kvx_msg_snd(m, key, 1);
        if (rc != 0) {
            kvx_log(LOG_ERR,
                    "Not able to send message to %s. kvx_msg_snd failed with error code %d.",
                    name, rc);
        }
    };
    std::memset(m, 0, 540);
    auto *cd = reinterpret_cast<cd_msg *>(hdr);
    cd->kind = CD_MSG_KIND_REQUEST;
    cd->task_id = 0;
    cd->rqst_type = CD_RQST_UPDATE_CONFIG;
    send(KVX_QKEY_DIAGFETCHD, KVX_MSG_TYPE_CD, sizeof(cd_msg),
         "Sending update config message to CD. ", "collect diagnostics");

    // One buffer serves all three requests. Zeroing it keeps fields of the previous daemon's
    // record from showing up in the next one, which has a different layout.
    std::memset(m, 0, 540);
    auto *skm = reinterpret_cast<skmd_cmd *>(hdr);
    skm->seq = 0;
    skm->kind = SKM_KIND_REQUEST;
    skm->command = SKM_CMD_UPDATE_CONFIG;
    skm->data_len = 0;
    send(KVX_QKEY_SKMD, KVX_MSG_TYPE_SKM, SKM_CMD_LEN_REQUEST,
         "Sending update config message to SKM. ", "skmd");

    std::memset(m, 0, 540);
    auto *hd = reinterpret_cast<hd_cmd_msg *>(hdr);
    hd->command = HD_CMD_UPDATE_CONFIG;
    // No reply is awaited for any of the three messages, so there is no cookie to match.
    hd->cookie = 0;
    send(KVX_QKEY_VITALD, KVX_MSG_TYPE_HD, sizeof(hd_cmd_msg),
         "Sending update config message to vitald.", "vitald");
    kvx_msg_free(m);
}

// ---- the setup commands ----

int skm_cmd_setup(int /*argc*/, char ** /*argv*/) {
    std::printf("\tThe Skelmar improves your case resolution time and\n\tminimizes your manual "
                "support overhead. \n");
    if (dialogue_policy() != 0) return -1;
    const bool enabled = !item_is(SKM_ITEM_POLICY, "no");
    // Disabling skips the proxy and HTTP questions but still commits the policy answer. An abort
    // in either dialogue drops everything, the policy included. The URL and poll periods are not
    // asked here; they have their own commands.
    if (enabled && (dialogue_proxy() != 0 || dialogue_http() != 0)) return -1;
    const int rc = commit_config(1);
    if (rc == 0 && enabled) {
        if (ask_yes_no("Do you want to test current configuration?", 1) != 0) {
            // The outcome of the test does not change the result, which stays that of the commit.
            skm_cmd_test(0, nullptr);
        } else {
            std::printf("\n");
        }
    }
    return rc;
}

int skm_cmd_setup_proxy(int argc, char **argv) {
    static constexpr option_map map[] = {{'e', SKM_ITEM_PROXY_ENABLE},   {'s', SKM_ITEM_PROXY_PROTOCOL},
                                         {'h', SKM_ITEM_PROXY_HOST},     {'p', SKM_ITEM_PROXY_PORT},
                                         {'c', SKM_ITEM_PROXY_USE_CRED}, {'u', SKM_ITEM_PROXY_USER},
                                         {'x', SKM_ITEM_PROXY_PASSWORD}};
    // The leading colon makes getopt report a missing argument as ':' instead of '?'. The double
    // colon after x makes that argument optional.
    return setup_command(argc, argv, dialogue_proxy, ":h:p:u:x::e:s:c:", map, std::size(map),
                         invalid_form::spaced);
}

int skm_cmd_setup_http(int argc, char **argv) {
    static constexpr option_map map[] = {{'h', SKM_ITEM_HTTP_HOST},
                                         {'s', SKM_ITEM_HTTP_SSL},
                                         {'p', SKM_ITEM_HTTP_PORT},
                                         {'u', SKM_ITEM_HTTP_USER},
                                         {'x', SKM_ITEM_HTTP_PASSWORD}};
    // Options set just the items they name: "-s yes" does not move the port to 443 as the dialogue
    // would propose, so a new port needs its own -p.
    return setup_command(argc, argv, dialogue_http, ":h:p:u:x::s:", map, std::size(map),
                         invalid_form::colon);
}

int skm_cmd_setup_brc(int argc, char **argv) {
    static constexpr option_map map[] = {{'u', SKM_ITEM_BRC_URL}};
    return setup_command(argc, argv, dialogue_brc, ":u:", map, std::size(map),
                         invalid_form::colon);
}

int skm_cmd_setup_policy(int argc, char **argv) {
    static constexpr option_map map[] = {{'e', SKM_ITEM_POLICY}};
    return setup_command(argc, argv, dialogue_policy, ":e:", map, std::size(map),
                         invalid_form::colon);
}

int skm_cmd_setup_poll(int argc, char **argv) {
    static constexpr option_map map[] = {{'f', SKM_ITEM_POLL_PERIOD},
                                         {'g', SKM_ITEM_POLL_PERIOD_FAIL},
                                         {'a', SKM_ITEM_POLL_WARN_TIME}};
    // For "setup_poll -f 60 -g 5" the 60 passes, but 5 is below the minimum of 10: the command
    // prints "Invalid argument: 5", returns -1 and writes neither.
    return setup_command(argc, argv, dialogue_poll, ":f:g:a:", map, std::size(map),
                         invalid_form::poll);
}

// Arguments are ignored, so there is no option form that skips the confirmation.
int skm_cmd_setup_clear(int /*argc*/, char ** /*argv*/) { return skm_clear_config(); }
