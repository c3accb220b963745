// File upload: an instruction of a package that sends files to the server by POST in chunks of a
// fixed size through a content filter ("none" or "tar-gzip"). Each chunk carries its MD5 as
// Content-MD5; the last one also the MD5 of the whole encoded stream in its URL. The files come
// from the application's upload callbacks or from the engine's own reader. A failed chunk is sent
// again, the same bytes from the same position, after a random back-off, a bounded number of
// times.
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/kvx_base64.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_filter.h"
#include "skmd/drm/ae_log.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_pages.h"
#include "skmd/drm/ae_soap.h"
#include "skmd/drm/ae_time.h"
#include "skmd/drm/ae_url.h"
#include "skmd/drm/ae_web_agent.h"

namespace {

constexpr uint32_t kCat = AE_LOG_CATEGORY_FILE_UPLOAD;
constexpr uint32_t kNetCat = AE_LOG_CATEGORY_NETWORK | AE_LOG_CATEGORY_FILE_UPLOAD;
constexpr int64_t kDefaultChunk = 4096;
constexpr int64_t kMaxChunk = 16 * 1024 * 1024;
constexpr size_t kReadBuffer = 4096;

// The engine's own reader of the named files: regular files only, sized from the open descriptor.
struct ae_file_reader {
    ae_file_upload_spec **specs = nullptr;
    size_t index = 0;
    ae_file_stat stat{};
    int fd = -1;
    int64_t offset = 0;
    char buffer[kReadBuffer];
    std::vector<size_t> read_whole;  // indexes of the files read to their end

    ~ae_file_reader() {
        if (fd >= 0) close(fd);
    }
};

bool mark_read(ae_file_reader &r) {
    try {
        r.read_whole.push_back(r.index);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// 1 with a description (or none after the last file) and data; 0 on a failure to open or read,
// or a file that ends before its size.
int32_t ae_file_reader_read(ae_file_reader &r, ae_file_stat **stat, const char **data, int32_t *length) {
    *stat = nullptr;
    *data = nullptr;
    *length = 0;
    ae_file_upload_spec *spec = r.specs[r.index];
    if (spec == nullptr) return 1;
    if (r.fd < 0) {
        r.fd = open(spec->file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (r.fd < 0) return 0;
        struct stat st {};
        if (fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        r.stat = {spec->file_name, AE_FILE_TYPE_REGULAR, static_cast<int64_t>(st.st_size), 0};
        // A resumed uncompressed upload goes on where the server stopped.
        r.offset = spec->position > 0 ? spec->position : 0;
        if (r.offset > r.stat.size) return 0;
    }
    *stat = &r.stat;
    if (r.offset < r.stat.size) {
        const int64_t left = r.stat.size - r.offset;
        const size_t want = left < static_cast<int64_t>(kReadBuffer) ? static_cast<size_t>(left) : kReadBuffer;
        ssize_t n;
        do {
            n = pread(r.fd, r.buffer, want, r.offset);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return 0;
        r.offset += n;
        if (r.offset == r.stat.size && !mark_read(r)) return 0;
        *data = r.buffer;
        *length = static_cast<int32_t>(n);
        return 1;
    }
    close(r.fd);
    r.fd = -1;
    if (r.stat.size == 0 && !mark_read(r)) return 0;
    ++r.index;
    return 1;
}

// A chunk of the encoded stream, with what its request needs that filling it decided.
struct chunk_buffer {
    // Pages of its own, not zero-filled: only the pages a chunk fills are ever touched, and a
    // pre-emption or the end gives them back at once.
    ae_pages data;
    int64_t length = 0;
    bool last = false;
    bool overall_pending = false;  // its bytes are still to be added to the overall MD5
    int64_t file_size = 0;         // the current file's size and its bytes fed, once filled
    int64_t file_fed = 0;
    std::string content_md5;       // base64
};

struct ae_file_upload : ae_drm_instruction {
    std::string url, session_id, id;
    int64_t retry_count = 0, retry_min_delay = 0, retry_max_delay = 0;
    int64_t chunk_size = kDefaultChunk, chunk_delay = 0;
    int32_t compression = AE_FILE_COMPRESSION_TAR_GZIP;
    bool no_overall_md5 = false;
    bool several_files = false;
    std::vector<std::string> names;
    std::vector<ae_file_upload_spec> spec_storage;
    std::vector<ae_file_upload_spec *> specs;  // nullptr-terminated
    std::string client_id;
    ae_file_upload_request_param params{};
    ae_filter *filter = nullptr;
    EVP_MD_CTX *overall = nullptr;
    bool final_done = false;
    unsigned char final_md5[16] = {};
    ae_web_request *request = nullptr;
    bool status_seen = false;
    int64_t retries_made = 0;
    int64_t start_position = 0;
    int64_t position = 0;
    int64_t file_bytes_fed = 0;
    ae_file_stat_copy current;
    bool has_current = false;
    // The chunk being sent (valid until the server took it) and the next one, filled while the
    // request of the first is in flight so that the server's time hides the reading and hashing.
    chunk_buffer chunk;
    bool chunk_valid = false;
    chunk_buffer ahead;
    bool ahead_ready = false;
    int32_t ahead_error = AE_XFER_NONE;  // a failure met filling ahead, reported after the chunk
    int32_t app_supplies = 0;
    void *user_data = nullptr;
    ae_file_reader *reader = nullptr;
    int32_t waiting = 0;
    bool files_ended = false;
    const char *input = nullptr;  // bytes offered that the filter has not taken yet
    int64_t input_length = 0;
    ae_time_value last_retry_time{0, 0};
    ae_time_value retry_delay{0, 0};

    ~ae_file_upload() {
        delete request;
        ae_filter_destroy(filter);
        if (overall != nullptr) EVP_MD_CTX_free(overall);
        ae_file_stat_copy_clear(current);
        delete reader;
    }
};

ae_file_upload *self(ae_drm_instruction *i) { return static_cast<ae_file_upload *>(i); }

const char *job_of(const ae_file_upload *u) { return u->package != nullptr ? u->package->job_id.c_str() : ""; }

void fail(ae_file_upload *u, int32_t error) {
    u->error = error;
    u->state = AE_INSTRUCTION_DONE;
}

bool parse_number(const char *text, int64_t &out) { return ae_drm_parse_count(text, out); }

const char *attribute(ae_xml_element *e, const char *name) { return ae_drm_soap_get_attribute_value_by_name(e, name); }

// Reads a numeric attribute when present; false when it is present and not a number >= 0.
bool number_attribute(ae_xml_element *e, const char *name, int64_t &out) {
    const char *v = attribute(e, name);
    return v == nullptr || parse_number(v, out);
}

bool ae_file_upload_read_specs(ae_file_upload *u, ae_xml_element *element) {
    const char *job = u->id.c_str();
    // What the list keeps is counted before anything is kept: a name, its entry and its pointer.
    size_t count = 0, cost = 0;
    for (ae_xml_node *n = element->first_child; n != nullptr; n = n->next) {
        ae_xml_element *f = ae_xml_as_element(n);
        if (f == nullptr || strcasecmp(f->name.c_str(), "File") != 0) continue;
        const char *name = attribute(f, "name");
        if (name == nullptr) continue;
        ++count;
        cost += ae_drm_kept_text(strlen(name)) + sizeof(ae_file_upload_spec) + sizeof(ae_file_upload_spec *);
    }
    if (!ae_drm_package_keep(u->package, cost)) {
        fail(u, AE_XFER_NO_MEMORY);
        return false;
    }
    u->names.reserve(count);
    u->spec_storage.reserve(count);
    u->specs.reserve(count + 1);
    for (ae_xml_node *n = element->first_child; n != nullptr; n = n->next) {
        ae_xml_element *f = ae_xml_as_element(n);
        if (f == nullptr || strcasecmp(f->name.c_str(), "File") != 0) continue;
        const char *name = attribute(f, "name");
        if (name == nullptr) continue;
        const char *del = attribute(f, "delete");
        const bool remove = del != nullptr && strcasecmp(del, "true") == 0;
        u->names.emplace_back(name);
        u->spec_storage.push_back({nullptr, remove ? 1 : 0, 0});
        ae_log_ex(AE_LOG_DEBUG, kCat, "Upload (id=%s): added file entry: file=%s, delete=%s", job, name,
                  remove ? "true" : "false");
    }
    if (u->names.empty()) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): empty file list", job);
        ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): error processing the file entries", job);
        fail(u, AE_XFER_BAD_PACKAGE);
        return false;
    }
    u->several_files = u->names.size() > 1;
    if (u->several_files && u->compression == AE_FILE_COMPRESSION_NONE) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): multiple files requested for uncompressed upload", job);
        ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): error processing the file entries", job);
        fail(u, AE_XFER_MULTIPLE_FILES);
        return false;
    }
    for (size_t i = 0; i < u->names.size(); ++i) {
        u->spec_storage[i].file_name = u->names[i].c_str();
        u->specs.push_back(&u->spec_storage[i]);
    }
    u->specs.push_back(nullptr);
    return true;
}

// The URL of the package's server is https: an upload may not leave it for plain http.
bool server_secure(const ae_file_upload *u) {
    const ae_drm_server *server = ae_drm_find_server(u->package->server_id);
    return server != nullptr && server->url != nullptr && server->url->url.secure;
}

int32_t ae_file_upload_init(ae_drm_instruction *i, ae_xml_element *e) {
    ae_file_upload *u = self(i);
    try {
        const char *url = attribute(e, "url");
        const char *session = attribute(e, "sessionId");
        if (const char *id = attribute(e, "id")) u->id = id;
        if (url == nullptr || session == nullptr) {
            fail(u, AE_XFER_BAD_PACKAGE);
            return 0;
        }
        u->url = url;
        u->session_id = session;
        ae_url parsed;
        if (server_secure(u) && ae_url_parse(u->url, parsed) && !parsed.secure) {
            ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): upload URL is not https under an https server",
                      u->id.c_str());
            fail(u, AE_XFER_BAD_PACKAGE);
            return 0;
        }
        int64_t chunk = kDefaultChunk;
        if (!number_attribute(e, "retryCount", u->retry_count) ||
            !number_attribute(e, "retryMinDelay", u->retry_min_delay) ||
            !number_attribute(e, "retryMaxDelay", u->retry_max_delay) || !number_attribute(e, "chunkSize", chunk) ||
            !number_attribute(e, "position", u->start_position) || chunk < 1 || chunk > kMaxChunk) {
            ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): bad numeric attribute", u->id.c_str());
            fail(u, AE_XFER_BAD_PACKAGE);
            return 0;
        }
        u->chunk_size = chunk;
        (void)number_attribute(e, "chunkDelay", u->chunk_delay);
        int64_t priority = 0;
        if (const char *p = attribute(e, "priority"); p != nullptr && parse_number(p, priority) && priority <= INT32_MAX)
            ae_drm_package_raise_priority(u->package, static_cast<int32_t>(priority));
        if (u->retry_max_delay < u->retry_min_delay) u->retry_max_delay = u->retry_min_delay;

        const char *compression = attribute(e, "compression");
        if (compression == nullptr || strcasecmp(compression, "tar-gzip") == 0) {
            u->compression = AE_FILE_COMPRESSION_TAR_GZIP;
        } else if (strcasecmp(compression, "none") == 0) {
            u->compression = AE_FILE_COMPRESSION_NONE;
        } else {
            ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): unrecognized compression type: %s", u->id.c_str(),
                      compression);
            fail(u, AE_XFER_NO_MEMORY);
            return 0;
        }
        if (const char *cid = attribute(e, "clientId")) {
            u->client_id = cid;
            u->params.mask |= AE_UPLOAD_PARAM_CLIENT_ID;
        }
        const char *overall = attribute(e, "requireOverallMD5");
        u->no_overall_md5 = overall != nullptr && strcasecmp(overall, "false") == 0;
        // The upload's record and texts, then its files, count in what queued packages keep.
        if (!ae_drm_package_keep(u->package, sizeof(ae_file_upload) + ae_drm_kept_text(u->url.size()) +
                                                 ae_drm_kept_text(u->session_id.size()) +
                                                 ae_drm_kept_text(u->id.size()) +
                                                 ae_drm_kept_text(u->client_id.size()))) {
            fail(u, AE_XFER_NO_MEMORY);
            return 0;
        }
        if (!ae_file_upload_read_specs(u, e)) return 0;
        u->params.client_id = u->client_id.empty() && !(u->params.mask & AE_UPLOAD_PARAM_CLIENT_ID)
                                  ? nullptr
                                  : u->client_id.c_str();
        if (u->start_position != 0 && u->compression == AE_FILE_COMPRESSION_TAR_GZIP) {
            ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): non-zero start position requested for compressed upload",
                      u->id.c_str());
            fail(u, AE_XFER_BAD_PACKAGE);
            return 0;
        }
        if (u->compression == AE_FILE_COMPRESSION_NONE) u->specs[0]->position = u->start_position;
        u->position = u->start_position;
        u->file_bytes_fed = u->start_position;
    } catch (const std::bad_alloc &) {
        fail(u, AE_XFER_NO_MEMORY);
        return 0;
    }
    ae_log_ex(AE_LOG_DEBUG, kCat, "Upload (id=%s): initialized: package=%s, clientId=%s, compression=%s, position=%lld",
              u->id.c_str(), job_of(u), u->params.client_id != nullptr ? u->params.client_id : "(none)",
              u->compression == AE_FILE_COMPRESSION_NONE ? "none" : "tar-gzip",
              static_cast<long long>(u->start_position));
    return 1;
}

// What only a running upload holds: the content filter (with its deflate state), the overall
// MD5 and the two chunk buffers. A queued upload holds none of them; they are made when it starts
// and freed when it ends, so however many packages a server queues, one upload's buffers exist.
bool start_running(ae_file_upload *u) {
    if (u->compression == AE_FILE_COMPRESSION_NONE) {
        ae_null_filter *f = ae_null_filter_new(AE_FILTER_ENCODE);
        if (f == nullptr) return false;
        ae_null_filter_set_position(f, u->start_position);
        u->filter = f;
    } else {
        u->filter = ae_tar_filter_new(AE_FILTER_ENCODE, &ae_gzip_codec_zlib);
        if (u->filter == nullptr) return false;
    }
    if (!u->no_overall_md5) {
        u->overall = EVP_MD_CTX_new();
        if (u->overall == nullptr || EVP_DigestInit_ex(u->overall, EVP_md5(), nullptr) != 1) return false;
    }
    return true;
}

// Both chunk buffers at the chunk size (a pre-empted upload gave back what it did not need).
bool size_buffers(ae_file_upload *u) {
    const size_t want = static_cast<size_t>(u->chunk_size);
    return (u->chunk.data.capacity() >= want || u->chunk.data.resize(want)) &&
           (u->ahead.data.capacity() >= want || u->ahead.data.resize(want));
}

// Keeps only the bytes of a buffer that are still to be sent.
void shrink(chunk_buffer &c, bool needed) { (void)c.data.resize(needed ? static_cast<size_t>(c.length) : 0); }

void end_running(ae_file_upload *u) {
    ae_filter_destroy(u->filter);
    u->filter = nullptr;
    if (u->overall != nullptr) EVP_MD_CTX_free(u->overall);
    u->overall = nullptr;
    shrink(u->chunk, false);
    shrink(u->ahead, false);
    delete u->reader;
    u->reader = nullptr;
}

// ---------------------------------------------------------------- filling a chunk

int32_t fetch(ae_file_upload *u, ae_file_stat **stat, const char **data, int32_t *length) {
    *stat = nullptr;
    *data = nullptr;
    *length = 0;
    if (u->app_supplies) {
        auto cb = ae_drm_engine_state().callbacks.cb_file_upload_data;
        if (cb == nullptr) return 0;
        return cb(u->package->device_id, stat, data, length, u->user_data);
    }
    return ae_file_reader_read(*u->reader, stat, data, length);
}

// Offers what the filter has not taken yet; false on the filter's failure.
bool offer(ae_file_upload *u) {
    const int64_t taken = u->filter->ops->write_file_data(u->filter, u->input, u->input_length);
    if (taken < 0) return false;
    u->file_bytes_fed += taken;
    if (taken == 0) {
        // Nothing is taken with no output pending: the bytes lie beyond the file's size.
        u->input_length = 0;
    } else {
        u->input += taken;
        u->input_length -= taken;
    }
    return true;
}

// Fills the next chunk into the ahead buffer; ahead_ready once it is complete.
void ae_file_upload_fill_chunk(ae_file_upload *u) {
    chunk_buffer &c = u->ahead;
    if (u->waiting) {
        u->waiting = 0;
    } else {
        c.length = 0;
    }
    ae_filter *f = u->filter;
    bool failed = false;
    while (c.length < u->chunk_size) {
        const int64_t n = f->ops->read_encoded(f, c.data.data() + c.length, u->chunk_size - c.length);
        if (n > 0) {
            c.length += n;
            continue;
        }
        if (n < 0) {
            failed = true;
            break;
        }
        if (f->ops->is_done(f)) break;
        if (u->input_length > 0) {
            if (!offer(u)) {
                failed = true;
                break;
            }
            continue;
        }
        if (u->files_ended) {
            // No more files, yet the stream is not complete: the data ended short.
            u->error = AE_XFER_READ_FAILED;
            return;
        }
        ae_file_stat *stat = nullptr;
        const char *data = nullptr;
        int32_t length = 0;
        if (fetch(u, &stat, &data, &length) == 0) {
            u->error = AE_XFER_READ_FAILED;
            return;
        }
        if (stat == nullptr) {
            u->files_ended = true;
            if (f->ops->start_file(f, nullptr) == 0) {
                failed = true;
                break;
            }
            continue;
        }
        if (stat->file_name == nullptr) {
            u->waiting = 1;
            return;
        }
        if (!u->has_current || strcmp(stat->file_name, u->current.stat.file_name) != 0) {
            u->file_bytes_fed = u->start_position;
            if (!ae_file_stat_copy_set(u->current, stat)) {
                u->error = AE_XFER_NO_MEMORY;
                return;
            }
            u->has_current = true;
            if (f->ops->start_file(f, stat) == 0) {
                failed = true;
                break;
            }
        } else if (u->compression == AE_FILE_COMPRESSION_NONE) {
            // The application may report a file that grows.
            u->current.stat.size = stat->size;
            ae_null_filter_set_size(static_cast<ae_null_filter *>(f), stat->size);
        }
        if (stat->type == AE_FILE_TYPE_REGULAR && (data == nullptr || length <= 0)) {
            // The engine's reader moves on to the next file at once; the application has
            // nothing yet.
            if (u->app_supplies) {
                u->waiting = 1;
                return;
            }
            continue;
        }
        if (stat->type == AE_FILE_TYPE_REGULAR && u->current.stat.size > u->file_bytes_fed) {
            u->input = data;
            u->input_length = length;
            if (!offer(u)) {
                failed = true;
                break;
            }
        }
    }
    const int32_t code = f->ops->error_code(f);
    if (code != 0 || failed) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): content encoding error: %s", u->id.c_str(),
                  f->ops->error_text(f, code));
        u->error = AE_XFER_ENCODING;
        return;
    }
    c.last = f->ops->is_done(f) != 0;
    c.overall_pending = u->overall != nullptr && c.length > 0;
    c.file_size = u->current.stat.size;
    c.file_fed = u->file_bytes_fed;
    unsigned char md5[16];
    unsigned int n = 0;
    EVP_Digest(c.data.data(), static_cast<size_t>(c.length), md5, &n, EVP_md5(), nullptr);
    char b64[base64_encoded_size(16)];
    base64_encode(b64, sizeof b64, md5, sizeof md5);
    c.content_md5 = b64;
    u->ahead_ready = true;
}

// Adds the chunk to the overall MD5, once. The last chunk's URL needs it before its request; any
// other chunk's is added while its request is in flight, so the server's time hides the work.
void add_to_overall(ae_file_upload *u) {
    chunk_buffer &c = u->chunk;
    if (!c.overall_pending) return;
    c.overall_pending = false;
    EVP_DigestUpdate(u->overall, c.data.data(), static_cast<size_t>(c.length));
}

// While the chunk's request is in flight: the next chunk is filled (a failure waits until the
// chunk's answer is in).
void fill_ahead(ae_file_upload *u) {
    if (u->ahead_ready || u->ahead_error != AE_XFER_NONE || !u->chunk_valid || u->chunk.last) return;
    // The answer has begun and refused the chunk: what follows may never be needed.
    if (u->error != AE_XFER_NONE || u->status_seen) return;
    try {
        ae_file_upload_fill_chunk(u);
    } catch (const std::bad_alloc &) {
        u->error = AE_XFER_NO_MEMORY;
    }
    u->ahead_error = u->error;
    u->error = AE_XFER_NONE;
}

// ---------------------------------------------------------------- the request

void hex(const unsigned char *bytes, size_t n, std::string &out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

void escape(const char *in, std::string &out) { ae_drm_query_escape(in, out); }

// The query of this chunk; false when the package's device or server is gone.
bool ae_file_upload_make_url(ae_file_upload *u, std::string &query) {
    const ae_drm_device *device = ae_drm_find_device(u->package->device_id);
    const ae_drm_server *server = ae_drm_find_server(u->package->server_id);
    if (device == nullptr || server == nullptr) return false;
    unsigned char checksum[16] = {};
    int64_t total;
    const chunk_buffer &c = u->chunk;
    if (c.last) {
        total = u->position + c.length;
        add_to_overall(u);
        if (u->overall != nullptr) {
            if (!u->final_done) {
                unsigned int n = 0;
                EVP_DigestFinal_ex(u->overall, u->final_md5, &n);
                u->final_done = true;
            }
            memcpy(checksum, u->final_md5, sizeof checksum);
        }
    } else if (u->compression == AE_FILE_COMPRESSION_TAR_GZIP) {
        total = u->position + u->chunk_size + 1;
    } else {
        total = c.file_size;
    }
    std::string sum;
    hex(checksum, sizeof checksum, sum);
    auto add = [&](const char *name, const char *value) {
        query += name;
        escape(value, query);
    };
    add("mn=", device->model.get());
    add("&sn=", device->serial_number.get());
    add("&ow=", server->owner.get());
    add("&session_id=", u->session_id.c_str());
    query += "&checksum=" + sum;
    query += "&position=" + std::to_string(u->position);
    query += "&total=" + std::to_string(total);
    query += u->compression == AE_FILE_COMPRESSION_NONE ? "&compression=none" : "&compression=tar-gzip";
    if (u->compression == AE_FILE_COMPRESSION_TAR_GZIP && !u->several_files) {
        query += "&file_total=" + std::to_string(c.file_size);
        query += "&file_encoded=" + std::to_string(c.file_fed != 0 ? c.file_fed : c.file_size);
    }
    return true;
}

void release(ae_file_upload *u) {
    ae_web_request *r = u->request;
    u->request = nullptr;
    delete r;
}

void set_status_error(ae_file_upload *u, int32_t status) {
    if (u->status_seen) return;
    u->status_seen = true;
    u->error = status == 571 ? AE_XFER_CHECKSUM : AE_XFER_HTTP_STATUS;
    ae_log_ex(AE_LOG_ERROR, kNetCat, "Upload (id=%s): HTTP status: %d", u->id.c_str(), static_cast<int>(status));
}

std::string logged_url(const ae_file_upload *u) {
    ae_url parsed;
    if (!ae_url_parse(u->url, parsed)) return "(bad URL)";
    return ae_url_format(parsed, false);
}

void on_error(ae_web_request *r, int32_t result) {
    ae_file_upload *u = static_cast<ae_file_upload *>(r->user_data);
    if (!u->status_seen) {
        u->error = ae_drm_transfer_error_of(result);
        const char *text = ae_get_error_string(result);
        ae_log_ex(AE_LOG_ERROR, kNetCat, "Upload (id=%s): %s: %s", u->id.c_str(), logged_url(u).c_str(),
                  text != nullptr ? text : "unknown error");
    }
    release(u);
}

void on_response(ae_web_request *r, int32_t status) {
    if (status != 200) set_status_error(static_cast<ae_file_upload *>(r->user_data), status);
}

bool on_entity(ae_web_request *r, const char *, size_t) {
    // The answer's body is read and ignored; a refused chunk stops reading.
    return !static_cast<ae_file_upload *>(r->user_data)->status_seen;
}

void on_completed(ae_web_request *r, int32_t status) {
    ae_file_upload *u = static_cast<ae_file_upload *>(r->user_data);
    if (status == 200 && !u->status_seen) {
        u->position += u->chunk.length;
        u->chunk_valid = false;
        ae_log_ex(AE_LOG_DEBUG, kCat, "Upload (id=%s): %lld bytes uploaded", u->id.c_str(),
                  static_cast<long long>(u->chunk.length));
    } else {
        set_status_error(u, status);
    }
    release(u);
}

constexpr ae_web_request_handler handler = {on_error, on_response, on_entity, on_completed};

// Builds the chunk's request; nullptr when that is impossible.
ae_web_request *ae_file_upload_make_request(ae_file_upload *u) {
    ae_url parsed;
    if (!ae_url_parse(u->url, parsed)) return nullptr;
    std::string query;
    if (!ae_file_upload_make_url(u, query)) return nullptr;
    const ae_drm_server *server = ae_drm_find_server(u->package->server_id);
    auto *r = new ae_web_request;
    std::string base = ae_url_format(parsed, true);
    const char sep = base.find('?') == std::string::npos ? '?' : '&';
    r->url = base + sep + query;
    ae_log_ex(AE_LOG_DEBUG, kNetCat, "Upload (id=%s): URL: %s%c%s", u->id.c_str(), ae_url_format(parsed, false).c_str(),
              sep, query.c_str());
    r->header = "Content-MD5: " + u->chunk.content_md5;
    r->method = "POST";
    r->body = u->chunk.data.data();
    r->body_length = static_cast<size_t>(u->chunk.length);
    r->persistent = server != nullptr ? server->persistent : 0;
    r->handler = &handler;
    r->user_data = u;
    return r;
}

void end_application(ae_file_upload *u, int32_t ok) {
    auto cb = ae_drm_engine_state().callbacks.cb_file_upload_end;
    if (u->app_supplies && cb != nullptr) cb(u->package->device_id, ok, u->user_data);
}

void send(ae_file_upload *u) {
    u->status_seen = false;
    ae_web_request *r = nullptr;
    try {
        r = ae_file_upload_make_request(u);
    } catch (const std::bad_alloc &) {
        r = nullptr;
    }
    ae_drm_engine &engine = ae_drm_engine_state();
    if (r != nullptr && engine.user_agent != nullptr) {
        u->request = r;
        ae_web_request *list[] = {r};
        if (ae_web_user_agent_submit(engine.user_agent, list, 1) == AE_SUCCESS) return;
        u->request = nullptr;
    }
    delete r;
    ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): failed with code: %d", u->id.c_str(), AE_XFER_NO_MEMORY);
    end_application(u, 0);
    fail(u, AE_XFER_NO_MEMORY);
}

// Deletes the files marked for it that the engine's reader read whole.
void delete_files(ae_file_upload *u) {
    if (u->reader == nullptr) return;
    for (size_t i : u->reader->read_whole)
        if (u->specs[i] != nullptr && u->specs[i]->delete_after_upload) unlink(u->specs[i]->file_name);
}

bool fatal(int32_t error) {
    return error == AE_XFER_NO_MEMORY || error == AE_XFER_WRITE_FAILED || error == AE_XFER_READ_FAILED ||
           error == AE_XFER_ENCODING || error == AE_XFER_CHECKSUM;
}

void finish_failed(ae_file_upload *u) {
    ae_log_ex(AE_LOG_ERROR, kCat, "Upload (id=%s): failed with code: %d", u->id.c_str(), static_cast<int>(u->error));
    end_application(u, 0);
    u->wake_at = {0, 0};
    u->state = AE_INSTRUCTION_DONE;
}

// The delay before the retry after this one: min + a random part of (max - min), milliseconds.
ae_time_value draw_delay(const ae_file_upload *u) {
    const double span = static_cast<double>(u->retry_max_delay - u->retry_min_delay);
    const int64_t ms = u->retry_min_delay + static_cast<int64_t>(rand() / 2147483647.0 * span);
    return ae_time_normalize({ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)});
}

void step(ae_file_upload *u) {
    const ae_drm_callbacks &cb = ae_drm_engine_state().callbacks;
    if (u->state == AE_INSTRUCTION_NEW) {
        if (!start_running(u)) {
            fail(u, AE_XFER_NO_MEMORY);
            return;
        }
        if (cb.cb_file_upload_begin_ex != nullptr) {
            u->app_supplies =
                cb.cb_file_upload_begin_ex(u->package->device_id, u->specs.data(), &u->params, &u->user_data);
        } else if (cb.cb_file_upload_begin != nullptr) {
            u->app_supplies = cb.cb_file_upload_begin(u->package->device_id, u->specs.data(), &u->user_data);
        }
        if (!u->app_supplies) {
            u->reader = new (std::nothrow) ae_file_reader;
            if (u->reader == nullptr) {
                fail(u, AE_XFER_NO_MEMORY);
                return;
            }
            u->reader->specs = u->specs.data();
        }
        ae_log_ex(AE_LOG_INFO, kCat, "Upload (id=%s): started", u->id.c_str());
        u->state = AE_INSTRUCTION_RUNNING;
    }
    if (u->state != AE_INSTRUCTION_RUNNING) return;
    if (!size_buffers(u)) {
        u->error = AE_XFER_NO_MEMORY;
        finish_failed(u);
        return;
    }
    if (u->request != nullptr) {
        add_to_overall(u);
        fill_ahead(u);
        return;
    }
    // A chunk whose request could not wait (answered within the step) is added now.
    add_to_overall(u);
    if (u->error == AE_XFER_NONE && !u->chunk_valid) {
        if (u->ahead_error != AE_XFER_NONE) {
            u->error = u->ahead_error;
            u->ahead_error = AE_XFER_NONE;
        } else if (!u->ahead_ready && !u->waiting && u->filter->ops->is_done(u->filter)) {
            ae_log_ex(AE_LOG_INFO, kCat, "Upload (id=%s): success (size: %lld)", u->id.c_str(),
                      static_cast<long long>(u->position));
            delete_files(u);
            end_application(u, 1);
            u->state = AE_INSTRUCTION_DONE;
            return;
        }
        if (u->error == AE_XFER_NONE && !u->ahead_ready) {
            try {
                ae_file_upload_fill_chunk(u);
            } catch (const std::bad_alloc &) {
                u->error = AE_XFER_NO_MEMORY;
            }
            if (u->waiting) return;
        }
        if (u->error == AE_XFER_NONE) {
            // The filled chunk becomes the one to send.
            std::swap(u->chunk, u->ahead);
            u->ahead_ready = false;
            u->chunk_valid = true;
            if (u->chunk.length == 0 && !u->chunk.last) u->error = AE_XFER_ENCODING;
        }
        if (u->error == AE_XFER_NONE) {
            u->retries_made = 0;
            send(u);
            return;
        }
    }
    if (fatal(u->error) || u->retries_made >= u->retry_count) {
        finish_failed(u);
        return;
    }
    const ae_time_value now = ae_time_mono_now();
    if (u->retries_made > 0) {
        const ae_time_value due = ae_time_add(u->last_retry_time, u->retry_delay);
        if (ae_time_compare(now, due) < 0) {
            // Asleep until the retry is due.
            u->wake_at = due;
            return;
        }
    }
    u->wake_at = {0, 0};
    ++u->retries_made;
    ae_log_ex(AE_LOG_INFO, kCat, "Upload (id=%s): retry %lld/%lld from position: %lld", u->id.c_str(),
              static_cast<long long>(u->retries_made), static_cast<long long>(u->retry_count),
              static_cast<long long>(u->position));
    u->last_retry_time = now;
    u->retry_delay = draw_delay(u);
    u->error = AE_XFER_NONE;
    send(u);
}

void ae_file_upload_execute(ae_drm_instruction *i) {
    ae_file_upload *u = self(i);
    step(u);
    if (u->state == AE_INSTRUCTION_DONE) end_running(u);
}

void ae_file_upload_destroy(ae_drm_instruction *i) { delete self(i); }

void ae_file_upload_event(ae_drm_instruction *i, int32_t event) {
    ae_file_upload *u = self(i);
    if (event == AE_FILE_TRANSFER_PREEMPT) {
        // Pre-empted (never with a request in flight): only the bytes still to be sent stay. A
        // chunk taken while the package waited to be pre-empted is added to the overall MD5 first:
        // its bytes go now.
        add_to_overall(u);
        shrink(u->chunk, u->chunk_valid);
        shrink(u->ahead, u->ahead_ready || u->waiting);
    }
    auto cb = ae_drm_engine_state().callbacks.cb_file_transfer_event;
    if (cb != nullptr) cb(u->package->device_id, event, u->user_data);
}

int32_t ae_file_upload_waiting(ae_drm_instruction *i) {
    const ae_file_upload *u = self(i);
    return (u->waiting || !ae_time_is_zero(u->wake_at)) ? 1 : 0;
}

int32_t ae_file_upload_busy(ae_drm_instruction *i) { return self(i)->request != nullptr ? 1 : 0; }

// What a pre-emption keeps: the bytes still to be sent (a refused chunk, a chunk read ahead or
// half filled), the content filter with its deflate state, the reader's buffer.
size_t ae_file_upload_held(ae_drm_instruction *i) {
    const ae_file_upload *u = self(i);
    size_t n = 0;
    if (u->chunk_valid) n += static_cast<size_t>(u->chunk.length);
    if (u->ahead_ready || u->waiting) n += static_cast<size_t>(u->ahead.length);
    if (u->filter != nullptr)
        n += u->compression == AE_FILE_COMPRESSION_NONE ? AE_NULL_FILTER_STATE_BYTES : AE_TAR_FILTER_STATE_BYTES;
    if (u->reader != nullptr) n += sizeof(ae_file_reader);
    return n;
}

constexpr ae_drm_instruction_ops upload_ops = {ae_file_upload_init,  ae_file_upload_execute, ae_file_upload_destroy,
                                               ae_file_upload_event, ae_file_upload_waiting, ae_file_upload_busy,
                                               ae_file_upload_held};

}  // namespace

// A whole decimal number of at least 0; false for anything else.
bool ae_drm_parse_count(const char *text, int64_t &out) {
    if (text == nullptr || *text == '\0') return false;
    for (const char *c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// Query values are escaped: only unreserved characters stand as they are.
void ae_drm_query_escape(const char *in, std::string &out) {
    static const char digits[] = "0123456789ABCDEF";
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(in != nullptr ? in : ""); *c != 0; ++c) {
        if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
            *c == '_' || *c == '.' || *c == '~') {
            out += static_cast<char>(*c);
        } else {
            out += '%';
            out += digits[*c >> 4];
            out += digits[*c & 15];
        }
    }
}

ae_drm_instruction *ae_file_upload_new(ae_drm_package *package) {
    ae_file_upload *u = new (std::nothrow) ae_file_upload;
    if (u == nullptr) return nullptr;
    u->ops = &upload_ops;
    u->package = package;
    u->state = AE_INSTRUCTION_NEW;
    u->error = AE_XFER_NONE;
    u->wake_at = {0, 0};
    return u;
}
