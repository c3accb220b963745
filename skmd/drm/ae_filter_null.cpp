// The null filter: one file, passed through unchanged. Data handed in is held by reference, not
// copied, until it has been read out.
#include <cstdlib>
#include <cstring>
#include <new>

#include "skmd/drm/ae_filter.h"

// Passes one file's bytes along, limited by the size in an owned copy of its description. take()
// counts incoming bytes against that size and makes them the pending data; null_read_output lends
// them out whole when decoding, null_read_encoded copies them out in pieces when encoding.
// Decoding needs a description from ae_null_filter_initialize first, while encoding can get it
// from null_start_file. Pending data must be read out before more is written, because take()
// replaces it.
bool ae_file_stat_copy_set(ae_file_stat_copy &dst, const ae_file_stat *src) {
    // The old copy goes first, so src must not be dst's own description. A nullptr src then leaves
    // dst empty and counts as success.
    ae_file_stat_copy_clear(dst);
    if (src == nullptr) return true;
    dst.stat = *src;
    if (src->file_name != nullptr) {
        dst.name = strdup(src->file_name);
        if (dst.name == nullptr) {
            // dst.stat still holds src's name pointer here; clearing it keeps dst from referring
            // to memory it does not own.
            dst.stat = {};
            return false;
        }
    }
    dst.stat.file_name = dst.name;
    return true;
}

void ae_file_stat_copy_clear(ae_file_stat_copy &dst) {
    free(dst.name);
    dst.name = nullptr;
    dst.stat = {};
}

namespace {

ae_null_filter *self(ae_filter *f) { return static_cast<ae_null_filter *>(f); }

void forget_data(ae_null_filter *f) {
    f->pending = nullptr;
    f->pending_length = 0;
    f->read_offset = 0;
}

void null_reset(ae_filter *filter) {
    ae_null_filter *f = self(filter);
    // Only the encoder drops its description, since null_start_file refuses a file while has_file
    // is set; a decoder keeps the one it was initialised with and can pass the same file again.
    if (f->direction == AE_FILTER_ENCODE) {
        ae_file_stat_copy_clear(f->file);
        f->has_file = false;
    }
    f->state = 0;
    f->position = 0;
    f->error = 0;
    forget_data(f);
}

void null_destroy(ae_filter *filter) {
    ae_null_filter *f = self(filter);
    ae_file_stat_copy_clear(f->file);
    delete f;
}

int32_t null_is_done(ae_filter *filter) { return self(filter)->state == 2 ? 1 : 0; }
int32_t null_between_files(ae_filter *filter) { return self(filter)->state != 1 ? 1 : 0; }

// Takes up to what is left of the file's size; the bytes become the pending data.
int64_t take(ae_null_filter *f, const char *data, int64_t length) {
    // With size 10 and position 8, a length of 5 yields 2 and position 10. A size set below the
    // position makes left negative, which counts as 0.
    if (length < 0) length = 0;
    const int64_t left = f->file.stat.size - f->position;
    if (length > left) length = left > 0 ? left : 0;
    f->position += length;
    f->pending = length > 0 ? data : nullptr;
    f->pending_length = length;
    f->read_offset = 0;
    return length;
}

int64_t null_write_input(ae_filter *filter, const char *data, int64_t length) {
    ae_null_filter *f = self(filter);
    f->error = 0;
    if (f->direction != AE_FILTER_DECODE) {
        f->error = AE_NULL_FILTER_WRONG_DIRECTION;
        return -1;
    }
    if (!f->has_file) {
        f->error = AE_NULL_FILTER_NO_FILE;
        return -1;
    }
    return take(f, data, length);
}

int32_t null_next_file(ae_filter *filter, ae_file_stat **stat) {
    ae_null_filter *f = self(filter);
    f->error = 0;
    if (f->direction != AE_FILTER_DECODE) {
        f->error = AE_NULL_FILTER_WRONG_DIRECTION;
        return 0;
    }
    if (!f->has_file) {
        f->error = AE_NULL_FILTER_NO_FILE;
        return 0;
    }
    // A second call ends here with no error code: the one file has been handed out already.
    if (f->state != 0) return 0;
    *stat = &f->file.stat;
    f->state = 1;
    return 1;
}

int64_t null_read_output(ae_filter *filter, const char **data) {
    ae_null_filter *f = self(filter);
    f->error = 0;
    if (f->direction != AE_FILTER_DECODE) {
        f->error = AE_NULL_FILTER_WRONG_DIRECTION;
        return -1;
    }
    if (!f->has_file) {
        f->error = AE_NULL_FILTER_NO_FILE;
        return -1;
    }
    if (f->pending_length == 0) return 0;
    *data = f->pending;
    const int64_t n = f->pending_length;
    forget_data(f);
    f->state = f->position < f->file.stat.size ? 1 : 2;
    return n;
}

int64_t null_read_encoded(ae_filter *filter, char *buffer, int64_t capacity) {
    ae_null_filter *f = self(filter);
    f->error = 0;
    if (f->direction != AE_FILTER_ENCODE) {
        f->error = AE_NULL_FILTER_WRONG_DIRECTION;
        return -1;
    }
    if (!f->has_file || f->pending == nullptr || capacity <= 0) return 0;
    // With 100 bytes pending and a capacity of 60, the calls return 60 and then 40; only the
    // second one empties the pending slot and can set state 2.
    int64_t n = f->pending_length - f->read_offset;
    if (n > capacity) n = capacity;
    memcpy(buffer, f->pending + f->read_offset, static_cast<size_t>(n));
    f->read_offset += n;
    const bool all_read = f->read_offset >= f->pending_length;
    if (all_read) forget_data(f);
    if (n > 0) f->state = (f->position >= f->file.stat.size && all_read) ? 2 : 1;
    return n;
}

int32_t null_start_file(ae_filter *filter, const ae_file_stat *stat) {
    ae_null_filter *f = self(filter);
    f->error = 0;
    if (f->direction != AE_FILTER_ENCODE) {
        f->error = AE_NULL_FILTER_WRONG_DIRECTION;
        return 0;
    }
    if (stat == nullptr) {
        // No more files: a file whose whole size has been taken and read out (an empty one, too)
        // is done.
        if (f->has_file && f->position >= f->file.stat.size && f->pending == nullptr) f->state = 2;
        return 1;
    }
    if (f->has_file) {
        f->error = AE_NULL_FILTER_MULTIPLE_FILES;
        return 0;
    }
    return ae_null_filter_initialize(f, stat);
}

int64_t null_write_file_data(ae_filter *filter, const char *data, int64_t length) {
    ae_null_filter *f = self(filter);
    f->error = 0;
    if (f->direction != AE_FILTER_ENCODE) {
        f->error = AE_NULL_FILTER_WRONG_DIRECTION;
        return -1;
    }
    if (!f->has_file) {
        f->error = AE_NULL_FILTER_NO_FILE;
        return -1;
    }
    return take(f, data, length);
}

int32_t null_error_code(ae_filter *filter) { return self(filter)->error; }

const char *null_error_text(ae_filter *, int32_t code) {
    switch (code) {
    case AE_NULL_FILTER_OK: return "null filter: Success";
    case AE_NULL_FILTER_NO_MEMORY: return "null filter: Out of memory";
    case AE_NULL_FILTER_WRONG_DIRECTION: return "null filter: Wrong stream direction";
    case AE_NULL_FILTER_NO_FILE: return "null filter: No file description";
    case AE_NULL_FILTER_MULTIPLE_FILES: return "null filter: Multiple files not supported";
    default: return "null filter: Unknown error";
    }
}

// The initialisers are positional, so their order must match the members of ae_filter_ops.
constexpr ae_filter_ops null_ops = {
    null_reset,        null_destroy,         null_is_done,    null_between_files,
    null_write_input,  null_next_file,       null_read_output, null_read_encoded,
    null_start_file,   null_write_file_data, null_error_code, null_error_text,
};

}  // namespace

ae_null_filter *ae_null_filter_new(int32_t direction) {
    auto *f = new (std::nothrow) ae_null_filter{};
    if (f == nullptr) return nullptr;
    f->ops = &null_ops;
    f->direction = direction;
    return f;
}

// Leaves position alone, so a resume position set beforehand stays in force. A failed copy has
// already freed the earlier description, hence has_file becomes false.
int32_t ae_null_filter_initialize(ae_null_filter *f, const ae_file_stat *stat) {
    if (stat == nullptr) {
        if (f->direction == AE_FILTER_ENCODE) return 1;
        f->error = AE_NULL_FILTER_NO_FILE;
        return 0;
    }
    if (!ae_file_stat_copy_set(f->file, stat)) {
        f->has_file = false;
        f->error = AE_NULL_FILTER_NO_MEMORY;
        return 0;
    }
    f->has_file = true;
    return 1;
}

// A larger size lets take() accept more bytes, and the next read that returns data works out state
// again from it. Without a description the call does nothing.
void ae_null_filter_set_size(ae_null_filter *f, int64_t size) {
    if (f->has_file) f->file.stat.size = size;
}

// Position 400 of a 1000-byte file leaves 600 bytes for take() to accept before the file counts as
// complete.
void ae_null_filter_set_position(ae_null_filter *f, int64_t position) { f->position = position; }
