#!/usr/bin/env python3
"""Stand-in for the board's /usr/local/bin/burn_image BANK SOURCE [-f|-F]; test-only.

Checks the package (108 no u-boot.bin, 109 no linux/vmlinux.UBoot, 111 no jffs2_rootfs.img,
105 no install/Metadata), then "writes flash": copies the images and the Metadata into
/mnt/jffs2_rootfs_BANK/install/ and the package's rootfs/ tree into the bank. While it runs the
boot-loader environment fixture ($KVX_FW_ENV, else $KVX_ROOT/sim/fw_env) holds
INSTALLING_<BANK>=1; it takes burn_image.sleep seconds, and with burn_image.wait_for=PATH it
goes on only once the board file PATH exists (at most two minutes). A configured code ends it at
once.
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import board_tool_common as c  # noqa: E402


def set_env(name, value):
    path = os.environ.get("KVX_FW_ENV") or c.board("/sim/fw_env")
    lines = []
    try:
        with open(path) as f:
            lines = [l for l in f.read().splitlines() if not l.startswith(name + "=")]
    except OSError:
        pass
    lines.append("%s=%s" % (name, value))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, path)


def main():
    args = sys.argv[1:]
    c.record("burn_image", args)
    c.check_args(args, True)
    bank, source = args[0], args[1]
    conf = c.conf()
    code = conf.get("burn_image.%s" % bank)
    if code is not None:
        sys.exit(int(code))
    pkg = c.tree(source)
    for name, missing in (("install/Metadata", 105), ("u-boot.bin", 108),
                          ("linux/vmlinux.UBoot", 109), ("jffs2_rootfs.img", 111)):
        if not os.path.isfile(pkg + name):
            sys.exit(missing)
    var = "INSTALLING_%s" % bank.upper()
    set_env(var, "1")
    time.sleep(float(conf.get("burn_image.sleep", "0")))
    gate = conf.get("burn_image.wait_for")
    if gate:
        end = time.monotonic() + 120
        while not os.path.exists(c.board(gate)) and time.monotonic() < end:
            time.sleep(0.02)
    dest = c.bank_dir(bank)
    install = dest + "install/"
    os.makedirs(install, exist_ok=True)
    for name in ("u-boot.bin", "linux/vmlinux.UBoot", "jffs2_rootfs.img"):
        shutil.copyfile(pkg + name, install + os.path.basename(name))
    if os.path.isdir(pkg + "rootfs"):
        shutil.copytree(pkg + "rootfs", dest, symlinks=True, dirs_exist_ok=True)
    shutil.copyfile(pkg + "install/Metadata", install + "Metadata")
    set_env(var, "0")
    sys.exit(0)


main()
