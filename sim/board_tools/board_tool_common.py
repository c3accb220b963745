"""Shared parts of the board-tool stand-ins (tree_delta, burn_image); test-only.

Both tools find the board under $KVX_ROOT, append their command line to
$KVX_ROOT/sim/board_tools.log ("tool arg arg ...") and read $KVX_ROOT/sim/board_tools.conf,
lines "key=value":
    <tool>.<bank>=N     exit with N (any table code) for that bank, doing nothing else
    burn_image.sleep=S  seconds burn_image takes (while INSTALLING_<BANK>=1 is set)
"""
import os
import sys


def root():
    return os.environ.get("KVX_ROOT", "")


def board(path):
    return root() + path


def record(tool, args):
    os.makedirs(board("/sim"), exist_ok=True)
    with open(board("/sim/board_tools.log"), "a") as f:
        f.write(" ".join([tool] + args) + "\n")


def conf():
    values = {}
    try:
        with open(board("/sim/board_tools.conf")) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#") and "=" in line:
                    k, v = line.split("=", 1)
                    values[k.strip()] = v.strip()
    except OSError:
        pass
    return values


def tree(source):
    return board("/tmp/imgupd_eth/KVX_FW/" if source == "eth" else "/tmp/PKFTP/imgupd_qv/")


def bank_dir(bank):
    return board("/mnt/jffs2_rootfs_%s/" % bank)


def check_args(args, allow_flag):
    if len(args) < 2 or args[0] not in ("primary", "backup") or args[1] not in ("qv", "eth"):
        sys.exit(101)
    if len(args) > 2 and (not allow_flag or len(args) > 3 or args[2] not in ("-f", "-F")):
        sys.exit(101)
