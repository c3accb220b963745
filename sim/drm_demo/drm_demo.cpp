// drm_demo: a small program around the DRM engine for the end-to-end tests and the benchmark. It
// registers one master device with a server (and a backup), posts data items, and runs the engine
// the way the remote support daemon does: a pass of at most one period, then sleep out the rest.
//
// Standard output gets one line per event the engine reports ("registered 0", "set_tag N V",
// "ping_rate 0 60 600", "soap_method NAME ID", "web_error 0 10", "queue_status 0", "drained ...",
// "hostile refused N accepted M", "peak_rss N KiB",
// "idle_wakeups ...", "upload_begin N", "upload_end OK PIECES WAITS", "transfer_event E");
// standard error gets the engine's log lines.
//
// The proxy password is read from the environment variable DRM_DEMO_PROXY_PASSWORD, never from
// the command line. SIGTERM ends the run early, as its end does: the engine is shut down and the
// last lines are printed.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/kvx_clock.h"
#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_soap.h"

namespace {

struct options {
    const char *url = nullptr;
    const char *backup = nullptr;
    const char *owner = "KVX-TEST";
    const char *model = "SKM_MODEL_KVX_V1";
    const char *serial = "SYS-0001";
    const char *ca = nullptr;
    int level = 2;
    int validate = 1;
    const char *http_proxy = nullptr;
    const char *socks_proxy = nullptr;
    const char *proxy_user = nullptr;
    long ping_rate = 300;
    long retry = 30;
    long timeout = 30;
    int persistent = 1;
    long items = 0;
    long item_size = 16;
    double run_seconds = 10;
    bool until_drained = false;
    long period = 1;
    int log_level = 3;
    long idle_seconds = 0;
    bool yield = true;
    long queue_size = 0;  // 0: the engine's default
    bool hostile = false;
    bool supply_uploads = false;
    long piece = 4096;
    bool until_transfers = false;
    double post_at = -1;  // seconds into the run at which the items are posted; < 0: at the start
};

options opt;
volatile sig_atomic_t stop_asked = 0;
bool registered = false;
bool drained = false;
bool queue_empty = true;
bool transfers_seen = false;
double registered_at = -1;  // monotonic seconds of the first registration
double drained_at = -1;     // and of the queue's becoming empty after it

double mono_seconds() {
    struct timespec t = kvx_mono_now();
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void on_stop(int) { stop_asked = 1; }

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

void log_line(int32_t level, uint32_t category, const char *format, va_list args) {
    char categories[192];
    ae_get_log_category_string(category, categories, sizeof categories);
    fprintf(stderr, "%d [%s]: ", level, categories);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

void on_registered(int32_t device) {
    if (!registered) registered_at = mono_seconds();
    registered = true;
    say("registered %d", device);
}

void on_set_tag(int32_t, ae_drm_data_item *item, ae_drm_soap_command_status *status) {
    if (item->value.type == AE_DRM_DATA_STRING) say("set_tag %s %s", item->name, item->value.data.string);
    else if (item->value.type == AE_DRM_DATA_DIGITAL) say("set_tag %s %d", item->name, item->value.data.digital);
    else say("set_tag %s %g", item->name, item->value.data.analog);
    status->code = AE_DRM_SOAP_COMMAND_STATUS_SUCCESS;
    status->reason = nullptr;
}

void on_ping_rate(int32_t server, ae_drm_ping_rate *rate) {
    if (rate->duration != nullptr)
        say("ping_rate %d %lld %lld", server, static_cast<long long>(rate->rate.sec),
            static_cast<long long>(rate->duration->sec));
    else
        say("ping_rate %d %lld -", server, static_cast<long long>(rate->rate.sec));
}

// Commands the engine leaves to the application: none is known here.
void on_soap_method(int32_t, int32_t, ae_drm_soap_method *method, ae_drm_soap_command_id *id,
                    ae_drm_soap_command_status *status) {
    say("soap_method %s %s", ae_drm_soap_get_method_name(method), id->cmd_id != nullptr ? id->cmd_id : "-");
    status->code = AE_DRM_SOAP_COMMAND_STATUS_INVALID_PARAMS;
    status->reason = "unknown method";
}

void on_web_error(int32_t server, int32_t result) { say("web_error %d %d", server, result); }

void on_queue_status(int32_t status) {
    say("queue_status %d", status);
    queue_empty = status == AE_DRM_QUEUE_EMPTY;
    if (status == AE_DRM_QUEUE_EMPTY && registered && !drained) {
        drained = true;
        drained_at = mono_seconds();
    }
}

// ---------------------------------------------------------------- uploads the program supplies

// With --supply-uploads the program hands over the files of every upload itself, as the daemon
// does with what it collects: each named file in pieces of --piece bytes, with "nothing yet" (a
// description without a name) after every piece, so the engine waits a pass between them.
struct supplied_upload {
    std::vector<std::string> names;
    size_t index = 0;
    int fd = -1;
    bool announced = false;   // the current file's description was handed over
    bool nothing_yet = false;  // the next call answers "nothing yet"
    int64_t offset = 0;
    ae_file_stat stat{};
    ae_file_stat nameless{nullptr, AE_FILE_TYPE_REGULAR, 0, 0};
    std::vector<char> buffer;
    long pieces = 0, waits = 0;

    ~supplied_upload() {
        if (fd >= 0) close(fd);
    }
};

int32_t on_upload_begin(int32_t, ae_file_upload_spec **specs, void **user_data) {
    auto *u = new supplied_upload;
    for (ae_file_upload_spec **s = specs; *s != nullptr; ++s) u->names.emplace_back((*s)->file_name);
    u->buffer.resize(static_cast<size_t>(opt.piece));
    *user_data = u;
    say("upload_begin %zu", u->names.size());
    return 1;
}

// The next piece, "nothing yet", or no description after the last file; 0 when a file cannot be
// read.
int32_t on_upload_data(int32_t, ae_file_stat **stat, const char **data, int32_t *length, void *user_data) {
    auto *u = static_cast<supplied_upload *>(user_data);
    *stat = nullptr;
    *data = nullptr;
    *length = 0;
    if (u->nothing_yet) {
        u->nothing_yet = false;
        ++u->waits;
        *stat = &u->nameless;
        return 1;
    }
    for (;;) {
        if (u->index >= u->names.size()) return 1;
        if (u->fd < 0) {
            u->fd = open(u->names[u->index].c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (u->fd < 0 || fstat(u->fd, &st) != 0) return 0;
            u->stat = {u->names[u->index].c_str(), AE_FILE_TYPE_REGULAR, static_cast<int64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtime)};
            u->offset = 0;
            u->announced = false;
        }
        if (u->offset < u->stat.size || !u->announced) break;
        close(u->fd);
        u->fd = -1;
        ++u->index;
    }
    u->announced = true;
    *stat = &u->stat;
    if (u->offset < u->stat.size) {
        const ssize_t n = pread(u->fd, u->buffer.data(), u->buffer.size(), u->offset);
        if (n <= 0) return 0;
        u->offset += n;
        *data = u->buffer.data();
        *length = static_cast<int32_t>(n);
        ++u->pieces;
        u->nothing_yet = true;
    }
    return 1;
}

void on_upload_end(int32_t, int32_t ok, void *user_data) {
    auto *u = static_cast<supplied_upload *>(user_data);
    say("upload_end %d %ld %ld", ok, u != nullptr ? u->pieces : 0L, u != nullptr ? u->waits : 0L);
    delete u;
}

// A cancelled or paused upload ends without its end call: its data goes with it.
void on_transfer_event(int32_t, int32_t event, void *user_data) {
    say("transfer_event %d", event);
    if (opt.supply_uploads && (event == AE_FILE_TRANSFER_CANCEL || event == AE_FILE_TRANSFER_PAUSE))
        delete static_cast<supplied_upload *>(user_data);
}

// The engine's handler of Package.Execute, wrapped so the program knows a package came (it may
// run to its end within one pass).
int (*engine_package_execute)(int32_t, int32_t, ae_drm_soap_method *, ae_drm_soap_command_status *) = nullptr;

int on_package_execute(int32_t device, int32_t server, ae_drm_soap_method *method, ae_drm_soap_command_status *status) {
    transfers_seen = true;
    return engine_package_execute(device, server, method, status);
}

// Once a package has come and every package has ended and its reports have left the queue.
bool transfers_over() { return transfers_seen && ae_drm_packages().empty() && queue_empty; }

// "host:port" into its parts.
bool host_port(const char *text, std::string &host, uint16_t &port) {
    const char *colon = strrchr(text, ':');
    if (colon == nullptr) return false;
    host.assign(text, static_cast<size_t>(colon - text));
    long p = strtol(colon + 1, nullptr, 10);
    if (host.empty() || p <= 0 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

bool configure() {
    if (ae_initialize() != AE_SUCCESS) return false;
    ae_set_log_ex_func(log_line);
    ae_drm_set_log_level(opt.log_level);
    ae_drm_set_time_stamp_mode(1);
    if (opt.queue_size > 0) ae_drm_set_queue_size(static_cast<int32_t>(opt.queue_size));
    ae_time_value retry = {opt.retry, 0};
    ae_drm_set_retry_period(&retry);
    int32_t result = ae_web_set_ssl(opt.level, opt.validate, opt.ca);
    if (result != AE_SUCCESS) {
        fprintf(stderr, "drm_demo: TLS settings refused (%s)\n", ae_get_error_string(result));
        return false;
    }
    const char *password = getenv("DRM_DEMO_PROXY_PASSWORD");
    for (auto [type, text] : {std::pair{AE_WEB_PROXY_HTTP, opt.http_proxy}, std::pair{AE_WEB_PROXY_SOCKS, opt.socks_proxy}}) {
        if (text == nullptr) continue;
        std::string host;
        uint16_t port = 0;
        if (!host_port(text, host, port) || ae_web_set_proxy(type, host.c_str(), port, opt.proxy_user, password) != 0) {
            fprintf(stderr, "drm_demo: bad proxy %s\n", text);
            return false;
        }
    }
    int32_t device = -1;
    if (ae_drm_add_device(AE_DRM_DEVICE_MASTER, opt.model, opt.serial, &device) != AE_SUCCESS) return false;
    ae_time_value rate = {opt.ping_rate, 0};
    ae_time_value timeout = {opt.timeout, 0};
    int32_t server = -1;
    result = ae_drm_add_server(AE_DRM_SERVER_PRIMARY, opt.url, opt.owner, &rate, &server);
    if (result != AE_SUCCESS) {
        fprintf(stderr, "drm_demo: server refused (%s)\n", ae_get_error_string(result));
        return false;
    }
    ae_drm_set_server_persistent(server, opt.persistent);
    ae_drm_set_server_timeout(server, &timeout);
    if (opt.backup != nullptr) {
        if (ae_drm_add_server(AE_DRM_SERVER_BACKUP, opt.backup, opt.owner, &rate, &server) != AE_SUCCESS) return false;
        ae_drm_set_server_persistent(server, opt.persistent);
        ae_drm_set_server_timeout(server, &timeout);
    }
    ae_drm_set_yield_on_idle(opt.yield ? 1 : 0);
    ae_drm_set_on_device_registered(on_registered);
    ae_drm_set_on_command_set_tag(on_set_tag);
    ae_drm_set_on_ping_rate_update(on_ping_rate);
    ae_drm_set_on_soap_method_ex(on_soap_method);
    ae_drm_set_on_web_error(on_web_error);
    ae_drm_set_on_queue_status(on_queue_status);
    ae_drm_set_on_file_transfer_event(on_transfer_event);
    ae_drm_hooks &hooks = ae_drm_engine_hooks();
    if (hooks.package_execute != nullptr) {
        engine_package_execute = hooks.package_execute;
        hooks.package_execute = on_package_execute;
    }
    if (opt.supply_uploads) {
        ae_drm_set_on_file_upload_begin(on_upload_begin);
        ae_drm_set_on_file_upload_data(on_upload_data);
        ae_drm_set_on_file_upload_end(on_upload_end);
    }
    return true;
}

// Remote interfaces of the master device, from "NAME=HOST:PORT".
std::vector<std::string> interfaces;

bool add_interfaces() {
    for (const std::string &spec : interfaces) {
        const size_t eq = spec.find('=');
        std::string host;
        uint16_t port = 0;
        if (eq == std::string::npos || eq == 0 || !host_port(spec.c_str() + eq + 1, host, port)) {
            fprintf(stderr, "drm_demo: bad --interface %s\n", spec.c_str());
            return false;
        }
        const std::string name = spec.substr(0, eq);
        const int32_t rc = ae_drm_add_remote_interface(0, name.c_str(), name.c_str(), "lo", host.c_str(), port);
        if (rc != AE_SUCCESS) {
            fprintf(stderr, "drm_demo: --interface %s: %d\n", spec.c_str(), rc);
            return false;
        }
    }
    return true;
}

void post_items() {
    std::string value(static_cast<size_t>(opt.item_size), 'v');
    for (long i = 0; i < opt.items; ++i) {
        char name[32];
        snprintf(name, sizeof name, "Item%ld", i);
        ae_drm_data_item item{};
        item.name = name;
        item.value.type = AE_DRM_DATA_STRING;
        item.value.quality = AE_DRM_QUALITY_GOOD;
        item.value.data.string = value.c_str();
        if (ae_drm_post_data_item(0, 0, 1, &item) != AE_SUCCESS) say("post_failed %ld", i);
    }
}

// Items whose names and values hold every control character and broken UTF-8: names the engine
// cannot write are refused (2), the rest go with the bad bytes replaced. Prints what was refused.
void post_hostile_items() {
    std::vector<std::string> bad;
    for (int c = 1; c < 0x20; ++c) bad.push_back(std::string(1, static_cast<char>(c)));
    for (const char *s : {"\x80", "\xc3", "\xe2\x82", "\xf0\x9d\x84", "\xc0\xaf", "\xed\xa0\x80", "\xef\xbf\xbe", "\xff"})
        bad.emplace_back(s);
    long refused = 0, accepted = 0;
    for (size_t i = 0; i < bad.size(); ++i) {
        std::string name = "Bad" + std::to_string(i) + bad[i];
        std::string value = "v" + bad[i] + "v";
        ae_drm_data_item item{};
        item.name = name.c_str();
        item.value.type = AE_DRM_DATA_STRING;
        item.value.quality = AE_DRM_QUALITY_GOOD;
        item.value.data.string = value.c_str();
        // The name as given, then a clean name with the bad value.
        int32_t r = ae_drm_post_data_item(0, 0, 1, &item);
        (r == AE_SUCCESS ? accepted : refused) += 1;
        if (r != AE_SUCCESS && r != AE_INVALID_ARGUMENT) say("post_failed %s %d", "hostile", r);
        std::string clean = "Value" + std::to_string(i);
        item.name = clean.c_str();
        if (ae_drm_post_data_item(0, 0, 1, &item) != AE_SUCCESS) say("post_failed %s", clean.c_str());
        std::string event_name = "Ev" + std::to_string(i);
        ae_drm_event event{event_name.c_str(), value.c_str(), {0, 0}, 1};
        if (ae_drm_post_event(0, 0, 1, &event) != AE_SUCCESS) say("post_failed %s", event_name.c_str());
        ae_drm_alarm alarm{name.c_str(), value.c_str(), nullptr, {0, 0}, 1, 1, 0, nullptr};
        r = ae_drm_post_alarm(0, 0, 1, &alarm);
        (r == AE_SUCCESS ? accepted : refused) += 1;
    }
    say("hostile refused %ld accepted %ld", refused, accepted);
}

// One pass as the daemon makes it: the engine for up to a period, then sleep until a period after
// the pass began (without yieldOnIdle the engine itself waits out the period). The wake-up is
// exact to the nanosecond on the monotonic clock: a wake-up a fraction early would find no tick
// due and lose a whole period.
void pass() {
    const struct timespec begun = kvx_mono_now();
    ae_time_value limit = {opt.period, 0};
    int32_t result = AeDRMExecute(&limit);
    if (result != AE_SUCCESS) say("execute %d", result);
    struct timespec until = begun;
    until.tv_sec += opt.period;
    for (;;) {
        struct timespec now = kvx_mono_now();
        if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) break;
        struct timespec left = {until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            left.tv_sec -= 1;
        }
        kvx_clock().sleep_for(&left, nullptr);
    }
}

// The peak resident memory of this program's own image (VmHWM). Not getrusage: its maximum
// carries over across exec, so a caller's memory, copied at fork, would count as this program's.
long peak_rss_kb() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

long voluntary_switches() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

void usage() {
    fprintf(stderr,
            "usage: drm_demo --url URL [--backup URL] [--ca FILE] [--level N] [--no-validate]\n"
            "  [--http-proxy HOST:PORT] [--socks-proxy HOST:PORT] [--proxy-user USER]\n"
            "  [--ping-rate S] [--retry S] [--timeout S] [--persistent 0|1] [--items N] [--item-size B]\n"
            "  [--run S] [--until-drained] [--period S] [--no-yield] [--log-level N] [--idle S] [--serial S]\n"
            "  [--queue-size B] [--hostile] [--download-root DIR]\n"
            "  [--interface NAME=HOST:PORT]... [--supply-uploads] [--piece B] [--until-transfers] [--post-at S]\n");
}

}  // namespace

int main(int argc, char **argv) {
    static const struct option long_options[] = {
        {"url", required_argument, nullptr, 'u'},        {"backup", required_argument, nullptr, 'b'},
        {"ca", required_argument, nullptr, 'c'},         {"level", required_argument, nullptr, 'l'},
        {"no-validate", no_argument, nullptr, 'n'},      {"http-proxy", required_argument, nullptr, 'h'},
        {"socks-proxy", required_argument, nullptr, 's'}, {"proxy-user", required_argument, nullptr, 'U'},
        {"ping-rate", required_argument, nullptr, 'p'},  {"retry", required_argument, nullptr, 'r'},
        {"timeout", required_argument, nullptr, 't'},    {"persistent", required_argument, nullptr, 'P'},
        {"items", required_argument, nullptr, 'i'},      {"item-size", required_argument, nullptr, 'z'},
        {"run", required_argument, nullptr, 'R'},        {"until-drained", no_argument, nullptr, 'd'},
        {"period", required_argument, nullptr, 'T'},     {"log-level", required_argument, nullptr, 'L'},
        {"idle", required_argument, nullptr, 'I'},       {"serial", required_argument, nullptr, 'S'},
        {"no-yield", no_argument, nullptr, 'Y'},       {"queue-size", required_argument, nullptr, 'Q'},
        {"hostile", no_argument, nullptr, 'H'},
        {"download-root", required_argument, nullptr, 'D'},
        {"interface", required_argument, nullptr, 'F'},
        {"supply-uploads", no_argument, nullptr, 'A'},   {"piece", required_argument, nullptr, 'e'},
        {"until-transfers", no_argument, nullptr, 'x'},
        {"post-at", required_argument, nullptr, 'a'},
        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        switch (c) {
        case 'u': opt.url = optarg; break;
        case 'b': opt.backup = optarg; break;
        case 'c': opt.ca = optarg; break;
        case 'l': opt.level = atoi(optarg); break;
        case 'n': opt.validate = 0; break;
        case 'h': opt.http_proxy = optarg; break;
        case 's': opt.socks_proxy = optarg; break;
        case 'U': opt.proxy_user = optarg; break;
        case 'p': opt.ping_rate = atol(optarg); break;
        case 'r': opt.retry = atol(optarg); break;
        case 't': opt.timeout = atol(optarg); break;
        case 'P': opt.persistent = atoi(optarg); break;
        case 'i': opt.items = atol(optarg); break;
        case 'z': opt.item_size = atol(optarg); break;
        case 'R': opt.run_seconds = atof(optarg); break;
        case 'd': opt.until_drained = true; break;
        case 'T': opt.period = atol(optarg); break;
        case 'L': opt.log_level = atoi(optarg); break;
        case 'I': opt.idle_seconds = atol(optarg); break;
        case 'S': opt.serial = optarg; break;
        case 'Y': opt.yield = false; break;
        case 'Q': opt.queue_size = atol(optarg); break;
        case 'H': opt.hostile = true; break;
        case 'D': ae_drm_set_download_root(optarg); break;
        case 'F': interfaces.push_back(optarg); break;
        case 'A': opt.supply_uploads = true; break;
        case 'e': opt.piece = atol(optarg); break;
        case 'x': opt.until_transfers = true; break;
        case 'a': opt.post_at = atof(optarg); break;
        default: usage(); return 2;
        }
    }
    if (opt.url == nullptr || opt.period < 1 || opt.piece < 1 || opt.piece > INT32_MAX) {
        usage();
        return 2;
    }
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &stop, nullptr);
    if (!configure()) return 1;
    if (!add_interfaces()) return 2;
    if (opt.hostile) post_hostile_items();
    bool items_posted = opt.post_at < 0;
    if (items_posted) post_items();

    double start = mono_seconds();
    while (mono_seconds() - start < opt.run_seconds && stop_asked == 0) {
        if (!items_posted && mono_seconds() - start >= opt.post_at) {
            post_items();
            items_posted = true;
        }
        pass();
        if (opt.until_drained && drained) break;
        if (opt.until_transfers && transfers_over()) break;
    }
    if (drained) say("drained %ld items of %ld bytes in %.3f s", opt.items, opt.item_size, drained_at - registered_at);

    // Wake-ups while nothing is to be done: voluntary context switches per second.
    if (opt.idle_seconds > 0) {
        long before = voluntary_switches();
        double idle_start = mono_seconds();
        while (mono_seconds() - idle_start < static_cast<double>(opt.idle_seconds)) pass();
        double took = mono_seconds() - idle_start;
        say("idle_wakeups %.2f per second", static_cast<double>(voluntary_switches() - before) / took);
    }
    ae_shutdown();
    say("peak_rss %ld KiB", peak_rss_kb());
    say("done");
    return 0;
}
