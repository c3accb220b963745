// The tar filter: files as a POSIX ustar archive in one gzip stream. Encoding writes a 512-byte
// header per file (name, with the prefix field for longer paths; mode 0777; owner root; size;
// modification time; checksum), the file's bytes padded to 512 and two zero blocks at the end.
// Decoding checks the gzip framing, each header's magic and checksum, and hands out every entry:
// type 1 regular, 2 directory, 0 anything else (its bytes, if any, are passed over).
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "skmd/drm/ae_filter.h"

// ---------------------------------------------------------------- the gzip codec over zlib

struct ae_gzip_stream {
    // Zeroed so that zlib finds null allocator hooks and uses its default ones.
    z_stream z{};
    int32_t direction = AE_FILTER_ENCODE;
    // Set once zlib reports the end of the stream. tar_write_input and tar_is_done read it
    // directly, so another codec must hand out this same struct and keep the flag up to date.
    bool ended = false;
};

namespace {

ae_gzip_stream *gz_open(int32_t direction) {
    auto *s = new (std::nothrow) ae_gzip_stream;
    if (s == nullptr) return nullptr;
    s->direction = direction;
    // 15 + 16: a gzip wrapper, not zlib's own.
    const int rc = direction == AE_FILTER_ENCODE
                       ? deflateInit2(&s->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY)
                       : inflateInit2(&s->z, 15 + 16);
    if (rc != Z_OK) {
        delete s;
        return nullptr;
    }
    return s;
}

void gz_close(ae_gzip_stream *s) {
    if (s == nullptr) return;
    if (s->direction == AE_FILTER_ENCODE)
        deflateEnd(&s->z);
    else
        inflateEnd(&s->z);
    delete s;
}

// zlib's reason for refusing a stream, as this filter's error.
int32_t inflate_error(const z_stream &z) {
    // zlib reports these failures with one code, Z_DATA_ERROR, and tells them apart only in its
    // message text: "incorrect data check" becomes AE_GZIP_CRC, and a text matching none, such as
    // "invalid block type", becomes AE_GZIP_BAD_BLOCK.
    const char *m = z.msg != nullptr ? z.msg : "";
    if (strstr(m, "header check") != nullptr || strstr(m, "unknown header flags") != nullptr) return AE_GZIP_BAD_MAGIC;
    if (strstr(m, "compression method") != nullptr) return AE_GZIP_UNSUPPORTED_METHOD;
    if (strstr(m, "data check") != nullptr || strstr(m, "header crc") != nullptr) return AE_GZIP_CRC;
    if (strstr(m, "length check") != nullptr) return AE_GZIP_LENGTH;
    return AE_GZIP_BAD_BLOCK;
}

// Error codes come back negated to keep them apart from 0 and 1, with both counts left at 0.
// zlib's Z_BUF_ERROR means only that nothing could move, so it passes as 0 and callers recognise a
// standstill by the counts.
int32_t gz_run(ae_gzip_stream *s, const char *in, size_t in_length, size_t *in_used, char *out, size_t out_length,
               size_t *out_made, bool finish) {
    *in_used = 0;
    *out_made = 0;
    if (s->ended) return 1;
    s->z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
    s->z.avail_in = static_cast<uInt>(in_length);
    s->z.next_out = reinterpret_cast<Bytef *>(out);
    s->z.avail_out = static_cast<uInt>(out_length);
    int rc;
    if (s->direction == AE_FILTER_ENCODE) {
        rc = deflate(&s->z, finish ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return -AE_GZIP_FAILED;
    } else {
        rc = inflate(&s->z, Z_NO_FLUSH);
        if (rc == Z_DATA_ERROR) return -inflate_error(s->z);
        if (rc == Z_MEM_ERROR) return -AE_TAR_NO_MEMORY;
        if (rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) return -AE_GZIP_BAD_BLOCK;
    }
    *in_used = in_length - s->z.avail_in;
    *out_made = out_length - s->z.avail_out;
    if (rc == Z_STREAM_END) s->ended = true;
    return s->ended ? 1 : 0;
}

}  // namespace

const ae_gzip_codec ae_gzip_codec_zlib = {gz_open, gz_close, gz_run};

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kWork = 4096;
// That is 8589934591, one byte short of 8 GiB.
constexpr int64_t kMaxSize = 077777777777LL;  // eleven octal digits
// Checked before each codec run, so raw can pass it by less than one kWork buffer. The same figure
// caps what one tar_write_file_data call takes.
constexpr size_t kRawLimit = 64 * 1024;      // decoded bytes held before more input is taken

// HEADER waits for a full block, FILE_READY holds an entry that tar_next_file has not handed out
// yet, DATA and PADDING follow, then HEADER again. A zero block in HEADER leads to END, which only
// tar_reset leaves.
enum decode_state { HEADER, FILE_READY, DATA, PADDING, END };

struct tar_filter : ae_filter {
    int32_t direction;
    int32_t error = 0;
    const ae_gzip_codec *codec;
    ae_gzip_stream *gz = nullptr;
    // Encoding.
    std::string out;  // compressed bytes not read yet
    size_t out_pos = 0;
    bool in_file = false;
    int64_t file_left = 0;
    int64_t file_size = 0;
    bool finished = false;  // start file NULL seen
    // Decoding.
    std::string raw;  // decompressed archive bytes not consumed yet
    // Consumed bytes stay in raw until the next tar_write_input, which keeps pointers from
    // tar_read_output valid until then.
    size_t raw_pos = 0;
    decode_state state = HEADER;
    ae_file_stat_copy entry;
    int64_t data_left = 0;
    int64_t pad_left = 0;
    bool skip_data = false;  // an entry that is not a regular file: its bytes are passed over
};

tar_filter *self(ae_filter *f) { return static_cast<tar_filter *>(f); }

// Clears the last error before each data operation. A bad header still fails again on the next
// call, because read_header consumes the block only when it succeeds.
bool wrong(tar_filter *t, int32_t direction) {
    t->error = 0;
    if (t->direction == direction) return false;
    t->error = AE_TAR_WRONG_DIRECTION;
    return true;
}

// Compresses length bytes (finish: and ends the stream) into the pending output.
bool compress(tar_filter *t, const char *data, size_t length, bool finish) {
    char buffer[kWork];
    for (;;) {
        size_t used = 0, made = 0;
        const int32_t rc = t->codec->run(t->gz, data, length, &used, buffer, sizeof buffer, &made, finish);
        if (rc < 0) {
            t->error = -rc;
            return false;
        }
        try {
            t->out.append(buffer, made);
        } catch (const std::bad_alloc &) {
            t->error = AE_TAR_NO_MEMORY;
            return false;
        }
        data += used;
        length -= used;
        if (rc == 1) return true;
        // Without finish the work is over when the input is used up and the buffer was not filled.
        // Output of exactly 4096 bytes may hide more, so the loop runs again; with finish it goes
        // on until the codec reports the end.
        if (length == 0 && (!finish ? made < sizeof buffer : false)) return true;
    }
}

// Digits are filled in from the right: 1000 in a width of 12 gives 00000001750. Higher bits that
// do not fit are dropped, so callers check the range first.
void octal(char *field, size_t width, int64_t value) {
    // width - 1 digits and a NUL.
    field[width - 1] = '\0';
    for (size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

// Splits name into the header's name and prefix fields; false when it fits neither.
bool put_name(char *header, const char *name) {
    const size_t n = strlen(name);
    // A name of exactly 100 bytes fills the field with no NUL after it.
    if (n <= 100) {
        memcpy(header, name, n);
        return true;
    }
    // Slashes are tried from the right. In a 180-byte name with slashes at 120 and 170, the one at
    // 170 leaves a prefix over 155, so the one at 120 gives a prefix of 120 and a name of 59
    // bytes; the slash itself is not stored.
    for (size_t slash = n; slash-- > 0;) {
        if (name[slash] != '/') continue;
        const size_t rest = n - slash - 1;
        if (rest > 100) return false;
        if (slash > 155) continue;
        if (rest == 0 || slash == 0) return false;
        memcpy(header + 345, name, slash);
        memcpy(header, name + slash + 1, rest);
        return true;
    }
    return false;
}

// Counts the checksum field itself as eight spaces, so the writer can sum before filling it and
// the reader after. The total is at most 128776, which fits six octal digits.
unsigned header_sum(const unsigned char *h) {
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum;
}

// Ends the file in progress: its padding. False when it got fewer bytes than its size.
bool end_file(tar_filter *t) {
    if (!t->in_file) return true;
    // in_file stays set, so the missing bytes can still be written and the file ended later.
    if (t->file_left > 0) {
        t->error = AE_TAR_FILE_SHORT;
        return false;
    }
    t->in_file = false;
    static const char zeros[kBlock] = {};
    // A file of 1000 bytes leaves 488 in its last block and needs 24 zeros; one of 1024 needs
    // none, the outer remainder turning 512 into 0.
    const size_t pad = static_cast<size_t>((kBlock - t->file_size % kBlock) % kBlock);
    return compress(t, zeros, pad, false);
}

// ---------------------------------------------------------------- operations

void tar_reset(ae_filter *filter) {
    tar_filter *t = self(filter);
    // If the new stream cannot be opened, gz stays nullptr and later tar_start_file and
    // tar_write_input calls report AE_TAR_NO_MEMORY.
    t->codec->close(t->gz);
    t->gz = t->codec->open(t->direction);
    t->error = t->gz == nullptr ? AE_TAR_NO_MEMORY : 0;
    t->out.clear();
    t->out_pos = 0;
    t->in_file = false;
    t->file_left = t->file_size = 0;
    t->finished = false;
    t->raw.clear();
    t->raw_pos = 0;
    t->state = HEADER;
    ae_file_stat_copy_clear(t->entry);
    t->data_left = t->pad_left = 0;
    t->skip_data = false;
}

void tar_destroy(ae_filter *filter) {
    tar_filter *t = self(filter);
    t->codec->close(t->gz);
    ae_file_stat_copy_clear(t->entry);
    delete t;
}

int32_t tar_is_done(ae_filter *filter) {
    tar_filter *t = self(filter);
    if (t->direction == AE_FILTER_ENCODE) return (t->finished && t->out_pos >= t->out.size()) ? 1 : 0;
    // The zero block alone is not enough: zlib checks the gzip CRC and length only at the stream's
    // end, so input must be supplied until then.
    return (t->state == END && t->gz != nullptr && t->gz->ended) ? 1 : 0;
}

int32_t tar_between_files(ae_filter *filter) {
    tar_filter *t = self(filter);
    if (t->direction == AE_FILTER_ENCODE) return t->in_file ? 0 : 1;
    return (t->state == DATA || t->state == PADDING) ? 0 : 1;
}

int64_t tar_read_encoded(ae_filter *filter, char *buffer, int64_t capacity) {
    tar_filter *t = self(filter);
    if (wrong(t, AE_FILTER_ENCODE)) return -1;
    // A result of 0 means only that no output waits now, as deflate holds bytes back; tar_is_done
    // tells whether the archive is complete.
    const size_t left = t->out.size() - t->out_pos;
    size_t n = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    if (n > left) n = left;
    memcpy(buffer, t->out.data() + t->out_pos, n);
    t->out_pos += n;
    // Space is given back only when everything was read. out has no limit of its own, so it grows
    // with the writes unless callers drain it between them.
    if (t->out_pos >= t->out.size()) {
        t->out.clear();
        t->out_pos = 0;
    }
    return static_cast<int64_t>(n);
}

int32_t tar_start_file(ae_filter *filter, const ae_file_stat *stat) {
    tar_filter *t = self(filter);
    if (wrong(t, AE_FILTER_ENCODE)) return 0;
    if (t->gz == nullptr) {
        t->error = AE_TAR_NO_MEMORY;
        return 0;
    }
    // Ending twice is accepted; a new file after the end is not, since the gzip stream has been
    // finished.
    if (t->finished) return stat == nullptr ? 1 : (t->error = AE_TAR_NO_FILE, 0);
    // The previous file's padding has to precede the next header or the end blocks, and a file
    // still short of its size stops the call here.
    if (!end_file(t)) return 0;
    if (stat == nullptr) {
        static const char end_blocks[2 * kBlock] = {};
        t->finished = true;
        return compress(t, end_blocks, sizeof end_blocks, true) ? 1 : 0;
    }
    if (stat->file_name == nullptr) {
        t->error = AE_TAR_NO_FILE;
        return 0;
    }
    // A directory gets size 0 whatever stat says, because no data follows its header.
    const bool directory = stat->type == 2;
    const int64_t size = directory ? 0 : stat->size;
    if (size < 0 || size > kMaxSize) {
        t->error = AE_TAR_FILE_TOO_LARGE;
        return 0;
    }
    char h[kBlock] = {};
    if (!put_name(h, stat->file_name)) {
        t->error = AE_TAR_NAME_TOO_LONG;
        return 0;
    }
    memcpy(h + 100, "0000777", 8);
    memcpy(h + 108, "0000000", 8);
    memcpy(h + 116, "0000000", 8);
    octal(h + 124, 12, size);
    // A time outside the field's range is written as 0 rather than failing the file.
    const int64_t mtime = stat->mod_time > 0 && stat->mod_time <= kMaxSize ? stat->mod_time : 0;
    octal(h + 136, 12, mtime);
    h[156] = directory ? '5' : '0';
    // The magic with its NUL, then version 00 without one: the form for which read_header uses the
    // prefix field.
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    memcpy(h + 265, "root", 4);
    memcpy(h + 297, "root", 4);
    // Comes after the other fields because the sum covers them. Width 7 gives six digits and a NUL
    // at offset 154; the space follows at 155.
    octal(h + 148, 7, header_sum(reinterpret_cast<unsigned char *>(h)));
    h[155] = ' ';
    if (!compress(t, h, sizeof h, false)) return 0;
    t->in_file = true;
    t->file_size = size;
    t->file_left = size;
    return 1;
}

int64_t tar_write_file_data(ae_filter *filter, const char *data, int64_t length) {
    tar_filter *t = self(filter);
    if (wrong(t, AE_FILTER_ENCODE)) return -1;
    if (!t->in_file) {
        t->error = AE_TAR_NO_FILE;
        return -1;
    }
    // Fewer bytes than offered may be taken, and the caller offers the rest again: 100000 bytes go
    // as 65536, then 34464. Bytes beyond the announced size are not taken.
    int64_t n = length < t->file_left ? length : t->file_left;
    if (n > static_cast<int64_t>(kRawLimit)) n = static_cast<int64_t>(kRawLimit);
    if (n <= 0) return 0;
    if (!compress(t, data, static_cast<size_t>(n), false)) return -1;
    t->file_left -= n;
    return n;
}

// ---------------------------------------------------------------- decoding

int64_t tar_write_input(ae_filter *filter, const char *data, int64_t length) {
    tar_filter *t = self(filter);
    if (wrong(t, AE_FILTER_DECODE)) return -1;
    if (t->gz == nullptr) {
        t->error = AE_TAR_NO_MEMORY;
        return -1;
    }
    // Erasing shifts the buffer, so a pointer from tar_read_output is no longer valid from here
    // on.
    if (t->raw_pos > 0) {
        t->raw.erase(0, t->raw_pos);
        t->raw_pos = 0;
    }
    // After the end of the archive the rest of the stream (a record's padding) is decompressed
    // and dropped: held, it would fill the buffer and stop the input before the stream's end.
    if (t->state == END) t->raw.clear();
    int64_t taken = 0;
    char buffer[kWork];
    // With raw full the call stops early, possibly at 0; the caller then takes files and data out
    // before offering the rest.
    while (taken < length && t->raw.size() < kRawLimit && !t->gz->ended) {
        size_t used = 0, made = 0;
        const int32_t rc = t->codec->run(t->gz, data + taken, static_cast<size_t>(length - taken), &used, buffer,
                                         sizeof buffer, &made, false);
        if (rc < 0) {
            t->error = -rc;
            return -1;
        }
        try {
            if (t->state != END) t->raw.append(buffer, made);
        } catch (const std::bad_alloc &) {
            t->error = AE_TAR_NO_MEMORY;
            return -1;
        }
        taken += static_cast<int64_t>(used);
        // The codec stands still, and looping on would never end.
        if (used == 0 && made == 0) break;
    }
    // Bytes after the end of the gzip stream are taken and ignored.
    if (t->gz->ended) taken = length;
    return taken;
}

size_t raw_left(const tar_filter *t) { return t->raw.size() - t->raw_pos; }

bool input_over(const tar_filter *t) { return t->gz != nullptr && t->gz->ended; }

// Reads digits between optional spaces and NULs; a blank field gives 0. ok is only ever cleared,
// so one flag can cover several fields. The binary size form of some archivers starts with a byte
// that is no octal digit and so clears it.
int64_t parse_octal(const char *field, size_t width, bool &ok) {
    int64_t v = 0;
    size_t i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '\0')) {
        if (field[i] == '\0' && i + 1 == width) break;
        ++i;
    }
    bool any = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v > (INT64_MAX >> 3)) {
            ok = false;
            return 0;
        }
        v = (v << 3) | (field[i] - '0');
        any = true;
    }
    for (; i < width; ++i)
        if (field[i] != ' ' && field[i] != '\0') ok = false;
    if (!any) v = 0;
    return v;
}

// Reads the next header from the decoded bytes; false when it is not complete yet or bad.
bool read_header(tar_filter *t) {
    const unsigned char *h = reinterpret_cast<const unsigned char *>(t->raw.data() + t->raw_pos);
    bool zero = true;
    for (size_t i = 0; i < kBlock && zero; ++i) zero = h[i] == 0;
    // One zero block ends the archive; a second one stays in raw until tar_write_input clears the
    // leftovers.
    if (zero) {
        t->raw_pos += kBlock;
        t->state = END;
        return true;
    }
    const char *c = reinterpret_cast<const char *>(h);
    // Five characters only, so the variant with a space after the magic passes as well.
    if (memcmp(c + 257, "ustar", 5) != 0) {
        t->error = AE_TAR_BAD_MAGIC;
        return false;
    }
    bool ok = true;
    const int64_t sum = parse_octal(c + 148, 8, ok);
    if (!ok || sum != static_cast<int64_t>(header_sum(h))) {
        t->error = AE_TAR_CRC;
        return false;
    }
    const int64_t size = parse_octal(c + 124, 12, ok);
    const int64_t mtime = parse_octal(c + 136, 12, ok);
    if (!ok) {
        t->error = AE_TAR_UNSUPPORTED_TYPE;
        return false;
    }
    std::string name;
    // Only a POSIX header ("ustar" NUL "00") has the prefix field.
    if (memcmp(c + 257, "ustar\0" "00", 8) == 0 && c[345] != '\0') {
        name.assign(c + 345, strnlen(c + 345, 155));
        name += '/';
    }
    name.append(c, strnlen(c, 100));
    const char flag = c[156];
    int32_t type = 0;
    // A NUL flag is the older mark for a regular file, and 7, a contiguous file, is read like one.
    if (flag == '0' || flag == '\0' || flag == '7') type = AE_FILE_TYPE_REGULAR;
    else if (flag == '5') type = 2;
    // name is local, and the copy made next duplicates it. A directory reports size 0, while
    // data_left keeps the header's size so that any bytes behind it are passed over.
    ae_file_stat stat = {name.c_str(), type, type == 2 ? 0 : size, mtime};
    if (!ae_file_stat_copy_set(t->entry, &stat)) {
        t->error = AE_TAR_NO_MEMORY;
        return false;
    }
    t->raw_pos += kBlock;
    t->data_left = size;
    t->pad_left = (static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
    t->skip_data = type != AE_FILE_TYPE_REGULAR;
    t->state = FILE_READY;
    return true;
}

// Passes over padding and the bytes of entries nobody reads; moves the state on.
void advance(tar_filter *t) {
    // Runs until decoded bytes run short, a header is bad or a caller must act: an entry waits in
    // FILE_READY, a regular file has unread data, or END is reached. tar_next_file therefore gives
    // nothing while a file's bytes remain unread.
    for (;;) {
        if (t->state == DATA && t->data_left == 0) t->state = PADDING;
        if (t->state == DATA && t->skip_data) {
            const int64_t n = std::min<int64_t>(t->data_left, static_cast<int64_t>(raw_left(t)));
            if (n == 0) return;
            t->raw_pos += static_cast<size_t>(n);
            t->data_left -= n;
            continue;
        }
        if (t->state == PADDING) {
            const int64_t n = std::min<int64_t>(t->pad_left, static_cast<int64_t>(raw_left(t)));
            t->raw_pos += static_cast<size_t>(n);
            t->pad_left -= n;
            if (t->pad_left > 0) return;
            t->state = HEADER;
        }
        if (t->state == HEADER && raw_left(t) >= kBlock) {
            if (!read_header(t)) return;
            continue;
        }
        return;
    }
}

// The stream ended in the middle of the archive.
bool premature(tar_filter *t) {
    // A header needs a full block, so 300 leftover bytes are an error in HEADER, while in DATA a
    // single byte can still be handed out. An archive that stops without a zero block fails here
    // too.
    if (t->state != END && input_over(t) && raw_left(t) < (t->state == HEADER ? kBlock : 1)) {
        t->error = AE_TAR_PREMATURE_END;
        return true;
    }
    return false;
}

int32_t tar_next_file(ae_filter *filter, ae_file_stat **stat) {
    tar_filter *t = self(filter);
    if (wrong(t, AE_FILTER_DECODE)) return 0;
    advance(t);
    if (t->error != 0) return 0;
    if (t->state == FILE_READY) {
        // The description stays valid until the next call: the next header is read only then.
        *stat = &t->entry.stat;
        t->state = DATA;
        return 1;
    }
    // Called for the error code it may set. A 0 without an error means that more input or reading
    // of the current file is needed, or that the archive has ended.
    premature(t);
    return 0;
}

int64_t tar_read_output(ae_filter *filter, const char **data) {
    tar_filter *t = self(filter);
    if (wrong(t, AE_FILTER_DECODE)) return -1;
    advance(t);
    if (t->error != 0) return -1;
    if (t->state != DATA || t->skip_data) return premature(t) ? -1 : 0;
    // Limiting to data_left keeps padding out of the file: with 1000 bytes to go and 600 decoded,
    // this call gives 600 and a later one 400.
    const int64_t n = std::min<int64_t>(t->data_left, static_cast<int64_t>(raw_left(t)));
    if (n == 0) return premature(t) ? -1 : 0;
    *data = t->raw.data() + t->raw_pos;
    t->raw_pos += static_cast<size_t>(n);
    t->data_left -= n;
    return n;
}

int32_t tar_error_code(ae_filter *filter) { return self(filter)->error; }

const char *tar_error_text(ae_filter *, int32_t code) {
    switch (code) {
    case AE_TAR_OK: return "tar: Success";
    case AE_TAR_NO_MEMORY: return "tar: Out of memory";
    case AE_TAR_WRONG_DIRECTION: return "tar: Wrong stream direction";
    case AE_TAR_NO_FILE: return "tar: No file description";
    case AE_TAR_NAME_TOO_LONG: return "tar: File name too long";
    case AE_TAR_FILE_TOO_LARGE: return "tar: File too large";
    case AE_TAR_FILE_SHORT: return "tar: File shorter than its size";
    case AE_TAR_BAD_MAGIC: return "tar: Bad magic";
    case AE_TAR_CRC: return "tar: CRC error";
    case AE_TAR_UNSUPPORTED_TYPE: return "tar: Unsupported file type";
    case AE_TAR_PREMATURE_END: return "tar: Premature end of input";
    case AE_GZIP_BAD_MAGIC: return "gzip: Bad magic";
    case AE_GZIP_UNSUPPORTED_METHOD: return "gzip: Unsupported method";
    case AE_GZIP_BAD_BLOCK: return "gzip: Bad block";
    case AE_GZIP_CRC: return "gzip: CRC error";
    case AE_GZIP_LENGTH: return "gzip: Incorrect length";
    case AE_GZIP_FAILED: return "gzip: Compression failed";
    default: return "tar: Unknown error";
    }
}

constexpr ae_filter_ops tar_ops = {
    tar_reset,       tar_destroy,    tar_is_done,      tar_between_files,
    tar_write_input, tar_next_file,  tar_read_output,  tar_read_encoded,
    tar_start_file,  tar_write_file_data, tar_error_code, tar_error_text,
};

}  // namespace

// Opens the filter's gzip stream (the deflate or inflate state); 0 when memory runs out.
int32_t ae_tar_filter_initialize(ae_filter *filter) {
    auto *t = static_cast<tar_filter *>(filter);
    if (t->gz == nullptr) t->gz = t->codec->open(t->direction);
    return t->gz != nullptr ? 1 : 0;
}

ae_filter *ae_tar_filter_new(int32_t direction, const ae_gzip_codec *codec) {
    auto *t = new (std::nothrow) tar_filter;
    if (t == nullptr) return nullptr;
    t->ops = &tar_ops;
    t->direction = direction;
    t->codec = codec != nullptr ? codec : &ae_gzip_codec_zlib;
    // direction and codec have to be set before this, since the open call uses them. On failure no
    // stream exists, so a plain delete is enough.
    if (ae_tar_filter_initialize(t) == 0) {
        delete t;
        return nullptr;
    }
    return t;
}
