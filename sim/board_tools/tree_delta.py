#!/usr/bin/env python3
"""Stand-in for the board's /usr/local/bin/tree_delta BANK SOURCE; test-only.

Compares the package's rootfs/ tree with the installed image (/mnt/jffs2_rootfs_BANK/, its
install/ left out) and writes the difference lists differences/{add,del}.{regfiles,symlinks}.BANK
into the package tree, each only when it has entries. Exit codes: 101 bad arguments, 102 no
package Metadata, 103/104 no installed Metadata for primary/backup, or the configured code.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import board_tool_common as c  # noqa: E402


def entries(top, skip_install):
    files, links = {}, {}
    if not os.path.isdir(top):
        return files, links
    for dirpath, dirnames, filenames in os.walk(top):
        rel_dir = os.path.relpath(dirpath, top)
        if skip_install and rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d != "install"]
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if os.path.islink(path):
                links[rel] = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    files[rel] = f.read()
    return files, links


def main():
    args = sys.argv[1:]
    c.record("tree_delta", args)
    c.check_args(args, False)
    bank, source = args[0], args[1]
    code = c.conf().get("tree_delta.%s" % bank)
    if code is not None:
        sys.exit(int(code))
    pkg = c.tree(source)
    if not os.path.isfile(pkg + "install/Metadata"):
        sys.exit(102)
    if not os.path.isfile(c.bank_dir(bank) + "install/Metadata"):
        sys.exit(103 if bank == "primary" else 104)
    new_files, new_links = entries(pkg + "rootfs", False)
    old_files, old_links = entries(c.bank_dir(bank), True)
    lists = {
        "add.regfiles": sorted(k for k, v in new_files.items() if old_files.get(k) != v),
        "del.regfiles": sorted(k for k in old_files if k not in new_files),
        "add.symlinks": sorted(k for k, v in new_links.items() if old_links.get(k) != v),
        "del.symlinks": sorted(k for k in old_links if k not in new_links),
    }
    out = pkg + "differences/"
    os.makedirs(out, exist_ok=True)
    for name, items in lists.items():
        path = "%s%s.%s" % (out, name, bank)
        if os.path.lexists(path):
            os.unlink(path)
        if items:
            with open(path, "w") as f:
                f.write("\n".join(items) + "\n")
    sys.exit(0)


main()
