// File download: an instruction of a package that fetches a byte stream of known size and MD5 from
// the server, one GET per chunk, checks each chunk against its Content-MD5 and the whole stream
// against the expected checksum, and decodes it through a content filter ("none" or "tar-gzip")
// into files. The application takes the decoded bytes through its download callbacks, or the
// engine writes the files beneath the download root.
//
// The engine's own files never land before the whole stream has been received and checked: they
// are decoded into a staging directory beneath the root (mode 0700), synced, and renamed into
// place only after the stream's MD5 matched and the content ended cleanly. A failure or a retry
// removes the staging directory; files under the root stay as they were. Every path (the
// destination, an uncompressed download's file name, each archive entry) must be relative with
// no empty, "." or ".." segment and no control character, and is opened beneath the root without
// following symbolic links. Only regular files and directories are written.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common/kvx_base64.h"
#include "common/kvx_path.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_filter.h"
#include "skmd/drm/ae_log.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_soap.h"
#include "skmd/drm/ae_url.h"
#include "skmd/drm/ae_web_agent.h"

namespace {

constexpr uint32_t kCat = AE_LOG_CATEGORY_FILE_DOWNLOAD;
constexpr uint32_t kNetCat = AE_LOG_CATEGORY_NETWORK | AE_LOG_CATEGORY_FILE_DOWNLOAD;
// Used when the package gives no chunkSize, because number_attribute leaves its output untouched
// for an absent attribute.
constexpr int64_t kDefaultChunk = 4096;
// Largest chunkSize a package may ask for: 16777216 bytes. A larger value fails the instruction at
// init.
constexpr int64_t kMaxChunk = 16 * 1024 * 1024;
constexpr int32_t kTypeDirectory = 2;

// Shared by all downloads and set through ae_drm_set_download_root. Empty means the engine has
// nowhere to write, so the application must take the bytes itself. make_staging reads it when the
// first entry is written, so a download that already has its staging directory keeps the root it
// opened.
std::string download_root;

// What one kept entry costs besides its name: a node of the map, with the allocator's share.
constexpr size_t kEntryBytes = 96;

// State of one download across many GETs. execute and the web agent's callbacks work on it in
// turn: a callback records progress or an error here and releases the request, and the next
// execute call decides from these fields whether to fetch on, finish, retry or give up.
struct ae_file_download : ae_drm_instruction {
    std::string url, session_id, id;
    // At least 1 once init has succeeded, which the percentage in execute relies on as its
    // divisor.
    int64_t size = 0;
    unsigned char checksum[16] = {};
    int64_t retry_count = 0, retry_min_delay = 0, retry_max_delay = 0, chunk_delay = 0;
    int64_t chunk_size = kDefaultChunk;
    int32_t mode = 0;
    int32_t compression = AE_FILE_COMPRESSION_TAR_GZIP;
    bool has_destination = false;
    std::string destination;  // relative, slashes only, no trailing slash
    std::vector<std::string> names;  // the FileList's first name, the only one used
    // Null until the first execute call. A retry resets it and does not make a new one.
    ae_filter *filter = nullptr;
    // Digest of the whole stream. It starts over with each attempt, together with position.
    EVP_MD_CTX *overall = nullptr;
    // Digest of the current GET's body, started again in send for each request.
    EVP_MD_CTX *chunk_md5 = nullptr;
    ae_web_request *request = nullptr;
    // Counts over the whole download: a chunk that arrives well does not set it back.
    int64_t retries_made = 0;
    // Bytes of the stream received, decoded and digested in this attempt, which is also the offset
    // the next GET asks for.
    int64_t position = 0;
    // Bytes of the current GET's body so far. Zero when the GET completes means the response was
    // empty.
    int64_t chunk_received = 0;
    bool final_error = false;  // no retry can mend it
    // The file being decoded.
    ae_file_stat *current = nullptr;
    // True from the moment next_file yields an entry until end_file. It chooses whether drain asks
    // the filter for a new entry or for more data, and it must be false for finish to succeed.
    bool in_file = false;
    bool told_end = false;
    int fd = -1;
    // The application's side.
    bool begun = false;
    // Nonzero when the begin callback chose to take the bytes. It is decided anew in each attempt,
    // and while it is set the engine creates no staging directory.
    int32_t app_takes = 0;
    void *user_data = nullptr;
    // The engine's side: the root, the staging directory and what was written into it, each
    // entry once, by its name below the destination (true: a directory), and what they cost.
    int root_fd = -1;
    // When this is 0 or more, root_fd is open too and staging_name names the directory, which is
    // what drop_staging relies on to remove it.
    int staging_fd = -1;
    std::string staging_name;
    std::map<std::string, bool> entries;
    size_t entry_bytes = 0;

    ~ae_file_download();
};

// The cast holds because an instruction carrying download_ops is made by ae_file_download_new, so
// the object behind it is an ae_file_download.
ae_file_download *self(ae_drm_instruction *i) { return static_cast<ae_file_download *>(i); }

const char *job_of(const ae_file_download *d) { return d->package != nullptr ? d->package->job_id.c_str() : ""; }

// Ends the instruction at once, with no retry and no callback. Code that sets only d->error leaves
// the decision about a retry to execute instead.
void fail(ae_file_download *d, int32_t error) {
    d->error = error;
    d->state = AE_INSTRUCTION_DONE;
}

// ---------------------------------------------------------------- paths beneath the root

// Backslashes become slashes; true when the result is relative with no empty, "." or ".."
// segment and no control character.
bool normalise_relative(std::string &path) {
    for (char &c : path)
        if (c == '\\') c = '/';
    // The leading slash is tested after the replacement above, so "\etc" is refused as absolute
    // just as "/etc" is, while "a\b" becomes "a/b" and passes.
    return !path.empty() && path.front() != '/' && kvx_path_segments_clean(path);
}

// "a/b/c" gives "a/b" and "c"; "c" gives an empty dir and "c". Paths come here normalised, without
// a trailing slash, so base is not empty.
void split(const std::string &path, std::string &dir, std::string &base) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        base = path;
    } else {
        dir = path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// Opens the directory rel (may be empty) beneath base, creating missing segments (0755) when
// create is set. -1 with errno set.
int open_dirs(int base, const std::string &rel, bool create) {
    // Working on a duplicate lets the caller close the result in every case, an empty rel
    // included, while base stays open.
    int cur = fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (cur < 0 || rel.empty()) return cur;
    size_t at = 0;
    for (;;) {
        const size_t end = rel.find('/', at);
        // For "a/b" the first round takes "a" (at 0, end 1) and the second takes "b" (at 2, end
        // npos). With npos as the count, substr takes the rest of the string, and the directory
        // opened for it is the result.
        const std::string seg = rel.substr(at, end == std::string::npos ? end : end - at);
        if (create && mkdirat(cur, seg.c_str(), 0755) != 0 && errno != EEXIST) {
            // close may overwrite errno, and target_ok tells a missing directory from a refused
            // one by the value left here.
            const int err = errno;
            close(cur);
            errno = err;
            return -1;
        }
        // Going one segment at a time applies the check on links to each directory on the way and
        // not just to the last.
        const int next = kvx_openat_beneath(cur, seg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        const int err = errno;
        close(cur);
        if (next < 0) {
            errno = err;
            return -1;
        }
        cur = next;
        if (end == std::string::npos) return cur;
        at = end + 1;
    }
}

// Removes name beneath parent with everything in it; links are removed, never followed.
void remove_tree(int parent, const char *name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A file lands here because of O_DIRECTORY, and a symbolic link because of O_NOFOLLOW.
        // unlinkat then removes the entry itself and leaves a link's target alone.
        unlinkat(parent, name, 0);
        return;
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    // The names are collected before anything is deleted, so the directory does not change while
    // readdir walks it.
    std::vector<std::string> children;
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        try {
            children.emplace_back(e->d_name);
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    for (const std::string &c : children) {
        // Plain unlink is tried first. On a directory it fails with EISDIR on Linux, or EPERM as
        // POSIX has it, and only then does the function call itself for that child.
        if (unlinkat(fd, c.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) remove_tree(fd, c.c_str());
    }
    // fdopendir took over fd, so closedir closes it too. It has to stay open until the loop above
    // has used it for the children.
    closedir(dir);
    unlinkat(parent, name, AT_REMOVEDIR);
}

void close_file(ae_file_download *d) {
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
}

// Drops the staging directory with what it holds; the root's files stay as they were.
void drop_staging(ae_file_download *d) {
    close_file(d);
    if (d->staging_fd >= 0) {
        close(d->staging_fd);
        d->staging_fd = -1;
        // Needs root_fd, so the root is closed only afterwards.
        remove_tree(d->root_fd, d->staging_name.c_str());
    }
    if (d->root_fd >= 0) close(d->root_fd);
    d->root_fd = -1;
    d->entries.clear();
    d->entry_bytes = 0;
}

ae_file_download::~ae_file_download() {
    // The request goes first, while the rest of the object is intact, because its user_data points
    // back here.
    delete request;
    drop_staging(this);
    ae_filter_destroy(filter);
    if (overall != nullptr) EVP_MD_CTX_free(overall);
    if (chunk_md5 != nullptr) EVP_MD_CTX_free(chunk_md5);
}

// Opens the root and makes a fresh staging directory beneath it.
bool make_staging(ae_file_download *d) {
    // Called for each entry; the first call creates the directory and later ones return here.
    if (d->staging_fd >= 0) return true;
    if (download_root.empty()) return false;
    d->root_fd = open(download_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure after this point leaves root_fd open, and drop_staging closes it.
    if (d->root_fd < 0) return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // 64 bits from the kernel's generator: no archive entry can be named after it ahead.
        uint64_t bits = 0;
        if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return false;
        char name[40];
        snprintf(name, sizeof name, ".download-%016llx", static_cast<unsigned long long>(bits));
        if (mkdirat(d->root_fd, name, 0700) != 0) {
            // A name already taken just costs one of the 16 attempts; another error ends the
            // search.
            if (errno == EEXIST) continue;
            return false;
        }
        d->staging_name = name;
        d->staging_fd = kvx_openat_beneath(d->root_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (d->staging_fd < 0) {
            // staging_fd is still negative here, so drop_staging would not remove this directory.
            // It is removed on the spot, while it is still empty.
            unlinkat(d->root_fd, name, AT_REMOVEDIR);
            return false;
        }
        return true;
    }
    return false;
}

// The name below the destination of an entry the filter announces; false when it may not be
// written.
bool entry_name(const ae_file_stat *stat, std::string &name) {
    if (stat->file_name == nullptr) return false;
    name = stat->file_name;
    // Archives commonly write a directory as "dir/". One trailing separator is dropped so that the
    // empty last segment does not get it refused. A regular file's name gets no such treatment.
    if (stat->type == kTypeDirectory && !name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    return normalise_relative(name);
}

// The path beneath the root (and the staging directory) of an entry's name.
std::string entry_path(const ae_file_download *d, const std::string &name) {
    // With destination "app/data", entry "x/y" becomes "app/data/x/y". The same path is used
    // beneath the staging directory and beneath the root, which lets commit move each file between
    // equal places.
    return d->has_destination ? d->destination + "/" + name : name;
}

// What keeping an entry of this name costs.
size_t entry_cost(const std::string &name) { return kEntryBytes + (name.size() > 15 ? name.size() + 24 : 0); }

// Common end of all failures to write. It sets final_error, so execute gives up without a retry.
// It only records the error: the staging directory is dropped later, by execute.
void cannot_create(ae_file_download *d, const char *name) {
    ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): could not create file: %s", d->id.c_str(),
              name != nullptr ? name : "(none)");
    d->error = AE_XFER_NO_MEMORY;
    d->final_error = true;
}

// Creates the announced entry in the staging directory: a directory, or a regular file opened for
// writing. Anything else (links, devices, extension headers) is refused, and so is an entry past
// the number a download keeps.
bool ae_file_download_create_file(ae_file_download *d, const ae_file_stat *stat) {
    std::string name, path, dir, base;
    try {
        if ((stat->type != AE_FILE_TYPE_REGULAR && stat->type != kTypeDirectory) || !entry_name(stat, name)) {
            cannot_create(d, stat->file_name);
            return false;
        }
        // An archive may name an entry twice. The repeat is not counted or charged again, and for
        // a file O_TRUNC below makes the later content win.
        const bool known = d->entries.count(name) != 0;
        if (!known && d->entries.size() >= AE_DRM_DOWNLOAD_MAX_ENTRIES) {
            ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): more than %zu entries", d->id.c_str(),
                      AE_DRM_DOWNLOAD_MAX_ENTRIES);
            d->error = AE_XFER_NO_MEMORY;
            d->final_error = true;
            return false;
        }
        path = entry_path(d, name);
        if (!make_staging(d)) {
            cannot_create(d, path.c_str());
            return false;
        }
        split(path, dir, base);
        // Missing parents are made here even when the archive never lists them. They do not go
        // into entries; commit creates them in the root in the same way, from the paths of the
        // files they hold.
        const int parent = open_dirs(d->staging_fd, dir, true);
        if (parent < 0) {
            cannot_create(d, path.c_str());
            return false;
        }
        bool ok;
        if (stat->type == kTypeDirectory) {
            ok = mkdirat(parent, base.c_str(), 0755) == 0;
            // The directory may exist already, as an earlier entry or as the parent made for one.
            // It is accepted only if it is a real directory, so a file and a directory cannot
            // share a name.
            if (!ok && errno == EEXIST) {
                struct stat st {};
                ok = fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
        } else {
            d->fd = kvx_openat_beneath(parent, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ok = d->fd >= 0;
        }
        // The file's descriptor does not depend on its parent's, so the parent can be closed
        // before the data is written.
        close(parent);
        if (!ok) {
            cannot_create(d, path.c_str());
            return false;
        }
        // Recorded only after the entry exists in staging, because commit expects to find each
        // recorded file there.
        if (!known) {
            d->entries.emplace(name, stat->type == kTypeDirectory);
            d->entry_bytes += entry_cost(name);
        }
    } catch (const std::bad_alloc &) {
        cannot_create(d, path.empty() ? stat->file_name : path.c_str());
        return false;
    }
    return true;
}

// Whether the entry can take its place under the root: every existing directory on its way is a
// real directory (no link), and what stands at its place is of its kind (or nothing).
bool target_ok(int root, const std::string &path, bool directory) {
    std::string dir, base;
    split(path, dir, base);
    const int parent = open_dirs(root, dir, false);
    // A missing parent is fine, since commit will create it. Any other error, such as a link or a
    // file standing in the way, refuses the entry.
    if (parent < 0) return errno == ENOENT;
    struct stat st {};
    const int rc = fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int err = errno;
    close(parent);
    if (rc != 0) return err == ENOENT;
    // For a file, anything but a directory may stand there. Even a symbolic link is acceptable,
    // because renameat replaces the link itself and does not write through it.
    return directory ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode);
}

// Moves the staged entries into place: all are checked first, so a refused entry changes nothing.
bool commit(ae_file_download *d) {
    // No staging directory means no entry was written, as with an archive that holds none, so
    // there is nothing to move.
    if (d->staging_fd < 0) return true;
    try {
        for (const auto &[name, directory] : d->entries) {
            const std::string path = entry_path(d, name);
            if (!target_ok(d->root_fd, path, directory)) {
                cannot_create(d, path.c_str());
                return false;
            }
        }
        // The map is sorted by name, so a directory such as "a" comes before "a/b".
        for (const auto &[name, directory] : d->entries) {
            const std::string path = entry_path(d, name);
            std::string dir, base;
            split(path, dir, base);
            const int parent = open_dirs(d->root_fd, dir, true);
            bool ok = parent >= 0;
            if (ok && directory) {
                // Directories are created and not renamed, so one that already stands under the
                // root keeps its contents and gains the new entries. EEXIST is enough here because
                // target_ok has already checked the kind.
                ok = mkdirat(parent, base.c_str(), 0755) == 0 || errno == EEXIST;
            } else if (ok) {
                const int from = open_dirs(d->staging_fd, dir, false);
                // Staging lies beneath the same root, so the rename replaces the old file in one
                // step, and a reader sees either the old content or the new.
                ok = from >= 0 && renameat(from, base.c_str(), parent, base.c_str()) == 0;
                if (from >= 0) close(from);
                // The file's data was synced in end_file; syncing the directory makes the new name
                // last through a crash too.
                if (ok) fsync(parent);
            }
            if (parent >= 0) close(parent);
            if (!ok) {
                cannot_create(d, path.c_str());
                return false;
            }
        }
    } catch (const std::bad_alloc &) {
        cannot_create(d, nullptr);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- decoding

bool app_data(ae_file_download *d, const char *data, int64_t length) {
    // The callback answers nonzero to go on. Zero, or no callback at all, ends the download for
    // good, without a retry.
    auto cb = ae_drm_engine_state().callbacks.cb_file_download_data;
    if (cb != nullptr &&
        cb(d->package->device_id, d->current, data, static_cast<int32_t>(length), d->user_data) != 0)
        return true;
    d->error = AE_XFER_NO_MEMORY;
    d->final_error = true;
    return false;
}

// The current file is complete: the application hears of it, the engine syncs and closes it.
bool end_file(ae_file_download *d) {
    // Cleared first, so drain asks for the next entry afterwards and finish can see that no file
    // is left open.
    d->in_file = false;
    if (d->app_takes) {
        if (d->told_end) return true;
        d->told_end = true;
        // Null data with length 0 marks the end of the file for the application.
        return app_data(d, nullptr, 0);
    }
    // A directory entry has no descriptor, so there is nothing to sync. For a file a failed fsync
    // counts as a failed write, as commit must not move a file whose data may not be on disk.
    if (d->fd >= 0) {
        const bool ok = fsync(d->fd) == 0;
        close_file(d);
        if (!ok) {
            cannot_create(d, d->current != nullptr ? d->current->file_name : nullptr);
            return false;
        }
    }
    return true;
}

bool write_all(ae_file_download *d, const char *data, int64_t length) {
    while (length > 0) {
        const ssize_t n = write(d->fd, data, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR) continue;
        // write may take only part of the data, so the loop goes on from where it stopped. A
        // return of 0 counts as a failure, otherwise the loop could spin forever.
        if (n <= 0) {
            cannot_create(d, d->current != nullptr ? d->current->file_name : nullptr);
            return false;
        }
        data += n;
        length -= n;
    }
    return true;
}

// Takes every file and byte the filter has ready; true while nothing failed.
bool ae_file_download_drain(ae_file_download *d) {
    ae_filter *f = d->filter;
    while (d->error == AE_XFER_NONE) {
        if (!d->in_file) {
            ae_file_stat *stat = nullptr;
            if (f->ops->next_file(f, &stat) == 0 || stat == nullptr) break;
            d->current = stat;
            d->in_file = true;
            d->told_end = false;
            if (!d->app_takes && !ae_file_download_create_file(d, stat)) break;
            continue;
        }
        const char *data = nullptr;
        const int64_t n = f->ops->read_output(f, &data);
        if (n < 0) break;
        if (n == 0) {
            // No output has two meanings. Between files, the current one is complete, which is how
            // an empty file or a directory ends; otherwise the filter is waiting for more input.
            if (f->ops->between_files(f) && end_file(d)) continue;
            break;
        }
        if (d->app_takes) {
            if (!app_data(d, data, n)) break;
        } else if (!write_all(d, data, n)) {
            break;
        }
        // Closes a file right after its last bytes, without waiting for another read.
        if (f->ops->between_files(f) && !end_file(d)) break;
    }
    // Catches the breaks above that came from the filter. An error already set, such as a failed
    // write, is kept, since it is the first cause.
    const int32_t code = f->ops->error_code(f);
    if (code != 0 && d->error == AE_XFER_NONE) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): content decoding error: %s", d->id.c_str(),
                  f->ops->error_text(f, code));
        d->error = AE_XFER_ENCODING;
    }
    return d->error == AE_XFER_NONE;
}

// The filter refused its input: a decoding error (read before any other call clears it).
bool input_refused(ae_file_download *d) {
    ae_filter *f = d->filter;
    ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): content decoding error: %s", d->id.c_str(),
              f->ops->error_text(f, f->ops->error_code(f)));
    d->error = AE_XFER_ENCODING;
    return false;
}

// Feeds a piece of the stream to the filter, draining as it goes.
bool feed(ae_file_download *d, const char *data, int64_t length) {
    ae_filter *f = d->filter;
    // The filter may take only part of the input until its output has been drained, so each write
    // is followed by a drain. One write that takes nothing is allowed, as the drain may make room.
    // A second one within the same call, even after progress in between, is an error and not an
    // endless loop.
    int stalled = 0;
    while (length > 0) {
        const int64_t taken = f->ops->write_input(f, data, length);
        if (taken < 0) return input_refused(d);
        data += taken;
        length -= taken;
        if (!ae_file_download_drain(d)) return false;
        if (taken == 0 && ++stalled > 1) {
            ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): content decoding error: %s", d->id.c_str(),
                      "content takes no more input");
            d->error = AE_XFER_ENCODING;
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- initialisation

const char *attribute(ae_xml_element *e, const char *name) { return ae_drm_soap_get_attribute_value_by_name(e, name); }

// True for an absent attribute, which leaves out at its default, and false only for one that is
// present but does not parse.
bool number_attribute(ae_xml_element *e, const char *name, int64_t &out) {
    const char *v = attribute(e, name);
    return v == nullptr || ae_drm_parse_count(v, out);
}

bool server_secure(const ae_file_download *d) {
    const ae_drm_server *server = ae_drm_find_server(d->package->server_id);
    return server != nullptr && server->url != nullptr && server->url->url.secure;
}

// Runs before read_compression, which takes names.front() without a check. The list must name at
// least one file even for "tar-gzip", where the names written come from the archive.
bool ae_file_download_read_specs(ae_file_download *d, ae_xml_element *element) {
    const char *id = d->id.c_str();
    for (ae_xml_node *n = element->first_child; n != nullptr; n = n->next) {
        ae_xml_element *list = ae_xml_as_element(n);
        if (list == nullptr || strcasecmp(list->name.c_str(), "FileList") != 0) continue;
        for (ae_xml_node *c = list->first_child; c != nullptr; c = c->next) {
            ae_xml_element *f = ae_xml_as_element(c);
            if (f == nullptr || strcasecmp(f->name.c_str(), "File") != 0) continue;
            const char *name = attribute(f, "name");
            if (name == nullptr) continue;
            // Only the first name is used (an uncompressed download's file): the others are not kept.
            if (d->names.empty()) {
                if (!ae_drm_package_keep(d->package, ae_drm_kept_text(strlen(name)))) {
                    fail(d, AE_XFER_NO_MEMORY);
                    return false;
                }
                d->names.emplace_back(name);
            }
            ae_log_ex(AE_LOG_DEBUG, kCat, "Download (id=%s): added file entry: file=%s", id, name);
        }
    }
    if (d->names.empty()) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): empty file list", id);
        ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): error processing the file entries", id);
        fail(d, AE_XFER_BAD_PACKAGE);
        return false;
    }
    return true;
}

bool bad_parameter(ae_file_download *d, const char *what) {
    ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): %s", d->id.c_str(), what);
    fail(d, AE_XFER_BAD_PACKAGE);
    return false;
}

// Reads and checks the attributes and the destination. Each refusal goes through bad_parameter, so
// a false result means the instruction is already done with AE_XFER_BAD_PACKAGE.
bool read_attributes(ae_file_download *d, ae_xml_element *e) {
    const char *url = attribute(e, "url");
    const char *session = attribute(e, "sessionId");
    if (const char *id = attribute(e, "id")) d->id = id;
    const char *size = attribute(e, "size");
    const char *checksum = attribute(e, "checksum");
    // An MD5 is 16 bytes, which base64 writes as 24 characters including two of padding.
    if (url == nullptr || session == nullptr || size == nullptr || !ae_drm_parse_count(size, d->size) ||
        d->size == 0 || checksum == nullptr || strlen(checksum) != 24)
        return bad_parameter(d, "missing or bad url, sessionId, size or checksum");
    size_t n = 0;
    // Without padding, 24 characters decode to 18 bytes, so the buffer has room for that case and
    // n then decides whether the value really was 16 bytes.
    unsigned char sum[18];
    if (base64_decode(sum, sizeof sum, &n, checksum) != 0 || n != 16)
        return bad_parameter(d, "missing or bad url, sessionId, size or checksum");
    memcpy(d->checksum, sum, 16);
    d->url = url;
    d->session_id = session;
    ae_url parsed;
    if (server_secure(d) && ae_url_parse(d->url, parsed) && !parsed.secure)
        return bad_parameter(d, "download URL is not https under an https server");
    // Each of these is optional, but one that is present must be a valid count. The range test
    // also covers an explicit chunkSize of 0.
    if (!number_attribute(e, "retryCount", d->retry_count) ||
        !number_attribute(e, "retryMinDelay", d->retry_min_delay) ||
        !number_attribute(e, "retryMaxDelay", d->retry_max_delay) ||
        !number_attribute(e, "chunkSize", d->chunk_size) || !number_attribute(e, "chunkDelay", d->chunk_delay) ||
        d->chunk_size < 1 || d->chunk_size > kMaxChunk)
        return bad_parameter(d, "bad numeric attribute");
    int64_t priority = 0;
    // A priority that does not parse or exceeds INT32_MAX is ignored; unlike the numbers above it
    // does not fail the download.
    if (const char *p = attribute(e, "priority"); p != nullptr && ae_drm_parse_count(p, priority) && priority <= INT32_MAX)
        ae_drm_package_raise_priority(d->package, static_cast<int32_t>(priority));
    if (const char *mode = attribute(e, "mode")) {
        if (strcmp(mode, "overwrite") == 0) d->mode = 0;
        if (strcmp(mode, "upgrade") == 0) d->mode = 1;
    }
    ae_xml_element *first = nullptr;
    // Skips text and other nodes up to the first child element. A Destination counts only in that
    // place.
    for (ae_xml_node *c = e->first_child; c != nullptr && first == nullptr; c = c->next) first = ae_xml_as_element(c);
    if (first != nullptr && strcasecmp(first->name.c_str(), "Destination") == 0) {
        if (const char *path = attribute(first, "path")) {
            std::string dest = path;
            // One trailing separator is allowed: "a/b/" becomes "a/b". "/" becomes empty and is
            // refused, as is an empty path.
            if (!dest.empty() && (dest.back() == '/' || dest.back() == '\\')) dest.pop_back();
            if (!normalise_relative(dest)) return bad_parameter(d, "bad destination");
            d->destination = dest;
            d->has_destination = true;
        }
    }
    return true;
}

// The "compression" attribute (and, for "none", the file's name); the filter itself is made when
// the download starts, so a queued download holds no inflate state.
bool read_compression(ae_file_download *d, ae_xml_element *e) {
    const char *compression = attribute(e, "compression");
    if (compression != nullptr && strcmp(compression, "none") == 0) {
        d->compression = AE_FILE_COMPRESSION_NONE;
        // Only a copy is normalised, to refuse a bad name before anything is fetched. The stored
        // name stays as given, and entry_name normalises it again when the file is created.
        std::string name = d->names.front();
        if (!normalise_relative(name)) return bad_parameter(d, "bad file name");
        return true;
    }
    if (compression != nullptr && strcasecmp(compression, "tar-gzip") != 0) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): unrecognized compression type: %s", d->id.c_str(),
                  compression);
        fail(d, AE_XFER_NO_MEMORY);
        return false;
    }
    d->compression = AE_FILE_COMPRESSION_TAR_GZIP;
    return true;
}

bool make_filter(ae_file_download *d) {
    if (d->compression == AE_FILE_COMPRESSION_NONE) {
        ae_null_filter *f = ae_null_filter_new(AE_FILTER_DECODE);
        if (f == nullptr) return false;
        // Stored before it is initialised, so the destructor frees the filter even when that step
        // fails.
        d->filter = f;
        // An uncompressed stream is one file, so the file's size is the size of the download.
        const ae_file_stat stat = {d->names.front().c_str(), AE_FILE_TYPE_REGULAR, d->size, 0};
        return ae_null_filter_initialize(f, &stat) != 0;
    }
    d->filter = ae_tar_filter_new(AE_FILTER_DECODE, &ae_gzip_codec_zlib);
    return d->filter != nullptr;
}

// Makes the context on first use and restarts it afterwards. A digest that was finalised must pass
// through here before it takes data again.
bool start_md5(EVP_MD_CTX *&ctx) {
    if (ctx == nullptr) ctx = EVP_MD_CTX_new();
    return ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
}

// Returns 1 when the download is ready to be queued. On 0 the instruction is already done and
// carries its error. Nothing is fetched, opened or created on disk here.
int32_t ae_file_download_init(ae_drm_instruction *i, ae_xml_element *e) {
    ae_file_download *d = self(i);
    try {
        if (!read_attributes(d, e)) return 0;
        // The download's record and texts, then its file name, count in what queued packages keep.
        if (!ae_drm_package_keep(d->package, sizeof(ae_file_download) + ae_drm_kept_text(d->url.size()) +
                                                 ae_drm_kept_text(d->session_id.size()) +
                                                 ae_drm_kept_text(d->id.size()) +
                                                 ae_drm_kept_text(d->destination.size()))) {
            fail(d, AE_XFER_NO_MEMORY);
            return 0;
        }
        if (!ae_file_download_read_specs(d, e) || !read_compression(d, e)) return 0;
        // Without a root, a begin callback is enough to get past this point. Whether it really
        // takes the bytes is known only when the first of them arrive, and on_entity checks again
        // then.
        if (download_root.empty() && ae_drm_engine_state().callbacks.cb_file_download_begin == nullptr) {
            bad_parameter(d, "no download directory");
            return 0;
        }
    } catch (const std::bad_alloc &) {
        fail(d, AE_XFER_NO_MEMORY);
        return 0;
    }
    ae_log_ex(AE_LOG_DEBUG, kCat, "Download (id=%s): initialized: package=%s, compression=%s", d->id.c_str(), job_of(d),
              d->compression == AE_FILE_COMPRESSION_NONE ? "none" : "tar-gzip");
    return 1;
}

// ---------------------------------------------------------------- the request

std::string logged_url(const ae_file_download *d) {
    ae_url parsed;
    if (!ae_url_parse(d->url, parsed)) return "(bad URL)";
    return ae_url_format(parsed, false);
}

// Both closing callbacks, on_error and on_completed, end with this, so neither may touch the
// request afterwards. With d->request null again, execute is free to go on.
void release(ae_file_download *d) {
    ae_web_request *r = d->request;
    d->request = nullptr;
    delete r;
}

void on_error(ae_web_request *r, int32_t result) {
    ae_file_download *d = static_cast<ae_file_download *>(r->user_data);
    // An error set earlier, by the status or by on_entity, is the real cause; the transfer error
    // that may follow must not replace it.
    if (d->error == AE_XFER_NONE) {
        d->error = ae_drm_transfer_error_of(result);
        const char *text = ae_get_error_string(result);
        ae_log_ex(AE_LOG_ERROR, kNetCat, "Download (id=%s): %s: %s", d->id.c_str(), logged_url(d).c_str(),
                  text != nullptr ? text : "unknown error");
    }
    release(d);
}

void status_error(ae_file_download *d, int32_t status) {
    if (d->error != AE_XFER_NONE) return;
    d->error = AE_XFER_HTTP_STATUS;
    ae_log_ex(AE_LOG_ERROR, kNetCat, "Download (id=%s): HTTP status: %d", d->id.c_str(), static_cast<int>(status));
}

void on_response(ae_web_request *r, int32_t status) {
    // Only records the error. The request is released when on_completed or on_error comes, and
    // on_completed may report the same status again, which status_error then ignores.
    if (status != 200) status_error(static_cast<ae_file_download *>(r->user_data), status);
}

bool ae_file_download_on_entity(ae_web_request *r, const char *data, size_t length) {
    ae_file_download *d = static_cast<ae_file_download *>(r->user_data);
    if (d->error != AE_XFER_NONE) return false;
    if (length == 0) return true;
    // No more than was asked for, and nothing past the announced size.
    const int64_t room = std::min(d->chunk_size - d->chunk_received, d->size - d->position);
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(room)) {
        ae_log_ex(AE_LOG_ERROR, kNetCat, "Download (id=%s): body runs past the announced size", d->id.c_str());
        d->error = AE_XFER_HTTP_STATUS;
        return false;
    }
    // The application's begin callback runs once per attempt, on the first body bytes and not at
    // the start, so an attempt that fails before any data never opens the application's side.
    if (d->position == 0 && !d->begun) {
        d->begun = true;
        auto begin = ae_drm_engine_state().callbacks.cb_file_download_begin;
        d->app_takes = begin != nullptr ? begin(d->package->device_id, &d->user_data) : 0;
        if (!d->app_takes && download_root.empty()) {
            ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): no download directory", d->id.c_str());
            d->error = AE_XFER_BAD_PACKAGE;
            d->final_error = true;
            return false;
        }
    }
    // The bytes are decoded before they are digested. If decoding fails, position and the digests
    // fall out of step with the filter, which does no harm because a retry starts all of them
    // over.
    if (!feed(d, data, static_cast<int64_t>(length))) return false;
    EVP_DigestUpdate(d->overall, data, length);
    EVP_DigestUpdate(d->chunk_md5, data, length);
    d->position += static_cast<int64_t>(length);
    d->chunk_received += static_cast<int64_t>(length);
    return true;
}

void ae_file_download_on_completed(ae_web_request *r, int32_t status) {
    ae_file_download *d = static_cast<ae_file_download *>(r->user_data);
    if (status != 200) {
        status_error(d, status);
    } else if (d->error == AE_XFER_NONE && d->chunk_received == 0) {
        ae_log_ex(AE_LOG_ERROR, kNetCat, "Download (id=%s): empty body", d->id.c_str());
        d->error = AE_XFER_HTTP_STATUS;
    } else if (d->error == AE_XFER_NONE) {
        unsigned char md5[16];
        unsigned int n = 0;
        EVP_DigestFinal_ex(d->chunk_md5, md5, &n);
        unsigned char expected[18];
        size_t got = 0;
        // The comparison applies when the header was received with 24 characters, the base64
        // length of an MD5. The checksum over the whole stream is tested in any case, in finish.
        if (r->has_response_header && r->response_header.size() == 24 &&
            (base64_decode(expected, sizeof expected, &got, r->response_header.c_str()) != 0 || got != 16 ||
             memcmp(expected, md5, 16) != 0)) {
            // The logged position is where the chunk began: with position 8192 after a full chunk
            // of 4096 it is 4096. The bytes have already gone through the filter, so the chunk
            // cannot be fetched again alone and a retry starts from 0.
            ae_log_ex(AE_LOG_ERROR, kNetCat, "Download (id=%s): Content-MD5 differs at position %lld", d->id.c_str(),
                      static_cast<long long>(d->position - d->chunk_received));
            d->error = AE_XFER_CHUNK_CHECKSUM;
        }
    }
    release(d);
}

// Requests keep a pointer to this table, so it has static lifetime.
constexpr ae_web_request_handler handler = {on_error, on_response, ae_file_download_on_entity, ae_file_download_on_completed};

// Builds the GET for the next chunk from position and chunk_size. Null when the device or the
// server is no longer found or the URL does not parse; send then ends the download.
ae_web_request *ae_file_download_make_request(ae_file_download *d) {
    const ae_drm_device *device = ae_drm_find_device(d->package->device_id);
    const ae_drm_server *server = ae_drm_find_server(d->package->server_id);
    ae_url parsed;
    if (device == nullptr || server == nullptr || !ae_url_parse(d->url, parsed)) return nullptr;
    std::string query;
    auto add = [&](const char *name, const char *value) {
        query += name;
        ae_drm_query_escape(value, query);
    };
    add("mn=", device->model.get());
    add("&sn=", device->serial_number.get());
    add("&ow=", server->owner.get());
    add("&session_id=", d->session_id.c_str());
    query += "&position=" + std::to_string(d->position);
    query += "&size=" + std::to_string(d->chunk_size);
    const std::string base = ae_url_format(parsed, true);
    // The package's URL may already carry a query, and the parameters are then appended to it.
    const char sep = base.find('?') == std::string::npos ? '?' : '&';
    auto *r = new ae_web_request;
    r->url = base + sep + query;
    ae_log_ex(AE_LOG_DEBUG, kNetCat, "Download (id=%s): URL: %s%c%s", d->id.c_str(),
              ae_url_format(parsed, false).c_str(), sep, query.c_str());
    r->method = "GET";
    r->persistent = server->persistent;
    r->response_header_name = "Content-MD5";
    r->handler = &handler;
    r->user_data = d;
    return r;
}

// Does nothing unless begin chose to take the bytes, so the application gets an end only after a
// begin it accepted.
void end_application(ae_file_download *d, int32_t ok) {
    auto cb = ae_drm_engine_state().callbacks.cb_file_download_end;
    if (d->app_takes && cb != nullptr) cb(d->package->device_id, ok, d->user_data);
}

// Submits one GET. On success the request belongs to d until a callback releases it. On failure
// the download ends here with no retry, whatever retryCount says.
void send(ae_file_download *d) {
    ae_web_request *r = nullptr;
    try {
        r = ae_file_download_make_request(d);
    } catch (const std::bad_alloc &) {
        r = nullptr;
    }
    ae_drm_engine &engine = ae_drm_engine_state();
    // Both the count and the chunk's digest start over here, so each Content-MD5 is compared with
    // the bytes of its own GET alone.
    d->chunk_received = 0;
    if (r != nullptr && engine.user_agent != nullptr && start_md5(d->chunk_md5)) {
        d->request = r;
        ae_web_request *list[] = {r};
        if (ae_web_user_agent_submit(engine.user_agent, list, 1) == AE_SUCCESS) return;
        d->request = nullptr;
    }
    delete r;
    ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): failed with code: %d", d->id.c_str(), AE_XFER_NO_MEMORY);
    // After a reset app_takes is 0, so an application already told of the failed attempt does not
    // hear of it twice.
    end_application(d, 0);
    drop_staging(d);
    fail(d, AE_XFER_NO_MEMORY);
}

// The whole stream arrived: its MD5, the end of the content, then the files into place.
void ae_file_download_finish(ae_file_download *d) {
    unsigned char md5[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(d->overall, md5, &n);
    if (memcmp(md5, d->checksum, 16) != 0) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): checksum error", d->id.c_str());
        d->error = AE_XFER_CHECKSUM;
        return;
    }
    ae_filter *f = d->filter;
    // This empty write follows the last byte of the stream. The drain after it takes whatever the
    // filter still gives, before is_done is asked.
    if (f->ops->write_input(f, nullptr, 0) < 0) {
        input_refused(d);
        return;
    }
    if (!ae_file_download_drain(d)) return;
    if (d->in_file && f->ops->between_files(f) && !end_file(d)) return;
    // The checksum can match and the content still be cut short, if the package was made from a
    // truncated archive. An open file or an unfinished filter is therefore an error of its own.
    if (!f->ops->is_done(f) || d->in_file) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): content decoding error: %s", d->id.c_str(),
                  "the content ends early");
        d->error = AE_XFER_ENCODING;
        return;
    }
    if (!d->app_takes && !commit(d)) return;
    // After a commit the files have moved out, and this removes what is left of the staging tree.
    drop_staging(d);
    end_application(d, 1);
    ae_log_ex(AE_LOG_INFO, kCat, "Download (id=%s): success", d->id.c_str());
    d->state = AE_INSTRUCTION_DONE;
}

// Takes the download back to byte 0. Filter, staging directory, digest and position describe the
// same point in the stream and have to go back together; resetting only some of them would mix two
// attempts.
void ae_file_download_reset(ae_file_download *d) {
    d->filter->ops->reset(d->filter);
    drop_staging(d);
    start_md5(d->overall);
    d->user_data = nullptr;
    d->app_takes = 0;
    d->begun = false;
    d->current = nullptr;
    d->in_file = false;
    d->position = 0;
}

// One step of the download per call. The first call makes the filter and the digests; each later
// one returns at once while a GET is out, and otherwise finishes, retries or sends the next GET.
// Received data is handled in the callbacks, which leave their outcome in position and error.
void ae_file_download_execute(ae_drm_instruction *i) {
    ae_file_download *d = self(i);
    if (d->state == AE_INSTRUCTION_NEW) {
        bool made = false;
        try {
            made = make_filter(d) && start_md5(d->overall) && start_md5(d->chunk_md5);
        } catch (const std::bad_alloc &) {
        }
        if (!made) {
            ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): failed with code: %d", d->id.c_str(), AE_XFER_NO_MEMORY);
            fail(d, AE_XFER_NO_MEMORY);
            return;
        }
        ae_log_ex(AE_LOG_INFO, kCat, "Download (id=%s): started (size: %lld)", d->id.c_str(),
                  static_cast<long long>(d->size));
        d->state = AE_INSTRUCTION_RUNNING;
    }
    if (d->state != AE_INSTRUCTION_RUNNING || d->request != nullptr) return;
    if (d->error == AE_XFER_NONE) {
        // At position 4096 of 10000 this logs 409600 / 10000 = 40%.
        ae_log_ex(AE_LOG_DEBUG, kCat, "Download (id=%s): %d%% complete", d->id.c_str(),
                  static_cast<int>(d->position * 100 / d->size));
        // When finish fails it leaves the state running and an error set, so control falls into
        // the error branch below and the download may be retried.
        if (d->position >= d->size) {
            ae_file_download_finish(d);
            if (d->state == AE_INSTRUCTION_DONE) return;
        }
    }
    if (d->error != AE_XFER_NONE) {
        ae_log_ex(AE_LOG_ERROR, kCat, "Download (id=%s): failed with code: %d", d->id.c_str(),
                  static_cast<int>(d->error));
        // Comes before the reset, which clears the app_takes and user_data that this call needs.
        end_application(d, 0);
        // With retryCount 2 there are up to three attempts: failures with retries_made at 0 and 1
        // start over, and the third gives up. Lack of memory and errors marked final skip the
        // retries.
        if (d->error == AE_XFER_NO_MEMORY || d->final_error || d->retries_made >= d->retry_count) {
            drop_staging(d);
            d->state = AE_INSTRUCTION_DONE;
            return;
        }
        ++d->retries_made;
        ae_file_download_reset(d);
        ae_log_ex(AE_LOG_INFO, kCat, "Download (id=%s): retry %d/%d", d->id.c_str(),
                  static_cast<int>(d->retries_made), static_cast<int>(d->retry_count));
        // Cleared before send, because on_entity refuses data while an error is set.
        d->error = AE_XFER_NONE;
    }
    send(d);
}

void ae_file_download_destroy(ae_drm_instruction *i) { delete self(i); }

void ae_file_download_event(ae_drm_instruction *i, int32_t event) {
    ae_file_download *d = self(i);
    auto cb = ae_drm_engine_state().callbacks.cb_file_transfer_event;
    // user_data is what the begin callback supplied: null before the first bytes arrive, and null
    // again after a retry's reset until begin runs anew.
    if (cb != nullptr) cb(d->package->device_id, event, d->user_data);
}

int32_t ae_file_download_waiting(ae_drm_instruction *) { return 0; }

// Busy means that a GET is out. Between two GETs this is 0, though the download is still running.
int32_t ae_file_download_busy(ae_drm_instruction *i) { return self(i)->request != nullptr ? 1 : 0; }

// A pre-empted download keeps its content filter (the inflate state) and the entries it has
// written so far between two GETs.
size_t ae_file_download_held(ae_drm_instruction *i) {
    const ae_file_download *d = self(i);
    // A download that has not started holds no filter and no entries, so it reports 0. The
    // entries' share falls back to 0 when the staging directory is dropped.
    size_t n = d->entry_bytes;
    if (d->filter != nullptr)
        n += d->compression == AE_FILE_COMPRESSION_NONE ? AE_NULL_FILTER_STATE_BYTES : AE_TAR_FILTER_STATE_BYTES;
    return n;
}

// The entries are positional, so their order must follow the fields of ae_drm_instruction_ops.
constexpr ae_drm_instruction_ops download_ops = {ae_file_download_init,  ae_file_download_execute,
                                                 ae_file_download_destroy, ae_file_download_event,
                                                 ae_file_download_waiting, ae_file_download_busy,
                                                 ae_file_download_held};

}  // namespace

// Returns an instruction in its new state, or null when memory is short. It has no parameters yet:
// init must succeed before execute, since size is still 0 and names is empty. The object is freed
// through the destroy entry of its ops.
ae_drm_instruction *ae_file_download_new(ae_drm_package *package) {
    ae_file_download *d = new (std::nothrow) ae_file_download;
    if (d == nullptr) return nullptr;
    d->ops = &download_ops;
    d->package = package;
    d->state = AE_INSTRUCTION_NEW;
    d->error = AE_XFER_NONE;
    d->wake_at = {0, 0};
    return d;
}

// Null or an empty path clears the root, after which a download needs the application's begin
// callback to be accepted. The path is not checked here; one that cannot be opened shows up when
// the first entry is written. If memory runs out the former root stays in force.
int32_t ae_drm_set_download_root(const char *path) {
    try {
        download_root = path != nullptr ? path : "";
    } catch (const std::bad_alloc &) {
        return AE_NO_MEMORY;
    }
    return AE_SUCCESS;
}
