// Content filters: what file transfers push their bytes through. A filter is an object whose first
// member points to its table of twelve operations. In the encode direction file descriptions and
// file bytes go in and the encoded stream comes out (uploads); in the decode direction the
// received stream goes in and file descriptions and file bytes come out (downloads).
//
// The null filter passes exactly one file through unchanged ("none"). Every data operation clears
// the error code before it works.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skmd/drm/ae_drm.h"

struct ae_filter;

enum : int32_t { AE_FILTER_DECODE = 0, AE_FILTER_ENCODE = 1 };

struct ae_filter_ops {
    void (*reset)(ae_filter *filter);                                          // 0
    void (*destroy)(ae_filter *filter);                                        // 1
    int32_t (*is_done)(ae_filter *filter);                                     // 2
    int32_t (*between_files)(ae_filter *filter);                               // 3
    int64_t (*write_input)(ae_filter *filter, const char *data, int64_t length);   // 4 decode
    int32_t (*next_file)(ae_filter *filter, ae_file_stat **stat);             // 5 decode
    int64_t (*read_output)(ae_filter *filter, const char **data);             // 6 decode
    int64_t (*read_encoded)(ae_filter *filter, char *buffer, int64_t capacity);    // 7 encode
    int32_t (*start_file)(ae_filter *filter, const ae_file_stat *stat);       // 8 encode
    int64_t (*write_file_data)(ae_filter *filter, const char *data, int64_t length);  // 9 encode
    int32_t (*error_code)(ae_filter *filter);                                  // 10
    const char *(*error_text)(ae_filter *filter, int32_t code);               // 11
};

struct ae_filter {
    const ae_filter_ops *ops;
};

// An owned copy of a file description.
struct ae_file_stat_copy {
    ae_file_stat stat{};
    char *name = nullptr;
};
// Copies src into dst (freeing what dst held). False when memory runs out (dst is then empty).
bool ae_file_stat_copy_set(ae_file_stat_copy &dst, const ae_file_stat *src);
void ae_file_stat_copy_clear(ae_file_stat_copy &dst);

enum : int32_t {
    AE_NULL_FILTER_OK = 0,
    AE_NULL_FILTER_NO_MEMORY = 1,
    AE_NULL_FILTER_WRONG_DIRECTION = 2,
    AE_NULL_FILTER_NO_FILE = 3,
    AE_NULL_FILTER_MULTIPLE_FILES = 4,
};

struct ae_null_filter : ae_filter {
    int32_t direction;
    int32_t error;
    int32_t state;  // 0 no file yet, 1 file in progress, 2 done
    ae_file_stat_copy file;
    bool has_file;
    int64_t position;  // file bytes taken so far
    const char *pending;
    int64_t pending_length;
    int64_t read_offset;
};

// A null filter of a direction (AE_FILTER_ENCODE or AE_FILTER_DECODE), or nullptr.
ae_null_filter *ae_null_filter_new(int32_t direction);
// Keeps a copy of stat (1; 0 with error 1 when out of memory). nullptr: accepted (1) when encoding,
// refused (0, error 3) when decoding.
int32_t ae_null_filter_initialize(ae_null_filter *filter, const ae_file_stat *stat);
// The size of the file being passed (a growing file reported again by the application).
void ae_null_filter_set_size(ae_null_filter *filter, int64_t size);
// The count of file bytes taken so far (a transfer that resumes at a position).
void ae_null_filter_set_position(ae_null_filter *filter, int64_t position);

// Calls through the table.
inline void ae_filter_destroy(ae_filter *f) {
    if (f != nullptr) f->ops->destroy(f);
}

// ---------------------------------------------------------------- the tar filter

// The gzip codec under the tar filter: one gzip stream (RFC 1952) over zlib. Each call moves as
// much as it can from in to out and says how much of each it used.
struct ae_gzip_stream;
struct ae_gzip_codec {
    // A stream of a direction; nullptr when memory runs out.
    ae_gzip_stream *(*open)(int32_t direction);
    void (*close)(ae_gzip_stream *stream);
    // Encode: compresses in (finish: the stream ends after it). Decode: decompresses in.
    // 0 progress, 1 end of stream reached, or a negative tar filter error code.
    int32_t (*run)(ae_gzip_stream *stream, const char *in, size_t in_length, size_t *in_used, char *out,
                   size_t out_length, size_t *out_made, bool finish);
};
extern const ae_gzip_codec ae_gzip_codec_zlib;

// Error codes of the tar filter; the texts name the layer ("tar: ..." or "gzip: ...").
enum : int32_t {
    AE_TAR_OK = 0,
    AE_TAR_NO_MEMORY = 1,
    AE_TAR_WRONG_DIRECTION = 2,
    AE_TAR_NO_FILE = 3,
    AE_TAR_NAME_TOO_LONG = 4,
    AE_TAR_FILE_TOO_LARGE = 5,
    AE_TAR_FILE_SHORT = 6,
    AE_TAR_BAD_MAGIC = 7,
    AE_TAR_CRC = 8,
    AE_TAR_UNSUPPORTED_TYPE = 9,
    AE_TAR_PREMATURE_END = 10,
    AE_GZIP_BAD_MAGIC = 11,
    AE_GZIP_UNSUPPORTED_METHOD = 12,
    AE_GZIP_BAD_BLOCK = 13,
    AE_GZIP_CRC = 14,
    AE_GZIP_LENGTH = 15,
    AE_GZIP_FAILED = 16,
    AE_TAR_TRAILING_DATA = 17,
};

// What a tar filter in use holds at most besides output waiting to be read: the deflate state
// (window, hash chains and pending buffer, about 256 KiB) or the inflate state with the decoded
// bytes it keeps (64 KiB), and its work buffers. A null filter holds a file description only.
constexpr size_t AE_TAR_FILTER_STATE_BYTES = 320 * 1024;
constexpr size_t AE_NULL_FILTER_STATE_BYTES = 1024;
// The tar filter over a gzip codec (nullptr: the zlib one); nullptr when memory runs out. Files go
// into a POSIX ustar archive, the archive into one gzip stream.
ae_filter *ae_tar_filter_new(int32_t direction, const ae_gzip_codec *codec = nullptr);
// Opens a tar filter's gzip stream (done by ae_tar_filter_new); 1, or 0 when memory runs out.
int32_t ae_tar_filter_initialize(ae_filter *filter);
