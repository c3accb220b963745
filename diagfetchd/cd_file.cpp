// File, listing and size requests: appliance paths checked, mapped and escaped; byte ranges into
// the requester's buffer files; directory listings made from the web server's index pages; the
// size and time of a file from a HEAD request.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "diagfetchd/cd_http.h"
#include "diagfetchd/cd_work.h"

extern char **environ;

namespace {

constexpr size_t kPathCut = 127;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void copy_cut(char *out, size_t cap, std::string_view text, size_t cut) {
    const size_t n = std::min({text.size(), cut, cap - 1});
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// A "." or ".." segment anywhere in the path (a line end closing the last segment ignored).
bool has_dot_segment(std::string_view p) {
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        std::string_view seg = p.substr(start, end - start);
        if (!seg.empty() && seg.back() == '\n') seg.remove_suffix(1);
        if (seg == "." || seg == "..") return true;
        start = end + 1;
    }
    return false;
}

// The name of path relative to the board directory base, or empty when it does not lie below it.
std::string below(const char *base, const std::string &path) {
    for (const std::string &dir : {kvx_board_path(base), std::string(base)}) {
        const std::string prefix = dir + "/";
        if (path.size() > prefix.size() && starts_with(path, prefix)) return path.substr(prefix.size());
    }
    return {};
}

// What a destination is: one of skmd's chunk buffers or one of its listing files, each made by
// skmd from its template (six letters or digits in place of the X's); both must exist already,
// diagfetchd never makes a file there.
enum class skmd_file { none, buffer, listing };

bool made_from(const std::string &rel, std::string_view prefix) {
    if (rel.size() != prefix.size() + 6 || !starts_with(rel, prefix)) return false;
    return std::all_of(rel.begin() + static_cast<std::ptrdiff_t>(prefix.size()), rel.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

skmd_file skmd_destination(const std::string &path) {
    const std::string rel = below(CD_REQUESTER_DIR, path);
    if (made_from(rel, CD_SKMD_BUF_PREFIX)) return skmd_file::buffer;
    if (made_from(rel, CD_SKMD_LISTING_PREFIX)) return skmd_file::listing;
    return skmd_file::none;
}

int open_base(const char *base) {
    return open(kvx_board_path(base).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool unlink_below(const char *base, const std::string &path) {
    const std::string rel = below(base, path);
    const int dfd = open_base(base);
    if (rel.empty() || dfd < 0) {
        if (dfd >= 0) close(dfd);
        return false;
    }
    const bool ok = unlinkat(dfd, rel.c_str(), 0) == 0;
    close(dfd);
    return ok;
}

// The get_file_data destinations filled so far, the last kFilledKept: each by its name below the
// requester's directory and the file it named. A destination serves one request: a name that was
// filled (or whose fill failed and emptied it) is refused however it looks now.
struct filled_destn {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
};
constexpr size_t kFilledKept = 64;
std::array<filled_destn, kFilledKept> g_filled;
size_t g_filled_next = 0;

bool filled_before(const std::string &name, const struct stat &st) {
    return std::any_of(g_filled.begin(), g_filled.end(), [&](const filled_destn &f) {
        return f.ino == st.st_ino && f.dev == st.st_dev && f.name == name;
    });
}

void remember_filled(const std::string &name, const struct stat &st) {
    g_filled[g_filled_next] = {name, st.st_dev, st.st_ino};
    g_filled_next = (g_filled_next + 1) % kFilledKept;
}

void remove_scratch(const std::string &name, const char *what) {
    // A request anyone may send can end here: the line is limited.
    static kvx_log_limit limit;
    if (!name.empty() && unlink(name.c_str()) != 0)
        kvx_log_limited(limit, 1, LOG_ERR, "error unlinking the temp file %s generated for %s\n", name.c_str(), what);
}

// Opens one of the requester's destinations (below base) to be filled: only while it is empty and
// only once, checked on the descriptor written through, so a copy of a request (anyone may send
// one) cannot write into a destination twice. The descriptor, or -1.
int open_fill_once(const char *base, const char *destn) {
    const int fd = cd_open_below(base, destn, O_WRONLY);
    if (fd < 0) return -1;
    const std::string name = below(base, destn);
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size != 0 || filled_before(name, st)) {
        close(fd);
        CD_LOG_LIMITED(0, LOG_ERR, "destn buf %s was filled before: refused", destn);
        errno = EEXIST;
        return -1;
    }
    remember_filled(name, st);
    return fd;
}

// Copies src to the end of dst, at most limit bytes (-1: all); 0, 19 (more than limit), 22 (read)
// or 23 (write).
int copy_fd(int src, int dst, long long limit = -1) {
    static char buf[65536];
    long long copied = 0;
    for (;;) {
        ssize_t n = read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CD_BUF_READ;
        if (n == 0) return 0;
        const bool over = limit >= 0 && copied + n > limit;
        if (over) n = static_cast<ssize_t>(limit - copied);
        copied += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(dst, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return CD_BUF_WRITE;
            done += w;
        }
        if (over) return CD_BUF_SPACE;
    }
}

int append_text(const std::string &list, const std::string &text) {
    const int fd = cd_open_below(CD_TMP_DIR, list, O_WRONLY | O_APPEND);
    if (fd < 0) return -1;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok ? 0 : -1;
}

// The bytes a text takes in the listing once its line ends are DOS line ends.
long long dos_size(const std::string &text) {
    return static_cast<long long>(text.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
}

// Appends a note to the listing when it fits the destination size with what the listing holds
// already (total, which grows by the note): 0, 19 when it does not fit, or what failed.
int append_note(const std::string &list, const std::string &text, uint32_t destn_size, long long *total,
                int fail_code) {
    if (*total + dos_size(text) > destn_size) return CD_BUF_SPACE;
    if (append_text(list, text) != 0) return fail_code;
    *total += dos_size(text);
    return 0;
}

int write_not_found_msg(const char *path, const std::string &list, uint32_t destn_size, long long *total) {
    std::string_view p(path);
    std::string text = "directory not found ";
    if (starts_with(p, "/logs/"))
        text += "/etc/log/" + std::string(p.substr(6));
    else if (starts_with(p, "/cores/"))
        text += "/etc/crash/" + std::string(p.substr(7));
    else
        text += p;
    text += "\n\n";
    const int rc = append_note(list, text, destn_size, total, CD_BUF_WRITE);
    if (rc == CD_BUF_WRITE) kvx_log(LOG_ERR, "error writing not found msg");
    return rc;
}

int write_not_processed_msg(const char *path, const std::string &list, uint32_t destn_size, long long *total) {
    const int rc =
        append_note(list, "\ndirectory " + std::string(path) + "cannot be processed\n", destn_size, total, CD_BUF_OPEN);
    if (rc == CD_BUF_OPEN) kvx_log_errno(LOG_ERR, "error opening destn buffer %s ", list.c_str());
    return rc;
}

// Appends one directory: its page as text, or a note. total holds the bytes fetched and noted
// so far; the notes count toward the destination size as the pages do.
int append_dir_listing(const char *path, const std::string &page, const std::string &list, uint32_t destn_size,
                       long long *total, int fetched) {
    if (*total > destn_size) return CD_BUF_SPACE;
    if (fetched == CD_INVALID_PATH || fetched == CD_HTTP_404) return write_not_found_msg(path, list, destn_size, total);
    std::string s1, s2;
    if (!cd_make_temp_file(s1)) {
        kvx_log(LOG_ERR, "error generating the temp file name\n");
        return CD_TEMPFILE;
    }
    if (!cd_make_temp_file(s2)) {
        kvx_log(LOG_ERR, "error generating the temp file name\n");
        remove_scratch(s1, "dir listing");
        return CD_TEMPFILE;
    }
    const std::string tool = kvx_board_path(CD_UNMARKUP_TOOL);
    const char *const argv[] = {tool.c_str(), page.c_str(), s1.c_str(), s2.c_str(), nullptr};
    const int status = cd_run_tool(argv);
    if (status != 0) {
        CD_LOG_LIMITED(0, LOG_DEBUG, "error %d running script: %s \n", status, tool.c_str());
        remove_scratch(s1, "dir listing");
        remove_scratch(s2, "dir listing");
        return write_not_processed_msg(path, list, destn_size, total);
    }
    return file_append(page.c_str(), list.c_str());
}

// The size request on a handle of its own, for a checked request path.
int size_request(cd_ctrl_blk *cb, const char *path, int64_t *size, int32_t *mtime) {
    *size = -1;
    *mtime = -1;
    char userpwd[CD_USERPWD_MAX];
    if (!cd_compose_userpwd(cb, userpwd)) {
        explicit_bzero(userpwd, sizeof userpwd);
        return CD_INVALID_PARAMS;
    }
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        explicit_bzero(userpwd, sizeof userpwd);
        return CD_CURL_INIT_FAILED;
    }
    int opt = cd_set_common_options(cb, h, userpwd);
    explicit_bzero(userpwd, sizeof userpwd);
    opt |= curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    opt |= curl_easy_setopt(h, CURLOPT_FILETIME, 1L);
    opt |= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    opt |= curl_easy_setopt(h, CURLOPT_TIMEOUT, CD_TRANSFER_TIMEOUT);
    opt |= curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CD_TRANSFER_TIMEOUT);
    opt |= curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    if (opt != 0) {
        curl_easy_cleanup(h);
        kvx_log(LOG_ERR, "error - %d setting curl options for the size request", opt);
        return CD_CURL_INIT_FAILED;
    }
    cd_sink sink;
    cd_attach_sink(h, &sink);
    int rc = cd_transfer(cb, h, path, &sink);
    if (rc != 0) {
        CD_LOG_LIMITED(0, LOG_DEBUG, "get_file_stats method: error retrieving file stats of the file - %s\n", path);
        curl_easy_cleanup(h);
        return rc;
    }
    curl_off_t length = -1, ftime = -1;
    char *eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(h, CURLINFO_FILETIME_T, &ftime);
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    std::snprintf(cb->effective_url, sizeof cb->effective_url, "%s", eff == nullptr ? "" : eff);
    curl_easy_cleanup(h);
    const size_t n = std::strlen(cb->effective_url);
    if (n > 0 && cb->effective_url[n - 1] == '/') return CD_NOT_REGULAR;
    *size = length < 0 ? -1 : static_cast<int64_t>(length);
    *mtime = ftime < 0 || ftime > INT32_MAX ? -1 : static_cast<int32_t>(ftime);
    return 0;
}

}  // namespace

int cd_open_below(const char *base, const std::string &path, int flags) {
    const std::string rel = below(base, path);
    if (rel.empty()) {
        errno = EPERM;
        return -1;
    }
    const int dfd = open_base(base);
    if (dfd < 0) return -1;
    struct stat dst {};
    if (fstat(dfd, &dst) != 0 || dst.st_uid != geteuid() || (dst.st_mode & 077) != 0) {
        // A directory others may enter or that another user made: its names are not the
        // requester's own, nothing is written or read there.
        close(dfd);
        errno = EPERM;
        return -1;
    }
    open_how how{};
    // Never truncated before it is known to be a regular file; never blocks on a FIFO.
    how.flags = static_cast<uint64_t>((flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof how));
    const int err = errno;
    close(dfd);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    // Only a regular file of this daemon's own user with one link: a hard link to another file,
    // or a file another user put there, is never written through.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int cd_run_tool(const char *const argv[]) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int escape_char(char *text, size_t cap) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                          c == '.' || c == '_' || c == '\n';
        if (out.size() + (keep ? 1 : 3) + 1 > cap) {
            CD_LOG_LIMITED(0, LOG_ERR, "escape_char method: Insufficient buffer");
            return CD_INVALID_PATH;
        }
        if (keep) {
            out += static_cast<char>(c);
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    std::memcpy(text, out.c_str(), out.size() + 1);
    return 0;
}

int check_file_path(cd_ctrl_blk *cb, const char *path, char *out, size_t cap) {
    const std::string_view p(path);
    const bool log_dir = starts_with(p, "/etc/log/");
    if ((!log_dir && !starts_with(p, "/etc/crash/")) || has_dot_segment(p)) {
        CD_LOG_LIMITED(0, LOG_ERR, "Invalid file name %s received", path);
        copy_cut(out, cap, p, kPathCut);
        return CD_INVALID_PATH;
    }
    std::string mapped(p);
    if (!cb->qvi_in_use)
        mapped = log_dir ? "/logs" + mapped.substr(8) : "/cores" + mapped.substr(10);
    copy_cut(out, cap, mapped, kPathCut);
    return escape_char(out, cap);
}

int read_bytes(cd_ctrl_blk *cb, const char *path, int64_t offset, uint32_t length, const char *destn,
               uint32_t destn_size, int32_t *count, const char *base, bool fill_once) {
    *count = 0;
    long long first = 0, last = 0;
    if (offset >= 0) {
        if (length == 0 || destn_size == 0) return CD_INVALID_PARAMS;
        const long long n = std::min(length, destn_size);
        // offset + n - 1 must stay a number: an offset that leaves no room for the range is refused.
        if (offset > INT64_MAX - n) return CD_INVALID_PARAMS;
        first = offset;
        last = offset + n - 1;
    } else {
        last = static_cast<long long>(destn_size) - 1;
    }
    char range[32];
    const int n = std::snprintf(range, sizeof range, "%lld%s%lld", first, "-", last);
    if (n < 0 || n >= static_cast<int>(sizeof range)) return CD_INVALID_PARAMS;
    const int fd = fill_once ? open_fill_once(base, destn) : cd_open_below(base, destn, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        if (errno != EEXIST)
            CD_LOG_LIMITED(1, LOG_ERR, "destn buf %s can't be opened for write in read_bytes reqst", destn);
        return CD_BUF_OPEN;
    }
    cd_sink sink;
    sink.fd = fd;
    if (offset >= 0) {
        // A range read takes the range's bytes and no more: a longer answer did not honour it.
        sink.limit = last - first + 1;
        sink.over_code = CD_NO_RANGE_SUPPORT;
    } else {
        // An index page may come whole (200), within the destination size.
        sink.limit = destn_size;
        sink.over_code = CD_WRITE_FAILED;
    }
    // File reads must come back as the range asked for; an index page may come whole.
    sink.need_partial = offset >= 0;
    sink.range_first = first;
    sink.range_last = last;
    CURL *h = cb->curl;
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_RANGE, range);
    cd_attach_sink(h, &sink);
    int rc = cd_transfer(cb, h, path, &sink);
    cd_detach_sink(h);
    // A destination that was not filled gives its bytes back (a full disk, a wrong answer).
    if (rc != 0 && ftruncate(fd, 0) != 0) kvx_log_errno(LOG_ERR, "error emptying destn buf %s", destn);
    close(fd);
    if (rc == 0) *count = static_cast<int32_t>(sink.bytes);
    if (rc == CD_WRITE_FAILED && sink.stop_code == CD_WRITE_FAILED) {
        CD_LOG_LIMITED(0, LOG_ERR, "number of bytes fetched by libcurl - %d is greater than the destn_buf_size - %d\n",
                      static_cast<int>(sink.bytes), static_cast<int>(destn_size));
        if (!unlink_below(base, destn)) kvx_log_errno(LOG_ERR, "error removing destn buf %s", destn);
    }
    return rc;
}

int process_get_file_data_rqst(cd_ctrl_blk *cb, const cd_file_data_rqst &rq, cd_count_reply *reply) {
    reply->count = 0;
    if (check_file_path(cb, rq.path, cb->rqst_path, sizeof cb->rqst_path) != 0) {
        CD_LOG_LIMITED(0, LOG_ERR, "Invalid file path is received for get_file_data request");
        return CD_INVALID_PATH;
    }
    const uint32_t size = rq.destn_size;
    const int64_t offset = rq.offset;
    const uint32_t length = rq.length;
    const long long n = std::min(length, size);
    if (size < 1 || size > CD_DESTN_SIZE_MAX || offset < 0 || length == 0 || offset > INT64_MAX - n) {
        CD_LOG_LIMITED(0, LOG_ERR, "Invalid parameters are received for get_file_data request");
        return CD_INVALID_PARAMS;
    }
    const skmd_file kind = skmd_destination(rq.destn);
    if (kind == skmd_file::none) {
        // Only skmd's own files: never another file of its directory.
        errno = EPERM;
        CD_LOG_LIMITED(1, LOG_ERR, "destn buf %s can't be opened for write in read_bytes reqst", rq.destn);
        return CD_BUF_OPEN;
    }
    int32_t count = 0;
    const int rc = read_bytes(cb, cb->rqst_path, offset, length, rq.destn, size, &count, CD_REQUESTER_DIR, true);
    reply->count = count;
    return rc;
}

int process_dir_listing_rqst(cd_ctrl_blk *cb, const cd_dir_listing_rqst &rq, int32_t *size) {
    *size = -1;
    const int names_fd = cd_open_below(CD_REQUESTER_DIR, rq.names_file, O_RDONLY);
    if (names_fd < 0) {
        CD_LOG_LIMITED(0, LOG_ERR, "dir_names_file doesn't exist for get_dir_listing request");
        return CD_DIR_LISTING_CMD;
    }
    FILE *names = fdopen(names_fd, "r");
    if (names == nullptr) {
        close(names_fd);
        return CD_FILE_OPEN;
    }
    const uint32_t destn_size = rq.destn_size;
    if (destn_size < 1 || destn_size > CD_DESTN_SIZE_MAX) {
        CD_LOG_LIMITED(0, LOG_ERR, "Invalid parameters are received for get_dir_listing request");
        fclose(names);
        return CD_INVALID_PARAMS;
    }
    // Only a listing file skmd created for this listing: never made here, never another file,
    // filled only while empty and only once (skmd makes a new one for every request it sends).
    const int out = skmd_destination(rq.destn) == skmd_file::listing ? open_fill_once(CD_REQUESTER_DIR, rq.destn)
                                                                       : (errno = EPERM, -1);
    if (out < 0) {
        if (errno != EEXIST) CD_LOG_LIMITED(1, LOG_ERR, "destn buf %s can't be opened for write", rq.destn);
        fclose(names);
        return CD_BUF_OPEN;
    }
    // The listing is made in a scratch file of the daemon's own, converted there, then copied
    // into the requester's file: the outside tools never touch the requester's file.
    std::string page, list;
    if (!cd_make_temp_file(page) || !cd_make_temp_file(list)) {
        kvx_log(LOG_ERR, "error generating the temp file name in process_dir_listing_rqst mthd\n");
        remove_scratch(page, "dir listing");
        close(out);
        fclose(names);
        return CD_TEMPFILE;
    }
    int rc = 0;
    uint32_t done = 0;
    long long total = 0;
    const uint32_t max_dirs = rq.max_dirs;
    char line[kPathCut + 1];
    while (std::fgets(line, sizeof line, names) != nullptr) {
        int fetched = check_file_path(cb, line, cb->rqst_path, sizeof cb->rqst_path);
        int32_t got = 0;
        if (fetched == 0) fetched = read_bytes(cb, cb->rqst_path, -1, 0, page.c_str(), destn_size, &got, CD_TMP_DIR);
        if (fetched != 0 && fetched != CD_INVALID_PATH && fetched != CD_HTTP_404) {
            rc = fetched;
            CD_LOG_LIMITED(0, LOG_ERR, " While break with ret code %d \n", rc);
            break;
        }
        total += got;
        rc = append_dir_listing(cb->rqst_path, page, list, destn_size, &total, fetched);
        if (rc != 0) {
            CD_LOG_LIMITED(0, LOG_ERR, " While break with ret code %d and tmp_cnt %d\n", rc, static_cast<int>(done));
            break;
        }
        ++done;
        if (max_dirs != 0 && done >= max_dirs) {
            CD_LOG_LIMITED(0, LOG_ERR, " While break with ret code %d and tmp_cnt %d\n", rc, static_cast<int>(done));
            break;
        }
    }
    fclose(names);
    if (rc == 0 && unix2dos_file(list.c_str()) != 0) {
        kvx_log(LOG_ERR, "get_dir_listing: error converting dir listing file to dos format");
        rc = CD_BUF_WRITE;
    }
    // The requester's file never takes more than its size: a text page that grew in the
    // conversion is cut there (19).
    const int in = cd_open_below(CD_TMP_DIR, list, O_RDONLY);
    const int copied = in < 0 ? CD_BUF_READ : copy_fd(in, out, destn_size);
    if (in >= 0) close(in);
    if (copied == CD_BUF_WRITE && ftruncate(out, 0) != 0)  // a full disk: its bytes given back
        kvx_log_errno(LOG_ERR, "error emptying destn buf %s", rq.destn);
    if (copied != 0 && rc == 0) rc = copied;
    struct stat st {};
    *size = fstat(out, &st) == 0 ? static_cast<int32_t>(st.st_size) : 0;
    if (close(out) != 0) kvx_log(LOG_ERR, "err closing destn buf in process_dir_listing_rqst method");
    remove_scratch(page, "dir listing");
    remove_scratch(list, "dir listing");
    return rc;
}

int file_append(const char *src, const char *dst) {
    const int in = cd_open_below(CD_TMP_DIR, src, O_RDONLY);
    if (in < 0) {
        kvx_log_errno(LOG_ERR, "error opening source file %s in file_append method", src);
        return CD_BUF_OPEN;
    }
    const int out = cd_open_below(CD_TMP_DIR, dst, O_WRONLY | O_APPEND);
    if (out < 0) {
        kvx_log_errno(LOG_ERR, "error opening destination file %s in file_append method", dst);
        close(in);
        return CD_BUF_OPEN;
    }
    const int rc = copy_fd(in, out);
    if (rc == CD_BUF_READ) kvx_log_errno(LOG_ERR, "error reading source file %s in file_append method", src);
    if (rc == CD_BUF_WRITE) kvx_log_errno(LOG_ERR, "error writing destination file %s in file_append method", dst);
    if (close(in) != 0) kvx_log_errno(LOG_ERR, "error closing source file %s in file_append method", src);
    if (close(out) != 0) kvx_log_errno(LOG_ERR, "error closing destination file %s in file_append method", dst);
    return rc;
}

int unix2dos_file(const char *file) {
    const char *const argv[] = {CD_UNIX2DOS_TOOL, file, nullptr};
    return cd_run_tool(argv) == 0 ? 0 : CD_BUF_WRITE;
}

int get_file_stats(cd_ctrl_blk *cb, const char *path, int64_t *size, int32_t *mtime) {
    *size = -1;
    *mtime = -1;
    if (check_file_path(cb, path, cb->rqst_path, sizeof cb->rqst_path) != 0) {
        CD_LOG_LIMITED(0, LOG_ERR, "Invalid file path - %s is received for get_file_stats request", path);
        return CD_INVALID_PATH;
    }
    return size_request(cb, cb->rqst_path, size, mtime);
}

int process_file_stats_rqst(cd_ctrl_blk *cb, const cd_path_rqst &rq, int64_t *size, int32_t *mtime) {
    return get_file_stats(cb, rq.path, size, mtime);
}

int cd_size_request(cd_ctrl_blk *cb, const char *path, int64_t *size, int32_t *mtime) {
    return size_request(cb, path, size, mtime);
}
