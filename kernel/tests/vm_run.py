#!/usr/bin/env python3
"""Boots the modules' kernel in QEMU with a small busybox initramfs and runs one test in it.

The initramfs holds busybox (static), the modules, and the test program. Its init mounts proc,
sysfs, devtmpfs and debugfs, loads the modules in order, makes the nodes of the character
devices they registered (from /proc/devices), runs the test, prints "kvx-vm-result: <status>"
and powers off. The run passes when that status is 0 and the console shows no kernel fault.

KVM is used when /dev/kvm opens read-write and the processor has vmx or svm, else TCG (software
emulation); a KVM boot that stays silent for 20 s is tried again under TCG. KVX_VM_ACCEL=kvm or
tcg forces one. The whole boot has a time-out of 180 s; QEMU is killed by its pid.
"""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TIMEOUT = 180
KVM_SILENCE = 20
APPEND = "console=ttyS0 quiet no_timer_check panic=-1 oops=panic panic_on_warn=1 slub_debug=FZPU"
RESULT = re.compile(rb"kvx-vm-result: (\d+)")
FAULTS = re.compile(rb"(BUG[: ]|WARNING:|Oops|Call Trace|Kernel panic|general protection|"
                    rb"UBSAN|KASAN|kernel BUG)")

INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
echo "kvx-vm: init after $(cut -d' ' -f1 /proc/uptime) s"
for m in {modules}; do
  insmod /lib/kvx/$m.ko || echo "kvx-vm: insmod $m failed"
done
while read major name; do
  case " {devices} " in *" $name "*) mknod /dev/$name c $major 0 ;; esac
done < /proc/devices
/bin/{test}
echo "kvx-vm-result: $?"
poweroff -f
"""


def kvm_usable():
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
    except OSError:
        return False
    os.close(fd)
    try:
        with open("/proc/cpuinfo") as f:
            flags = f.read()
    except OSError:
        return False
    return re.search(r"\b(vmx|svm)\b", flags) is not None


def make_initramfs(args, work):
    tree = os.path.join(work, "initramfs")
    for d in ("bin", "lib/kvx", "proc", "sys", "dev", "tmp"):
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    shutil.copy(args.busybox, os.path.join(tree, "bin/busybox"))
    for ko in args.ko:
        shutil.copy(ko, os.path.join(tree, "lib/kvx", os.path.basename(ko)))
    test = os.path.basename(args.test)
    shutil.copy(args.test, os.path.join(tree, "bin", test))
    init = os.path.join(tree, "init")
    with open(init, "w") as f:
        f.write(INIT.format(modules=" ".join(args.load), devices=" ".join(args.devices),
                            test=test))
    os.chmod(init, 0o755)
    names = []
    for root, dirs, files in os.walk(tree):
        for name in sorted(dirs + files):
            names.append(os.path.relpath(os.path.join(root, name), tree))
    image = os.path.join(work, "initramfs.cpio")
    with open(image, "wb") as out:
        subprocess.run([args.busybox, "cpio", "-o", "-H", "newc"], cwd=tree, check=True,
                       input=("\n".join(sorted(names)) + "\n").encode(), stdout=out,
                       stderr=subprocess.DEVNULL)
    return image


def boot(args, image, accel):
    """Runs one VM; returns (console bytes, result status or None, seconds, silent KVM)."""
    cmd = [args.qemu, "-nographic", "-no-reboot", "-nic", "none", "-m", "256", "-smp", "2",
           "-accel", accel, "-kernel", args.kernel, "-initrd", image, "-append", APPEND]
    if accel == "kvm":
        cmd += ["-cpu", "host"]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = b""
    last_output = start
    silent = False
    try:
        while True:
            now = time.monotonic()
            if now - start > TIMEOUT:
                console += b"\nkvx-vm: time-out after %d s\n" % TIMEOUT
                break
            if accel == "kvm" and not console.strip() and now - last_output > KVM_SILENCE:
                silent = True
                break
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break  # QEMU ended
                console += chunk
                last_output = time.monotonic()
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
    seconds = time.monotonic() - start
    match = RESULT.search(console)
    return console, (int(match.group(1)) if match else None), seconds, silent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--busybox", required=True)
    parser.add_argument("--test", required=True, help="the test program run in the VM")
    parser.add_argument("--ko", action="append", default=[], help="a module to put in the VM")
    parser.add_argument("--load", action="append", default=[], help="a module init loads")
    parser.add_argument("--devices", action="append", default=[],
                        help="a character device init makes a node for")
    args = parser.parse_args()

    accel = os.environ.get("KVX_VM_ACCEL") or ("kvm" if kvm_usable() else "tcg")
    if accel not in ("kvm", "tcg"):
        print("vm_run: KVX_VM_ACCEL must be kvm or tcg, not %r" % accel)
        return 2
    work = tempfile.mkdtemp(prefix="kvx-vm-", dir=os.environ.get("KVX_TEST_WORK"))
    try:
        image = make_initramfs(args, work)
        console, status, seconds, silent = boot(args, image, accel)
        if silent and "KVX_VM_ACCEL" not in os.environ:
            print("vm_run: KVM stayed silent for %d s; again under TCG" % KVM_SILENCE)
            accel = "tcg"
            console, status, seconds, silent = boot(args, image, accel)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    sys.stdout.write(console.decode("utf-8", "replace"))
    print("\nvm_run: %s under %s in %.1f s" % (args.name, accel, seconds))
    fault = FAULTS.search(console)
    if fault:
        print("vm_run: %s: the kernel reported a fault (%s)" % (args.name, fault.group(1).decode()))
        return 1
    if status is None:
        print("vm_run: %s: the test gave no result" % args.name)
        return 1
    if status != 0:
        print("vm_run: %s: the test failed (status %d)" % (args.name, status))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
