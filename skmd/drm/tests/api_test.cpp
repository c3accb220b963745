// The public face: result texts, categories, devices and servers, settings, web settings,
// posting and the log writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "drm_test_support.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_log.h"
#include "skmd/drm/ae_time.h"
#include "skmd/drm/ae_url.h"
#include "skmd/drm/ae_web.h"

namespace {

const std::string kCaFile = std::string(DRM_TEST_DATA) + "/test_ca.pem";

class Api : public drm_test::Engine {};

TEST(ResultTexts, FixedTextsAndUnknownCodes) {
    EXPECT_STREQ(ae_get_error_string(0), "Success");
    EXPECT_STREQ(ae_get_error_string(4), "Object already exists");
    EXPECT_STREQ(ae_get_error_string(17), "General SSL error");
    EXPECT_STREQ(ae_get_error_string(26), "SOCKS: connection not allowed by ruleset");
    EXPECT_STREQ(ae_get_error_string(35), "Bad URL");
    EXPECT_STREQ(ae_get_error_string(36), "Outbound queue full");
    EXPECT_EQ(ae_get_error_string(37), nullptr);
    EXPECT_EQ(ae_get_error_string(-1), nullptr);
    for (int32_t code = 0; code < AE_RESULT_COUNT; ++code) EXPECT_NE(ae_get_error_string(code), nullptr) << code;
}

TEST(CategoryText, NamesFitTheBuffer) {
    struct category_case {
        uint32_t mask;
        int32_t size;
        const char *text;
    };
    const category_case cases[] = {
        {18, 192, "SRVR FXFR"},
        {0, 192, ""},
        {3, 5, "NTWK"},
        {3, 6, "NTWK"},
        {3, 10, "NTWK SRVR"},
        {1, 4, ""},
        {127, 192, "NTWK SRVR DATQ REMT FXFR UPLD DNLD"},
        {0x80000001u, 192, "NTWK     "},
        {0x100, 192, "    "},
    };
    for (const category_case &c : cases) {
        char buf[256];
        std::memset(buf, 'X', sizeof buf);
        ae_get_log_category_string(c.mask, buf, c.size);
        EXPECT_STREQ(buf, c.text) << "mask " << c.mask << " size " << c.size;
    }
    char untouched[4] = {'X', 'X', 'X', '\0'};
    ae_get_log_category_string(3, untouched, 0);
    EXPECT_STREQ(untouched, "XXX");
}

TEST_F(Api, DeviceIdsAndDuplicates) {
    int32_t id = -1;
    // A managed device before any master takes id 1; the master then takes 0.
    ASSERT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Mod", "one", &id), AE_SUCCESS);
    EXPECT_EQ(id, 1);
    ASSERT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MASTER, "Mod", "master", &id), AE_SUCCESS);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(ae_drm_add_device(7, "Mod", "two", &id), AE_SUCCESS);
    EXPECT_EQ(id, 2);

    id = -1;
    EXPECT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MASTER, "Other", "other", &id), AE_ALREADY_EXISTS);
    EXPECT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Mod", "master", &id), AE_ALREADY_EXISTS);
    EXPECT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Mod", "two", &id), AE_ALREADY_EXISTS);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Mod", nullptr, &id), AE_INVALID_ARGUMENT);
    // Model and serial number that a message cannot carry.
    EXPECT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Mod\x01", "three", &id), AE_INVALID_ARGUMENT);
    EXPECT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Mod", "thr\xe9" "e", &id), AE_INVALID_ARGUMENT);
    EXPECT_EQ(ae_drm_engine_state().devices.size(), 3u);
    // Tab, line feed and carriage return are characters a message can carry.
    EXPECT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Mod\t", "thr\xc3\xa9" "e\r\n", &id), AE_SUCCESS);
    EXPECT_EQ(ae_drm_engine_state().devices.size(), 4u);
    EXPECT_EQ(ae_drm_set_device_enabled(3, 1), AE_SUCCESS);

    EXPECT_EQ(ae_drm_set_device_enabled(2, 0), AE_SUCCESS);
    EXPECT_EQ(ae_drm_find_device(2)->enabled, 0);
    EXPECT_EQ(ae_drm_set_device_enabled(4, 0), AE_INVALID_ARGUMENT);
    EXPECT_EQ(ae_drm_set_device_enabled(-1, 0), AE_INVALID_ARGUMENT);
}

TEST_F(Api, ServerIdsDuplicatesAndStates) {
    const ae_time_value rate{300, 0};
    int32_t dev = add_master();
    int32_t id = -1;
    // An additional server first takes id 2; primary and backup their fixed slots.
    ASSERT_EQ(ae_drm_add_server(AE_DRM_SERVER_ADDITIONAL, "http://extra/eMessage", "O", &rate, &id), AE_SUCCESS);
    EXPECT_EQ(id, 2);
    ASSERT_EQ(ae_drm_add_server(AE_DRM_SERVER_BACKUP, "https://backup/eMessage", "O", &rate, &id), AE_SUCCESS);
    EXPECT_EQ(id, 1);
    ASSERT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "https://main/eMessage", "O", &rate, &id), AE_SUCCESS);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(ae_drm_add_server(5, "http://more/eMessage", nullptr, &rate, &id), AE_SUCCESS);
    EXPECT_EQ(id, 3);

    EXPECT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "http://x/", "O", &rate, &id), AE_ALREADY_EXISTS);
    EXPECT_EQ(ae_drm_add_server(AE_DRM_SERVER_BACKUP, "http://x/", "O", &rate, &id), AE_ALREADY_EXISTS);
    EXPECT_EQ(ae_drm_add_server(AE_DRM_SERVER_ADDITIONAL, "ftp://x/", "O", &rate, &id), AE_BAD_URL);
    EXPECT_EQ(ae_drm_engine_state().servers.size(), 4u);
    EXPECT_EQ(ae_drm_engine_state().urls.size(), 4u);

    // Every device has a state at every server, whichever came first; backup states start inactive.
    int32_t managed = -1;
    ASSERT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "M2", "S2", &managed), AE_SUCCESS);
    for (int32_t s = 0; s < 4; ++s) {
        const ae_drm_server *server = ae_drm_find_server(s);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->id, s);
        for (int32_t d : {dev, managed}) {
            ASSERT_LT(static_cast<size_t>(d), server->states.size());
            const ae_drm_device_server_state *state = server->states[static_cast<size_t>(d)].get();
            ASSERT_NE(state, nullptr);
            EXPECT_EQ(state->server, server);
            EXPECT_EQ(state->active, s == 1 ? 0 : 1);
            EXPECT_EQ(state->registered, 0);
            EXPECT_EQ(state->poll_interval.sec, 120);
        }
    }
    const ae_drm_server *primary = ae_drm_find_server(0);
    EXPECT_EQ(primary->url->text, "https://main/eMessage");
    EXPECT_EQ(primary->configured_ping_rate.sec, 300);
    EXPECT_EQ(primary->current_ping_rate.sec, 300);
    EXPECT_EQ(primary->http11, 1);
    EXPECT_EQ(primary->persistent, 0);
    EXPECT_EQ(primary->timeout.sec, 30);
    EXPECT_STREQ(primary->owner.get(), "O");
    EXPECT_EQ(ae_drm_find_server(3)->owner.get(), nullptr);

    EXPECT_EQ(ae_drm_set_server_http_version(0, 2), AE_INVALID_ARGUMENT);
    EXPECT_EQ(primary->http11, 1);
    EXPECT_EQ(ae_drm_set_server_http_version(0, 0), AE_SUCCESS);
    EXPECT_EQ(primary->http11, 0);
    EXPECT_EQ(ae_drm_set_server_http_version(9, 1), AE_INVALID_ARGUMENT);
    EXPECT_EQ(ae_drm_set_server_persistent(0, 1), AE_SUCCESS);
    EXPECT_EQ(primary->persistent, 1);
    EXPECT_EQ(ae_drm_set_server_persistent(4, 1), AE_INVALID_ARGUMENT);
    const ae_time_value ten{10, 0};
    EXPECT_EQ(ae_drm_set_server_timeout(0, &ten), AE_SUCCESS);
    EXPECT_EQ(primary->timeout.sec, 10);
    EXPECT_EQ(ae_drm_set_server_timeout(7, &ten), AE_INVALID_ARGUMENT);
}

TEST(Urls, NormalisedTextOrBadUrl) {
    struct url_case {
        const char *in;
        const char *normalised;  // nullptr: not usable
    };
    const url_case cases[] = {
        {"http://host/eMessage", "http://host/eMessage"},
        {"HTTP://host:80/eMessage", "http://host/eMessage"},
        {"https://host:443/e?x=1", "https://host/e?x=1"},
        {"https://host:8443/e", "https://host:8443/e"},
        {"http://host:443/e", "http://host:443/e"},
        {"http://user:pw@host:81/p", "http://user:pw@host:81/p"},
        {"http://user@host/p", "http://user@host/p"},
        {"https://host", "https://host/"},
        {"http://host?q", "http://host/?q"},
        {"http://[::1]:8080/e", "http://[::1]:8080/e"},
        {"ftp://host/", nullptr},
        {"host/eMessage", nullptr},
        {"http:///eMessage", nullptr},
        {"http://host:/e", nullptr},
        {"http://host:0/e", nullptr},
        {"http://host:65536/e", nullptr},
        {"http://host:8x/e", nullptr},
        {"http://ho st/e", nullptr},
        {"http://[::1/e", nullptr},
        {"", nullptr},
    };
    for (const url_case &c : cases) {
        ae_url url;
        bool ok = ae_url_parse(c.in, url);
        if (c.normalised == nullptr) {
            EXPECT_FALSE(ok) << c.in;
        } else {
            ASSERT_TRUE(ok) << c.in;
            EXPECT_EQ(ae_url_format(url, true), c.normalised);
        }
    }
    ae_url url;
    ASSERT_TRUE(ae_url_parse("https://user:secret@host:8443/e", url));
    EXPECT_EQ(ae_url_format(url, false), "https://host:8443/e");
    EXPECT_EQ(ae_url_port(url), 8443);
}

TEST_F(Api, UnparsableServerUrlAddsNothing) {
    add_master();
    const ae_time_value rate{300, 0};
    int32_t id = 77;
    EXPECT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "not a url", "O", &rate, &id), AE_BAD_URL);
    EXPECT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, nullptr, "O", &rate, &id), AE_BAD_URL);
    EXPECT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "http://caf\xe9/eMessage", "O", &rate, &id), AE_BAD_URL);
    EXPECT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "http://host/e\x01", "O", &rate, &id), AE_BAD_URL);
    EXPECT_EQ(id, 77);
    EXPECT_TRUE(ae_drm_engine_state().servers.empty());
    EXPECT_TRUE(ae_drm_engine_state().urls.empty());
    // The primary slot is still free.
    EXPECT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "http://h/e", "O", &rate, &id), AE_SUCCESS);
    EXPECT_EQ(id, 0);
}

void noop_web_error(int32_t, int32_t) {}
void noop_queue_status(int32_t) {}
void noop_upload_end(int32_t, int32_t, void *) {}

TEST_F(Api, InitializeResetsSettingsSlotsAndEngineState) {
    const ae_drm_settings &s = ae_drm_engine_state().settings;
    EXPECT_EQ(s.queue_size, 1048576u);
    EXPECT_EQ(s.retry_period.sec, 30);
    EXPECT_EQ(s.time_stamp_mode, 0);
    EXPECT_EQ(s.log_level, 3);
    EXPECT_EQ(s.yield_on_idle, 0);

    ae_drm_set_queue_size(5);
    const ae_time_value retry{7, 5};
    ae_drm_set_retry_period(&retry);
    ae_drm_set_time_stamp_mode(1);
    ae_drm_set_yield_on_idle(1);
    ae_drm_set_debug(1);
    EXPECT_EQ(s.log_level, 4);
    ae_drm_set_debug(0);
    EXPECT_EQ(s.log_level, 0);
    ae_drm_set_on_web_error(noop_web_error);
    ae_drm_set_on_queue_status(noop_queue_status);
    ae_drm_set_on_file_upload_end(noop_upload_end);
    add_master();
    const ae_time_value rate{60, 0};
    int32_t id;
    ASSERT_EQ(ae_drm_add_server(0, "http://h/e", "O", &rate, &id), AE_SUCCESS);
    // A queue of 5 accounted bytes takes nothing, and says so.
    ASSERT_EQ(ae_drm_post_opaque(0, 0, 1, "x"), AE_QUEUE_FULL);

    // Shut-down keeps settings and slots until the next start.
    ae_shutdown();
    EXPECT_EQ(s.queue_size, 5u);
    EXPECT_EQ(ae_drm_engine_state().callbacks.cb_web_error, noop_web_error);
    EXPECT_TRUE(ae_drm_engine_state().devices.empty());
    EXPECT_EQ(ae_drm_engine_state().queue, nullptr);
    EXPECT_EQ(ae_drm_post_opaque(0, 0, 1, "x"), AE_INVALID_ARGUMENT);

    ASSERT_EQ(ae_initialize(), AE_SUCCESS);
    EXPECT_EQ(s.queue_size, 1048576u);
    EXPECT_EQ(s.retry_period.sec, 30);
    EXPECT_EQ(s.retry_period.usec, 0);
    EXPECT_EQ(s.time_stamp_mode, 0);
    EXPECT_EQ(s.log_level, 3);
    EXPECT_EQ(s.yield_on_idle, 0);
    const ae_drm_callbacks empty{};
    EXPECT_EQ(std::memcmp(&ae_drm_engine_state().callbacks, &empty, sizeof empty), 0);
    EXPECT_TRUE(ae_drm_engine_state().servers.empty());
    EXPECT_TRUE(queued_texts().empty());
    // The master slot is free again.
    EXPECT_EQ(add_master("New", "Master"), 0);
}

TEST_F(Api, DebugFlagSilencesTheEngineWhenOff) {
    ae_drm_set_queue_size(10);
    ae_drm_set_debug(0);
    add_master();
    ASSERT_EQ(ae_drm_post_opaque(0, 0, 1, "too large for ten bytes"), AE_QUEUE_FULL);
    EXPECT_TRUE(drm_test::log_lines.empty());
    ae_drm_set_debug(1);
    ASSERT_EQ(ae_drm_post_opaque(0, 0, 1, "too large for ten bytes"), AE_QUEUE_FULL);
    EXPECT_EQ(drm_test::count_log("Data item is too large (discarded)"), 1);
    EXPECT_EQ(drm_test::count_log("Received data: model: M, serial number: S"), 1);
}

TEST_F(Api, TlsSettingsSurviveARestartButTheContextIsMadeAgain) {
    ae_web_ssl_settings &ssl = ae_web_state().ssl;
    // Level 0: plain HTTP, no context, the CA file is not even looked at.
    EXPECT_EQ(ae_web_set_ssl(0, 1, "/no/such/ca.pem"), AE_SUCCESS);
    EXPECT_EQ(ssl.ssl_context, nullptr);
    EXPECT_EQ(ssl.validate_server_cert, 0);

    EXPECT_EQ(ae_web_set_ssl(2, 1, "/no/such/ca.pem"), AE_SSL_GENERAL_ERROR);
    EXPECT_EQ(ssl.validate_server_cert, 0);
    ASSERT_EQ(ae_web_set_ssl(2, 1, kCaFile.c_str()), AE_SUCCESS);
    ASSERT_NE(ssl.ssl_context, nullptr);
    EXPECT_EQ(ssl.crypto_level, 2);
    EXPECT_EQ(ssl.validate_server_cert, 1);
    // The CA file's certificate is a trust anchor now.
    X509_STORE *store = SSL_CTX_get_cert_store(ssl.ssl_context);
    ASSERT_NE(store, nullptr);
    EXPECT_GE(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);

    ae_shutdown();
    EXPECT_EQ(ssl.ssl_context, nullptr);
    ASSERT_EQ(ae_initialize(), AE_SUCCESS);
    EXPECT_EQ(ssl.crypto_level, 2);
    EXPECT_EQ(ssl.validate_server_cert, 1);
    EXPECT_EQ(ssl.ssl_context, nullptr);
    ASSERT_EQ(ae_web_set_ssl(2, 1, kCaFile.c_str()), AE_SUCCESS);
    EXPECT_NE(ssl.ssl_context, nullptr);
    // Validation 0 leaves the stored flag as it was.
    ASSERT_EQ(ae_web_set_ssl(3, 0, kCaFile.c_str()), AE_SUCCESS);
    EXPECT_EQ(ssl.validate_server_cert, 1);
}

TEST_F(Api, EveryCryptoLevelGivesTls12OrLaterWithAcceptedCiphers) {
    for (int32_t level : {1, 2, 3, 4}) {
        ae_shutdown();
        ASSERT_EQ(ae_initialize(), AE_SUCCESS);
        ASSERT_EQ(ae_web_set_ssl(level, 0, nullptr), AE_SUCCESS) << level;
        SSL_CTX *ctx = ae_web_state().ssl.ssl_context;
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        EXPECT_NE(SSL_CTX_get_mode(ctx) & SSL_MODE_ENABLE_PARTIAL_WRITE, 0u);
        // Each level is a superset of the one below.
        if (level > 1 && level <= 3) {
            EXPECT_EQ(std::string(ae_web_cipher_list(level)).rfind(ae_web_cipher_list(level - 1), 0), 0u);
        }
    }
    EXPECT_EQ(ae_web_cipher_list(4), nullptr);
}

TEST_F(Api, ProxyRecords) {
    EXPECT_EQ(ae_web_set_proxy(3, "proxy", 8080, nullptr, nullptr), AE_INVALID_ARGUMENT);
    EXPECT_EQ(ae_web_set_proxy(AE_WEB_PROXY_HTTP, nullptr, 8080, nullptr, nullptr), AE_INVALID_ARGUMENT);
    char user[] = "alice";
    char password[] = "s3cret";
    ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_HTTP, "proxy", 3128, user, password), AE_SUCCESS);
    ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_SOCKS, "socks", 1080, nullptr, nullptr), AE_SUCCESS);
    user[0] = password[0] = 'X';  // the engine keeps copies
    const ae_web_proxy &http = ae_web_state().http_proxy;
    EXPECT_EQ(http.type, AE_WEB_PROXY_HTTP);
    EXPECT_STREQ(http.host.get(), "proxy");
    EXPECT_EQ(http.port, 3128);
    EXPECT_STREQ(http.user.get(), "alice");
    EXPECT_STREQ(http.password.get(), "s3cret");
    EXPECT_STREQ(ae_web_state().socks_proxy.host.get(), "socks");
    EXPECT_EQ(ae_web_state().socks_proxy.user.get(), nullptr);

    ae_shutdown();
    ASSERT_EQ(ae_initialize(), AE_SUCCESS);
    EXPECT_EQ(ae_web_state().http_proxy.type, 0);
    EXPECT_EQ(ae_web_state().http_proxy.host.get(), nullptr);
    EXPECT_EQ(ae_web_state().socks_proxy.host.get(), nullptr);
}

TEST_F(Api, PostingQueuesTypedItemsForKnownDevicesOnly) {
    add_master();
    ae_drm_data_item item{};
    item.name = "HealthCheck";
    item.value.type = AE_DRM_DATA_DIGITAL;
    item.value.data.digital = 1;
    ae_drm_alarm alarm{"A", nullptr, nullptr, {0, 0}, 1, 1, 0, nullptr};
    ae_drm_event event{"E", "m", {0, 0}, 1};
    ae_drm_email mail{"to", "n", "a", "s", "srv", "text/plain", "b"};
    ae_drm_soap_command_id id{"1", "u"};
    ae_drm_soap_command_status status{0, nullptr};
    ae_file_upload_spec spec{"f", 0, 0};
    ae_file_upload_spec *specs[] = {&spec, nullptr};

    // A device id that does not exist: refused, nothing queued.
    EXPECT_EQ(ae_drm_post_data_item(1, 0, 1, &item), AE_INVALID_ARGUMENT);
    EXPECT_EQ(ae_drm_post_alarm(-1, 0, 1, &alarm), AE_INVALID_ARGUMENT);
    EXPECT_EQ(AePostSOAPStatus(3, 0, 1, &id, &status), AE_INVALID_ARGUMENT);
    EXPECT_EQ(ae_drm_post_opaque(9, 0, 1, "x"), AE_INVALID_ARGUMENT);
    EXPECT_TRUE(queued_texts().empty());
    // Records that cannot be written.
    ae_drm_data_item odd = item;
    odd.value.type = 9;
    EXPECT_EQ(ae_drm_post_data_item(0, 0, 1, &odd), AE_INVALID_ARGUMENT);
    ae_file_upload_request_param zip{AE_UPLOAD_PARAM_COMPRESSION, nullptr, nullptr, 0, 4};
    EXPECT_EQ(ae_drm_post_file_upload_request_ex(0, 0, 1, specs, &zip), AE_INVALID_ARGUMENT);
    EXPECT_TRUE(queued_texts().empty());

    // Each call queues its own item type at the caller's priority, device and server.
    ASSERT_EQ(ae_drm_post_data_item(0, 4, 10, &item), AE_SUCCESS);
    ASSERT_EQ(ae_drm_post_alarm(0, 4, 9, &alarm), AE_SUCCESS);
    ASSERT_EQ(ae_drm_post_event(0, 4, 8, &event), AE_SUCCESS);
    ASSERT_EQ(ae_drm_post_email(0, 4, 7, &mail), AE_SUCCESS);
    ASSERT_EQ(AePostSOAPStatus(0, 4, 6, &id, &status), AE_SUCCESS);
    ASSERT_EQ(ae_drm_post_file_upload_request(0, 4, 5, specs), AE_SUCCESS);
    ASSERT_EQ(ae_drm_post_opaque(0, 4, 4, "a<b & \"c\""), AE_SUCCESS);
    const struct {
        int32_t type;
        uint32_t priority;
        const char *starts;
    } expected[] = {{0, 10, "<Da>"}, {1, 9, "<Al "}, {2, 8, "<Ev "}, {3, 7, "<Em "},
                    {4, 6, "<SOAPStatus "}, {5, 5, "<Ur>"}, {5, 4, "a&lt;b &amp; &quot;c&quot;"}};
    ae_drm_queue_iterator it = ae_drm_queue_begin(queue());
    for (const auto &e : expected) {
        ae_drm_queue_item *qi = ae_drm_queue_next(it);
        ASSERT_NE(qi, nullptr);
        EXPECT_EQ(qi->type, e.type);
        EXPECT_EQ(qi->priority, e.priority);
        EXPECT_EQ(qi->device_id, 0);
        EXPECT_EQ(qi->server_id, 4);
        EXPECT_EQ(qi->message_id, -1);
        EXPECT_EQ(std::string(qi->text.get()).rfind(e.starts, 0), 0u) << qi->text.get();
    }
    EXPECT_EQ(ae_drm_queue_next(it), nullptr);
    ae_drm_queue_end(queue());
}

// Runs body with standard output going to a file; gives what was written.
std::string capture_stdout(const std::function<void()> &body) {
    std::string path = ::testing::TempDir() + "drm_stdout_XXXXXX";
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    body();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path.c_str());
    return ss.str();
}

void plain_recorder(int32_t level, const char *format, va_list args) { drm_test::record_log(level, 0, format, args); }

TEST_F(Api, DefaultWritersPrintOneLinePerMessage) {
    setenv("TZ", "UTC", 1);
    tzset();
    ae_set_log_ex_func(nullptr);  // back to the default
    ae_drm_set_queue_size(10);
    add_master();
    std::string out = capture_stdout([] { ae_drm_post_opaque(0, 0, 1, "this does not fit"); });
    EXPECT_EQ(out, "Thu Mar  4 05:06:07 2010 WARNING[DATQ]: Data item is too large (discarded)\n");

    // Below the threshold nothing is printed.
    ae_drm_set_log_level(AE_LOG_ERROR);
    out = capture_stdout([] { ae_drm_post_opaque(0, 0, 1, "this does not fit"); });
    EXPECT_EQ(out, "");

    // The plain writer: no categories; replaced and restored like the other.
    ae_drm_set_log_level(AE_LOG_DEBUG);
    out = capture_stdout([] { ae_log(AE_LOG_ERROR, "n=%d", 5); });
    EXPECT_EQ(out, "Thu Mar  4 05:06:07 2010 ERROR  []: n=5\n");
    ae_set_log_func(plain_recorder);
    drm_test::log_lines.clear();
    out = capture_stdout([] { ae_log(AE_LOG_INFO, "%s", "quiet"); });
    EXPECT_EQ(out, "");
    ASSERT_EQ(drm_test::log_lines.size(), 1u);
    EXPECT_EQ(drm_test::log_lines[0].text, "quiet");
    EXPECT_EQ(drm_test::log_lines[0].level, AE_LOG_INFO);
    // ae_initialize puts both defaults back.
    ae_shutdown();
    ASSERT_EQ(ae_initialize(), AE_SUCCESS);
    out = capture_stdout([] { ae_log(AE_LOG_WARNING, "again"); });
    EXPECT_EQ(out, "Thu Mar  4 05:06:07 2010 WARNING[]: again\n");
}

TEST_F(Api, CategoryWriterGetsLevelMaskAndArguments) {
    ae_drm_set_log_level(AE_LOG_DEBUG);
    add_master("Mod", "Ser");
    ASSERT_EQ(ae_drm_post_opaque(0, 0, 1, "x"), AE_SUCCESS);
    ASSERT_EQ(drm_test::log_lines.size(), 2u);
    EXPECT_EQ(drm_test::log_lines[0].level, AE_LOG_DEBUG);
    EXPECT_EQ(drm_test::log_lines[0].category, AE_LOG_CATEGORY_DATA_QUEUE);
    EXPECT_EQ(drm_test::log_lines[0].text, "Received data: model: Mod, serial number: Ser");
    EXPECT_EQ(drm_test::log_lines[1].text, "DRM queue is non-empty");
}

}  // namespace

namespace {

TEST_F(Api, TimeValuesNormaliseAndFollowTheClockSeam) {
    struct norm_case {
        ae_time_value in;
        ae_time_value out;
    };
    for (const norm_case &c : {norm_case{{1, 1500000}, {2, 500000}}, {{1, -1}, {0, 999999}},
                               {{0, -2000001}, {-3, 999999}}, {{5, 0}, {5, 0}}}) {
        ae_time_value n = ae_time_normalize(c.in);
        EXPECT_EQ(n.sec, c.out.sec);
        EXPECT_EQ(n.usec, c.out.usec);
    }
    ae_time_value sum = ae_time_add({1, 600000}, {2, 700000});
    EXPECT_EQ(sum.sec, 4);
    EXPECT_EQ(sum.usec, 300000);
    ae_time_value diff = ae_time_sub({1, 0}, {2, 500000});
    EXPECT_EQ(ae_time_compare(diff, {-2, 500000}), 0);
    EXPECT_LT(ae_time_compare({1, 999999}, {2, 0}), 0);
    EXPECT_GT(ae_time_compare({2, 1}, {2, 0}), 0);
    EXPECT_EQ(ae_time_to_ms({300, 999}), 300000);

    // Intervals come from the monotonic clock, stamps from the wall clock; sleeping goes through
    // the seam too.
    EXPECT_EQ(ae_time_now().sec, drm_test::kWallSec);
    EXPECT_EQ(ae_time_mono_now().sec, 1000);
    ae_time_sleep({4, 0});
    EXPECT_EQ(ae_time_mono_now().sec, 1004);
    ae_time_sleep({-1, 0});
    EXPECT_EQ(ae_time_mono_now().sec, 1004);
}

}  // namespace
