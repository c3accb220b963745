// Test fixture of the firmware-update tests: the board tools' stand-ins linked into the board,
// the boot-loader environment, an installed firmware and package trees.
#pragma once

#include <string>
#include <vector>

namespace imgupd_test {

struct package {
    std::string uboot = "U-Boot 1.1.4";
    std::string version = "4.0.2";
    std::string linux_version = "2.6.10";
    std::string upgrade_type = "3.1";
    std::string flash_types = "amlv256x,amlv512y";  // empty: no flash_type line
    long kernel_size = 1000;
    std::vector<std::pair<std::string, std::string>> files = {{"bin/app", "app v1"}};
    std::string mtime;  // the members' time stamp as tar's --mtime takes it (empty: the files')
};

std::string metadata(const package &p);
// Tools, fw_printenv with flash type `flash` (empty: no flash= line) and INSTALLING_* 0, and
// the running and installed firmware from p.
void board_setup(const package &installed, const std::string &flash = "amlv256x");
// Writes the package tree under the board path dir (ending in '/').
void write_tree(const std::string &dir, const package &p);
// Makes a .tar.gz of a package tree (KVX_FW/...) with GNU tar; returns its host path.
std::string make_targz(const std::string &out_dir, const package &p);
// One ustar header block of a member (size in octal; type as tar writes it).
std::string tar_header(const std::string &name, unsigned long long size, char type);
// A member named by a GNU long-name record ahead of its header (no body).
std::string tar_long_member(const std::string &name, char type);
// Lines of the tool trace ("burn_image primary qv -f").
std::vector<std::string> tool_runs();
void tool_conf(const std::string &text);
// The whole content of a host file ("" when it cannot be read).
std::string file_bytes(const std::string &path);
// Install-result records posted to the event log (key 7) so far: {code, word}.
std::vector<std::pair<unsigned, unsigned>> sel_results();

}  // namespace imgupd_test
