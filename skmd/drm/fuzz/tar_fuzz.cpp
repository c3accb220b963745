// The tar filter's decoder under a fuzzer: arbitrary bytes as a received gzip-compressed archive,
// written in pieces whose sizes the input's first byte picks, every description and byte read out
// as a download does. Traps when the decoder stalls (takes no input, gives nothing and names no
// fault while input is left), hands out more bytes than an entry's size, or a regular entry moves
// on short of its size without a fault. Then the same bytes as a file's contents go through the
// encoder and back: the round trip must give them unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "skmd/drm/ae_filter.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void decode(const char *data, size_t size, size_t piece) {
    ae_filter *f = ae_tar_filter_new(AE_FILTER_DECODE);
    if (f == nullptr) return;
    size_t at = 0;
    bool have_entry = false;
    bool regular = false;
    int64_t expected = 0, got = 0;
    for (;;) {
        bool progress = false;
        ae_file_stat *stat = nullptr;
        if (f->ops->next_file(f, &stat) == 1) {
            check(stat != nullptr && stat->file_name != nullptr && stat->size >= 0);
            // The entry before was read whole.
            if (have_entry && regular) check(got == expected);
            have_entry = true;
            regular = stat->type == AE_FILE_TYPE_REGULAR;
            expected = stat->size;
            got = 0;
            continue;
        }
        if (f->ops->error_code(f) != 0) break;
        const char *out = nullptr;
        const int64_t n = f->ops->read_output(f, &out);
        if (n < 0) break;
        if (n > 0) {
            check(have_entry && regular && out != nullptr);
            got += n;
            check(got <= expected);
            progress = true;
        }
        if (f->ops->is_done(f)) {
            if (have_entry && regular) check(got == expected);
            break;
        }
        if (at < size) {
            const size_t len = size - at < piece ? size - at : piece;
            const int64_t taken = f->ops->write_input(f, data + at, static_cast<int64_t>(len));
            if (taken < 0) break;
            check(static_cast<size_t>(taken) <= len);
            at += static_cast<size_t>(taken);
            progress = progress || taken > 0;
        } else if (!progress) {
            break;  // all given: an archive that simply stops
        }
        check(progress);
    }
    const char *text = f->ops->error_text(f, f->ops->error_code(f));
    check(text != nullptr && (strncmp(text, "tar: ", 5) == 0 || strncmp(text, "gzip: ", 6) == 0));
    ae_filter_destroy(f);
}

// One file holding data, encoded and decoded again.
void round_trip(const char *data, size_t size) {
    ae_filter *enc = ae_tar_filter_new(AE_FILTER_ENCODE);
    ae_filter *dec = ae_tar_filter_new(AE_FILTER_DECODE);
    if (enc == nullptr || dec == nullptr) {
        ae_filter_destroy(enc);
        ae_filter_destroy(dec);
        return;
    }
    std::string archive;
    char buffer[1500];
    auto drain = [&] {
        for (int64_t n; (n = enc->ops->read_encoded(enc, buffer, sizeof buffer)) > 0;)
            archive.append(buffer, static_cast<size_t>(n));
    };
    const ae_file_stat st = {"dir/file", AE_FILE_TYPE_REGULAR, static_cast<int64_t>(size), 1700000000};
    check(enc->ops->start_file(enc, &st) == 1);
    for (size_t at = 0; at < size;) {
        const int64_t n = enc->ops->write_file_data(enc, data + at, static_cast<int64_t>(size - at));
        check(n >= 0);
        at += static_cast<size_t>(n);
        drain();
    }
    check(enc->ops->start_file(enc, nullptr) == 1);
    drain();
    check(enc->ops->is_done(enc) == 1);

    std::string back;
    size_t at = 0;
    int files = 0;
    for (int guard = 0; guard < 1000000 && !dec->ops->is_done(dec); ++guard) {
        ae_file_stat *s = nullptr;
        if (dec->ops->next_file(dec, &s) == 1) {
            check(strcmp(s->file_name, "dir/file") == 0 && s->size == static_cast<int64_t>(size));
            ++files;
            continue;
        }
        check(dec->ops->error_code(dec) == 0);
        const char *out = nullptr;
        const int64_t n = dec->ops->read_output(dec, &out);
        check(n >= 0);
        if (n > 0) {
            back.append(out, static_cast<size_t>(n));
            continue;
        }
        if (at < archive.size()) {
            const int64_t taken = dec->ops->write_input(dec, archive.data() + at, static_cast<int64_t>(archive.size() - at));
            check(taken >= 0);
            at += static_cast<size_t>(taken);
        }
    }
    check(dec->ops->is_done(dec) == 1 && files == 1 && back == std::string(data, size));
    ae_filter_destroy(enc);
    ae_filter_destroy(dec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    const size_t piece = size > 0 ? 1 + static_cast<size_t>(data[0]) * 37 : 1;
    decode(bytes, size, piece);
    if (size <= 65536) round_trip(bytes, size);
    return 0;
}
