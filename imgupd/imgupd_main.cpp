// imgupd: updates the module's firmware from a package named by URL ("kvx update <URL>").
// Downloads the gzip-compressed tar with wget, unpacks it under /tmp/imgupd_eth/, checks the
// flash type, has the install module burn the images, cleans up. Exit 0 or 255.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "imgupd/imgupd_install.h"
#include "imgupd/imgupd_tools.h"
#include "skmcli/kvx_proc.h"

namespace {

constexpr const char *kDownload = "/tmp/KVX_FW.tar.gz";
constexpr const char *kTar = "/tmp/KVX_FW.tar";
constexpr const char *kUnpackDir = "/tmp/imgupd_eth";
constexpr size_t kArgMax = 99;
constexpr size_t kUrlMin = 8;
// No real package comes near these: the flash holds a few tens of MiB. A download or an unpacked
// archive that grows past them is cut off by the kernel (the tool dies of SIGXFSZ) and fails.
constexpr off_t kDownloadMax = 64 << 20;
constexpr off_t kUnpackedMax = 128 << 20;
// The whole download, however the server trickles: 64 MiB at about 1 Mbit/s.
constexpr int kDownloadDeadline = 600;
// wget gives up on a server that stays silent this many seconds, and tries this many times.
constexpr const char *kWgetTimeout = "--timeout=15";
constexpr const char *kWgetTries = "--tries=2";

volatile sig_atomic_t interrupted = 0;

// SIGINT, SIGQUIT, SIGHUP and SIGTERM. A tool gets SIGINT for a hang-up or SIGTERM (the tools
// ignore hang-ups of their own).
void on_interrupt(int sig) {
    interrupted = 1;
    imgupd_forward_signal(sig == SIGQUIT ? SIGQUIT : SIGINT);
}

enum mode : int { MODE_CHANGED = 0, MODE_FULL = 1, MODE_RESET = 2, MODE_PRIMARY = 3,
                  MODE_BACKUP = 4, MODE_NO_FLASH_CHECK = 5 };

// Text for the operator (standard error) and the log.
void say(const char *text) {
    std::fputs(text, stderr);
    kvx_log(LOG_INFO, "%s", text);
}

void imgupd_usage() {
    std::fputs("Usage: kvx update <package URL>\n", stderr);
    std::fputs("\nAdvanced usage: kvx update <package URL> [-f|-c|-i] [-p|-b]\n", stderr);
    std::fputs("-f : full image update\n", stderr);
    std::fputs("-f -p : full image update of only primary\n", stderr);
    std::fputs("-f -b : full image update of only backup\n", stderr);
    std::fputs("-c : full image update and clear settings to factory default\n", stderr);
    std::fputs("-i : ignore flash compatibility check and perform full image update\n", stderr);
}

bool opt_is(const char *arg, const char *opt) { return std::strncmp(arg, opt, 2) == 0; }

// The mode, or -1 after the error was reported.
int imgupd_check_args(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        kvx_log(LOG_ERR, "Incorrect number of args\n");
        imgupd_usage();
        return -1;
    }
    for (int i = 0; i < argc; ++i) {
        if (std::strlen(argv[i]) > kArgMax) {
            kvx_log(LOG_ERR, "Max argument length exceeded\n");
            imgupd_usage();
            return -1;
        }
        if (const char c = find_shell_sequence(argv[i]); c != 0) {
            std::fprintf(stderr, "ERROR: parameter %s contains an illegal sequence beginning at \"%c\".\n\n",
                         argv[i], c);
            return -1;
        }
    }
    const char *url = argv[1];
    const size_t len = std::strlen(url);
    if (len < kUrlMin) {
        kvx_log(LOG_ERR, "ERROR: Short URL.\n");
        std::fputs("ERROR: Short URL.\n\n", stderr);
        imgupd_usage();
        return -1;
    }
    const char *suffix = ".tar.gz";
    if (len < std::strlen(suffix) || std::strcmp(url + len - std::strlen(suffix), suffix) != 0) {
        const char *text = "ERROR: This specified file for KVX firmware is of incorrect type. Please check file name and retry.\n\n";
        kvx_log(LOG_ERR, "%s", text);
        std::fputs(text, stderr);
        imgupd_usage();
        return -1;
    }
    if (url[0] == '-') {
        // wget would take it for an option.
        const char *text = "ERROR: The URL must not begin with \"-\".\n\n";
        kvx_log(LOG_ERR, "%s", text);
        std::fputs(text, stderr);
        imgupd_usage();
        return -1;
    }
    if (argc == 4) {
        if (!opt_is(argv[2], "-f") || !(opt_is(argv[3], "-p") || opt_is(argv[3], "-b"))) {
            kvx_log(LOG_ERR, "Incorrect option, only -f -b and -f -p supported\n");
            imgupd_usage();
            return -1;
        }
        return opt_is(argv[3], "-p") ? MODE_PRIMARY : MODE_BACKUP;
    }
    if (argc == 3) {
        if (opt_is(argv[2], "-f")) return MODE_FULL;
        if (opt_is(argv[2], "-c")) return MODE_RESET;
        if (opt_is(argv[2], "-i")) return MODE_NO_FLASH_CHECK;
        kvx_log(LOG_ERR, "Incorrect option, only -f and -c supported\n");
        imgupd_usage();
        return -1;
    }
    return MODE_CHANGED;
}

bool remove_files(bool quiet_fail) {
    bool ok = true;
    for (const char *f : {kDownload, kTar}) {
        if (imgupd_remove_file(kvx_board_path(f)) != 0) {
            kvx_log(LOG_ERR, "Unable to remove %s\n", f);
            ok = false;
        }
    }
    if (imgupd_remove_tree(kvx_board_path(kUnpackDir)) != 0) {
        kvx_log(LOG_ERR, "Unable to remove contents of %s\n", kUnpackDir);
        ok = false;
    }
    return ok || quiet_fail;
}

// The package's files, as this process made them: every later step gets these descriptors,
// never the names again, so nothing put at a name meanwhile can redirect a step.
struct package_files {
    int download = -1;  // /tmp/KVX_FW.tar.gz
    int tar = -1;       // /tmp/KVX_FW.tar
    int dir = -1;       // /tmp/imgupd_eth, the directory tar runs in
};
package_files files;

void close_files() {
    for (int *fd : {&files.download, &files.tar, &files.dir}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void imgupd_cleanup() {
    say("\nCleaning up...");
    close_files();
    remove_files(true);
}

// A new file at a fixed name under /tmp for reading and writing: nothing may stand there
// (O_EXCL), not even a link (O_NOFOLLOW). The descriptor, or -1 (logged).
int make_file(const char *name) {
    const std::string path = kvx_board_path(name);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) kvx_log_errno(LOG_ERR, "Unable to create %s", name);
    return fd;
}

// The file of fd from its start, for the next tool to read.
bool rewind_file(int fd, const char *name) {
    if (lseek(fd, 0, SEEK_SET) == 0) return true;
    kvx_log_errno(LOG_ERR, "Unable to rewind %s", name);
    return false;
}

// The failure text of a step that met one of the fixed names held by another user (so nothing
// of this install could be put there): that name, for the operator to remove; else text.
std::string failure_text(const std::string &text) {
    for (const char *name : {kDownload, kTar, kUnpackDir}) {
        struct stat st {};
        if (lstat(kvx_board_path(name).c_str(), &st) == 0 && st.st_uid != geteuid()) {
            return std::string("\n") + name + " belongs to another user: remove it as root.";
        }
    }
    return text;
}

// Tells the operator which cap ended a tool (rc as imgupd_run_tool_limited gives it).
void say_cap(int rc, const char *file_cap) {
    if (rc == IMGUPD_TOOL_FILE_CAP) say(file_cap);
    if (rc == IMGUPD_TOOL_DEADLINE) say("\nThe download did not end within its deadline of 10 minutes.");
}

// The fixed names under /tmp are made fresh for this install: the old ones are removed, the
// unpack directory is made with mode 0700 and opened, the download file created (O_EXCL,
// O_NOFOLLOW, mode 0600) and handed to wget as its standard output.
bool imgupd_download(const char *url) {
    say("Downloading package...");
    if (!remove_files(false)) return false;
    const std::string out = kvx_board_path(kDownload);
    if (imgupd_make_dirs(out.substr(0, out.rfind('/'))) != 0) return false;
    const std::string dir = kvx_board_path(kUnpackDir);
    struct stat st {};
    if (imgupd_make_own_dir(dir) != 0 ||
        (files.dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0 ||
        fstat(files.dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        kvx_log(LOG_ERR, "Unable to create dir %s\n", kUnpackDir);
        return false;
    }
    files.download = make_file(kDownload);
    if (files.download < 0) return false;
    imgupd_tool_fds fds;
    fds.out = files.download;
    const int rc = imgupd_run_tool_limited(kDownloadMax, kDownloadDeadline, IMGUPD_WGET,
                                           {url, "-O", "-", "-q", kWgetTimeout, kWgetTries}, fds);
    say_cap(rc, "\nThe package is larger than the download cap of 64 MiB.");
    return rc == 0;
}

// gunzip reads the download and writes the tar this process created.
bool imgupd_gunzip() {
    say("\nUncompressing package...");
    files.tar = make_file(kTar);
    if (files.tar < 0 || !rewind_file(files.download, kDownload)) {
        kvx_log(LOG_ERR, "Unable to gunzip package\n");
        return false;
    }
    imgupd_tool_fds fds;
    fds.in = files.download;
    fds.out = files.tar;
    const int rc = imgupd_run_tool_limited(kUnpackedMax, 0, IMGUPD_GUNZIP, {"-c"}, fds);
    if (rc != 0) {
        kvx_log(LOG_ERR, "Unable to gunzip package\n");
        say_cap(rc, "\nThe unpacked package is larger than the cap of 128 MiB.");
        return false;
    }
    return true;
}

// The members are checked on the tar's descriptor; tar reads it and unpacks in the directory
// this process made.
bool imgupd_untar() {
    say("\nUnarchiving package...");
    std::string reason;
    if (imgupd_tar_check_fd(files.tar, reason, &interrupted) != 0 || !rewind_file(files.tar, kTar)) {
        kvx_log(LOG_ERR, "Package refused: %s", reason.c_str());
        kvx_log(LOG_ERR, "Unable to untar %s\n", kTar);
        return false;
    }
    imgupd_tool_fds fds;
    fds.in = files.tar;
    fds.cwd = files.dir;
    const int rc = imgupd_run_tool_limited(kUnpackedMax, 0, IMGUPD_TAR, {"-xf", "-"}, fds);
    if (rc != 0) {
        kvx_log(LOG_ERR, "Unable to untar %s\n", kTar);
        say_cap(rc, "\nA file of the package is larger than the cap of 128 MiB.");
        return false;
    }
    return true;
}

// The boot loader's environment says a burn of bank was interrupted.
int corrupt(const char *var, const char *checking) {
    kvx_log(LOG_INFO, "%s", checking);
    std::string value;
    const int rc = imgupd_env_value(var, value);
    if (rc < 0) {
        kvx_log(LOG_ERR, "%s : Error executing fw_printenv\n", "imgupd_eth");
        return 1;
    }
    return rc == 1 && std::atoi(value.c_str()) != 0 ? 1 : 0;
}

bool imgupd_do_install(int mode) {
    say("\nInstalling package...");
    if (mode == MODE_CHANGED) {
        const int u = imgupd_uboot_diff(IMGUPD_SRC_ETH);
        const int l = imgupd_linux_diff(IMGUPD_SRC_ETH);
        const int r = imgupd_rootfs_diff(IMGUPD_SRC_ETH);
        const int v = imgupd_version_diff(IMGUPD_SRC_ETH);
        const int p = corrupt("INSTALLING_PRIMARY", "Checking if primary is corrupt...\n");
        const int b = corrupt("INSTALLING_BACKUP", "Checking if backup is corrupt...\n");
        if (u == 0 && l == 0 && r == 0 && v == 0 && p == 0 && b == 0) {
            kvx_log(LOG_INFO, "nothing changed so don't install anything");
            return true;
        }
    }
    struct stat st {};
    const bool backup_fw = stat(kvx_board_path(IMGUPD_BACKUP_FW).c_str(), &st) == 0;
    int primary = 1, backup = backup_fw ? 0 : 1, flag = IMGUPD_FLAG_FULL;
    if (mode == MODE_CHANGED) flag = IMGUPD_FLAG_NONE;
    if (mode == MODE_RESET) flag = IMGUPD_FLAG_RESET;
    if (mode == MODE_PRIMARY) backup = 0;
    if (mode == MODE_BACKUP) primary = 0, backup = 1;
    char message[IMGUPD_MSG_SIZE] = "";
    const int rc = imgupd_install(primary, backup, IMGUPD_SRC_ETH, flag, message);
    if (rc != 0) {
        kvx_log(LOG_ERR, "imgupd_install failed. ret = %d %s\n", rc, message);
        return false;
    }
    return true;
}

// The end of every unsuccessful update: clean-up, the lock freed, the verdict, exit 255.
[[noreturn]] void unsuccessful() {
    imgupd_cleanup();
    imgupd_drop_lock();
    say("\nERROR : KVX FW Update Unsuccessful.\n");
    std::exit(255);
}

// SIGINT, SIGQUIT, SIGHUP or SIGTERM came (outside a running burn_image, where all four are
// ignored): the handler only set the flag, and the main flow ends here at its next step.
[[noreturn]] void imgupd_interrupted() {
    std::fputs("\nKVX Firmware Update interrupted. Exiting.\n", stderr);
    kvx_log(LOG_ERR, "KVX Firmware Update interrupted. Exiting.\n");
    unsuccessful();
}

[[noreturn]] void fail(const char *text) {
    if (interrupted) imgupd_interrupted();
    say(text);
    say("....FAILED");
    unsuccessful();
}

}  // namespace

int main(int argc, char **argv) {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        // A hang-up ignored from the start (nohup) stays ignored: the install goes on.
        struct sigaction was {};
        if (sig == SIGHUP && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    // The burn ignores the hang-up and SIGTERM as it ignores SIGINT and SIGQUIT.
    sigset_t more;
    sigemptyset(&more);
    sigaddset(&more, SIGHUP);
    sigaddset(&more, SIGTERM);
    imgupd_burn_guard(more);
    kvx_openlog("imgupd_eth", KVX_LOG_OPTIONS, LOG_USER);
    kvx_clock_file_from_env();  // simulation runs only; nothing changes on the board

    int mode = imgupd_check_args(argc, argv);
    if (mode < 0) return 255;
    const char *url = argv[1];
    struct stat st {};
    if (mode == MODE_BACKUP && stat(kvx_board_path(IMGUPD_BACKUP_FW).c_str(), &st) == 0) {
        say("\nRunning from the backup image: the backup image cannot be updated now.\n");
        say("\nERROR : KVX FW Update Unsuccessful.\n");
        return 255;
    }
    // The lock first: a second update must not remove the files of one that is burning.
    char message[IMGUPD_MSG_SIZE] = "";
    if (imgupd_take_lock(message) != 1) {
        std::fprintf(stderr, "Couldn't get fw_update lock: %s\n", message);
        say("\nERROR : KVX FW Update Unsuccessful.\n");
        return 255;
    }

    std::string failure = "\nFW package download from ";
    failure += url;
    failure += " failed.";
    if (interrupted || !imgupd_download(url)) fail(failure_text(failure).c_str());
    if (interrupted || !imgupd_gunzip()) fail(failure_text("\nFW package unzip failed.").c_str());
    if (interrupted || !imgupd_untar()) fail(failure_text("\nFW package untar failed.").c_str());
    if (interrupted) fail("");
    // A package file that is not a regular file within its cap (a link to a device, a FIFO) is
    // never read: the package is refused.
    if (const std::string why = imgupd_package_refusal(IMGUPD_SRC_ETH); !why.empty()) {
        kvx_log(LOG_ERR, "Package refused: %s", why.c_str());
        fail(("\nFW package refused: " + why + ".").c_str());
    }
    if (mode == MODE_NO_FLASH_CHECK) {
        mode = MODE_FULL;
    } else if (!imgupd_flash_type_supported(IMGUPD_SRC_ETH)) {
        fail("\nFW package install failed,version doesn't support existing flash type");
    }
    if (interrupted || !imgupd_do_install(mode)) fail("\nFW package install failed.");
    say("\nReprocessing configuration state...");
    if (interrupted) fail("");
    imgupd_cleanup();
    imgupd_drop_lock();
    say("\nKVX FW Update Successful.");
    say("\nUse \"kvx reboot\" command to reboot into the new firmware.\n");
    return 0;
}
