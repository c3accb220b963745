/*
 * Prepares the state the update tests start from and reads back what a run left behind. One
 * package value feeds board_setup, write_tree and make_targz, and metadata() renders the text in
 * each case, so installed and offered firmware can be compared byte for byte. The tar helpers
 * build header blocks by hand, for archives with names GNU tar would not be asked to pack.
 * tool_runs and sel_results read what the tools and the event queue recorded, while tool_conf sets
 * how the tools behave on the next run.
 */
#include "imgupd/tests/imgupd_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "common/kvx_sel.h"
#include "tests/harness/kvx_testsupport.h"

using namespace kvx_test;

namespace imgupd_test {

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string metadata(const package &p) {
    std::string m = p.uboot + "\n";
    m += "KVX_package_version=" + p.version + "\n";
    m += "linux_version=" + p.linux_version + "\n";
    m += "upgrade_type=" + p.upgrade_type + "\n";
    if (!p.flash_types.empty()) m += "flash_type=" + p.flash_types + "\n";
    return m;
}

void board_setup(const package &installed, const std::string &flash) {
    board_mkdir("/usr/local/bin");
    for (const char *tool : {"tree_delta", "burn_image", "fw_printenv"}) {
        const std::string link = board(std::string("/usr/local/bin/") + tool);
        // symlink fails on a name that exists, so board_setup can run once per board. A failed
        // ASSERT returns from this function only, not from the test that called it.
        ASSERT_EQ(symlink(bin(tool).c_str(), link.c_str()), 0) << tool;
    }
    std::string env = "bootdelay=3\n";
    if (!flash.empty()) env += "flash=" + flash + "\n";
    env += "INSTALLING_PRIMARY=0\nINSTALLING_BACKUP=0\n";
    board_write("/sim/fw_env", env);
    board_write("/etc/kvx_install/primary/Metadata", metadata(installed));
    for (const char *bank : {"primary", "backup"}) {
        const std::string dir = std::string("/mnt/jffs2_rootfs_") + bank + "/";
        board_write(dir + "install/Metadata", metadata(installed));
        for (const auto &f : installed.files) board_write(dir + f.first, f.second);
    }
    board_mkdir("/tmp");
    board_mkdir("/orvane/run");
    board_mkdir("/var/run");
}

void write_tree(const std::string &dir, const package &p) {
    // Clears the old tree first, so that files of an earlier package do not stay beside those of
    // p.
    run({"/bin/rm", "-rf", board(dir)});
    board_write(dir + "install/Metadata", metadata(p));
    board_write(dir + "u-boot.bin", "uboot image");
    board_write(dir + "linux/vmlinux.UBoot", std::string(static_cast<size_t>(p.kernel_size), 'k'));
    board_write(dir + "jffs2_rootfs.img", "rootfs image");
    for (const auto &f : p.files) board_write(dir + "rootfs/" + f.first, f.second);
}

std::string make_targz(const std::string &out_dir, const package &p) {
    // The counter gives each call its own stage directory, so two packages never share a tree.
    static int n = 0;
    const std::string stage = "/stage" + std::to_string(++n) + "/";
    write_tree(stage + "KVX_FW/", p);
    const std::string out = out_dir + "/KVX_FW.tar.gz";
    std::vector<std::string> argv = {"/bin/tar", "-czf", out, "-C", board(stage), "KVX_FW"};
    if (!p.mtime.empty()) argv.push_back("--mtime=" + p.mtime);
    auto r = run(argv);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return out;
}

std::string tar_header(const std::string &name, unsigned long long size, char type) {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    // Numbers are octal text ending in NUL: a size of 1000 becomes 00000001750.
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 124, 12, "%011llo", size);
    h[156] = type;
    // The literal is split because "\000" would be read as a single octal escape.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is summed with its own field taken as eight spaces, so they must be set before
    // the loop.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h;
}

std::string tar_long_member(const std::string &name, char type) {
    const std::string body = name + '\0';
    // The outer % 512 adds no padding to an exact multiple: 513 bytes get 511 zeros, 512 get none.
    return tar_header("././@LongLink", body.size(), 'L') + body +
           std::string((512 - body.size() % 512) % 512, '\0') + tar_header("x", 0, type);
}

std::vector<std::string> tool_runs() {
    std::vector<std::string> lines;
    std::istringstream in(board_read("/sim/board_tools.log").value_or(""));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

void tool_conf(const std::string &text) { board_write("/sim/board_tools.conf", text); }

std::vector<std::pair<unsigned, unsigned>> sel_results() {
    std::vector<std::pair<unsigned, unsigned>> out;
    while (auto m = raw_recv(7, std::chrono::milliseconds(50))) {
        if (m->body.size() < sizeof(sel_msg) - 4) continue;
        sel_msg msg{};
        // The received body lacks the first 4 bytes of sel_msg, hence the offset of 4. The length
        // check above keeps this copy inside the body.
        std::memcpy(reinterpret_cast<char *>(&msg) + 4, m->body.data(), sizeof msg - 4);
        if (static_cast<uint16_t>(msg.records[0].type) != SEL_INSTALL_RESULT) continue;
        be32 code, word;
        std::memcpy(&code, msg.records[0].data, 4);
        std::memcpy(&word, msg.records[0].data + 4, 4);
        out.emplace_back(static_cast<uint32_t>(code), static_cast<uint32_t>(word));
    }
    return out;
}

}  // namespace imgupd_test
