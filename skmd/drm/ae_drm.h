// The DRM protocol engine's public face: start-up and shut-down, settings, the application's
// callback slots, the records the application hands in, devices and servers, proxy and TLS
// settings, result codes and their texts, logging, and the posting calls that turn records into
// queued eMessage XML.
//
// One engine per process; every call and every callback runs on the caller's thread. Records
// handed in stay the caller's: the engine copies what it keeps. Calling order: ae_initialize,
// settings, TLS, proxy, devices and servers, callback slots; then posts (and the execute loop);
// then ae_shutdown. A new configuration is applied by ae_shutdown and starting over.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- time values

// Seconds and microseconds: a rate, period, time-out or deadline, or (for time stamps) the time
// since the epoch as from gettimeofday. Seconds are 64-bit; the type never leaves the process.
struct ae_time_value {
    int64_t sec;
    int32_t usec;
};

// ---------------------------------------------------------------- results

// The engine's result codes; 0 is success. Codes 5 to 34 come from the HTTP, SOCKS and TLS
// layers; the engine itself returns 0, 2, 3, 4, 17, 35 and 36.
enum ae_result : int32_t {
    AE_SUCCESS = 0,
    AE_INTERNAL_ERROR = 1,
    AE_INVALID_ARGUMENT = 2,
    AE_NO_MEMORY = 3,
    AE_ALREADY_EXISTS = 4,
    AE_NETWORK_ERROR = 5,
    AE_CONNECTION_TIMED_OUT = 6,
    AE_WOULD_BLOCK = 7,
    AE_UNKNOWN_HOST = 8,
    AE_CONNECTION_LOST = 9,
    AE_CONNECTION_REFUSED = 10,
    AE_CONNECTION_RESET = 11,
    AE_CONNECTION_ABORTED = 12,
    AE_NOT_CONNECTED = 13,
    AE_BAD_HTTP_RESPONSE = 14,
    AE_HTTP_AUTH_FAILED = 15,
    AE_HTTP_AUTH_METHOD_UNSUPPORTED = 16,
    AE_SSL_GENERAL_ERROR = 17,
    AE_SSL_WEAK_CIPHER = 18,
    AE_SSL_ISSUER_UNKNOWN = 19,
    AE_SSL_CERT_INVALID = 20,
    AE_SSL_CERT_VALIDATION_FAILED = 21,
    AE_SSL_HANDSHAKE_FAILED = 22,
    AE_SOCKS_WRONG_VERSION = 23,
    AE_SOCKS_AUTH_FAILED = 24,
    AE_SOCKS_GENERAL_FAILURE = 25,
    AE_SOCKS_NOT_ALLOWED = 26,
    AE_SOCKS_NETWORK_UNREACHABLE = 27,
    AE_SOCKS_HOST_UNREACHABLE = 28,
    AE_SOCKS_CONNECTION_REFUSED = 29,
    AE_SOCKS_TTL_EXPIRED = 30,
    AE_SOCKS_COMMAND_UNSUPPORTED = 31,
    AE_SOCKS_ADDRESS_UNSUPPORTED = 32,
    AE_NETWORK_UNREACHABLE = 33,
    AE_HOST_UNREACHABLE = 34,
    AE_BAD_URL = 35,
    AE_QUEUE_FULL = 36,  // the outbound queue did not take the item (full, or the item too large)
};
inline constexpr int32_t AE_RESULT_COUNT = 37;

// The fixed text of a result; nullptr for codes outside 0 to 36 (callers treat it as unknown).
const char *ae_get_error_string(int32_t code);

// ---------------------------------------------------------------- logging

// Log levels. A message of level L is produced only while the threshold (logLevel) is at least L;
// threshold 0 silences the engine. TRACE exists for the writers; no engine message uses it.
enum ae_log_level : int32_t {
    AE_LOG_NONE = 0,
    AE_LOG_ERROR = 1,
    AE_LOG_WARNING = 2,
    AE_LOG_INFO = 3,
    AE_LOG_DEBUG = 4,
    AE_LOG_TRACE = 5,
};

// Category bits naming the subsystem of a message.
enum ae_log_category : uint32_t {
    AE_LOG_CATEGORY_NETWORK = 1u << 0,        // "NTWK"
    AE_LOG_CATEGORY_SERVER = 1u << 1,         // "SRVR"
    AE_LOG_CATEGORY_DATA_QUEUE = 1u << 2,     // "DATQ"
    AE_LOG_CATEGORY_REMOTE = 1u << 3,         // "REMT"
    AE_LOG_CATEGORY_FILE_TRANSFER = 1u << 4,  // "FXFR"
    AE_LOG_CATEGORY_FILE_UPLOAD = 1u << 5,    // "UPLD"
    AE_LOG_CATEGORY_FILE_DOWNLOAD = 1u << 6,  // "DNLD"
};

// The plain writer and the category writer. Every engine message goes through the category
// writer; format and arguments are printf's.
typedef void (*ae_log_func)(int32_t level, const char *format, va_list args);
typedef void (*ae_log_ex_func)(int32_t level, uint32_t category, const char *format, va_list args);

// Replace a writer; nullptr restores the default (one line on standard output: local time "%c",
// the level padded to seven characters, "[categories]: ", the message).
void ae_set_log_func(ae_log_func func);
void ae_set_log_ex_func(ae_log_ex_func func);

// Writes the names of the set category bits, separated by one blank, into buffer (at most size
// bytes with the terminating NUL; a name or blank that would not fit ends the text). Nothing is
// written when size is 0 or less.
void ae_get_log_category_string(uint32_t mask, char *buffer, int32_t size);

// ---------------------------------------------------------------- records handed in

enum ae_drm_data_type : int32_t { AE_DRM_DATA_ANALOG = 0, AE_DRM_DATA_DIGITAL = 1, AE_DRM_DATA_STRING = 2 };
enum ae_drm_data_quality : int32_t { AE_DRM_QUALITY_GOOD = 0, AE_DRM_QUALITY_BAD = 1, AE_DRM_QUALITY_UNCERTAIN = 2 };

struct ae_drm_data_value {
    int32_t type;     // ae_drm_data_type
    int32_t quality;  // ae_drm_data_quality
    ae_time_value time_stamp;
    union alignas(8) {
        double analog;
        int32_t digital;
        const char *string;
    } data;
};

struct ae_drm_data_item {
    const char *name;
    alignas(8) ae_drm_data_value value;
};
static_assert(offsetof(ae_drm_data_item, value) == 8, "the value part starts at byte 8");

struct ae_drm_alarm {
    const char *name;
    const char *description;  // or nullptr
    const char *type;         // or nullptr
    ae_time_value time_stamp;
    int32_t severity;
    int32_t active;
    int32_t acknowledged;
    const ae_drm_data_item *data_item;  // or nullptr
};

struct ae_drm_event {
    const char *name;
    const char *message;
    ae_time_value time_stamp;
    int32_t severity;
};

struct ae_drm_email {
    const char *recipient;
    const char *sender_name;
    const char *sender_address;
    const char *subject;
    const char *mail_server;
    const char *content_type;
    const char *body;
};

enum ae_file_compression : int32_t { AE_FILE_COMPRESSION_NONE = 0, AE_FILE_COMPRESSION_TAR_GZIP = 1 };

struct ae_file_upload_spec {
    const char *file_name;
    int32_t delete_after_upload;
    // Current position of the file: set by the engine on the first file entry when an
    // uncompressed upload starts at the server's non-zero position; an application that supplies
    // the data reads it when the upload begins and advances it as it hands data over.
    int64_t position;
};

enum : int32_t {
    AE_UPLOAD_PARAM_CLIENT_ID = 1,
    AE_UPLOAD_PARAM_H = 2,
    AE_UPLOAD_PARAM_P = 4,
    AE_UPLOAD_PARAM_COMPRESSION = 8,
};

struct ae_file_upload_request_param {
    int32_t mask;  // AE_UPLOAD_PARAM_* bits: which of the fields below are present
    const char *client_id;
    const char *h;
    int32_t p;
    int32_t compression;  // ae_file_compression
};

enum : int32_t { AE_FILE_TYPE_REGULAR = 1 };

struct ae_file_stat {
    const char *file_name;
    int32_t type;  // 1 regular file
    int64_t size;
    int64_t mod_time;
};

struct ae_drm_soap_command_id {
    const char *cmd_id;
    const char *user_id;
};

// Outcome codes of a server command.
enum : uint32_t {
    AE_DRM_SOAP_COMMAND_STATUS_SUCCESS = 0,
    AE_DRM_SOAP_COMMAND_STATUS_FAILED = 0xc0000002,
    AE_DRM_SOAP_COMMAND_STATUS_INVALID_PARAMS = 0xc0000003,
    AE_DRM_SOAP_COMMAND_STATUS_NOT_IMPLEMENTED = 0xc0000009,
    AE_DRM_SOAP_COMMAND_STATUS_DEFERRED = 0xf0000001,  // the application posts it later itself
};

struct ae_drm_soap_command_status {
    uint32_t code;
    const char *reason;  // or nullptr
};

struct ae_drm_ping_rate {
    ae_time_value rate;
    const ae_time_value *duration;  // nullptr for a permanent change
};

enum ae_file_transfer_event : int32_t {
    AE_FILE_TRANSFER_CANCEL = 0,
    AE_FILE_TRANSFER_PAUSE = 1,
    AE_FILE_TRANSFER_PREEMPT = 2,
    AE_FILE_TRANSFER_REACTIVATE = 3,
};

enum ae_drm_queue_status : int32_t {
    AE_DRM_QUEUE_EMPTY = 0,
    AE_DRM_QUEUE_NON_EMPTY = 1,
    AE_DRM_QUEUE_FULL = 2,
};

// Kinds of queued items.
enum ae_drm_queue_item_type : int32_t {
    AE_DRM_QUEUE_ITEM_DATA = 0,
    AE_DRM_QUEUE_ITEM_ALARM = 1,
    AE_DRM_QUEUE_ITEM_EVENT = 2,
    AE_DRM_QUEUE_ITEM_EMAIL = 3,
    AE_DRM_QUEUE_ITEM_SOAP_STATUS = 4,
    AE_DRM_QUEUE_ITEM_OTHER = 5,
};

// ---------------------------------------------------------------- callbacks

// A server command as read from the server's answer (an element of the answer's tree).
struct ae_xml_element;
typedef ae_xml_element ae_drm_soap_method;

typedef void (*ae_drm_on_web_error)(int32_t server_id, int32_t result);
typedef void (*ae_drm_on_device_registered)(int32_t device_id);
typedef void (*ae_drm_on_queue_status)(int32_t status);
typedef void (*ae_drm_on_soap_method)(int32_t device_id, ae_drm_soap_method *method,
                                      ae_drm_soap_command_status *status);
typedef void (*ae_drm_on_soap_method_ex)(int32_t device_id, int32_t server_id, ae_drm_soap_method *method,
                                         ae_drm_soap_command_id *command_id,
                                         ae_drm_soap_command_status *status);
typedef void (*ae_drm_on_command_set_tag)(int32_t device_id, ae_drm_data_item *item,
                                          ae_drm_soap_command_status *status);
typedef void (*ae_drm_on_command_set_time)(int32_t device_id, ae_time_value *time, int32_t *zone,
                                           ae_drm_soap_command_status *status);
typedef void (*ae_drm_on_command_restart)(int32_t device_id, int32_t hard, ae_drm_soap_command_status *status);
typedef void (*ae_drm_on_ping_rate_update)(int32_t server_id, ae_drm_ping_rate *rate);
typedef int32_t (*ae_drm_on_file_download_begin)(int32_t device_id, void **user_data);
typedef int32_t (*ae_drm_on_file_download_data)(int32_t device_id, ae_file_stat *stat, const char *data,
                                                int32_t length, void *user_data);
typedef void (*ae_drm_on_file_download_end)(int32_t device_id, int32_t ok, void *user_data);
typedef int32_t (*ae_drm_on_file_upload_begin)(int32_t device_id, ae_file_upload_spec **specs, void **user_data);
typedef int32_t (*ae_drm_on_file_upload_begin_ex)(int32_t device_id, ae_file_upload_spec **specs,
                                                  ae_file_upload_request_param *params, void **user_data);
typedef int32_t (*ae_drm_on_file_upload_data)(int32_t device_id, ae_file_stat **stat, const char **data,
                                              int32_t *length, void *user_data);
typedef void (*ae_drm_on_file_upload_end)(int32_t device_id, int32_t ok, void *user_data);
typedef void (*ae_drm_on_file_transfer_event)(int32_t device_id, int32_t event, void *user_data);

// The 17 slots, in slot order; all empty after ae_initialize. An empty slot selects the engine's
// default behaviour.
struct ae_drm_callbacks {
    ae_drm_on_web_error cb_web_error;                          // 0
    ae_drm_on_device_registered cb_device_registered;          // 1
    ae_drm_on_queue_status cb_queue_status;                    // 2
    ae_drm_on_soap_method cb_soap_method;                      // 3
    ae_drm_on_soap_method_ex cb_soap_method_ex;                // 4
    ae_drm_on_command_set_tag cb_command_set_tag;              // 5
    ae_drm_on_command_set_time cb_command_set_time;            // 6
    ae_drm_on_command_restart cb_command_restart;              // 7
    ae_drm_on_ping_rate_update cb_ping_rate_update;            // 8
    ae_drm_on_file_download_begin cb_file_download_begin;      // 9
    ae_drm_on_file_download_data cb_file_download_data;        // 10
    ae_drm_on_file_download_end cb_file_download_end;          // 11
    ae_drm_on_file_upload_begin cb_file_upload_begin;          // 12
    ae_drm_on_file_upload_begin_ex cb_file_upload_begin_ex;    // 13
    ae_drm_on_file_upload_data cb_file_upload_data;            // 14
    ae_drm_on_file_upload_end cb_file_upload_end;              // 15
    ae_drm_on_file_transfer_event cb_file_transfer_event;      // 16
};

void ae_drm_set_on_web_error(ae_drm_on_web_error cb);
void ae_drm_set_on_device_registered(ae_drm_on_device_registered cb);
void ae_drm_set_on_queue_status(ae_drm_on_queue_status cb);
void ae_drm_set_on_soap_method(ae_drm_on_soap_method cb);
void ae_drm_set_on_soap_method_ex(ae_drm_on_soap_method_ex cb);
void ae_drm_set_on_command_set_tag(ae_drm_on_command_set_tag cb);
void ae_drm_set_on_command_set_time(ae_drm_on_command_set_time cb);
void ae_drm_set_on_command_restart(ae_drm_on_command_restart cb);
void ae_drm_set_on_ping_rate_update(ae_drm_on_ping_rate_update cb);
void ae_drm_set_on_file_download_begin(ae_drm_on_file_download_begin cb);
void ae_drm_set_on_file_download_data(ae_drm_on_file_download_data cb);
void ae_drm_set_on_file_download_end(ae_drm_on_file_download_end cb);
void ae_drm_set_on_file_upload_begin(ae_drm_on_file_upload_begin cb);
void ae_drm_set_on_file_upload_begin_ex(ae_drm_on_file_upload_begin_ex cb);
void ae_drm_set_on_file_upload_data(ae_drm_on_file_upload_data cb);
void ae_drm_set_on_file_upload_end(ae_drm_on_file_upload_end cb);
void ae_drm_set_on_file_transfer_event(ae_drm_on_file_transfer_event cb);

// ---------------------------------------------------------------- start-up and settings

// Resets both log writers, starts the operating-system layer, the web layer (empty proxy records)
// and the engine (empty devices, servers and queue; default settings; empty callback slots).
// Returns 0 or the first failing step's result.
int32_t ae_initialize();
// Drops every device, server, queued item and pending post, the proxy records and the TLS client
// context. Settings and callback slots keep their values until the next ae_initialize; the TLS
// crypto level and validation flag survive it.
void ae_shutdown();

void ae_drm_set_queue_size(uint32_t bytes);
void ae_drm_set_retry_period(const ae_time_value *period);
void ae_drm_set_time_stamp_mode(int32_t mode);
void ae_drm_set_log_level(int32_t level);
void ae_drm_set_debug(int32_t flag);
void ae_drm_set_yield_on_idle(int32_t flag);
// The directory beneath which the engine writes downloaded files (a copy is kept; nullptr or ""
// clears it). Without one, a download whose data the application does not take fails (error 2).
// It is the application's setting and survives ae_initialize and ae_shutdown. 0, or 3.
int32_t ae_drm_set_download_root(const char *path);

// Runs the engine: ticks once a second (placing queued items into messages, registering, pinging,
// polling and posting), handles the answers and runs the server's commands, until the limit has
// passed (nullptr: until no transfer is in progress after one tick; with yieldOnIdle also as soon
// as none is). 0; 2 when there is no master device; or the failure of the HTTP layer's I/O round.
int32_t AeDRMExecute(const ae_time_value *limit);

// ---------------------------------------------------------------- devices and servers

enum : int32_t { AE_DRM_DEVICE_MASTER = 0, AE_DRM_DEVICE_MANAGED = 1 };
enum : int32_t { AE_DRM_SERVER_PRIMARY = 0, AE_DRM_SERVER_ADDITIONAL = 1, AE_DRM_SERVER_BACKUP = 2 };

// 0; 4 when a master exists already (type 0) or a device with the same model and serial number
// exists; 2 without model, serial number or out id; 3 out of memory. The master is device 0.
int32_t ae_drm_add_device(int32_t type, const char *model, const char *serial_number, int32_t *device_id);
// 0; 4 when a primary (type 0) or a backup (type 2) exists already; 35 when the URL does not parse
// into a usable form; 2 without ping rate or out id; 3 out of memory. The primary is server 0,
// the backup server 1, others 2 and up.
int32_t ae_drm_add_server(int32_t type, const char *url, const char *owner, const ae_time_value *ping_rate,
                          int32_t *server_id);
// 0; 2 unknown device. New devices start enabled.
int32_t ae_drm_set_device_enabled(int32_t device_id, int32_t enabled);
// 0; 2 unknown server or a version above 1 (0 HTTP/1.0, 1 HTTP/1.1, the default).
int32_t ae_drm_set_server_http_version(int32_t server_id, int32_t version);
// 0; 2 unknown server. Default 0: the connection is closed after each post.
int32_t ae_drm_set_server_persistent(int32_t server_id, int32_t persistent);
// 0; 2 unknown server (default 30 s).
int32_t ae_drm_set_server_timeout(int32_t server_id, const ae_time_value *timeout);

// A TCP service of the device that the server may reach through a remote session (host and port
// as this side connects to them; name, description and "lo" text as announced to the server).
// 0; 4 when the device already has an interface of that name; 2 without name or host, with port 0
// or an unknown device; 3 out of memory. Interfaces are announced once, at the first tick after
// ae_initialize.
int32_t ae_drm_add_remote_interface(int32_t device_id, const char *name, const char *description, const char *lo,
                                    const char *host, uint16_t port);

// ---------------------------------------------------------------- web settings

enum : int32_t { AE_WEB_PROXY_SOCKS = 1, AE_WEB_PROXY_HTTP = 2 };

// Fills the SOCKS (1) or HTTP (2) proxy record with copies of the texts; 2 for any other type or
// without a host. The password is kept for the proxy handshake only and never logged.
int32_t ae_web_set_proxy(int32_t type, const char *host, uint16_t port, const char *user, const char *password);

// Encryption levels: 0 plain HTTP only (no TLS context), 1 to 3 growing cipher lists, any other
// level the TLS library's default list.
enum ae_web_crypto_level : int32_t {
    AE_WEB_CRYPTO_NONE = 0,
    AE_WEB_CRYPTO_LOW = 1,
    AE_WEB_CRYPTO_MEDIUM = 2,
    AE_WEB_CRYPTO_HIGH = 3,
};

// Stores the level; for levels above 0 makes the TLS client context (once), sets the level's
// cipher list and, with validate above 0 and a CA file, loads the CA file and the library's
// default trust paths and stores the validation flag. 0 or 17.
int32_t ae_web_set_ssl(int32_t level, int32_t validate, const char *ca_file);

// ---------------------------------------------------------------- posting

// Each builds the element, turns it into XML text at once and queues the text; the caller keeps
// its record. 0 (also when the queue's rules drop the item); 2 for a device id that does not exist
// or a record that cannot be written; 3 when the element cannot be built.
int32_t ae_drm_post_data_item(int32_t device_id, int32_t server_id, uint32_t priority, const ae_drm_data_item *item);
int32_t ae_drm_post_alarm(int32_t device_id, int32_t server_id, uint32_t priority, const ae_drm_alarm *alarm);
int32_t ae_drm_post_event(int32_t device_id, int32_t server_id, uint32_t priority, const ae_drm_event *event);
int32_t ae_drm_post_email(int32_t device_id, int32_t server_id, uint32_t priority, const ae_drm_email *email);
// specs: a nullptr-terminated array; params may be nullptr.
int32_t ae_drm_post_file_upload_request_ex(int32_t device_id, int32_t server_id, uint32_t priority,
                                           ae_file_upload_spec **specs, const ae_file_upload_request_param *params);
int32_t ae_drm_post_file_upload_request(int32_t device_id, int32_t server_id, uint32_t priority,
                                        ae_file_upload_spec **specs);
int32_t AePostSOAPStatus(int32_t device_id, int32_t server_id, uint32_t priority,
                         const ae_drm_soap_command_id *command_id, const ae_drm_soap_command_status *status);
// Queues the text itself, XML-escaped.
int32_t ae_drm_post_opaque(int32_t device_id, int32_t server_id, uint32_t priority, const char *text);
