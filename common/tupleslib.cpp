// Tuple store: reading one value, rewriting a file with keys changed under the writers' lock,
// base64-stored values.
#include "common/kvx_filelock.h"
#include "common/tupleslib.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_base64.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"

namespace {

constexpr const char *kModule = "tupleslib";
// mkostemp needs the six X characters at the very end of the name and replaces them with
// characters that make it unique.
constexpr const char *kTempName = "tmpfileXXXXXX";
constexpr mode_t kTupleMode = 0644;

// Record locks exclude other processes only; this keeps two threads of one process from
// rewriting at the same time (and from dropping each other's lock by closing the lock file).
std::mutex tuple_thread_lock;

// Lets unique_file close a stream on every return path. The result of fclose is dropped here, so a
// stream that was written to must go through finish_file, where a late write error is still
// noticed.
struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Owns one descriptor and closes it when the scope ends; a negative number means it holds none.
// Copying is forbidden because two owners would close the same number twice, and the second close
// could hit a descriptor opened in between.
struct unique_fd {
    int fd = -1;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() {
        if (fd >= 0) close(fd);
    }
    // Hands the descriptor to the caller, who must close it from now on; the destructor then does
    // nothing.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The error number of the first failure, given back to the caller after the clean-up calls.
struct first_errno {
    int value = 0;
    // Call this straight after a failed call, before logging or cleaning up, since those may
    // change errno. Later calls keep the number already stored.
    void note() {
        if (value == 0) value = errno;
    }
    // With no failure noted errno stays as it is, because a stored 0 means that nothing was
    // recorded.
    void restore() const {
        if (value != 0) errno = value;
    }
};

// Guards the file format: a newline inside a key or value would start a second line, which readers
// could take for another entry.
bool has_space(const char *s) {
    for (; *s != '\0'; ++s) {
        // The cast matters for bytes above 127: where char is signed they are negative, and
        // isspace is undefined for negative values other than EOF.
        if (std::isspace(static_cast<unsigned char>(*s)) != 0) return true;
    }
    return false;
}

// A key that can be an entry's first token: not empty, no white space.
bool good_key(const char *key) { return key != nullptr && *key != '\0' && !has_space(key); }

// Reads one piece of a line: up to max characters, or through the next newline. buf holds
// max + 1 bytes and is NUL-terminated. Returns the piece's length, 0 at the end of the file.
size_t read_piece(FILE *f, char *buf, size_t max) {
    // With a max of 1196, a line of 1200 characters plus its newline arrives as a piece of 1196
    // and then one of 5. Only the second ends in a newline, which is how tuple_rewrite can tell a
    // cut line from a finished one.
    size_t len = 0;
    while (len < max) {
        int c = getc_unlocked(f);
        // A read error ends the piece just like the end of the file does, so callers have to ask
        // ferror once they get 0.
        if (c == EOF) break;
        buf[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[len] = '\0';
    return len;
}

// Opens a tuple file for reading; a missing file gives a null stream and 0.
int open_source(const char *src, unique_file &in) {
    FILE *f = std::fopen(src, "re");
    if (f == nullptr) {
        // A missing source counts as an empty one: in stays null and tuple_rewrite skips its copy
        // loop, which is how a new file gets made.
        if (errno == ENOENT) return TUPLE_OK;
        kvx_log_errno(LOG_ERR, "Error opening file %s for reading.", src);
        return TUPLE_ERR_FILE;
    }
    in.reset(f);
    return TUPLE_OK;
}

// Writes a copy of in (null: empty) to out with the n keys applied (see set_tuple_prop_n).
int tuple_rewrite(const char *const *keys, const char *const *values, int n, int create, FILE *in,
                  FILE *out, const char *out_name) {
    // One flag per key, true until the key has been dealt with. Clearing it makes only the first
    // matching line count, and what is still set after the copy loop are the keys the source did
    // not have.
    std::unique_ptr<bool[]> pending(new (std::nothrow) bool[static_cast<size_t>(n) + 1]);
    if (!pending) {
        kvx_log(LOG_ERR, "memory error in %s.", "set_tuple_prop_n");
        return TUPLE_ERR_NOMEM;
    }
    for (int i = 0; i < n; ++i) pending[i] = true;

    auto write_failed = [out_name] {
        kvx_log_errno(LOG_ERR, "%s: error writing %s", "set_tuple_prop_n", out_name);
        return TUPLE_ERR_FILE;
    };

    bool at_line_start = true;
    std::array<char, TUPLE_PIECE_MAX + 1> piece;
    std::array<char, TUPLE_PIECE_MAX + 1> trimmed;
    size_t len;
    while (in != nullptr && (len = read_piece(in, piece.data(), TUPLE_PIECE_MAX)) > 0) {
        // Entries are recognised on the trimmed piece, exactly as the reader does.
        std::memcpy(trimmed.data(), piece.data(), len + 1);
        // Only the copy is trimmed; piece keeps its bytes so that lines of other keys are written
        // back exactly as they were read.
        tuple_trim(trimmed.data());
        int applied = -1;
        // The loop runs on after a match so that a key given twice is used up by one line, with
        // the last index winning. For keys a, a with values 1, 2 the line "a 0" clears both flags,
        // leaves applied at 1 and becomes "a 2".
        for (int i = 0; i < n; ++i) {
            if (pending[i] && tuple_key_match(keys[i], trimmed.data()) != 0) {
                pending[i] = false;
                applied = i;
            }
        }
        if (applied < 0) {
            if (std::fwrite(piece.data(), 1, len, out) != len) return write_failed();
            // False after a piece cut at the size limit or a last line without its newline; the
            // appending step below relies on it.
            at_line_start = piece[len - 1] == '\n';
        } else if (values[applied] != nullptr) {
            // The key is written in the caller's spelling: setting "mode" to 2 turns the line
            // "MODE 1" into "mode 2". A null value writes nothing, which drops the entry.
            if (std::fprintf(out, "%s %s\n", keys[applied], values[applied]) < 0)
                return write_failed();
            at_line_start = true;
        }
    }
    // Without this check a read error would look like the end of the file, and a shortened copy
    // would be passed on as complete.
    if (in != nullptr && std::ferror(in) != 0) {
        kvx_log_errno(LOG_ERR, "%s: error reading the source of %s", "set_tuple_prop_n",
                      out_name);
        return TUPLE_ERR_FILE;
    }

    if (create != 0) {
        // Last occurrence first: a key given twice is appended once, with its last value (or
        // not at all when its last occurrence removes it).
        for (int i = n - 1; i >= 0; --i) {
            if (!pending[i]) continue;
            if (values[i] != nullptr) {
                // A last line without its newline must not run into the new entry.
                if (!at_line_start && std::fputc('\n', out) == EOF) return write_failed();
                if (std::fprintf(out, "%s %s\n", keys[i], values[i]) < 0) return write_failed();
                at_line_start = true;
            }
            for (int j = 0; j < i; ++j) {
                if (pending[j] && std::strcmp(keys[j], keys[i]) == 0) pending[j] = false;
            }
            pending[i] = false;
        }
    }
    return TUPLE_OK;
}

// Flushes, syncs and closes out; 0 or 11.
int finish_file(unique_file &out, const char *name) {
    // The stream leaves its owner first because fclose ends its life even when it fails; the
    // deleter must not close it again.
    FILE *f = out.release();
    // fflush moves the stream's buffer to the kernel and fsync moves it on to the disk, so the
    // order matters. The worker renames only after this succeeds, so the new name never points at
    // data that was not yet stored.
    bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (!ok) {
        // fclose may change errno, so the number of the failed flush or sync is kept for the log
        // and the caller.
        const int e = errno;
        std::fclose(f);
        errno = e;
    } else {
        ok = std::fclose(f) == 0;
    }
    if (!ok) {
        kvx_log_errno(LOG_ERR, "%s: error writing %s", kModule, name);
        return TUPLE_ERR_FILE;
    }
    return TUPLE_OK;
}

// Opens the writers' lock file, creating it 0644 (whatever the process's creation mask) when
// missing; a symbolic link in its place is refused.
int open_lock_file(const std::string &path) {
    // O_EXCL shows whether this call made the file, so only the creator sets the mode. It is
    // opened for writing as well because fcntl grants a write lock only on a writable descriptor.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTupleMode);
    if (fd >= 0) {
        fchmod(fd, kTupleMode);
        return fd;
    }
    if (errno != EEXIST) return -1;
    return open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

// "<directory of file>/tmpfileXXXXXX": the copy is renamed over the file, so it must live on
// the same file system.
std::string temp_template(const char *file) {
    const char *slash = std::strrchr(file, '/');
    // "/a/b/c" gives "/a/b/tmpfileXXXXXX", a bare "c" gives "./tmpfileXXXXXX", and "/c" gives
    // "/tmpfileXXXXXX" because the part before the slash is empty.
    std::string t = slash == nullptr ? std::string(".") : std::string(file, slash);
    t += '/';
    t += kTempName;
    return t;
}

// PATH_MAX counts the closing NUL, so a path of exactly that many characters is already too long.
bool path_fits(const std::string &path) { return path.size() < PATH_MAX; }

// Copies src into a new file dst (mode 0644), synced; 0 or -1.
int copy_file(const char *src, const std::string &dst) {
    unique_fd in(open(src, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return -1;
    unique_fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kTupleMode));
    if (out.fd < 0) return -1;
    // The mode given to open is cut by the creation mask and ignored when dst exists already, so
    // it is set again here.
    if (fchmod(out.fd, kTupleMode) < 0) return -1;
    std::array<char, 8192> buf;
    for (;;) {
        ssize_t got = read(in.fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        // write may take less than it was given: if 5000 of 8192 bytes are accepted, the next
        // round writes the other 3192 from offset 5000.
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out.fd, buf.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return -1;
            done += put;
        }
    }
    if (fsync(out.fd) < 0) return -1;
    // The result of close is passed on because it can report a late write error; release keeps the
    // destructor from closing a second time.
    return close(out.release());
}

}  // namespace

// Takes a plain int so that a number outside the enum, such as the unused 8, reaches the default
// case. The texts are literals and must not be freed.
const char *tuple_err_text(int code) {
    switch (code) {
    case TUPLE_OK: return "success";
    case TUPLE_ERR_NOFILE: return "the file does not exist";
    case TUPLE_ERR_ACCESS: return "permission to read the file is denied";
    case TUPLE_ERR_NOKEY: return "the key was not found";
    case TUPLE_ERR_TOOBIG: return "the value does not fit the buffer";
    case TUPLE_ERR_PARAM: return "bad parameter";
    case TUPLE_ERR_B64LONG: return "the value is too long for base64 storage";
    case TUPLE_ERR_TMPFILE: return "the temporary copy could not be created";
    case TUPLE_ERR_LOCK: return "the tuple lock could not be obtained";
    case TUPLE_ERR_UNLOCK: return "the tuple lock could not be released";
    case TUPLE_ERR_FILE: return "file failure";
    case TUPLE_ERR_NOMEM: return "out of memory";
    case TUPLE_ERR_B64: return "base64 encoding or decoding failed";
    case TUPLE_ERR_COPY: return "a step of the commit copy failed";
    case TUPLE_ERR_TOOLONG: return "a path is too long";
    default: return "unknown tuple error";
    }
}

void tuple_trim(char *line) {
    if (line == nullptr || *line == '\0') return;
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // Both loops stop with one character left, so a line of blanks is not emptied. For "  a b "
    // and a newline, 7 characters, end drops to 5 and start rises to 2, which leaves "a b".
    size_t end = std::strlen(line);
    while (end > 1 && space(line[end - 1])) --end;
    size_t start = 0;
    while (start + 1 < end && space(line[start])) ++start;
    // The ranges can overlap, which memmove allows and memcpy does not.
    std::memmove(line, line + start, end - start);
    line[end - start] = '\0';
}

int tuple_key_match(const char *key, const char *line) {
    if (key == nullptr || line == nullptr) return 0;
    while (*line == ' ' || *line == '\t') ++line;
    // Comparing the lengths first demands the whole token: key "mod" does not match "mode 1", as 3
    // is not 4. Only blanks and tabs end a token, so a newline right behind the key would count as
    // part of it; callers trim the line first.
    const size_t token = std::strcspn(line, " \t");
    const size_t klen = std::strlen(key);
    return token == klen && strncasecmp(key, line, klen) == 0 ? 1 : 0;
}

int tuple_setlkw(int fd, short type) {
    struct flock fl = kvx_whole_file_lock(type);
    // A signal whose handler returns makes the waiting fcntl fail with EINTR; the request is then
    // simply made again.
    while (fcntl(fd, F_SETLKW, &fl) < 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

int get_tuple_prop(const char *key, char *buf, int len, const char *file) {
    if (!good_key(key) || buf == nullptr || len < 1 || file == nullptr) return TUPLE_ERR_PARAM;
    // After a parameter error buf is untouched; from here on any failure leaves it as an empty
    // text. The zeroes also provide the NUL that the memcpy below does not write.
    std::memset(buf, 0, static_cast<size_t>(len));

    FILE *f = std::fopen(file, "re");
    if (f == nullptr) {
        if (errno == ENOENT) return TUPLE_ERR_NOFILE;
        if (errno == EACCES) return TUPLE_ERR_ACCESS;
        return TUPLE_ERR_FILE;
    }
    unique_file in(f);

    std::array<char, TUPLE_PIECE_MAX + 1> piece;
    while (read_piece(f, piece.data(), TUPLE_PIECE_MAX) > 0) {
        tuple_trim(piece.data());
        if (tuple_key_match(key, piece.data()) == 0) continue;
        // The trimmed piece starts with the key itself, so its length leads straight to the
        // separator. An entry with nothing behind the key gives an empty value and success.
        const char *value = piece.data() + std::strlen(key);
        while (*value == ' ' || *value == '\t') ++value;
        const size_t vlen = std::strlen(value);
        // One byte is needed for the NUL: with len 4, "abc" fits and "abcd" is refused.
        if (vlen >= static_cast<size_t>(len)) return TUPLE_ERR_TOOBIG;
        std::memcpy(buf, value, vlen);
        return TUPLE_OK;
    }
    return std::ferror(f) != 0 ? TUPLE_ERR_FILE : TUPLE_ERR_NOKEY;
}

int set_tuple_prop(const char *key, const char *value, const char *file, int create) {
    // The worker takes a null value as an order to remove the entry, so it is stopped here;
    // otherwise a caller's null would delete the key.
    if (value == nullptr) {
        kvx_log(LOG_ERR, "Bad parameter for set_tuple_prop.");
        return TUPLE_ERR_PARAM;
    }
    return set_tuple_prop_worker(key, value, file, create);
}

int set_tuple_prop_blank(const char *key, const char *file, int create) {
    return set_tuple_prop_worker(key, "", file, create);
}

int unset_tuple_prop(const char *key, const char *file) {
    // The create flag has no effect with a null value: an absent file or key returns success
    // early, and tuple_rewrite never appends a null value.
    return set_tuple_prop_worker(key, nullptr, file, 1);
}

int set_tuple_prop_worker(const char *key, const char *value, const char *file, int create) {
    if (!good_key(key) || file == nullptr || (value != nullptr && has_space(value))) {
        kvx_log(LOG_ERR, "Bad parameter for set_tuple_prop.");
        return TUPLE_ERR_PARAM;
    }
    std::string temp = temp_template(file);
    if (!path_fits(file) || !path_fits(temp)) {
        kvx_log(LOG_ERR, "%s: path of tuple file too long: %s", kModule, file);
        return TUPLE_ERR_TOOLONG;
    }

    // Decide from a read before the lock whether there is anything to do.
    std::array<char, TUPLE_B64_TEXT_SIZE> current;
    const int found = get_tuple_prop(key, current.data(), static_cast<int>(current.size()), file);
    // An equal value ends the call before the mutex, the lock file or a temporary file is touched.
    if (found == TUPLE_OK && value != nullptr && std::strcmp(current.data(), value) == 0) {
        return TUPLE_OK;
    }
    // Removing something absent is already done, while setting it needs create. TUPLE_ERR_TOOBIG
    // goes on to the rewrite: the entry exists, but its value is too long for current and was not
    // compared.
    if (found == TUPLE_ERR_NOFILE || found == TUPLE_ERR_NOKEY) {
        if (value == nullptr) return TUPLE_OK;
        if (create == 0) return found;
    } else if (found != TUPLE_OK && found != TUPLE_ERR_TOOBIG) {
        return found;
    }

    first_errno failure;
    int rc = TUPLE_OK;
    // Declared before the lock descriptor, so it is released after that one is closed on every
    // return. Closing any descriptor of the lock file drops all record locks this process has on
    // it, so that must not happen while another thread is writing.
    std::lock_guard<std::mutex> thread_guard(tuple_thread_lock);

    const std::string lock_path = kvx_board_path(TUPLE_LOCK_FILE);
    unique_fd lock(open_lock_file(lock_path));
    if (lock.fd < 0) {
        failure.note();
        kvx_log_errno(LOG_ERR, "%s: error opening %s for locking", kModule, file);
        failure.restore();
        return TUPLE_ERR_FILE;
    }
    if (tuple_setlkw(lock.fd, F_WRLCK) < 0) {
        failure.note();
        kvx_log_errno(LOG_ERR, "%s: Could not obtain lock for tuple file %s",
                      "set_tuple_prop_worker", file);
        failure.restore();
        return TUPLE_ERR_LOCK;
    }

    // True while a temporary file of ours is on disk; it decides whether the clean-up at the end
    // has to unlink it.
    bool temp_exists = false;
    // mkostemp writes the chosen name into temp itself, so the later rename and unlink use the
    // real path.
    const int tfd = mkostemp(temp.data(), O_CLOEXEC);
    if (tfd < 0) {
        failure.note();
        kvx_log_errno(LOG_ERR, "Could not create tempfile %s", temp.c_str());
        rc = TUPLE_ERR_TMPFILE;
    } else {
        temp_exists = true;
        // mkostemp creates the file for its owner only, and the rename carries that mode over to
        // the tuple file. Without this step other users could no longer read it.
        if (fchmod(tfd, kTupleMode) < 0) {
            kvx_log_errno(LOG_ERR, "set_tuple_prop() chmod error fd %d, name %s", tfd, key);
        }
        unique_file out(fdopen(tfd, "w"));
        if (!out) {
            failure.note();
            close(tfd);
            kvx_log_errno(LOG_ERR, "Could not create tempfile %s", temp.c_str());
            rc = TUPLE_ERR_TMPFILE;
        }
        unique_file in;
        // The source is opened again now that the lock is held, so changes other writers made
        // since the first read are carried into the copy.
        if (rc == TUPLE_OK) rc = open_source(file, in);
        // The addresses of key and value serve as arrays of one element.
        if (rc == TUPLE_OK) rc = tuple_rewrite(&key, &value, 1, create, in.get(), out.get(),
                                               temp.c_str());
        if (rc == TUPLE_OK) rc = finish_file(out, temp.c_str());
        if (rc != TUPLE_OK) {
            failure.note();
            if (rc != TUPLE_ERR_TMPFILE) {
                kvx_log(LOG_ERR, "%s: set_tuple_prop_n() failed with error code %d",
                        "set_tuple_prop_worker", rc);
            }
        } else if (rename(temp.c_str(), file) < 0) {
            failure.note();
            kvx_log_errno(LOG_ERR, "%s: mv failed during update of %s", kModule, file);
            rc = TUPLE_ERR_FILE;
        } else {
            // After the rename the temporary name is gone, so there is nothing left to unlink.
            temp_exists = false;
        }
    }

    // Unlocking comes after the rename, so the next writer starts from the new file. A failure
    // here replaces rc even if the rename went through: code 10 does not mean the file is
    // unchanged.
    if (tuple_setlkw(lock.fd, F_UNLCK) < 0) {
        failure.note();
        kvx_log_errno(LOG_ERR, "%s: error unlocking %s", kModule, file);
        rc = TUPLE_ERR_UNLOCK;
    }
    close(lock.release());
    if (temp_exists && unlink(temp.c_str()) < 0) {
        kvx_log_errno(LOG_ERR, "%s: %d: unlink failed - leaving behind temporary file %s",
                      kModule, __LINE__, temp.c_str());
    }
    // Last step, because the unlock, close, unlink and log calls above may all have changed errno.
    failure.restore();
    return rc;
}

int set_tuple_prop_n(const char *const *keys, const char *const *values, int n, int create,
                     const char *src, const char *dst) {
    // All arguments are checked before any file is opened. With n 0 the arrays may be null and dst
    // becomes a plain copy of src.
    bool bad = n < 0 || (n > 0 && (keys == nullptr || values == nullptr)) || src == nullptr ||
               dst == nullptr;
    for (int i = 0; !bad && i < n; ++i) {
        bad = !good_key(keys[i]) || (values[i] != nullptr && has_space(values[i]));
    }
    if (bad) {
        kvx_log(LOG_ERR, "Bad parameter for set_tuple_prop.");
        return TUPLE_ERR_PARAM;
    }

    unique_file in;
    // The source is opened first, so one that cannot be read leaves dst as it was.
    if (int rc = open_source(src, in); rc != TUPLE_OK) return rc;
    // This empties dst before src is read, so the two must not be the same file.
    unique_fd fd(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kTupleMode));
    FILE *f = fd.fd < 0 ? nullptr : fdopen(fd.fd, "w");
    if (f == nullptr) {
        kvx_log_errno(LOG_ERR, "Error opening file %s for writing.", dst);
        return TUPLE_ERR_FILE;
    }
    // The stream owns the descriptor only once fdopen has succeeded; until then unique_fd closes
    // it on the error return.
    fd.release();
    unique_file out(f);
    // A failure from here on leaves dst incomplete, so callers must check the result before they
    // use it.
    int rc = tuple_rewrite(keys, values, n, create, in.get(), out.get(), dst);
    if (rc == TUPLE_OK) rc = finish_file(out, dst);
    return rc;
}

extern "C" int get_tuple_prop_base64(const char *key, unsigned char *dst, int dstmax, int *n,
                                     const char *file) {
    // Cleared first, so a caller that passes n sees a count of 0 after any failure.
    if (n != nullptr) *n = 0;
    if (dst == nullptr || dstmax < 0 || n == nullptr) return TUPLE_ERR_PARAM;

    std::array<char, TUPLE_B64_TEXT_SIZE> text;
    int rc = get_tuple_prop(key, text.data(), static_cast<int>(text.size()), file);
    if (rc != TUPLE_OK) {
        kvx_log(LOG_ERR, "%s: Not able to get tuple value for key %s", "get_tuple_prop_base64",
                key != nullptr ? key : "(null)");
        return rc;
    }
    // Decoding goes to a local buffer, so the true size is known for the log and dst stays
    // untouched when it is too small.
    std::array<unsigned char, TUPLE_B64_MAX_BYTES> raw;
    size_t count = 0;
    if (base64_decode(raw.data(), raw.size(), &count, text.data()) != 0) {
        kvx_log(LOG_ERR, "%s: base64_decode failed. ", "get_tuple_prop_base64");
        return TUPLE_ERR_B64;
    }
    if (count > static_cast<size_t>(dstmax)) {
        kvx_log(LOG_ERR, "%s: destination buffer too small. (supplied %d; needed %zu)",
                "get_tuple_prop_base64", dstmax, count);
        return TUPLE_ERR_TOOBIG;
    }
    std::memcpy(dst, raw.data(), count);
    *n = static_cast<int>(count);
    return TUPLE_OK;
}

int set_tuple_prop_base64(const char *key, const unsigned char *src, int n, const char *file,
                          int create) {
    // This test comes before the null check, so a null src with n 600 gives code 6 and not 5.
    if (n > TUPLE_B64_MAX_BYTES) {
        kvx_log(LOG_ERR, "%s: value passed in too long (> %d)", "set_tuple_prop_base64",
                TUPLE_B64_MAX_BYTES);
        return TUPLE_ERR_B64LONG;
    }
    if (n < 0 || (src == nullptr && n > 0)) return TUPLE_ERR_PARAM;
    std::array<char, TUPLE_B64_TEXT_SIZE> text;
    // Base64 turns each started group of 3 bytes into 4 characters: 510 bytes make 680, which fit
    // in 683 with the NUL, while 511 or 512 bytes make 684 and do not.
    int rc = base64_encode(text.data(), text.size(), src, static_cast<size_t>(n));
    if (rc != 0) {
        kvx_log(LOG_ERR, "%s: base64_encode failed. return code = %d.", "set_tuple_prop_base64",
                rc);
        return TUPLE_ERR_B64;
    }
    rc = set_tuple_prop(key, text.data(), file, create);
    if (rc != TUPLE_OK) {
        kvx_log(LOG_ERR, "%s: failed writing base64 encoded value for key %s",
                "set_tuple_prop_base64", key != nullptr ? key : "(null)");
    }
    return rc;
}

int tuple_commit_copy(const char *src, const char *dst) {
    if (src == nullptr || dst == nullptr) return TUPLE_ERR_COPY;
    const std::string fresh = std::string(dst) + ".new";
    const std::string mark = std::string(dst) + ".update";
    if (!path_fits(src) || !path_fits(fresh) || !path_fits(mark)) {
        kvx_log(LOG_ERR, "%s: path too long for the commit copy of %s", "tuple_commit_copy", dst);
        return TUPLE_ERR_TOOLONG;
    }

    auto failed = [](const char *step, const std::string &path) {
        kvx_log_errno(LOG_ERR, "%s: %s %s failed", "tuple_commit_copy", step, path.c_str());
        return TUPLE_ERR_COPY;
    };
    // The slow part, copying and syncing, happens under the .new name, so a failure here leaves
    // dst and the mark alone.
    if (copy_file(src, fresh) < 0) return failed("copy to", fresh);
    // The mark says a copy is in progress until the new file is in place.
    int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kTupleMode);
    if (fd < 0) return failed("creating", mark);
    close(fd);
    // If this rename fails the mark stays on disk next to the .new file, still showing an
    // unfinished copy. A mark left from an earlier run is no obstacle, as it is opened without
    // O_EXCL.
    if (rename(fresh.c_str(), dst) < 0) return failed("installing", fresh);
    if (unlink(mark.c_str()) < 0) return failed("removing", mark);
    return TUPLE_OK;
}
