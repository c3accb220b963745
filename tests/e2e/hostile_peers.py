#!/usr/bin/python3
"""One table of hostile peers for every daemon of the module.

    hostile_peers.py MODULE_PIDS [ROW ...]

Runs as the command of `scripts/run --inside --idle --then` (every program of the module up and
idle; MODULE_PIDS is the "name pid" list scripts/run writes). For each row: the daemon's queue key
is filled, one kind of junk after the other, as any local user can (the queues are 0666):

  short    0 to 15 bytes at the daemon's own priority, until the queue is full;
  foreign  a well-formed header with a foreign priority (SysV type), then one with the daemon's
           priority but a foreign message type, until the queue is full;
  huge     6000-byte messages at the daemon's own priority, until the queue is full.

After each kind one request the daemon answers is made, and the row requires: the answer within
its bound (a few of the daemon's own periods), the daemon alive, its log grown by at most
LOG_BOUND lines for that kind, its private memory grown by under MEMORY_BOUND_KIB. Rows named on
the command line run alone; without names every row of RUN runs.

Rows of WAITING are built but not run: their daemon's mend comes with another change of this
round (see docs/e2e.md); each moves to RUN once that change is in the tree.
"""
import ctypes
import os
import re
import struct
import subprocess
import sys
import time

ROOT = os.environ["KVX_ROOT"]
BIN = os.environ["KVX_BUILD_BIN"]
WORK = os.environ["KVX_TEST_WORK"]
CAPTURE = os.environ["KVX_SYSLOG_CAPTURE"]
STATE = os.path.join(WORK, "state")

IPC_CREAT = 0o1000
IPC_NOWAIT = 0o4000
LOG_BOUND = 40           # lines a daemon may log for one kind of junk filling its queue
MEMORY_BOUND_KIB = 4096  # private memory a daemon may gain over the whole table
FILL_CAP = 20000         # messages sent at most to fill one queue

libc = ctypes.CDLL(None, use_errno=True)
libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]


def send(key, mtype, body):
    """One message without waiting; False when the queue is full."""
    qid = libc.msgget(key, IPC_CREAT | 0o666)
    if qid < 0:
        raise OSError(ctypes.get_errno(), "msgget %d" % key)
    buf = ctypes.create_string_buffer(struct.pack("=q", mtype) + body)
    if libc.msgsnd(qid, buf, len(body), IPC_NOWAIT) == 0:
        return True
    err = ctypes.get_errno()
    if err == 11:  # EAGAIN: full
        return False
    raise OSError(err, "msgsnd %d" % key)


def header(priority, kvx_type, size):
    """The bytes after the SysV type of a 20-byte header (type, pid, sender key, size)."""
    return struct.pack(">IiII", kvx_type, os.getpid(), 0, size)


def fill(key, priority, kind):
    """Fills key with one kind of junk; the number of messages sent."""
    sent = 0
    if kind == "short":
        while sent < FILL_CAP and send(key, priority, bytes((sent * 7) & 0xff for _ in range(sent % 16))):
            sent += 1
    elif kind == "foreign":
        foreign = priority + 5
        while sent < FILL_CAP // 2 and send(key, foreign, header(foreign, 2, 40) + b"\x5a" * 24):
            sent += 1
        while sent < FILL_CAP and send(key, priority, header(priority, 0x7777, 40) + b"\xa5" * 24):
            sent += 1
    elif kind == "huge":
        while sent < FILL_CAP and send(key, priority, header(priority, 2, 6000 - 4) + b"\x33" * 5980):
            sent += 1
    return sent


def log_lines(ident):
    with open(CAPTURE, "rb") as f:
        return sum(1 for line in f if line.startswith(ident.encode() + b"\t"))


def private_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            text = f.read()
    except OSError:
        return 0
    return sum(int(m) for m in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+) kB", text, re.M))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] not in "ZX"
    except OSError:
        return False


def counter(path, offset, width=4):
    try:
        with open(ROOT + path, "rb") as f:
            data = f.read()
    except OSError:
        return 0
    return int.from_bytes(data[offset:offset + width], "big")


def eventually(check, timeout, step=0.1):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


# ---- the requests each daemon answers ----

def beat_handled():
    """t2kbeat: the appliance beats every 2 s through linkd_reader onto key 6; a beat handled
    after the junk is the answer (its record counts the beats it handled)."""
    before = counter("/proc/kvx/t2k", 8)
    return lambda: counter("/proc/kvx/t2k", 8) > before


job_number = [100]


def spool_job(line):
    """A file transfer the appliance starts through its spool; answered when its result says ok."""
    job_number[0] += 1
    spool = os.path.join(STATE, "pkftp")
    name = "%d-hostile" % job_number[0]
    with open(os.path.join(spool, name + ".tmp"), "w") as f:
        f.write(line + "\n")
    os.rename(os.path.join(spool, name + ".tmp"), os.path.join(spool, name + ".job"))
    result = os.path.join(spool, name + ".result")

    def done():
        try:
            with open(result) as f:
                return f.read().startswith("ok ")
        except OSError:
            return False
    return done


def push_file():
    """pkftp_rcvr: the appliance pushes a file into the module."""
    path = os.path.join(STATE, "pkftp", "hostile_push.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(20000))
    return spool_job("push %s /tmp/PKFTP/hostile%d.bin" % (path, job_number[0] + 1))


def pull_file():
    """pkftp_sender: the appliance pulls a module file."""
    os.makedirs(ROOT + "/mnt/logs", exist_ok=True)
    with open(ROOT + "/mnt/logs/hostile_pull.bin", "wb") as f:
        f.write(os.urandom(20000))
    return spool_job("pull /mnt/logs/hostile_pull.bin %s" % os.path.join(STATE, "pkftp", "hostile_pulled.bin"))


def health_check():
    """hostexecd: a health check through hostexec_probe, answered "executed successfully"."""
    proc = subprocess.Popen([os.path.join(BIN, "hostexec_probe"), "-h"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    out = []

    def done():
        if proc.poll() is None:
            return False
        if not out:
            out.append(proc.stdout.read().decode(errors="replace"))
        return "executed successfully" in out[0]
    return done


# ---- the table ----
# name: (daemon, log ident, [(key, own priority)], request, bound in seconds)
ROWS = {
    "t2kbeat": ("t2kbeat", "t2kbeat", [(6, 1)], beat_handled, 8),
    "pkftp_rcvr": ("pkftp_rcvr", "pkftp_rcvr", [(8, 1), (18, 1)], push_file, 20),
    "pkftp_sender": ("pkftp_sender", "pkftp_sender", [(19, 1), (17, 1)], pull_file, 20),
    "hostexecd": ("hostexecd", "hostexecd", [(25, 1)], health_check, 20),
}
RUN = ["t2kbeat", "pkftp_rcvr", "pkftp_sender", "hostexecd"]
WAITING = {}

KINDS = ("short", "foreign", "huge")


def ask(request, ident, bound):
    """Makes one request; (answered, seconds it took, log lines it grew)."""
    lines0 = log_lines(ident)
    started = time.monotonic()
    ok = eventually(request(), bound)
    return ok, time.monotonic() - started, log_lines(ident) - lines0


def run_row(name, pids):
    daemon, ident, keys, request, bound = ROWS[name]
    pid = pids[daemon]
    memory0 = private_kib(pid)
    # The request on a clean queue first: what the answer itself logs is not the junk's.
    ok, took, own = ask(request, ident, bound)
    print("%-13s clean request: %s in %.1f s, %d log lines" % (name, "answered" if ok else "NO ANSWER", took, own),
          flush=True)
    if not ok:
        return ["no answer within %d s even without junk" % bound]
    failures = []
    for key, priority in keys:
        for kind in KINDS:
            lines0 = log_lines(ident)
            sent = fill(key, priority, kind)
            ok, took, _ = ask(request, ident, bound)
            grown = log_lines(ident) - lines0 - own
            print("%-13s key %2d %-8s %5d messages: %s in %.1f s, %d log lines beside the answer's" %
                  (name, key, kind, sent, "answered" if ok else "NO ANSWER", took, grown), flush=True)
            if not ok:
                failures.append("key %d %s: no answer within %d s" % (key, kind, bound))
            if not alive(pid):
                failures.append("key %d %s: %s died" % (key, kind, daemon))
                return failures
            if grown > LOG_BOUND:
                failures.append("key %d %s: %d log lines (at most %d)" % (key, kind, grown, LOG_BOUND))
    grown = private_kib(pid) - memory0
    print("%-13s private memory %+d KiB" % (name, grown), flush=True)
    if grown >= MEMORY_BOUND_KIB:
        failures.append("private memory grew by %d KiB" % grown)
    return failures


def main():
    pids = {}
    with open(sys.argv[1]) as f:
        for line in f:
            name, pid = line.split()
            pids[name] = int(pid)
    rows = sys.argv[2:] or RUN
    failed = {}
    for name in rows:
        failures = run_row(name, pids)
        if failures:
            failed[name] = failures
    for name, failures in failed.items():
        for text in failures:
            print("hostile_peers: %s: %s" % (name, text), file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
