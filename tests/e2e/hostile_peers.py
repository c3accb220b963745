#!/usr/bin/python3
"""One table of hostile peers for every daemon of the module.

    hostile_peers.py MODULE_PIDS [ROW ...]

Runs as the command of `scripts/run --inside --idle --then` (every program of the module up and
idle; MODULE_PIDS is the "name pid" list scripts/run writes). For each row: the daemon's queue key
is filled, one kind of junk after the other, as any local user can (anyone may post to every key):

  short             0 to 15 bytes at the daemon's own priority, until the queue is full;
  foreign priority  a well-formed header with a foreign priority (SysV type), until the queue
                    is full;
  foreign type      the daemon's own priority but a foreign message type and a size word that
                    does not match, until the queue is full (each half on its own, so a daemon
                    that drains slowly meets both);
  huge              6000-byte messages at the daemon's own priority, until the queue is full.

After each kind one request the daemon answers is made, and the row requires: the answer within
its bound (a few of the daemon's own periods), the daemon alive, its log grown by at most
LOG_BOUND lines for that kind, its private memory grown by under MEMORY_BOUND_KIB. Rows named on
the command line run alone; without names every row of RUN runs.
"""
import ctypes
import hashlib
import io
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # the source tree stays as it is
import remote_support_e2e  # noqa: E402  (the scenarios' shared helpers)

ROOT = os.environ["KVX_ROOT"]
BIN = os.environ["KVX_BUILD_BIN"]
WORK = os.environ["KVX_TEST_WORK"]
CAPTURE = os.environ["KVX_SYSLOG_CAPTURE"]
STATE = os.path.join(WORK, "state")

IPC_CREAT = 0o1000
IPC_NOWAIT = 0o4000
LOG_BOUND = 40           # lines a daemon may log for one kind of junk filling its queue
MEMORY_BOUND_KIB = 6144  # private memory a daemon may gain over its row (skmd: up to 3 MiB seen)
FILL_CAP = 20000         # messages sent at most to fill one queue

libc = ctypes.CDLL(None, use_errno=True)
libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
libc.msgrcv.restype = ctypes.c_ssize_t
MSG_NOERROR = 0o10000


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


def header(priority, kvx_type, size, reply_key=0):
    """The bytes after the SysV type of a 20-byte header (type, pid, sender key, size)."""
    return struct.pack(">IiII", kvx_type, os.getpid(), reply_key, size)


def receive(key):
    """One message of any type from key without waiting: its body, or None."""
    qid = libc.msgget(key, IPC_CREAT | 0o666)
    buf = ctypes.create_string_buffer(8 + 8192)
    n = libc.msgrcv(qid, buf, 8192, 0, IPC_NOWAIT | MSG_NOERROR)
    return None if n < 0 else buf.raw[8:8 + n]


def fill(key, priority, kind):
    """Fills key with one kind of junk; the number of messages sent."""
    sent = 0
    if kind == "short":
        while sent < FILL_CAP and send(key, priority, bytes((sent * 7) & 0xff for _ in range(sent % 16))):
            sent += 1
    elif kind == "foreign priority":
        foreign = priority + 5
        while sent < FILL_CAP and send(key, foreign, header(foreign, 2, 40) + b"\x5a" * 24):
            sent += 1
    elif kind == "foreign type":
        # The daemon's priority, a foreign message type and a size word that does not match.
        while sent < FILL_CAP and send(key, priority, header(priority, 0x7777, 999) + b"\xa5" * 24):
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


def eventually(check, timeout):
    return remote_support_e2e.eventually(check, timeout, 0.1)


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


def fw_status():
    """imgupd_kvx: the appliance pushes a small package and asks for the update's status
    (command 6); answered when the appliance got the answer to command 6."""
    pkg = os.path.join(STATE, "hostile_fw", "install")
    os.makedirs(pkg, exist_ok=True)
    with open(os.path.join(pkg, "Metadata"), "w") as f:
        f.write("U-Boot 1.1.4\nKVX_package_version=4.1.0\n")
    done = spool_job("fwupdate %s 6" % os.path.dirname(pkg))
    answers = os.path.join(STATE, "pkftp", "%d-hostile.fw" % job_number[0])

    def answered():
        if not done():
            return False
        try:
            with open(answers) as f:
                return f.read().split()[:1] == ["6"]
        except OSError:
            return False
    return answered


def send_then(key, body, answered):
    """A request sent to key once the queue has room (it may still be full of junk), then
    answered() says whether its answer came."""
    sent = []

    def done():
        if not sent:
            if not send(key, 1, body):
                return False
            sent.append(True)
        return answered()
    return done


def words(reply, expect):
    """The words of reply at the offsets of expect (offset after the SysV type -> value)."""
    return {at: struct.unpack(">i", reply[at:at + 4])[0] if len(reply) >= at + 4 else None for at in expect}


def queue_request(key, body, reply_key, expect=None):
    """A request record on key (retried while the queue is still full of junk); answered when a
    reply carrying this process's pid arrives on reply_key with the words expect names (offset
    after the SysV type -> value: the request's own id, the answer's code). A reply with other
    words is a wrong answer: the request stays unanswered."""
    expect = expect or {}
    while receive(reply_key) is not None:
        pass  # replies of earlier rounds
    verdict = []

    def answered():
        if not verdict:
            reply = receive(reply_key)
            if reply is None or reply[4:8] != struct.pack(">i", os.getpid()):
                return False
            got = words(reply, expect)
            if got != expect:
                print("key %d: a reply with the words %s, expected %s" % (reply_key, got, expect), flush=True)
            verdict.append(got == expect)
        return verdict[0]
    return send_then(key, body, answered)


REPLY_KEY = 29  # the skm tool's key: nothing else reads it while the module is idle


def vitald_ping():
    """vitald: command 1 (ping) on key 28; the reply comes to the requester's key."""
    # The reply: the request's cookie, status 0 (ok).
    return queue_request(28, header(1, 10, 24, REPLY_KEY) + struct.pack(">II", 1, 0x4b56), REPLY_KEY,
                         {16: 0x4b56, 20: 0})


PIDS = {}      # "name" -> pid of the module's programs
STOPPED = []   # pids a request stopped; continued after its answer (or its bound)


def skmd_health_check():
    """skmd: a health-check request (command 1, 559 bytes) on key 26. skmd answers only vitald's
    key 28, so vitald is stopped meanwhile and the reply is taken from its key."""
    body = struct.pack(">IIIiI", 7, 1, 1, 0, 0) + bytes(512) + bytes(4) + bytes(3)
    os.kill(PIDS["vitald"], signal.SIGSTOP)
    STOPPED.append(PIDS["vitald"])
    # The reply: sequence 7, a response (2) to command 1, status 0 (the server answers).
    return queue_request(26, header(1, 9, 555, 28) + body, 28, {16: 7, 20: 2, 24: 1, 28: 0})


def diagfetchd_sync():
    """diagfetchd: a sync request (type 6, 164 bytes) on key 24."""
    body = struct.pack(">IIIi", 0, 77, 6, 0) + bytes(128)
    # The reply: task 77, request type 6, code 0 (the policy is on).
    return queue_request(24, header(1, 8, 160, REPLY_KEY) + body, REPLY_KEY, {20: 77, 24: 6, 28: 0})


def appliance_status(name):
    try:
        with open(os.path.join(STATE, "appliance")) as f:
            for line in f:
                key, _, value = line.partition(" ")
                if key == name:
                    return int(value)
    except (OSError, ValueError):
        pass
    return 0


def frame_to_appliance():
    """linkd_writer: a packet on key 1 for the appliance; answered when the appliance decoded
    one more full frame (its status file, rewritten every second)."""
    before = appliance_status("full_in")
    body = header(1, 2, 4 + 20) + bytes([22, 0, 0, 0]) + b"ping"
    return send_then(1, body, lambda: appliance_status("full_in") > before)


def evlog_records():
    try:
        with open(os.path.join(STATE, "evlogd")) as f:
            return sum(1 for line in f if line.startswith("rec "))
    except OSError:
        return 0


event_number = [0]


def evlog_holds(hex_text):
    try:
        with open(os.path.join(STATE, "evlogd")) as f:
            return any(line.startswith("rec ") and hex_text in line.lower() for line in f)
    except OSError:
        return False


def relayed_event():
    """evrelayd: an event of the appliance (a type-6 event packet, as linkd_reader delivers it on
    key 9); answered when the event log's stand-in holds its record (its text: other records,
    the module's own, arrive meanwhile)."""
    event_number[0] += 1
    words = ("hostile peers %d" % event_number[0]).encode()
    text = words.ljust(28, b"\0")
    event = struct.pack(">IIHHI", int(time.time()), 1, 0, 6, 1) + text + struct.pack(">4I", 1, 2, 3, 4)
    body = header(1, 2, len(event) + 20) + bytes([9, 0, 0, 0]) + event
    return send_then(9, body, lambda: evlog_holds(words.hex()))


def lines_of(path):
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def mails_kept():
    return lines_of(os.path.join(STATE, "mail", "index"))


def test_mail():
    """telod: a mail order for the test mail (type 7, no reminder) on key 11; answered when the
    mail host kept one more mail."""
    before = mails_kept()
    order = header(1, 1, 104) + struct.pack(">II", 1, 7) + bytes(64) + struct.pack(">IIII", 0, 15, 0, 0)
    return send_then(11, order, lambda: mails_kept() > before)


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


# ---- outside peers ----

def pids_where(proc_file, matches):
    """Pids whose /proc/<pid>/<proc_file> (read as bytes) satisfies matches."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/%s" % (entry, proc_file), "rb") as f:
                if matches(f.read()):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def stand_in_pids(word):
    """Pids of the stand-ins whose command line holds word."""
    return pids_where("cmdline", lambda cmdline: word.encode() in cmdline)


def endless_console():
    """hostexecd's peer: the appliance's console (port 2323) answers every connection with an
    endless stream of telnet option commands (IAC NOP) and reads nothing. A health check through
    hostexec_probe must get hostexecd's failure answer within the dialogue's limits."""
    for pid in stand_in_pids("appliance_telnet.py"):
        os.kill(pid, signal.SIGKILL)
    time.sleep(0.2)
    flood_server(("127.0.0.1", 2323), b"", bytes([255, 241]) * 4096, read_first=False)
    proc = subprocess.Popen([os.path.join(BIN, "hostexec_probe"), "-h"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def done():
        if proc.poll() is None:
            return False
        # hostexecd's own failure answer (the probe waits for an answer without end).
        out = proc.stdout.read().decode(errors="replace")
        return "Cannot Execute command" in out and "executed successfully" not in out
    return done


def flood_server(address, answer_head, block=bytes(1 << 16), read_first=True, pause=0):
    """A TCP server on address whose every connection gets answer_head, then block repeated
    without end (pause seconds apart); with read_first the client's request is read once (and
    ignored) before."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(address)
    server.listen(8)

    def flood(conn):
        try:
            if read_first:
                conn.settimeout(2)
                try:
                    conn.recv(65536)
                except socket.timeout:
                    pass
            conn.sendall(answer_head)
            while True:
                conn.sendall(block)
                time.sleep(pause)
        except OSError:
            conn.close()

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=flood, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return server.getsockname()[1]


DOWNLOAD_MAX = 64 << 20  # imgupd's cap on a download (no real package comes near it)


def endless_download():
    """imgupd's peer: the package's web server answers with an endless body. The operator's
    update must end, failed, with the download stopped at its cap."""
    port = flood_server(("127.0.0.1", 0),
                        b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
    proc = subprocess.Popen([os.path.join(BIN, "imgupd"), "http://127.0.0.1:%d/KVX_FW.tar.gz" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    PIDS["imgupd"] = proc.pid

    def done():
        if proc.poll() is None:
            return False
        try:
            size = os.path.getsize(ROOT + "/tmp/KVX_FW.tar.gz")
        except OSError:
            size = 0
        print("imgupd exit %d, download left %d bytes" % (proc.returncode, size), flush=True)
        return proc.returncode != 0 and size <= DOWNLOAD_MAX
    return done


def processes_named(name):
    """Pids whose command name is name."""
    return pids_where("comm", lambda comm: comm.strip() == name.encode())


def killed_installer():
    """imgupd's end: the operator's update is killed (SIGKILL), then hung up on (SIGHUP), while
    the package's web server trickles a byte a second. Within 2 s of each, no wget of it may be
    left, and the next install must not be refused for a tool still running: it goes on to its
    download (here from a closed port, so it fails there)."""
    port = flood_server(("127.0.0.1", 0),
                        b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", b"x", pause=1)
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))  # bound, never listening: a refused connection
    state = {"ways": [signal.SIGKILL, signal.SIGHUP], "proc": None, "failures": []}

    def start():
        state["proc"] = subprocess.Popen(
            [os.path.join(BIN, "imgupd"), "http://127.0.0.1:%d/KVX_FW.tar.gz" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        PIDS["imgupd"] = state["proc"].pid
        state["killed"] = None

    def done():
        if "result" in state:
            return state["result"]
        if state["proc"] is None:
            start()
        proc = state["proc"]
        if state["killed"] is None:
            if not processes_named("wget"):
                return False
            time.sleep(0.5)  # the first bytes trickle in
            os.kill(proc.pid, state["ways"][0])
            proc.wait()
            state["killed"] = time.monotonic()
            return False
        left = processes_named("wget")
        if left and time.monotonic() - state["killed"] < 2:
            return False
        way = signal.Signals(state["ways"].pop(0)).name
        if left:
            state["failures"].append("%s: wget still running 2 s after" % way)
            for pid in left:
                os.kill(pid, signal.SIGKILL)
        nxt = subprocess.run([os.path.join(BIN, "imgupd"), "http://127.0.0.1:%d/KVX_FW.tar.gz" %
                              closed.getsockname()[1]], capture_output=True, text=True, timeout=60)
        said = nxt.stdout + nxt.stderr
        if "still running" in said or "FW package download from" not in said:
            state["failures"].append("%s: the next install said %r" % (way, said.strip()[-200:]))
        print("killed_installer %s: wget gone in %.1f s, next install: %s" %
              (way, time.monotonic() - state["killed"], said.strip().splitlines()[-1:]), flush=True)
        if state["ways"]:
            start()
            return False
        for text in state["failures"]:
            print("killed_installer: %s" % text, flush=True)
        state["result"] = not state["failures"]
        return state["result"]
    return done


DRM = os.path.join(STATE, "drm_server")
UPLOAD_REQUESTS = os.path.join(DRM, "records", "ur")  # a line per upload request: sequence, session id, ...


def server_posts():
    return lines_of(os.path.join(DRM, "records", "index"))


def plan_answer(answer):
    with open(os.path.join(DRM, "script"), "a") as f:
        f.write(json.dumps(answer) + "\n")


def restart_with(name, env=None, meanwhile=None):
    """A daemon of the module stopped and started again (with env added to its environment, and
    meanwhile() called while it is down); its new pid, or None."""
    pid_file = ROOT + "/var/run/%s.pid" % name
    os.kill(PIDS[name], signal.SIGTERM)
    if not eventually(lambda: not alive(PIDS[name]), 20):
        return None
    os.unlink(pid_file)
    if meanwhile:
        meanwhile()
    subprocess.run([os.path.join(BIN, name)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, timeout=20, env=dict(os.environ, **(env or {})))

    def new_pid():
        try:
            with open(pid_file) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return 0
    pid = eventually(new_pid, 10)
    if pid:
        PIDS[name] = pid
    return pid or None


def restart_skmd():
    """skmd stopped and started again (it registers at once); its new pid, or None."""
    return restart_with("skmd")


def hostile_answers():
    """Answers no server should give: 8 MiB of elements (the engine reads at most 1 MiB of an
    answer), and an entity bomb that would grow to gigabytes."""
    big = "<?xml version=\"1.0\"?><SoapResponseBundle>" + "<a/>" * (2 << 20) + "</SoapResponseBundle>"
    bomb = '<?xml version="1.0"?><!DOCTYPE b [<!ENTITY a0 "' + "<x/>" * 100 + '">'
    for i in range(1, 10):
        bomb += '<!ENTITY a%d "%s">' % (i, ("&a%d;" % (i - 1)) * 10)
    bomb += "]><SoapResponseBundle>&a9;</SoapResponseBundle>"
    return [{"body": big}, {"body": bomb}]


def server_flood():
    """skmd's peer: the remote-support server answers two of skmd's posts with hostile bodies.
    skmd must go on: a health check answered once both were given."""
    answers = hostile_answers()
    posts = server_posts()
    for answer in answers:
        plan_answer(answer)
    check = []
    given = []

    def done():
        if not check:
            if server_posts() < posts + len(answers):
                return False
            # The last answer read and refused before the health check (which posts too).
            given.append(time.monotonic())
            if given[-1] - given[0] < 3:
                return False
            check.append(skmd_health_check())
        return check[0]()
    return done


def skmd_on_a_quick_ping():
    """skmd restarted, told by the server's first answer to ping every 2 s, and left to ping
    twice, so that the hostile answer comes at a ping and skmd's memory is measured from there."""
    plan_answer({"commands": ['<EEnterpriseProxy.Pu cmdId="1"><Ra>2000</Ra></EEnterpriseProxy.Pu>']})
    posts = server_posts()
    if restart_skmd() is None:
        return False
    return eventually(lambda: server_posts() >= posts + 3, 30)


WEB = os.path.join(STATE, "web")
HOSTILE_LOG = "hostile_range"  # an appliance log file the web server's faults answer for


def web_faults(faults):
    """The web server's script gets these faults; True once the server applied it."""
    path = os.path.join(WEB, "script.json")
    try:
        with open(path) as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {}
    script["faults"] = faults
    script["generation"] = generation = script.get("generation", 0) + 1
    with open(path + ".tmp", "w") as f:
        json.dump(script, f)
    os.rename(path + ".tmp", path)

    def applied():
        try:
            with open(os.path.join(WEB, "applied")) as f:
                return f.read().strip() == str(generation)
        except OSError:
            return False
    return eventually(applied, 5)


def diagfetchd_tmp_bytes():
    total = 0
    for top, _, files in os.walk(ROOT + "/tmp/diagfetchd"):
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_size
            except OSError:
                pass
    return total


DIAGFETCHD_TMP_MAX = 1 << 20


def file_data(task, path, offset, length, destn):
    """A get_file_data request (type 1, 440 bytes) answered on REPLY_KEY."""
    body = (header(1, 8, 436, REPLY_KEY) + struct.pack(">IIIi", 0, task, 1, 0) + bytes(128) +
            path.encode().ljust(128, b"\0") + bytes(4) + struct.pack(">qI", offset, length) +
            destn.encode().ljust(128, b"\0") + struct.pack(">I", 1 << 20))
    while receive(REPLY_KEY) is not None:
        pass
    reply = []

    def answered():
        if not reply:
            r = receive(REPLY_KEY)
            if r is None or r[4:8] != struct.pack(">i", os.getpid()):
                return False
            # The code of this read's reply (another task's would say -1).
            reply.append(struct.unpack(">i", r[28:32])[0] if r[20:24] == struct.pack(">I", task) else -1)
        return True
    return send_then(24, body, answered), reply


CD_NO_RANGE_SUPPORT = 5  # diagfetchd's code for an answer that is not the range asked for


def web_body():
    """diagfetchd's peer: the appliance's web server answers a byte range of a log file with 206
    and the whole rest of the file, then with 200 and a body without end. Each read must fail
    with the code for an answer that is not the range asked for, /tmp/diagfetchd stay under 1 MB,
    and a sync be answered after."""
    with open(os.path.join(WEB, "tree", "logs", HOSTILE_LOG), "wb") as f:
        f.write(os.urandom(3 << 20))
    # The web server's fault, and the code its read must end with.
    steps = [("long_range", CD_NO_RANGE_SUPPORT), ("endless", CD_NO_RANGE_SUPPORT)]
    expected = [code for _, code in steps]
    state = {"step": None, "codes": [], "result": None}

    def done():
        if state["result"] is not None:
            return state["result"]
        if diagfetchd_tmp_bytes() >= DIAGFETCHD_TMP_MAX and "tmp" not in state["codes"]:
            print("/tmp/diagfetchd holds %d bytes" % diagfetchd_tmp_bytes(), flush=True)
            state["codes"].append("tmp")
        if state["step"] is None:
            if not steps:
                state["step"] = (diagfetchd_sync(), None)
                state["sync"] = time.monotonic()
            else:
                kind, _ = steps.pop(0)
                if not web_faults([{"path": "/zw_admin/logs/" + HOSTILE_LOG, "kind": kind}]):
                    state["codes"].append("not applied")
                # A chunk buffer serves one request.
                state["step"] = file_data(900 + len(steps), "/etc/log/" + HOSTILE_LOG, 0, 100, skmd_buffer())
        request, reply = state["step"]
        if not request():
            return False
        state["step"] = None
        if reply is None:
            web_faults([])
            took = time.monotonic() - state["sync"]
            print("diagfetchd codes %s (expected %s), sync answered in %.1f s, /tmp/diagfetchd %d bytes" %
                  (state["codes"], expected, took, diagfetchd_tmp_bytes()), flush=True)
            state["result"] = took < ROWS["diagfetchd"][4] and state["codes"] == expected
            return state["result"]
        state["codes"].append(reply[0])
        return False
    return done


def skmd_buffer():
    """A chunk buffer as skmd makes it: a new file of a name from its template (six letters or
    digits for the X's) in its directory; the board name. diagfetchd fills only such files."""
    import random
    while True:
        name = "/tmp/skmd/skmd_buf." + "".join(random.choice("abcdefghijkXYZ0123456789") for _ in range(6))
        try:
            os.close(os.open(ROOT + name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            return name
        except FileExistsError:
            pass


CD_HTTP_416 = 40      # "HTTP error 416 - invalid range received"
CD_UNKNOWN_ERROR = 52  # what a redirect loop ends in
CD_HTTP_ERROR = 12    # "HTTP error returned by host"
CD_RECV_ERROR = 8     # "Error receiving data from host": a body shorter than its stated length
CD_RETRY_PAUSE = 60   # seconds diagfetchd pauses before it asks again


def final_answers():
    """diagfetchd's peer: answers that cannot improve. A get_file_data past the end of a file (the
    web server answers 416) must be answered 40 within 5 s, one into a redirect loop with a
    failure within 5 s, one answered 400, 405 or 501 with 12, each within 5 s, and a sync right
    after each at once; none is asked again a minute later (each used to hold diagfetchd, and
    every request behind it, for half an hour). A 206 always shorter than its Content-Length is
    asked once more after diagfetchd's pause (a web server that restarted mid-answer is served
    then) and answered 8 after the second: within the one pause (60 s) and 15 s of margin."""
    size = os.path.getsize(os.path.join(WEB, "tree", "logs", "big"))
    steps = [("past the end", [], size + 10 ** 9, {CD_HTTP_416}, 5),
             ("redirect loop", [{"path": "/zw_admin/logs/big", "kind": "redirect",
                                 "location": "/zw_admin/logs/big"}], 0, {CD_UNKNOWN_ERROR}, 5)]
    steps += [("status %d" % status, [{"path": "/zw_admin/logs/big", "kind": "status", "status": status}], 0,
               {CD_HTTP_ERROR}, 5) for status in (400, 405, 501)]
    steps += [("short 206", [{"path": "/zw_admin/logs/big", "kind": "short_range"}], 0, {CD_RECV_ERROR},
               CD_RETRY_PAUSE + 15)]
    state = {"step": None, "result": None, "failures": []}

    def done():
        if state["result"] is not None:
            return state["result"]
        if state["step"] is None:
            if not steps:
                state["result"] = not state["failures"]
                for text in state["failures"]:
                    print("final_answers: %s" % text, flush=True)
                return state["result"]
            name, faults, offset, codes, bound = steps.pop(0)
            if not web_faults(faults):
                state["failures"].append("%s: faults not applied" % name)
            state["step"] = (name, codes, file_data(950 + len(steps), "/etc/log/big", offset, 100, skmd_buffer()),
                             time.monotonic(), None, bound)
        name, codes, (request, reply), started, sync, bound = state["step"]
        if sync is None:
            if not request():
                if time.monotonic() - started > bound:
                    state["failures"].append("%s: no answer within %d s" % (name, bound))
                    state["step"] = None
                return False
            took = time.monotonic() - started
            print("%-14s answered %d (%s) in %.1f s" % (name, reply[0], "expected" if reply[0] in codes else
                                                       "UNEXPECTED", took), flush=True)
            if reply[0] not in codes:
                state["failures"].append("%s: answered %d, not %s" % (name, reply[0], sorted(codes)))
            state["step"] = (name, codes, (request, reply), time.monotonic(), diagfetchd_sync(), bound)
            return False
        if not sync():
            if time.monotonic() - started > 2:
                state["failures"].append("%s: the sync after it not answered within 2 s" % name)
                state["step"] = None
                web_faults([])
            return False
        print("%-14s sync after it answered in %.2f s" % (name, time.monotonic() - started), flush=True)
        web_faults([])
        state["step"] = None
        return False
    return done


ATTACK_KEY = 31  # replies to the other user's requests (senscli's key: nothing reads it here)
GUESSES = ["skmd_buf_1", "skmd_buf_2", "skmd_buf_3", "skmd_buf.XXXXXX", "skmd_buf.aaaaaa", "skmd_buf.000000",
           "skmd_dst_file_list.XXXXXX", "skmd_dst_file_list.aaaaaa", "skmd_job_stats"]

# The second process, as another user: every 50 ms a get_file_data of a log file into every name
# it can see under /tmp/skmd (skmd keeps it closed, so none) or guess; the codes it got back are
# printed at the end.
OTHER_USER_ATTACK = r"""
import ctypes, os, random, signal, struct, sys, time
root, key, guesses = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
libc = ctypes.CDLL(None, use_errno=True)
libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
libc.msgrcv.restype = ctypes.c_ssize_t
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
cd, own = libc.msgget(24, 0), libc.msgget(key, 0o1666)
codes, seen, task = {}, set(), 7000
while not stop:
    names = list(guesses) + ["skmd_buf." + "".join(random.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(6))]
    try:
        listed = os.listdir(root + "/tmp/skmd")
        seen.update(listed)
        names += listed
    except OSError:
        pass
    for name in names:
        task += 1
        body = (struct.pack(">IiII", 8, os.getpid(), key, 436) + struct.pack(">IIIi", 0, task, 1, 0) + bytes(128) +
                b"/etc/log/big".ljust(128, b"\0") + bytes(4) + struct.pack(">qI", 0, 1 << 20) +
                ("/tmp/skmd/" + name).encode().ljust(128, b"\0") + struct.pack(">I", 1 << 20))
        libc.msgsnd(cd, ctypes.create_string_buffer(struct.pack("=q", 1) + body), len(body), 0o4000)
    buf = ctypes.create_string_buffer(8 + 1024)
    while libc.msgrcv(own, buf, 1024, 0, 0o4000 | 0o10000) >= 0:
        r = buf.raw[8:]
        if r[4:8] == struct.pack(">i", os.getpid()):
            code = struct.unpack(">i", r[28:32])[0]
            codes[code] = codes.get(code, 0) + 1
    time.sleep(0.05)
print("codes %s seen %s" % (sorted(codes.items()), sorted(seen)), flush=True)
"""


def text_or_missing(path):
    """A small file's text, or "<missing>" when something removed or replaced it by a non-file."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError as e:
        return "<missing: %s>" % e.strerror


def buffers_of_an_upload():
    """skmd's buffers are skmd's alone: the server asks for the appliance's core, and while it is
    uploaded a second process, as another user, requests a log file into every name it can see
    or guess under /tmp/skmd every 50 ms; this process, as root, does the same naming the fixed
    names of old and template-shaped guesses, and also into a hard link and another user's file
    under accepted names. The core must arrive byte-equal to the appliance's, job "Success",
    every attacking request refused, the link's target and the other user's file untouched."""
    core_path = os.path.join(WEB, "tree", "cores", "core.httpd.1")
    with open(core_path, "rb") as f:
        core = f.read()
    uploads = os.path.join(DRM, "uploads")
    before = set(os.listdir(uploads)) if os.path.isdir(uploads) else set()
    skmd_dir = ROOT + "/tmp/skmd"
    as_root = os.geteuid() == 0  # another user exists only for a sandbox run as root
    plan_answer({"commands": ['<EEnterpriseProxy.Pu cmdId="1"><Ra>2000</Ra></EEnterpriseProxy.Pu>',
                              '<CoreFileUpload cmdId="hp1" userId="hostile" Corename="/etc/crash/core.httpd.1" '
                              'CaseID="HP1" auto="0"/>']})
    other = subprocess.Popen([sys.executable, "-c", OTHER_USER_ATTACK, ROOT, str(ATTACK_KEY)] + GUESSES,
                             user=65534 if as_root else None, group=65534 if as_root else None, cwd="/",
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    own_codes = {}
    stop = threading.Event()

    def take_own_replies():
        while True:
            r = receive(REPLY_KEY)
            if r is None:
                return
            code = struct.unpack(">i", r[28:32])[0]
            own_codes[code] = own_codes.get(code, 0) + 1

    def root_attack():
        task = 8000
        names = GUESSES + ["skmd_buf.HpLnk1", "skmd_buf.HpOth1"]
        while not stop.is_set():
            take_own_replies()
            for name in names:
                task += 1
                body = (header(1, 8, 436, REPLY_KEY) + struct.pack(">IIIi", 0, task, 1, 0) + bytes(128) +
                        b"/etc/log/big".ljust(128, b"\0") + bytes(4) + struct.pack(">qI", 0, 1 << 20) +
                        ("/tmp/skmd/" + name).encode().ljust(128, b"\0") + struct.pack(">I", 1 << 20))
                send(24, 1, body)
            time.sleep(0.05)

    attacker = threading.Thread(target=root_attack, daemon=True)
    attacker.start()
    if restart_skmd() is None:
        stop.set()
        other.terminate()
        return lambda: False
    # Planted once skmd started (it removes what looks like an earlier start's buffers).
    with open(ROOT + "/etc/hostile_target", "w") as f:
        f.write("keep")
    os.link(ROOT + "/etc/hostile_target", skmd_dir + "/skmd_buf.HpLnk1")
    # Made under a name nobody requests and owned by the other user before it takes its accepted
    # name: the requests already running must never see it as root's own.
    with open(skmd_dir + "/.hostile_other", "w") as f:
        f.write("keep")
    if as_root:
        os.chown(skmd_dir + "/.hostile_other", 65534, 65534)
    os.rename(skmd_dir + "/.hostile_other", skmd_dir + "/skmd_buf.HpOth1")
    state = {"result": None}

    def finish(session):
        stop.set()
        attacker.join()
        other.terminate()
        out = other.communicate(timeout=10)[0].decode(errors="replace").strip()
        time.sleep(0.5)
        take_own_replies()
        got = open(os.path.join(uploads, session), "rb").read() if session else b""
        status = remote_support_e2e.tuple_value(ROOT + "/tmp/skmd/skmd_job_stats", "Last_uploaded_core_status")
        made = [n for n in GUESSES if os.path.exists(os.path.join(skmd_dir, n)) and n != "skmd_job_stats"]
        target = text_or_missing(ROOT + "/etc/hostile_target")
        others = text_or_missing(skmd_dir + "/skmd_buf.HpOth1")
        print("core %d bytes, %s; job %s; other user: %s; root: codes %s; made %s; link target %r, other's file %r" %
              (len(got), "byte-equal" if got == core else "DIFFERS", status, out, sorted(own_codes.items()), made,
               target, others), flush=True)
        failures = []
        if got != core:
            failures.append("the core did not arrive byte-equal")
        if status != "Success":
            failures.append("job %s" % status)
        if 0 in own_codes or not own_codes:
            failures.append("root's requests: %s" % sorted(own_codes.items()))
        if not re.search(r"codes \[\(\d", out) or "(0," in out or (as_root and "seen []" not in out):
            failures.append("the other user's requests: %s" % out)
        if made:
            failures.append("files made under guessed names: %s" % made)
        if target != "keep" or (as_root and others != "keep"):
            failures.append("a refused file was written")
        for text in failures:
            print("buffers_of_an_upload: %s" % text, flush=True)
        return not failures

    def done():
        if state["result"] is not None:
            return state["result"]
        now = set(os.listdir(uploads)) if os.path.isdir(uploads) else set()
        finished = [n[:-5] for n in now - before if n.endswith(".done")]
        if not finished:
            return False
        state["result"] = finish(finished[0])
        return state["result"]
    return done


SQUAT_USER = 1001
# What the second local user runs: its own package tree made at /tmp/PKFTP/imgupd_qv/ (argv[1]),
# the kernel's second piece a link to a root file (argv[2]), then command 7 sent on key 21.
SQUAT_SCRIPT = r"""
import ctypes, os, struct, sys
tree, root_file = sys.argv[1], sys.argv[2]
files = {"install/Metadata": "U-Boot 1.1.4\nKVX_package_version=6.6.6\nlinux_version=2.6.10\n"
                             "upgrade_type=3.1\nflash_type=amlv256x\n",
         "u-boot.bin": "the user's boot loader", "jffs2_rootfs.img": "the user's image",
         "linux/vmlinux.UBoot": "u" * (786432 + 31), "rootfs/bin/app": "the user's own"}
for name, text in files.items():
    os.makedirs(os.path.dirname(os.path.join(tree, name)), mode=0o755, exist_ok=True)
    with open(os.path.join(tree, name), "w") as f:
        f.write(text)
os.symlink(root_file, os.path.join(tree, "linux/kernelab"))
libc = ctypes.CDLL(None, use_errno=True)
qid = libc.msgget(21, 0)  # a sender asks for no permission: the key is only written to
body = struct.pack("=q", 1) + struct.pack(">IiII", 2, os.getpid(), 0, 4 + 20) + bytes([21, 0, 0, 0]) + struct.pack(">I", 7)
sys.exit(0 if qid >= 0 and libc.msgsnd(qid, ctypes.create_string_buffer(body), len(body) - 8, 0) == 0 else 1)
"""


def write_files(top, files):
    """Files under top: {relative name: text}."""
    for name, text in files.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def spool_result(name):
    try:
        with open(os.path.join(STATE, "pkftp", name + ".result")) as f:
            return f.read().strip()
    except OSError:
        return ""


def squatted_package():
    """imgupd_kvx and pkftp_rcvr against a second local user (uid 1001) who makes /tmp/PKFTP and
    /tmp/PKFTP/imgupd_qv/ first (as after boot, before any transfer), holding a package of its own
    (version 6.6.6, its own app, a kernel of 786,432 + 31 bytes whose second piece, kernelab, is a
    link to a root file of mode 0644), and sends command 7 on key 21 itself: nothing is burnt, the
    root file stays as it was, the answer names the directory that is not the module's own, and
    the user's tree is neither read nor removed. A push from the appliance into that tree is
    refused and replaces nothing of the user's. Once root has removed the tree, a real push and
    install from the appliance succeeds (command 7 answered 0, both banks burnt) into a /tmp/PKFTP
    of root's, mode 0700."""
    failures = []
    tmp, pkftp = ROOT + "/tmp", ROOT + "/tmp/PKFTP"
    tree = pkftp + "/imgupd_qv"
    root_file = ROOT + "/etc/kvx_root_only"
    banks = [ROOT + "/mnt/jffs2_rootfs_%s/install/Metadata" % bank for bank in ("primary", "backup")]
    tools_log = ROOT + "/sim/board_tools.log"

    def read(path, mode="r"):
        try:
            with open(path, mode) as f:
                return f.read()
        except OSError:
            return None

    def user_tree_intact():
        return ("KVX_package_version=6.6.6" in (read(tree + "/install/Metadata") or "") and
                len(read(tree + "/linux/vmlinux.UBoot", "rb") or b"") == 786432 + 31 and
                os.path.islink(tree + "/linux/kernelab"))

    # A board's /tmp: anyone may make a name in it (sticky); the path to it can be walked.
    shutil.rmtree(pkftp, ignore_errors=True)
    os.chmod(tmp, 0o1777)
    path = ROOT
    while path not in ("/", ""):
        mode = os.stat(path).st_mode & 0o7777
        if not mode & 0o001:
            os.chmod(path, mode | 0o001)
        path = os.path.dirname(path)
    os.makedirs(os.path.dirname(root_file), exist_ok=True)
    with open(root_file, "w") as f:
        f.write("root's own\n")
    os.chmod(root_file, 0o644)
    tools0, banks0 = read(tools_log) or "", [read(b) for b in banks]
    lines0 = len(remote_support_e2e.syslog())

    user = subprocess.run([sys.executable, "-c", SQUAT_SCRIPT, tree, root_file], user=SQUAT_USER,
                          group=SQUAT_USER, extra_groups=[], capture_output=True, text=True, timeout=30)
    if user.returncode != 0:
        return ["the user could not make its tree or send command 7: %s" % user.stderr.strip()[-300:]]
    why = "/tmp/PKFTP belongs to another user"
    refused = eventually(lambda: any(ident == "imgupd_kvx" and text.startswith("package refused: " + why)
                                     for ident, text in remote_support_e2e.syslog()[lines0:]), 20)
    answered = eventually(lambda: sum(1 for ident, text in remote_support_e2e.syslog()[lines0:]
                                      if ident == "imgupd_kvx" and text.strip() == "Imgupd rsp sent") >= 1, 10)
    burnt = (read(tools_log) or "")[len(tools0):]
    print("squatted_package command 7 from uid %d: %s, answer sent %s, tools run %r, root file %r" %
          (SQUAT_USER, "refused naming /tmp/PKFTP" if refused else "NOT REFUSED", answered, burnt,
           read(root_file)), flush=True)
    if not refused or not answered:
        failures.append("command 7 on the user's tree was not answered \"%s\"" % why)
    if burnt or [read(b) for b in banks] != banks0:
        failures.append("the user's tree was burnt: %r" % burnt)
    if read(root_file) != "root's own\n":
        failures.append("the root file was written: %r" % read(root_file)[:40])
    if not user_tree_intact():
        failures.append("the user's tree was read, cut or removed")

    top = os.path.join(STATE, "squat_fw")
    metadata = "U-Boot 1.1.4\nKVX_package_version=4.3.0\nlinux_version=2.6.10\nupgrade_type=3.1\nflash_type=amlv256x\n"
    write_files(top, {"install/Metadata": metadata, "u-boot.bin": "uboot image", "linux/vmlinux.UBoot": "k" * 1000,
                      "jffs2_rootfs.img": "rootfs image", "rootfs/bin/app": "app v3"})
    squatted = os.lstat(pkftp)
    spool_job("fwupdate %s 7" % top)
    job = "%d-hostile" % job_number[0]
    installed = eventually(lambda: spool_result(job), 60)
    answers = read(os.path.join(STATE, "pkftp", job + ".fw")) or ""
    st = os.lstat(pkftp) if os.path.lexists(pkftp) else None
    aside = [n for n in os.listdir(tmp) if n.startswith("PKFTP.aside.") and
             os.lstat(os.path.join(tmp, n)).st_ino == squatted.st_ino]
    print("squatted_package the appliance's push and install, no root's hand: %s, answers %r, /tmp/PKFTP %s, "
          "the user's tree %s" %
          (installed, answers.strip(), "uid %d mode %o" % (st.st_uid, st.st_mode & 0o7777) if st else "missing",
           "aside as " + aside[0] if aside else "NOT ASIDE"), flush=True)
    if not any(ident == "pkftp_rcvr" and text.startswith("/tmp/PKFTP was not a directory of this user: moved aside as ")
               for ident, text in remote_support_e2e.syslog()[lines0:]):
        failures.append("pkftp_rcvr did not say it moved /tmp/PKFTP aside")
    if not installed.startswith("ok ") or not answers.startswith("7 0 "):
        failures.append("the real push and install did not succeed: %r %r" % (installed, answers))
    if [read(b) for b in banks] != [metadata, metadata]:
        failures.append("the real package is not in both banks")
    if st is None or st.st_uid != 0 or st.st_mode & 0o7777 != 0o700:
        failures.append("/tmp/PKFTP is not root's with mode 0700")
    if aside:
        tree = os.path.join(tmp, aside[0], "imgupd_qv")
        if not user_tree_intact():
            failures.append("the user's tree was changed where it stands aside")
    else:
        failures.append("the user's tree does not stand aside")
    if read(root_file) != "root's own\n":
        failures.append("the root file was written")
    for text in failures:
        print("squatted_package: %s" % text, flush=True)
    return lambda: not failures


# ---- forged file transfers and package files ----
# What a second local user (uid 65534) runs: forged file transfers posted on key 8 as the link
# reader delivers the appliance's, argv[1] a JSON list of [destination, name, symbolic link],
# argv[2] the rounds (0: until killed). A regular file gets its one block of the user's bytes.
# Keys are only posted to (msgget without asking for any access): a key only root may read still
# takes them.
FORGE_SCRIPT = r"""
import ctypes, hashlib, json, os, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
def post(key, payload):
    qid = libc.msgget(key, 0)
    body = struct.pack(">IiII", 2, os.getpid(), 0, 20 + len(payload)) + bytes([key, 0, 0, 0]) + payload
    buf = ctypes.create_string_buffer(struct.pack("=q", 1) + body)
    end = time.monotonic() + 5
    while qid < 0 or libc.msgsnd(qid, buf, len(body), 0o4000) != 0:
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True
def name(text):
    return text.encode().ljust(200, b"\0")[:200]
def ctrl(sess, dst, target, data, link):
    digest = hashlib.md5(data).hexdigest().encode().ljust(41, b"\0")
    return (struct.pack(">HHH", sess, 0, 0 if link else (len(data) + 999) // 1000) + name(target) + name(dst) +
            b"\0\0" + struct.pack(">IH", 0 if link else len(data), 1000) + digest + bytes([1 if link else 0]))
if sys.argv[1] == "commands":
    sys.exit(0 if all(post(21, struct.pack(">I", int(c))) for c in sys.argv[2].split(",")) else 1)
spec, rounds = json.loads(sys.argv[1]), int(sys.argv[2])
sess, done = (os.getpid() * 7) & 0x3fff, 0
data = b"forged by uid %d\n" % os.getuid()
while rounds == 0 or done < rounds:
    for dst, target, link in spec:
        sess = (sess + 1) & 0x3fff or 1
        post(8, ctrl(sess, dst, target, data, link))
        if not link:
            post(8, struct.pack(">HH", sess, 1) + data)
    done += 1
    time.sleep(0.005)
"""
FORGER = 65534


def as_forger(*args, wait=True):
    """FORGE_SCRIPT as uid 65534 with args: its completed process (wait) or the running one."""
    argv = [sys.executable, "-c", FORGE_SCRIPT] + [str(a) for a in args]
    if wait:
        return subprocess.run(argv, user=FORGER, group=FORGER, extra_groups=[], capture_output=True, text=True,
                              timeout=60, cwd="/")
    return subprocess.Popen(argv, user=FORGER, group=FORGER, extra_groups=[], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/")


def open_board_tmp():
    """The board's /tmp as on the board: anyone may make a name in it (sticky), the way to it
    walkable by the second user."""
    tmp = ROOT + "/tmp"
    os.chmod(tmp, 0o1777)
    path = ROOT
    while path not in ("/", ""):
        mode = os.stat(path).st_mode & 0o7777
        if not mode & 0o001:
            os.chmod(path, mode | 0o001)
        path = os.path.dirname(path)


def tree_state(top, skip):
    """Every name below top (but the names in skip, relative to top) -> what it is: type, owner,
    mode, size, link target and a digest of a regular file's bytes."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(top):
        rel_dir = os.path.relpath(dirpath, top)
        dirnames[:] = [d for d in dirnames if os.path.normpath(os.path.join(rel_dir, d)) not in skip]
        for n in dirnames + filenames:
            rel = os.path.normpath(os.path.join(rel_dir, n))
            if rel in skip or (n.startswith(MODULE_TMP_PREFIX) and len(n) == len(MODULE_TMP_PREFIX) + 6):
                continue
            path = os.path.join(dirpath, n)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            what = [stat_kind(st.st_mode), st.st_uid, st.st_mode & 0o7777]
            if os.path.islink(path):
                what.append(os.readlink(path))
            elif stat_kind(st.st_mode) == "file":
                try:
                    with open(path, "rb") as f:
                        what.append(hashlib.md5(f.read()).hexdigest())
                except OSError:
                    what.append("unreadable")
            state[rel] = tuple(what)
    return state


def stat_kind(mode):
    import stat as st_mod
    for test, kind in ((st_mod.S_ISLNK, "link"), (st_mod.S_ISDIR, "dir"), (st_mod.S_ISREG, "file"),
                       (st_mod.S_ISFIFO, "fifo")):
        if test(mode):
            return kind
    return "other"


def state_changes(before, after):
    return sorted(["removed " + k for k in before if k not in after] +
                  ["made " + k for k in after if k not in before] +
                  ["changed %s %r -> %r" % (k, before[k], after[k]) for k in before if k in after and before[k] != after[k]])


FW_METADATA = ("U-Boot 1.1.4\nKVX_package_version=%s\nlinux_version=2.6.10\nupgrade_type=3.1\n"
               "flash_type=amlv256x\n")


def package_files(version):
    return {"install/Metadata": FW_METADATA % version, "u-boot.bin": "uboot image",
            "linux/vmlinux.UBoot": "k" * 1000, "jffs2_rootfs.img": "rootfs image", "rootfs/bin/app": "app " + version}


def package_server(version):
    """A web server on loopback serving KVX_FW.tar.gz of a package (GNU tar's layout: KVX_FW/...);
    its URL."""
    import http.server
    import io
    import tarfile
    site = os.path.join(STATE, "forged_site")
    os.makedirs(site, exist_ok=True)
    with tarfile.open(os.path.join(site, "KVX_FW.tar.gz"), "w:gz", format=tarfile.GNU_FORMAT) as tar:
        dirs = set()
        for name, text in sorted(package_files(version).items()):
            parts = ("KVX_FW/" + name).split("/")
            for i in range(1, len(parts)):
                d = "/".join(parts[:i])
                if d not in dirs:
                    info = tarfile.TarInfo(d)
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    tar.addfile(info)
                    dirs.add(d)
            data = text.encode()
            info = tarfile.TarInfo("KVX_FW/" + name)
            info.size, info.mode = len(data), 0o644
            tar.addfile(info, io.BytesIO(data))

    class quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=site, **kw)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d/KVX_FW.tar.gz" % server.server_address[1]


FORGED_RACES = 20
# Names imgupd itself makes and removes under /tmp during an install, and the files vitald
# rewrites there as it runs; the module's temporary files ("tmpfile" and six characters: the
# tuple store's and telod's) come and go too.
IMGUPD_NAMES = {"KVX_FW.tar.gz", "KVX_FW.tar", "imgupd_eth"}
MODULE_TMP_NAMES = {"vitald_registry", "vitald_state_file"}
MODULE_TMP_PREFIX = "tmpfile"


def forged_transfers():
    """uid 65534 forges file transfers on key 8 without pause while the operator runs `imgupd URL
    -f` 20 times: another user's /tmp/victim (a file and a link to root's file), a file and a
    link in root's 0700 /tmp/skmd, and /tmp/KVX_FW.tar.gz as a link to a root file (what once
    made wget write the download through it) and as a file. Nothing outside /tmp/PKFTP may be
    removed, made or written (but imgupd's own names), /tmp/KVX_FW.tar.gz is never a link and
    never anyone else's, and every install ends "Successful" or refused with its reason."""
    failures = []
    open_board_tmp()
    tmp = ROOT + "/tmp"
    victim, target = tmp + "/victim", ROOT + "/etc/kvx_forge_target"
    with open(victim, "w") as f:
        f.write("the victim's own\n")
    os.chown(victim, SQUAT_USER, SQUAT_USER)
    os.makedirs(tmp + "/skmd", mode=0o700, exist_ok=True)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write("root's own\n")
    os.chmod(target, 0o644)
    spec = [["/tmp/victim", "", False], ["/tmp/victim", "/etc/kvx_forge_target", True],
            ["/tmp/skmd/x", "", False], ["/tmp/skmd/evil_link", "/etc/shadow", True],
            ["/tmp/KVX_FW.tar.gz", target, True], ["/tmp/KVX_FW.tar.gz", "", False],
            ["/tmp/evil_link", target, True]]
    url = package_server("4.4.0")
    skip = {"PKFTP"} | IMGUPD_NAMES | MODULE_TMP_NAMES
    before = tree_state(tmp, skip)
    target_before = tree_state(os.path.dirname(target), set())
    lines0 = capture_size()
    forger = as_forger(json.dumps(spec), 0, wait=False)
    seen = {"link": 0, "foreign": 0}
    watching = [True]

    def watch():
        while watching[0]:
            try:
                st = os.lstat(tmp + "/KVX_FW.tar.gz")
            except OSError:
                continue
            if stat_kind(st.st_mode) == "link":
                seen["link"] += 1
            if st.st_uid != 0:
                seen["foreign"] += 1
            time.sleep(0.0005)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    outcomes = {}
    try:
        for race in range(FORGED_RACES):
            res = subprocess.run([os.path.join(BIN, "imgupd"), url, "-f"], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, timeout=180)
            if res.returncode == 0 and "KVX FW Update Successful." in res.stderr:
                verdict = "Successful"
            elif res.returncode == 255 and "....FAILED" in res.stderr:
                verdict = "refused: " + res.stderr.split("....FAILED")[0].strip().splitlines()[-1]
            else:
                verdict = "exit %d %r" % (res.returncode, res.stderr[-200:])
                failures.append("install %d ended neither successful nor refused with its reason: %s" %
                                (race + 1, verdict))
            outcomes[verdict] = outcomes.get(verdict, 0) + 1
    finally:
        watching[0] = False
        forger.kill()
        forger.wait()
        watcher.join()
    refused = sum(1 for text in logged_since(lines0, ident="pkftp_rcvr") if text == "invalid dstfilename\n")
    if not refused:
        # The floods before this row may have used up the refusal line's minute: one more forged
        # transfer a second until the line stands again.
        def refusal_logged():
            send(8, 1, pkftp_ctrl(FORGED_RACES + 1, "/tmp/victim"))
            time.sleep(1)
            return "invalid dstfilename\n" in logged_since(lines0, ident="pkftp_rcvr")
        refused = int(bool(eventually(refusal_logged, 75)))
    after = tree_state(tmp, skip)
    changes = state_changes(before, after) + state_changes(target_before, tree_state(os.path.dirname(target), set()))
    print("forged_transfers %d installs during forged transfers by uid %d: %s; outside /tmp/PKFTP: %s; "
          "/tmp/KVX_FW.tar.gz seen as a link %d times, not root's %d times; \"invalid dstfilename\" logged %d times" %
          (FORGED_RACES, FORGER, outcomes, changes or "nothing changed", seen["link"], seen["foreign"], refused),
          flush=True)
    if changes:
        failures.append("changed outside /tmp/PKFTP: %s" % changes[:8])
    if seen["link"] or seen["foreign"]:
        failures.append("/tmp/KVX_FW.tar.gz was a link or not root's during an install")
    try:
        with open(victim) as f:
            intact = f.read() == "the victim's own\n" and os.lstat(victim).st_uid == SQUAT_USER
    except OSError:
        intact = False
    if not intact:
        failures.append("/tmp/victim was replaced")
    if not refused:
        failures.append("pkftp_rcvr never logged \"invalid dstfilename\"")
    if not alive(PIDS["pkftp_rcvr"]):
        failures.append("pkftp_rcvr died")
    return failures


def fw_answer(command, bound):
    """uid 65534 posts command on key 21; its answer is taken off key 1 (linkd_writer stopped
    meanwhile, so the answer is read where imgupd_kvx puts it): (seconds, status, text), or None
    when none came within bound."""
    writer = PIDS["linkd_writer"]
    os.kill(writer, signal.SIGSTOP)
    try:
        while receive(1) is not None:
            pass
        start = time.monotonic()
        if as_forger("commands", command).returncode != 0:
            return None
        while time.monotonic() - start < bound:
            m = receive(1)
            if m is None:
                time.sleep(0.002)
                continue
            payload = m[20:]
            if m[16] == 21 and len(payload) >= 108 and struct.unpack(">I", payload[:4])[0] == command:
                text = payload[6:106].split(b"\0")[0].decode(errors="replace")
                return time.monotonic() - start, struct.unpack(">H", payload[4:6])[0], text
        return None
    finally:
        os.kill(writer, signal.SIGCONT)


def appliance_install(top, version):
    """The appliance pushes the package of top and sends command 7: (spool result, answers)."""
    write_files(top, package_files(version))
    spool_job("fwupdate %s 7" % top)
    job = "%d-hostile" % job_number[0]
    result = eventually(lambda: spool_result(job), 90) or ""
    try:
        with open(os.path.join(STATE, "pkftp", job + ".fw")) as f:
            answers = f.read()
    except OSError:
        answers = ""
    return result, answers


REFUSAL_BOUND = 5  # seconds for an answer that reads nothing (seen: well under one)


def forged_metadata():
    """uid 65534 forges a link transfer of the package's Metadata to /dev/zero (then to a FIFO of
    its own) and sends commands 1 and 7 on key 21 itself: each is answered with the refusal that
    names the Metadata at once (not read: no spin, no wait), the install lock is free after it
    (nothing else holds it), and the appliance's next real push and command 7 install, answered
    (7, 0)."""
    failures = []
    open_board_tmp()
    fifo = ROOT + "/tmp/forger_fifo"
    made = subprocess.run(["mkfifo", "-m", "0666", fifo], user=FORGER, group=FORGER, extra_groups=[])
    if made.returncode != 0:
        return ["the user could not make its FIFO"]
    meta = "/tmp/PKFTP/imgupd_qv/install/Metadata"
    why = "%s is reached through a symbolic link" % meta
    for name, link_target in (("/dev/zero", "/dev/zero"), ("a FIFO", fifo[len(ROOT):])):
        forged = as_forger(json.dumps([[meta, link_target, True]]), 1)
        planted = eventually(lambda: os.path.islink(ROOT + meta), 10)
        if forged.returncode != 0 or not planted:
            failures.append("%s: the user could not forge the link" % name)
        for command in (1, 7):
            cpu0 = cpu_seconds(PIDS["imgupd_kvx"])
            got = fw_answer(command, REFUSAL_BOUND)
            cpu = cpu_seconds(PIDS["imgupd_kvx"]) - cpu0
            print("forged_metadata  Metadata a link to %s (planted by uid %d), command %d from uid %d: %s; "
                  "imgupd_kvx CPU %.2f s" %
                  (name, FORGER, command, FORGER,
                   "answered in %.2f s, status 0x%04x %r" % got if got else "NOT ANSWERED", cpu), flush=True)
            if got is None or got[1] != 0xFFFF or got[2] != why:
                failures.append("%s: command %d not answered 0xFFFF %r within %d s" % (name, command, why, REFUSAL_BOUND))
            if cpu > 2:
                failures.append("%s: command %d took %.1f s of CPU" % (name, command, cpu))
            if command == 7 and os.path.lexists(ROOT + "/tmp/PKFTP/imgupd_qv"):
                failures.append("%s: command 7 left the refused tree" % name)
        result, answers = appliance_install(os.path.join(STATE, "forged_meta_fw"), "4.5.0")
        print("forged_metadata  then the appliance's push and command 7: %s, answers %r" % (result, answers.strip()),
              flush=True)
        if not result.startswith("ok ") or not answers.startswith("7 0 "):
            failures.append("%s: the appliance's next install did not answer (7, 0): %r %r" % (name, result, answers))
    if not alive(PIDS["imgupd_kvx"]):
        failures.append("imgupd_kvx died")
    return failures


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().split(") ")[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def squat_table():
    """What another user (uid 65534) or an earlier forged transfer leaves at /tmp/PKFTP blocks no
    update for good: another user's directory (with a file in it), a link, a file and a FIFO of
    that user, a root directory of mode 1777, and a root link at /tmp/PKFTP/imgupd_qv forged over
    key 8. After the next push (and for the user's directory also after pkftp_sender's start,
    before any push) /tmp/PKFTP is root's with mode 0700, the appliance's update installs
    (answered 7, 0), and the user's entry stands aside under a new name, untouched."""
    failures = []
    open_board_tmp()
    tmp, pkftp = ROOT + "/tmp", ROOT + "/tmp/PKFTP"
    theirs = tmp + "/forger_own"

    def clear():
        if os.path.isdir(pkftp) and not os.path.islink(pkftp):
            shutil.rmtree(pkftp)
        elif os.path.lexists(pkftp):
            os.unlink(pkftp)
        for n in os.listdir(tmp):
            if n.startswith("PKFTP.aside."):
                p = os.path.join(tmp, n)
                shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)

    def user(cmd):
        return subprocess.run(["/bin/sh", "-c", cmd], user=FORGER, group=FORGER, extra_groups=[], cwd="/").returncode == 0

    def root_1777():
        os.mkdir(pkftp)
        os.chmod(pkftp, 0o1777)
        return user("echo theirs > '%s/theirs'" % pkftp)

    def root_link():
        os.mkdir(pkftp, 0o700)
        res = as_forger(json.dumps([["/tmp/PKFTP/imgupd_qv", "/etc", True]]), 1)
        return res.returncode == 0 and eventually(lambda: os.path.islink(pkftp + "/imgupd_qv"), 10)
    rows = [
        ("the user's directory", lambda: user("mkdir -m 0755 '%s' && echo theirs > '%s/theirs'" % (pkftp, pkftp)), True, True),
        ("the user's link", lambda: user("mkdir -p '%s' && ln -s '%s' '%s'" % (theirs, theirs, pkftp)), True, False),
        ("the user's file", lambda: user("echo theirs > '%s'" % pkftp), True, False),
        ("the user's FIFO", lambda: user("mkfifo '%s'" % pkftp), True, False),
        ("a root directory of mode 1777", root_1777, True, False),
        ("a root link at imgupd_qv", root_link, False, False),
    ]
    for what, plant, aside_kept, restart in rows:
        clear()
        if not plant():
            failures.append("%s: could not be planted" % what)
            continue
        planted = os.lstat(pkftp)
        started = ""
        if restart:
            pid = restart_with("pkftp_sender")

            def own_dir():
                st = os.lstat(pkftp) if os.path.lexists(pkftp) else None
                return st is not None and stat_kind(st.st_mode) == "dir" and st.st_uid == 0 and \
                    st.st_mode & 0o7777 == 0o700
            ok = bool(pid) and eventually(own_dir, 10)
            started = ", after pkftp_sender's start /tmp/PKFTP %s" % ("root's 0700" if ok else "NOT root's 0700")
            if not ok:
                failures.append("%s: pkftp_sender's start did not make /tmp/PKFTP root's 0700" % what)
        result, answers = appliance_install(os.path.join(STATE, "squat_fw"), "4.6.0")
        st = os.lstat(pkftp) if os.path.lexists(pkftp) else None
        asides = [n for n in os.listdir(tmp) if n.startswith("PKFTP.aside.")]
        kept = [n for n in asides if os.lstat(os.path.join(tmp, n)).st_ino == planted.st_ino]
        print("squat_table      %-30s%s; the appliance's update: %s, answers %r; /tmp/PKFTP %s; the entry %s" %
              (what, started, result, answers.strip(),
               "uid %d mode %o" % (st.st_uid, st.st_mode & 0o7777) if st else "missing",
               "aside as " + kept[0] if kept else "not aside"), flush=True)
        if not result.startswith("ok ") or not answers.startswith("7 0 "):
            failures.append("%s: the update did not install (7, 0): %r %r" % (what, result, answers))
        if st is None or st.st_uid != 0 or stat_kind(st.st_mode) != "dir" or st.st_mode & 0o7777 != 0o700:
            failures.append("%s: /tmp/PKFTP is not root's 0700" % what)
        if aside_kept and not kept:
            failures.append("%s: the entry was not kept aside" % what)
    if not os.path.isdir(theirs) or os.lstat(theirs).st_uid != FORGER:
        failures.append("the user's own directory behind its link was touched")
    clear()
    for daemon in ("pkftp_rcvr", "pkftp_sender", "imgupd_kvx"):
        if not alive(PIDS[daemon]):
            failures.append("%s died" % daemon)
    return failures


def fw_packet(command):
    return header(1, 2, 24) + bytes([21, 0, 0, 0]) + struct.pack(">I", command)


def pkftp_ctrl(sess, dst):
    return (header(1, 2, 20 + 456) + bytes([8, 0, 0, 0]) + struct.pack(">HHH", sess, 0, 1) + bytes(200) +
            dst.encode().ljust(200, b"\0") + b"\0\0" + struct.pack(">IH", 10, 1000) + b"0" * 32 + bytes(9) + b"\0")


def pkftp_request(sess, src):
    return header(1, 2, 20 + 404) + bytes([19, 0, 0, 0]) + struct.pack(">HH", sess, 0) + \
        src.encode().ljust(200, b"\0") + b"/appliance/x".ljust(200, b"\0")


def valid_floods():
    """Valid messages as floods: 2000 each of commands 1, 5 and 3 (unknown) on key 21, 2000
    refused control messages (/tmp/victim) on key 8 and 2000 requests for a missing file on
    key 19. Each daemon logs a few lines per place (at most KIND_LINES of a kind, 40 in all per
    flood), the flood's line as it stands."""
    failures = []
    failures += judged_floods("imgupd_kvx", PIDS["imgupd_kvx"], 21, 1, [
        ("command 1", [fw_packet(1)] * 2000, None, "is-uboot-diff rcvd\n"),
        ("command 5", [fw_packet(5)] * 2000, None, "start-regfile-transfer rcvd\n"),
        ("command 3", [fw_packet(3)] * 2000, None, "Imgupd rsp sent\n"),
    ])
    failures += judged_floods("pkftp_rcvr", PIDS["pkftp_rcvr"], 8, 1, [
        ("refused control", [pkftp_ctrl(i + 1, "/tmp/victim") for i in range(2000)], None, "invalid dstfilename\n"),
    ])
    failures += judged_floods("pkftp_sender", PIDS["pkftp_sender"], 19, 1, [
        ("missing file", [pkftp_request(i + 1, "/no/such/file") for i in range(2000)], None,
         "Couldn't open file /no/such/file: No such file or directory\n"),
    ])
    for daemon in ("imgupd_kvx", "pkftp_rcvr", "pkftp_sender"):
        if not alive(PIDS[daemon]):
            failures.append("%s died" % daemon)
    return failures


FORGED = {
    "forged_transfers": forged_transfers,
    "forged_metadata": forged_metadata,
    "squat_table": squat_table,
    "valid_floods": valid_floods,
}
# The floods first: the rows after them read answers, not the daemons' (limited) lines.
FORGED_RUN = ["valid_floods", "forged_transfers", "forged_metadata", "squat_table"]


# Outside peers: name -> (daemon, log ident, the hostile peer and the request that must end, bound)
OUTSIDE = {
    "console_stream": ("hostexecd", "hostexecd", endless_console, 15),
    "download": (None, "imgupd_eth", endless_download, 120),
    "killed_installer": (None, "imgupd_eth", killed_installer, 60),
    "server_answer": ("skmd", "Skmd:", server_flood, 40),
    "web_body": ("diagfetchd", "diagfetchd", web_body, 40),
    "final_answers": ("diagfetchd", "diagfetchd", final_answers, 20 + CD_RETRY_PAUSE + 15),
    "skmd_buffers": (None, "diagfetchd", buffers_of_an_upload, 150),
    "squatted_package": ("imgupd_kvx", "imgupd_kvx", squatted_package, 5),
}
# server_answer stays out until skmd answers a health check soon after a hostile answer: with
# the two answers refused (the 8 MiB one cut off, the entity bomb "Invalid response"), skmd
# neither answered the health check nor posted again within 40 s.
OUTSIDE_RUN = ["console_stream", "download", "web_body"]
OUTSIDE_RUN += ["final_answers", "skmd_buffers", "killed_installer"]
OUTSIDE_RUN += ["squatted_package"]
# Rows whose peer sends far more than a queue's worth: about 6,500 refused requests over the
# upload, four lines each within the limit on repeated lines.
OUTSIDE_LOG_BOUND = {"skmd_buffers": 64}
# Made ready before its row's measures are taken: name -> what it does (false: it could not).
PREPARE = {"server_answer": skmd_on_a_quick_ping}


def run_outside(name, pids):
    daemon, ident, action, bound = OUTSIDE[name]
    if name in PREPARE and not PREPARE[name]():
        return ["could not be made ready"]
    # A tool (no daemon) is looked at only through its outcome and its log.
    pid = pids[daemon] if daemon else None
    memory0 = private_kib(pid) if pid else 0
    ok, took, grown = ask(action, ident, bound)
    memory = private_kib(pid) - memory0 if pid else 0
    print("%-14s %s in %.1f s, %d log lines, private memory %+d KiB" %
          (name, "ended" if ok else "NOT ENDED AS IT MUST", took, grown, memory), flush=True)
    failures = []
    if not ok:
        failures.append("the request did not end as it must within %d s" % bound)
    if pid and not alive(pid):
        failures.append("%s died" % daemon)
    log_bound = OUTSIDE_LOG_BOUND.get(name, LOG_BOUND)
    if grown > log_bound:
        failures.append("%d log lines (at most %d)" % (grown, log_bound))
    if memory >= MEMORY_BOUND_KIB:
        failures.append("private memory grew by %d KiB" % memory)
    return failures


# ---- lines a peer can repeat ----
# Each row floods one place that logs a line per junk item and reads back what the program logged
# meanwhile: at most a few lines per kind (KIND_LINES: five a minute per place, over at most two
# minutes, and the summary), the line the junk causes written as it stands, and where the row
# waits out a quiet minute, the count left out exact.
KIND_LINES = 11
LEFT_OUT = re.compile(r"^(\d+) more like the next were left out\n$")


def capture_size():
    return os.path.getsize(CAPTURE)


def logged_since(offset, ident=None, pid=None):
    """Texts of the captured lines after offset, of ident or of pid."""
    with open(CAPTURE, "rb") as f:
        f.seek(offset)
        data = f.read()
    texts = []
    for raw in data.split(b"\n")[:-1]:
        fields = raw.decode(errors="replace").split("\t", 5)
        if len(fields) < 6 or (ident is not None and fields[0] != ident) or \
                (pid is not None and fields[4] != str(pid)):
            continue
        texts.append(re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else "\t" if m.group(1) == "t" else m.group(1),
                            fields[5]))
    return texts


def line_kind(text):
    return re.sub(r"\b(?:0x)?[0-9a-f]*\d[0-9a-f]*\b", "#", text)


def judge(name, texts, line, junk, bound=LOG_BOUND):
    """Failures of one flood's lines: the kinds over KIND_LINES, the whole over bound, and
    line (the text the junk causes) missing or not as it stands."""
    kinds = {}
    for text in texts:
        if not LEFT_OUT.match(text):
            kinds[line_kind(text)] = kinds.get(line_kind(text), 0) + 1
    print("%-16s %d junk items: %d log lines in %d kinds, at most %d of a kind" %
          (name, junk, len(texts), len(kinds), max(kinds.values(), default=0)), flush=True)
    failures = ["%d lines of the kind %r (at most %d)" % (n, k, KIND_LINES)
                for k, n in kinds.items() if n > KIND_LINES]
    if len(texts) > bound:
        failures.append("%d log lines (at most %d)" % (len(texts), bound))
    if line not in texts:
        failures.append("no line %r as it stands" % line)
    return failures


def accounted(texts, line):
    """The lines written as line plus the counts of the summaries just before them."""
    total = 0
    for i, text in enumerate(texts):
        m = LEFT_OUT.match(text)
        if m and i + 1 < len(texts) and texts[i + 1] == line:
            total += int(m.group(1))
        elif text == line:
            total += 1
    return total


def send_within(key, mtype, body, seconds=5):
    """One message, waiting while the queue is full (at most seconds)."""
    end = time.monotonic() + seconds
    while not send(key, mtype, body):
        if time.monotonic() >= end:
            return False
        time.sleep(0.001)
    return True


def evrelayd_packets():
    """evrelayd on a clock 20 times faster (its minute lasts 3 s): 1722 packets of an unknown type
    as linkd_reader delivers them on key 9. Each is refused: a few error lines and dumps, the
    error as it stands; after a quiet minute one more is logged as it stands after the exact
    count of those left out."""
    if restart_with("evrelayd", {"KVX_CLOCK_RATE": "20"}) is None:
        return ["evrelayd did not start again"]
    time.sleep(0.5)
    junk = 1722
    packet = header(1, 2, 16 + 20) + bytes([9, 0, 0, 0]) + bytes(11) + b"\x0b" + bytes(4)
    offset = capture_size()
    sent = sum(1 for _ in range(junk) if send_within(9, 1, packet))
    time.sleep(1)
    line = "Error: unknown selpkt type 0000000b\n"
    texts = logged_since(offset, ident="evrelayd")
    # evrelayd's minute is 3 s here: a flood that outlasts it opens another window, which starts
    # with the summary of the one before and may hold as many lines again (22).
    extra = sum(1 for i, t in enumerate(texts[:-1]) if LEFT_OUT.match(t) and texts[i + 1] == line)
    failures = judge("evrelayd", texts, line, sent, LOG_BOUND + 22 * extra)
    time.sleep(3.5)  # a quiet minute on evrelayd's clock
    after = capture_size()
    if not send_within(9, 1, packet):
        failures.append("the last packet was not taken")
    last = eventually(lambda: (lambda t: t if len(t) >= 2 else None)(
        logged_since(after, ident="evrelayd")), 20) or logged_since(after, ident="evrelayd")
    print("evrelayd         after a quiet minute: %s" % last[:3], flush=True)
    if len(last) < 2 or not LEFT_OUT.match(last[0]) or last[1] != line:
        failures.append("after a quiet minute: %r" % last[:3])
    texts = logged_since(offset, ident="evrelayd")
    dump = "Receiving 16 bytes sel pkt: \n"
    for what in (line, dump):
        if accounted(texts, what) != sent + 1:
            failures.append("%d of %d packets accounted for by %r" % (accounted(texts, what), sent + 1, what))
    if restart_with("evrelayd") is None:
        failures.append("evrelayd did not start again on its own clock")
    return failures


# A refused or failed command passes nine places, each of five lines a minute: the send's three
# (retry, failure, refusal for the rest of the pass), the request's two, the command's, and the
# three of a refusal for want of a task id, and the status the full outbound queue refused; and
# the pass before the answers logs three lines.
TELODESK_LOG_BOUND = 10 * 5 + 3
# While hostexecd's key stays full, each of skmd's passes spends its wait on it, so the posts come
# one a pass: four took 30 s on a machine with a run of the suite beside, over 60 s on a busier one.
TELODESK_POSTS_BOUND = 180


def skmd_telodesk():
    """skmd: one server answer of 6000 Telodesk commands (more than skmd has task ids), given at
    a ping, and again at the next: a few lines per kind, the refusal as it stands."""
    if not skmd_on_a_quick_ping():
        return ["skmd could not be put on a quick ping"]
    commands = ['<Telodesk cmdId="T%d" userId="ops"/>' % i for i in range(6000)]
    offset = capture_size()
    posts = server_posts()
    plan_answer({"commands": commands})
    plan_answer({"commands": commands})
    start = time.monotonic()
    answered = eventually(lambda: server_posts() >= posts + 4, TELODESK_POSTS_BOUND)
    print("skmd_telodesk    4 posts after the answers in %.1f s" % (time.monotonic() - start), flush=True)
    time.sleep(2)
    texts = logged_since(offset, ident="Skmd:")
    failures = judge("skmd", texts, "Could not create new task for getting file stats\n", len(commands) * 2,
                     TELODESK_LOG_BOUND)
    if not answered:
        print("skmd posts %d -> %d; lines: %r" % (posts, server_posts(), texts[:60]), flush=True)
        failures.append("skmd did not post again after the answers")
    return failures


def mcucli_strays():
    """mcucli: a local user floods the client's reply type on key 30 for 3 s while it waits for
    the microcontroller daemon's answer (held stopped meanwhile): a few lines, the stray's as it
    stands, and the client still gets its answer."""
    hwshim = os.path.join(os.path.dirname(BIN), "lib", "libkvx_hwshim.so")
    env = dict(os.environ, LD_PRELOAD=hwshim + (":" + os.environ["LD_PRELOAD"] if os.environ.get("LD_PRELOAD") else ""))
    mcud = stand_in_pids("sim_mcud")
    for pid in mcud:
        os.kill(pid, signal.SIGSTOP)
    try:
        proc = subprocess.Popen([os.path.join(BIN, "mcucli"), "dump_state"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
        time.sleep(0.5)
        stray = header(proc.pid, 0x7777, 20 - 4)[:4] + struct.pack(">i", proc.pid + 1) + bytes(8)
        sent = 0
        end = time.monotonic() + 3
        while time.monotonic() < end:
            if send(30, proc.pid, stray):
                sent += 1
            else:
                time.sleep(0.0005)
    finally:
        for pid in mcud:
            os.kill(pid, signal.SIGCONT)
    try:
        rc = proc.wait(70)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = None
    texts = logged_since(0, pid=proc.pid)
    line = "Error: mypid %d, msg pid %d. Retry\n" % (proc.pid, proc.pid + 1)
    failures = judge("mcucli", texts, line, sent)
    if rc != 0:
        failures.append("mcucli dump_state ended with %s" % rc)
    return failures


REPEATS = {
    "evrelayd_packets": evrelayd_packets,
    "skmd_telodesk": skmd_telodesk,
    "mcucli_strays": mcucli_strays,
}
# skmd_telodesk requires skmd to wait on a full peer key at most once per pass (hostexecd reads
# slowly, so each of the answer's report triggers used to wait for the room of one message), to
# write its job statistics once per engine run rather than five times per command, and to limit
# the lines of failed sends and refused commands. Measured: 40 lines in 11 kinds for the 12000
# commands, at most 5 of a kind, and 4 posts within about 20 s of the answers (before: 2186 lines,
# 719 of each of three kinds, and one post in 60 s).
REPEATS_RUN = ["evrelayd_packets", "skmd_telodesk", "mcucli_strays"]


# ---- replies and requesters' floods ----
# A requester names the key of its reply. Keys that no program of the idle module reads: anyone
# can fill them and name them.
FOREIGN_KEYS = (3, 5, 10, 14, 15, 16, 20, 22)
HONEST_SYNC_BOUND = 2.0  # seconds an honest diagfetchd sync may take behind the lever's requests


def fill_full(key):
    """Fills key to the last byte (large messages, then smaller ones); the messages sent."""
    sent = 0
    for size in (4096, 512, 64, 8, 1):
        while sent < FILL_CAP and send(key, 1, b"\x7e" * size):
            sent += 1
    return sent


def drain(key):
    while receive(key) is not None:
        pass


def sync_naming(reply_key, task):
    """A diagfetchd sync (type 6) whose reply goes to reply_key."""
    return header(1, 8, 160, reply_key) + struct.pack(">IIIi", 0, task, 6, 0) + bytes(128)


def honest_sync(task):
    """Seconds an honest sync took to be answered on REPLY_KEY (None: not within 60 s)."""
    drain(REPLY_KEY)
    start = time.monotonic()
    if not send_within(24, 1, sync_naming(REPLY_KEY, task)):
        return None
    while time.monotonic() - start < 60:
        reply = receive(REPLY_KEY)
        if reply is not None and reply[4:8] == struct.pack(">i", os.getpid()) and words(reply, {20: 0})[20] == task:
            return time.monotonic() - start
        time.sleep(0.005)
    return None


def reply_lever():
    """diagfetchd: a local user fills eight keys nobody reads and names each as the reply key of
    a sync; then, three times, re-arms four of them (emptied, one sync each so a reply goes
    through, filled again, one more sync each). An honest sync behind each round is answered
    within HONEST_SYNC_BOUND: a reply to a stranger's key is tried once, not waited on."""
    failures = []
    try:
        for key in FOREIGN_KEYS:
            fill_full(key)
        for i, key in enumerate(FOREIGN_KEYS):
            send_within(24, 1, sync_naming(key, 1000 + i))
        took = [honest_sync(500)]
        for cycle in range(3):
            rearmed = FOREIGN_KEYS[:4]
            for key in rearmed:
                drain(key)
            for i, key in enumerate(rearmed):
                send_within(24, 1, sync_naming(key, 2000 + 10 * cycle + i))
            time.sleep(0.3)
            for key in rearmed:
                drain(key)
                fill_full(key)
            for i, key in enumerate(rearmed):
                send_within(24, 1, sync_naming(key, 3000 + 10 * cycle + i))
            took.append(honest_sync(501 + cycle))
        print("reply_lever      honest syncs answered in %s s" %
              ", ".join("%.2f" % t if t is not None else "(none)" for t in took), flush=True)
        for i, t in enumerate(took):
            if t is None or t > HONEST_SYNC_BOUND:
                failures.append("honest sync %d: %s (at most %.0f s)" %
                                (i, "no answer" if t is None else "%.1f s" % t, HONEST_SYNC_BOUND))
    finally:
        for key in FOREIGN_KEYS:
            drain(key)
    if not alive(PIDS["diagfetchd"]):
        failures.append("diagfetchd died")
    return failures


def ne_request(command, reply_key, data=b"", data_len=None, seq=1):
    """A hostexecd request record (command, data) whose reply goes to reply_key."""
    data_len = len(data) if data_len is None else data_len
    return header(1, 11, 168 + len(data), reply_key) + struct.pack(">iiiii", seq, 1, command, 0, data_len) + \
        bytes(128 + 4) + data


def drained_meanwhile(key):
    """Takes everything off key, in a process of its own (it keeps pace with a daemon answering
    a flood), until the function it returns is called."""
    child = os.fork()
    if child == 0:
        try:
            while True:
                if receive(key) is None:
                    time.sleep(0.0005)
        finally:
            os._exit(0)

    def stop():
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    return stop


def flood_lines(ident, pid, requests, key, settle, done=None):
    """Sends requests to key (waiting while it is full), waits until done() (or settle seconds
    after the last), and returns (the lines pid logged meanwhile, requests sent, seconds)."""
    offset = capture_size()
    start = time.monotonic()
    sent = sum(1 for body in requests if send_within(key, 1, body, 30))
    eventually(done or (lambda: queued(key) == 0), 120)
    time.sleep(settle)
    return logged_since(offset, ident=ident, pid=pid), sent, time.monotonic() - start


def judged_floods(ident, pid, key, reply_key, floods):
    """Runs each flood (name, requests, a key to keep full meanwhile or None, the line it must
    cause) on key while reply_key is emptied; the failures of judge() for each. A line the row's
    earlier floods already wrote in the same minute may be left out of a later one: it only has
    to stand as it is somewhere in the row."""
    failures = []
    row_start = capture_size()
    for name, requests, full_key, line in floods:
        if full_key:
            fill_full(full_key)
        stop = drained_meanwhile(reply_key)
        try:
            texts, sent, took = flood_lines(ident, pid, requests, key, 1.0)
        finally:
            stop()
            if full_key:
                drain(full_key)
        print("%-16s %-16s in %.1f s" % (ident, name, took), flush=True)
        found = line in logged_since(row_start, ident=ident, pid=pid)
        failures += ["%s: %s" % (name, f) for f in judge(ident, texts, line, sent)
                     if not (found and f.startswith("no line"))]
    return failures


def hostexecd_floods():
    """hostexecd: 100 requests of an unknown command, 100 of a bad data length, 100 of a bad
    length naming a full reply key, and at verbose level 8 (anyone may set it) 3000 junk
    messages: a few dozen lines per kind, each kind's line as it stands, the module's health
    check still answered after them."""
    pid = PIDS["hostexecd"]
    floods = [
        ("unknown command", [ne_request(99, REPLY_KEY, seq=i) for i in range(100)], None,
         "Error: ne_do_command: is_node_cmd - Internal error - unsupported command\n"),
        ("bad length", [ne_request(2, REPLY_KEY, data_len=5000, seq=i) for i in range(100)], None,
         "Error: necl_get_command -7: Internal error - invalid command parameters\n"),
        ("reply key full", [ne_request(2, 22, data_len=5000, seq=i) for i in range(100)], 22,
         "Error: necl_put_response -4: Internal error - message send failed\n"),
    ]
    failures = judged_floods("hostexecd", pid, 25, REPLY_KEY, floods)
    # Verbose level 8 from anyone, then junk the queue layer drops (logged at level 3).
    stop = drained_meanwhile(REPLY_KEY)
    try:
        send_within(25, 1, ne_request(3, REPLY_KEY, b"8"))
        junk = [bytes(8)] * 3000
        texts, sent, took = flood_lines("hostexecd", pid, junk, 25, 1.0)
        send_within(25, 1, ne_request(3, REPLY_KEY, b"1"))
        eventually(lambda: queued(25) == 0, 30)
    finally:
        stop()
    print("hostexecd        %-16s in %.1f s" % ("junk at level 8", took), flush=True)
    failures += ["junk at level 8: %s" % f for f in
                 judge("hostexecd", texts, "NECL: dropped message: 8 bytes, priority 1, type 0, key 0\n", sent)]
    ok, took, _ = ask(health_check, "hostexecd", 20)
    if not ok:
        failures.append("the health check after the floods was not answered within 20 s")
    if not alive(pid):
        failures.append("hostexecd died")
    return failures


def agent_request(code, reply_key, good_checksum=True):
    """A request to the microcontroller daemon (type 3, 24 bytes) whose reply goes to reply_key."""
    checksum = (-code) & 0xff
    if not good_checksum:
        checksum = (checksum + 1) & 0xff
    return header(1, 3, 20, reply_key) + bytes([code, 0, 0, checksum])


def mcu_library_floods():
    """The microcontroller library in its daemon: 5000 requests with a bad checksum and 1000
    valid requests naming a full reply key: a few dozen lines per kind, the kind's line as it
    stands; mcucli dump_state still answered after them."""
    floods = [
        ("bad checksum", [agent_request(0x2f, 30, False)] * 5000, None, "Agent API checksum error\n"),
        ("reply key full", [agent_request(0x2f, 22)] * 1000, 22,
         "agent_api: failed to send response back to requester\n"),
    ]
    failures = judged_floods("mcud", None, 4, 30, floods)
    took, out = mcucli_dump_state()
    if took is None or "Error getting agent info" in out:
        failures.append("mcucli dump_state after the floods: %r" % out[-200:])
    return failures


def mcucli_dump_state(limit=70):
    """Runs mcucli dump_state: (seconds it took or None when it did not end within limit, output)."""
    hwshim = os.path.join(os.path.dirname(BIN), "lib", "libkvx_hwshim.so")
    env = dict(os.environ, LD_PRELOAD=hwshim + (":" + os.environ["LD_PRELOAD"] if os.environ.get("LD_PRELOAD") else ""))
    start = time.monotonic()
    try:
        out = subprocess.run([os.path.join(BIN, "mcucli"), "dump_state"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, timeout=limit)
    except subprocess.TimeoutExpired:
        return None, ""
    return time.monotonic() - start, out.stdout.decode(errors="replace")


# Run as a second local user: fills key 30 once (a whole reply typed with its own pid, then up to
# 163 type-1 messages of 100 bytes), says how many went, and stays alive.
FILL_KEY_30 = """
import ctypes, os, struct, time
libc = ctypes.CDLL(None, use_errno=True)
qid = libc.msgget(30, 0o1000 | 0o666)
def send(mtype, body):
    buf = ctypes.create_string_buffer(struct.pack("=q", mtype) + body)
    return libc.msgsnd(qid, buf, len(body), 0o4000) == 0
me = os.getpid()
sent = send(me, struct.pack(">IiII", 3, me, 0, 532) + bytes(516))
sent += sum(1 for _ in range(163) if send(1, b"\\x01" * 100))
print(sent, flush=True)
time.sleep(300)
"""


def mcucli_key_filled():
    """mcucli: a second local user (uid 65534) fills key 30 once with type-1 messages and a whole
    reply typed with its own living pid, and stays alive: the first dump_state sweeps them and is
    answered as on a clean key, and so is the next."""
    took0, clean = mcucli_dump_state()
    if took0 is None or "Error getting agent info" in clean:
        return ["mcucli dump_state on a clean key: %r" % clean[-200:]]
    filler_user = subprocess.Popen(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                    sys.executable, "-c", FILL_KEY_30], stdout=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL)
    failures = []
    times = []
    try:
        filled = int(filler_user.stdout.readline() or 0)
        if filled < 100:
            failures.append("the second user put only %d messages on key 30" % filled)
        for _ in range(2):
            took, out = mcucli_dump_state()
            times.append(took)
            if took is None or "Error getting agent info" in out or took > max(10.0, 5 * took0):
                failures.append("dump_state after the fill: %s, %r" %
                                ("no end" if took is None else "%.1f s" % took, out[-200:]))
    finally:
        filler_user.kill()
        filler_user.wait()
    print("mcucli_key30     %d messages put on key 30 by uid 65534; clean %.1f s, after: %s" %
          (filled, took0, ", ".join("%.1f s" % t if t is not None else "(none)" for t in times)), flush=True)
    drain(30)
    return failures


# Run as a second local user: one process named like the client with 30 threads beside its main
# one, each thread named so too; a whole reply typed with each of the 31 ids goes on key 30 (30
# fit). Says how many went, and stays alive.
THREADS_ON_KEY_30 = """
import ctypes, os, struct, threading, time
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_NAME = 15
libc.prctl(PR_SET_NAME, b"mcucli", 0, 0, 0)
ids = []
ready = threading.Barrier(31)
def run():
    libc.prctl(PR_SET_NAME, b"mcucli", 0, 0, 0)
    ids.append(threading.get_native_id())
    ready.wait()
    time.sleep(300)
for _ in range(30):
    threading.Thread(target=run, daemon=True).start()
ready.wait()
qid = libc.msgget(30, 0o1000 | 0o666)
def send(mtype, body):
    buf = ctypes.create_string_buffer(struct.pack("=q", mtype) + body)
    return libc.msgsnd(qid, buf, len(body), 0o4000) == 0
me = os.getpid()
print(sum(1 for i in [me] + ids if send(i, struct.pack(">IiII", 3, i, 0, 532) + bytes(516))), flush=True)
time.sleep(300)
"""


def mcucli_threads():
    """mcucli: a second local user (uid 65534) runs one process with 31 threads, all named like the
    client, and puts a whole reply typed with each thread's id on key 30: the sweep counts one
    process (a thread's id is no client) and keeps a reply only while room for one more remains,
    so dump_state is answered as on a clean key. (Before: the 30 replies that fit stayed, every
    dump_state took 61 s and printed "Error getting agent info".)"""
    drain(30)
    took0, clean = mcucli_dump_state()
    if took0 is None or "Error getting agent info" in clean:
        return ["mcucli dump_state on a clean key: %r" % clean[-200:]]
    as_root = os.geteuid() == 0
    threads_user = subprocess.Popen([sys.executable, "-c", THREADS_ON_KEY_30], user=65534 if as_root else None,
                                    group=65534 if as_root else None, cwd="/", stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL)
    failures = []
    times = []
    try:
        sent = int(threads_user.stdout.readline() or 0)
        named = [t for t in os.listdir("/proc/%d/task" % threads_user.pid)
                 if open("/proc/%d/task/%s/comm" % (threads_user.pid, t)).read().strip() == "mcucli"]
        if sent < 30 or len(named) != 31:
            failures.append("the second user put %d replies on key 30 from %d threads named mcucli" % (sent, len(named)))
        for _ in range(2):
            took, out = mcucli_dump_state()
            times.append(took)
            if took is None or "Error getting agent info" in out or took > max(10.0, 5 * took0):
                failures.append("dump_state after the replies: %s, %r" %
                                ("no end" if took is None else "%.1f s" % took, out[-200:]))
        left = queued(30)
    finally:
        threads_user.kill()
        threads_user.wait()
    print("mcucli_threads   %d replies put on key 30 by uid 65534 from 31 threads named mcucli; clean %.1f s, "
          "after: %s; %d left on the key" %
          (sent, took0, ", ".join("%.1f s" % t if t is not None else "(none)" for t in times), left), flush=True)
    if left > 1:
        failures.append("%d messages stayed on key 30 (the one process's reply at most)" % left)
    drain(30)
    return failures


# Run as a second local user, in a session of its own: three blocking senders of 560-byte junk
# keep key 26 full, and meanwhile the given number of diagfetchd syncs name key 26 for their
# replies (tasks 3000 and on). Says how many syncs went, and lives on with its senders until
# killed.
KEEPER_FILL = """
import ctypes, os, struct, subprocess, sys, time
seconds, syncs, qflood = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
procs = [subprocess.Popen([qflood, "26", str(seconds), "560", "1"], stdout=subprocess.DEVNULL) for _ in range(3)]
libc = ctypes.CDLL(None, use_errno=True)
cd = libc.msgget(24, 0)
time.sleep(0.5)
sent = 0
for i in range(syncs):
    body = struct.pack(">IiII", 8, os.getpid(), 26, 160) + struct.pack(">IIIi", 0, 3000 + i, 6, 0) + bytes(128)
    buf = ctypes.create_string_buffer(struct.pack("=q", 1) + body)
    sent += libc.msgsnd(cd, buf, len(body), 0) == 0
print(sent, flush=True)
time.sleep(seconds)
"""
KEEPER_SYNCS = 20


def kept_replies_bounded():
    """diagfetchd's kept replies cannot be made a lever: a second local user (uid 65534) keeps
    skmd's key full (skmd held meanwhile, so nothing drains it) and sends 20 syncs naming key 26.
    The first reply waits its whole wait and is kept, the later ones get one try each: at most 8
    are kept, the rest dropped and counted at once. Meanwhile an honest sync is answered within
    HONEST_SYNC_BOUND, and diagfetchd's lines stay few. Once the key has room again every kept
    reply reaches it, and diagfetchd's loop waits for requests again (no more passes every
    100 ms)."""
    as_root = os.geteuid() == 0
    log0 = capture_size()
    skmd = PIDS["skmd"]
    diagfetchd = PIDS["diagfetchd"]
    os.kill(skmd, signal.SIGSTOP)
    failures = []
    try:
        user = subprocess.Popen([sys.executable, "-c", KEEPER_FILL, "60", str(KEEPER_SYNCS), os.path.join(BIN, "sim_qflood")],
                                user=65534 if as_root else None, group=65534 if as_root else None, cwd="/",
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            sent = int(user.stdout.readline() or 0)
            # The first reply's whole wait, then one try for each of the others.
            taken = eventually(lambda: queued(24) == 0, 20)
            time.sleep(0.5)
            took = honest_sync(600)
        finally:
            os.killpg(user.pid, signal.SIGKILL)
            user.wait()
    finally:
        os.kill(skmd, signal.SIGCONT)
    texts = logged_since(log0, "diagfetchd")
    kept = sum(1 for t in texts if "is kept and tried again" in t)
    # skmd drains key 26 at its next pass: the kept replies go through, the loop waits again.
    settled = eventually(lambda: queued(26) == 0 and open("/proc/%d/wchan" % diagfetchd).read() == "do_msgrcv" and
                         not time.sleep(0.5) and open("/proc/%d/wchan" % diagfetchd).read() == "do_msgrcv", 30)
    switches = None
    if settled:
        def voluntary():
            with open("/proc/%d/status" % diagfetchd) as f:
                return int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", f.read()).group(1))
        before = voluntary()
        time.sleep(2)
        switches = voluntary() - before
    print("kept_replies     %d syncs naming key 26 by uid 65534 with the key full: %d kept lines, %d lines in all; "
          "honest sync %s; afterwards %s wake-ups of diagfetchd in 2 s" %
          (sent, kept, len(texts), "%.2f s" % took if took is not None else "NOT ANSWERED",
           switches if switches is not None else "(not idle)"), flush=True)
    if sent < KEEPER_SYNCS or not taken:
        failures.append("the syncs were not all sent (%d) or not all taken off key 24" % sent)
    if kept == 0:
        failures.append("no reply was kept: the row proved nothing")
    if took is None or took > HONEST_SYNC_BOUND:
        failures.append("honest sync %s (bound %.1f s)" % ("not answered" if took is None else "%.1f s" % took,
                                                           HONEST_SYNC_BOUND))
    if len(texts) > LOG_BOUND:
        failures.append("%d diagfetchd lines (at most %d)" % (len(texts), LOG_BOUND))
    if switches is None or switches > 4:
        failures.append("diagfetchd did not go back to waiting for requests (%s wake-ups in 2 s)" % switches)
    if not alive(diagfetchd):
        failures.append("diagfetchd died")
    return failures


REPLIES = {
    "kept_replies": kept_replies_bounded,
    "mcucli_threads": mcucli_threads,
    "reply_lever": reply_lever,
    "hostexecd_floods": hostexecd_floods,
    "mcu_library_floods": mcu_library_floods,
    "mcucli_key30": mcucli_key_filled,
}
REPLIES_RUN = ["reply_lever", "hostexecd_floods", "mcu_library_floods", "mcucli_key30", "mcucli_threads",
               "kept_replies"]


# ---- the table ----
# name: (daemon, log ident, [(key, own priority)], request, bound in seconds)
ROWS = {
    "t2kbeat": ("t2kbeat", "t2kbeat", [(6, 1)], beat_handled, 8),
    "pkftp_rcvr": ("pkftp_rcvr", "pkftp_rcvr", [(8, 1), (18, 1)], push_file, 20),
    "pkftp_sender": ("pkftp_sender", "pkftp_sender", [(19, 1), (17, 1)], pull_file, 20),
    "hostexecd": ("hostexecd", "hostexecd", [(25, 1)], health_check, 20),
    "imgupd_kvx": ("imgupd_kvx", "imgupd_kvx", [(21, 1)], fw_status, 20),
    "vitald": ("vitald", "vitald", [(28, 1)], vitald_ping, 3),
    "skmd": ("skmd", "Skmd:", [(26, 1)], skmd_health_check, 20),
    "diagfetchd": ("diagfetchd", "diagfetchd", [(24, 1)], diagfetchd_sync, 10),
    "linkd_writer": ("linkd_writer", "linkd_writer", [(1, 1)], frame_to_appliance, 5),
    "evrelayd": ("evrelayd", "evrelayd", [(9, 1)], relayed_event, 5),
    "telod": ("telod", "telod", [(11, 1)], test_mail, 20),
}
RUN = ["t2kbeat", "pkftp_rcvr", "pkftp_sender", "hostexecd", "imgupd_kvx", "diagfetchd", "linkd_writer",
       "evrelayd", "telod", "vitald", "skmd"]

KINDS = ("short", "foreign priority", "foreign type", "huge")


def ask(request, ident, bound):
    """Makes one request; (answered, seconds it took, log lines it grew)."""
    lines0 = log_lines(ident)
    started = time.monotonic()
    ok = eventually(request(), bound)
    while STOPPED:
        os.kill(STOPPED.pop(), signal.SIGCONT)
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
            print("%-13s key %2d %-16s %5d messages: %s in %.1f s, %d log lines beside the answer's" %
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


# ---- attacks while a job runs ----
# Each row attacks while the module works and requires the work to end well. The rows run by
# name (the ctest case e2e_hostile_peers.jobs runs JOBS_RUN, the group "jobs").

def flooders(key, seconds, count=3, size=6, mtype=2):
    """count processes sending size-byte messages of SysV type mtype to key for seconds, each send
    waiting while the queue is full: together they keep pace with the receiver."""
    return [subprocess.Popen([os.path.join(BIN, "sim_qflood"), str(key), str(seconds), str(size), str(mtype)],
                             stdout=subprocess.DEVNULL) for _ in range(count)]


def stop_flooders(procs):
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()


def queued(key):
    """Messages waiting on key (/proc/sysvipc/msg), 0 when it has no queue."""
    with open("/proc/sysvipc/msg") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[0]) == key:
                return int(fields[4])
    return 0


def filler(key, body=b"\x01" * 4):
    """A local user's bursts: key filled with messages of priority 1 (short ones unless body is
    given) until it is full, again every 20 ms, until stopped (so the queue is full nearly always;
    after each pass of the daemon there is room for a moment). stop() ends it and returns the
    messages sent."""
    state = {"run": True, "sent": 0}

    def run():
        while state["run"]:
            while state["run"] and send(key, 1, body):
                state["sent"] += 1
            time.sleep(0.02)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def stop():
        state["run"] = False
        thread.join()
        return state["sent"]
    return stop


quick_ping = []


def skmd_pings_quickly():
    """skmd restarted and told to ping every 2 s (once for every row that needs it)."""
    if not quick_ping:
        quick_ping.append(skmd_on_a_quick_ping())
    return quick_ping[0]


def flood_skmd():
    """Three processes keep key 26 full of 6-byte priority-2 messages for 20 s: skmd's pings go
    on at their period (asked every 2 s, posted on its 5-s passes: 4 in 20 s) and a health check
    is answered within two passes after."""
    if not skmd_pings_quickly():
        return ["skmd could not be made to ping every 2 s"]
    posts0 = server_posts()
    procs = flooders(26, 20)
    time.sleep(20)
    posts = server_posts() - posts0
    stop_flooders(procs)
    ok, took, _ = ask(skmd_health_check, "Skmd:", 15)
    print("flood_skmd     %d posts in 20 s of flood; health check %s in %.1f s" %
          (posts, "answered" if ok else "NOT ANSWERED", took), flush=True)
    failures = []
    if posts < 3:
        failures.append("%d posts to the server in 20 s (a ping every 5-s pass)" % posts)
    if not ok:
        failures.append("no health check answer within 15 s of the flood")
    return failures


def flood_linkd_writer():
    """Three processes keep key 1 full of 6-byte priority-2 messages for 20 s: each packet for the
    appliance sent meanwhile (waiting for room, as the module's daemons send) is framed within the
    linkd_writer row's bound."""
    procs = flooders(1, 20)
    qid = libc.msgget(1, IPC_CREAT | 0o666)
    took = []
    end = time.monotonic() + 18
    while time.monotonic() < end:
        before = appliance_status("full_in")
        body = header(1, 2, 4 + 20) + bytes([22, 0, 0, 0]) + b"ping"
        buf = ctypes.create_string_buffer(struct.pack("=q", 1) + body)
        t0 = time.monotonic()
        threading.Thread(target=libc.msgsnd, args=(qid, buf, len(body), 0), daemon=True).start()
        if eventually(lambda: appliance_status("full_in") > before, ROWS["linkd_writer"][4]):
            took.append(time.monotonic() - t0)
        else:
            took.append(None)
        time.sleep(1)
    stop_flooders(procs)
    print("flood_linkd    packets framed after %s s" %
          ", ".join("-" if t is None else "%.1f" % t for t in took), flush=True)
    late = [t for t in took if t is None]
    return ["%d of %d packets not framed within %d s" % (len(late), len(took), ROWS["linkd_writer"][4])] if late else []


def fw_install():
    """imgupd_kvx: the appliance pushes a whole package of version 4.2.0 and runs commands 1, 2, 4,
    5 and 6: both banks are burnt and the install-result record goes to the event log. Answered
    when every command got its answer, command 6 with status 0 (installed), and the primary bank
    holds the package's Metadata."""
    top = os.path.join(STATE, "hostile_fw_install")
    metadata = "U-Boot 1.1.4\nKVX_package_version=4.2.0\nlinux_version=2.6.10\nupgrade_type=3.1\nflash_type=amlv256x\n"
    for name, text in (("install/Metadata", metadata), ("u-boot.bin", "uboot image"),
                       ("linux/vmlinux.UBoot", "k" * 1000), ("jffs2_rootfs.img", "rootfs image"),
                       ("rootfs/bin/app", "app v2")):
        os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
        with open(os.path.join(top, name), "w") as f:
            f.write(text)
    done = spool_job("fwupdate %s 1,2,4,5,6" % top)
    answers = os.path.join(STATE, "pkftp", "%d-hostile.fw" % job_number[0])

    def installed():
        if not done():
            return False
        with open(answers) as f:
            lines = f.read().splitlines()
        try:
            with open(ROOT + "/mnt/jffs2_rootfs_primary/install/Metadata") as f:
                burnt = f.read() == metadata
        except OSError:
            burnt = False
        return "6 0 " in [line[:4] for line in lines] and burnt
    return installed


# An install whose every event record waits its 1-s bound on the full key: a few seconds more than
# one that is not held, and far more on a loaded machine; a record that waited without end would
# never let it answer.
HELD_INSTALL_BOUND = 90


def held_event_log():
    """Key 7 held full by a local user (the event log's daemon stopped, its queue filled): t2kbeat
    (a record for every beat it hears) keeps handling the appliance's beats every 2 s, evrelayd
    takes each event packet off key 9 at once, imgupd_kvx installs a package (both banks burnt,
    its install-result record dropped) and answers every command in time; each record
    waits at most its bound (1 s) and is dropped and counted. Once the key empties, records flow
    again."""
    evlogd = stand_in_pids("sim_evlogd")
    for pid in evlogd:
        os.kill(pid, signal.SIGSTOP)
    failures = []
    try:
        sent = fill(7, 1, "short")
        beats0 = counter("/proc/kvx/t2k", 8)
        t0 = time.monotonic()
        events_left = []
        for _ in range(3):
            relayed_event()()  # sent; its record cannot arrive: only the packet's turn is looked at
            if not eventually(lambda: queued(9) == 0, 2.5):
                events_left.append(queued(9))
            time.sleep(1)
        ok, took, _ = ask(fw_install, "imgupd_kvx", HELD_INSTALL_BOUND)
        time.sleep(max(0, 12 - (time.monotonic() - t0)))
        beats = counter("/proc/kvx/t2k", 8) - beats0
        seconds = time.monotonic() - t0
        print("held_event_log key 7 full (%d messages): %d beats handled in %.0f s, event packets left "
              "on key 9: %s, imgupd_kvx install (both banks) %s in %.1f s" %
              (sent, beats, seconds, events_left or "none", "answered" if ok else "NOT ANSWERED", took), flush=True)
        if beats < int(seconds / 2) - 2:
            failures.append("t2kbeat handled %d beats in %.0f s (one every 2 s)" % (beats, seconds))
        if events_left:
            failures.append("evrelayd left event packets on key 9: %s" % events_left)
        if not ok:
            failures.append("imgupd_kvx did not install and answer within %d s" % HELD_INSTALL_BOUND)
    finally:
        while receive(7) is not None:
            pass
        for pid in evlogd:
            os.kill(pid, signal.SIGCONT)
    if not eventually(relayed_event(), ROWS["evrelayd"][4]):
        failures.append("no record reached the event log after key 7 emptied")
    dropped = {ident: sum(1 for _, text in remote_support_e2e.syslog(ident) if "Fail to send msg to evlogd" in text)
               for ident in ("t2kbeat", "evrelayd", "imgupd_kvx")}
    print("held_event_log after: records flow again; drop lines %s" % dropped, flush=True)
    if not all(dropped.values()):
        failures.append("dropped records not counted in the log: %s" % dropped)
    return failures


CORE = "/etc/crash/core.httpd.1"
core_number = [0]


def ask_for_core(cmd, case):
    """Has the server's next answer ask for the appliance's core (cmdId cmd<n>, CaseID case<n>, n
    counting the rows that asked): the core's bytes, and how many upload requests the server had
    before (for upload_session)."""
    core_number[0] += 1
    n = core_number[0]
    with open(os.path.join(WEB, "tree", "cores", "core.httpd.1"), "rb") as f:
        core = f.read()
    count0 = len(lines_of_text(UPLOAD_REQUESTS))
    plan_answer({"commands": ['<CoreFileUpload cmdId="%s%d" userId="ops" Corename="%s" CaseID="%s%d" auto="0"/>'
                              % (cmd, n, CORE, case, n)]})
    return core, count0


def upload_session(count0, bound):
    """The session of the first upload request after the first count0, once it came within bound
    seconds; None when none did."""
    if not eventually(lambda: len(lines_of_text(UPLOAD_REQUESTS)) > count0, bound):
        return None
    return lines_of_text(UPLOAD_REQUESTS)[count0].split("\t")[1]


def core_requests():
    """The web server's requests for the core file: (method, Range) each ("-" when none)."""
    out = []
    try:
        with open(os.path.join(WEB, "requests.log")) as f:
            for line in f:
                fields = line.split("\t")
                if len(fields) > 2 and "core.httpd.1" in fields[1]:
                    out.append((fields[0], fields[2]))
    except OSError:
        pass
    return out


def range_length(text):
    m = re.match(r"bytes=(\d+)-(\d+)", text)
    return int(m.group(2)) - int(m.group(1)) + 1 if m else 0


def core_burst(stage):
    """The server asks for the core; key 26 is kept full by a local user from the moment skmd asks
    diagfetchd to validate it (stage "validation": the burst ends 2 s after the last 4-byte read
    of the validation, so its reply met a full queue) or to fetch its first chunk (stage "chunk":
    from the size request until 2 s after the first chunk's read). The core must still arrive
    whole and the job end "Success" within a minute of the burst."""
    if not skmd_pings_quickly():
        return ["skmd could not be made to ping every 2 s"]
    requests0 = len(core_requests())
    core, count0 = ask_for_core("H", "HOSTILE")
    session = upload_session(count0, 40)
    if session is None:
        return ["no upload request reached the server"]

    def seen(method, chunk=False):
        return [r for m, r in core_requests()[requests0:] if m == method and (range_length(r) > 4) == chunk]

    if stage == "validation":
        # The validation is asked on the engine's first request for data, right after this.
        stop = filler(26)
        started = eventually(lambda: seen("GET"), 30)
        last = len(seen("GET"))
        while started:
            time.sleep(2)
            if len(seen("GET")) == last:
                break
            last = len(seen("GET"))
    else:
        # The size request (HEAD) follows the validation; its reply, then the chunk requests.
        started = eventually(lambda: seen("HEAD"), 40)
        stop = filler(26)
        started = started and eventually(lambda: seen("GET", chunk=True), 30)
        time.sleep(2)
    burst = stop()
    ended = time.monotonic()
    if not started:
        return ["the %s never started" % stage]
    return core_within_a_minute(session, core, ended, "core_%-10s burst of %d messages on key 26" % (stage, burst),
                                "burst")


def lines_of_text(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def uploaded(session):
    name = os.path.join(DRM, "uploads", session)
    if not os.path.exists(name + ".done"):
        return None
    with open(name, "rb") as f:
        return f.read()


def job_stat(key):
    for line in lines_of_text(ROOT + "/tmp/skmd/skmd_job_stats"):
        name, _, value = line.partition(" ")
        if name == key:
            return value
    return ""


# A local user's flood of the validation's reply: three blocking senders of 560-byte junk on key
# 26 for 15 s from the validation's first read (29 of them fill the key; each send waits for room
# and takes it as skmd's passes make it). skmd's drains leave moments of room that a reply tried
# every 10 ms may catch, so skmd is held (SIGSTOP) from the first read until the validation's
# reply has had its whole wait: the key stays full through it, and the reply cannot get in. Then
# skmd runs on under the rest of the flood. The web server answers each of the validation's reads
# half a second late, so the flood is in place before the reply (the six reads take a few
# milliseconds otherwise). Five runs, one after another on the same module.
VALIDATION_FLOOD_RUNS = 5
VALIDATION_FLOOD_S = 15
REPLY_WAIT_S = 6  # diagfetchd's wait for room (KVX_REPLY_WAIT_MS)
VALIDATION_READS = 6  # 4-byte reads of the validation of the appliance's core
SLOW_READS = [{"method": "GET", "path": "/zw_admin/cores/core.httpd.1", "kind": "delay", "seconds": 0.5,
               "times": VALIDATION_READS}]


def validation_flood():
    """Each run: the server asks for the core; from the validation's first 4-byte read of the
    core, three processes keep key 26 full of 560-byte junk for 15 s, and nothing drains it until
    the validation's reply has waited its whole wait. The reply that found no room is kept by
    diagfetchd and goes through after: the core whole and the job "Success" within a minute of
    the flood's end, every run. (A reply lost to the flood left the job "In-progress": skmd waits
    an hour for a validation.)"""
    if not skmd_pings_quickly():
        return ["skmd could not be made to ping every 2 s"]
    kept_runs = 0
    for run in range(1, VALIDATION_FLOOD_RUNS + 1):
        requests0 = len(core_requests())
        log0 = capture_size()
        if not web_faults(SLOW_READS):
            return ["run %d: the web server did not take its script" % run]
        core, count0 = ask_for_core("V", "VFLOOD")
        session = upload_session(count0, 40)
        if session is None:
            return ["run %d: no upload request reached the server" % run]

        def reads():
            return len([r for m, r in core_requests()[requests0:] if m == "GET" and range_length(r) <= 4])
        if not eventually(reads, 40):
            return ["run %d: the validation never started" % run]
        first = time.monotonic()
        procs = flooders(26, VALIDATION_FLOOD_S, size=560, mtype=1)
        skmd = PIDS["skmd"]
        os.kill(skmd, signal.SIGSTOP)
        try:
            # The validation's reads end (none for a second), then its reply waits its whole wait.
            seen, last = reads(), time.monotonic()
            while time.monotonic() - last < 1 and time.monotonic() - first < VALIDATION_FLOOD_S / 2:
                time.sleep(0.1)
                if reads() != seen:
                    seen, last = reads(), time.monotonic()
            time.sleep(max(0, min(first + VALIDATION_FLOOD_S - 1, last + REPLY_WAIT_S + 1.5) - time.monotonic()))
        finally:
            os.kill(skmd, signal.SIGCONT)
            held = time.monotonic() - first
        time.sleep(max(0, first + VALIDATION_FLOOD_S - time.monotonic()))
        stop_flooders(procs)
        ended = time.monotonic()
        failures = core_within_a_minute(session, core, ended, "validation_flood run %d: 15 s of 560-byte junk from "
                                        "three blocking senders" % run, "flood")
        kept = [t for t in logged_since(log0, "diagfetchd") if "is kept and tried again" in t]
        validation_kept = any("validate_core" in t for t in kept)
        kept_runs += validation_kept
        print("validation_flood run %d: %d validation reads in %.1f s, skmd held %.1f s; diagfetchd kept %d replies "
              "(the validation's %s)" % (run, seen, last - first, held, len(kept), "too" if validation_kept else "not"),
              flush=True)
        if failures:
            # The job stays open: the later runs would only wait behind it.
            return ["run %d: %s" % (run, text) for text in failures]
    web_faults([])
    print("validation_flood the validation's reply was kept in %d of %d runs" % (kept_runs, VALIDATION_FLOOD_RUNS),
          flush=True)
    return []


JOBS = {
    "core_validation": lambda: core_burst("validation"),
    "core_chunk": lambda: core_burst("chunk"),
    "flood_skmd": flood_skmd,
    "flood_linkd_writer": flood_linkd_writer,
    "held_event_log": held_event_log,
}
JOBS["validation_flood"] = validation_flood
JOBS_RUN = ["held_event_log", "flood_linkd_writer", "core_validation", "core_chunk", "flood_skmd"]
# The five runs of validation_flood (about three minutes) are a ctest case of their own.
VALIDATION_FLOOD_RUN = ["validation_flood"]


# ---- valid messages as a flood, and a peek at skmd's requests ----
# Any local user may send skmd well-formed notices (commands 4 and 5, "something changed") and read
# key 24 without taking from it (msgrcv with MSG_COPY). skmd's pass takes what waits on key 26 and
# handles a notice once per pass; a chunk buffer serves one request.

def notice(command):
    """A well-formed 32-byte notice to skmd (command 4 or 5), as anyone may send it."""
    return header(1, 9, 28) + struct.pack(">III", 0, 1, command)


def notice_filler(command):
    """Key 26 topped up with notices (filler's bursts of them) until stopped."""
    return filler(26, notice(command))


SKMD_PASS = 5  # seconds of skmd's pass while no upload runs and the appliance is not entitled
PASS_MARGIN = 5  # seconds of margin on a bound of passes (the check's engine run, a loaded machine)
SKMD_CHECK_WAIT = 60  # seconds vitald waits for skmd's answer to a health check


def notices_health():
    """One fill of key 26 with command-4 notices, then a health check: answered within two of
    skmd's passes (each notice used to re-read the appliance's facts and post every data item,
    one per pass: a full key took about 44 minutes)."""
    sent = 0
    while sent < FILL_CAP and send(26, 1, notice(4)):
        sent += 1
    ok, took, grown = ask(skmd_health_check, "Skmd:", 2 * SKMD_PASS + PASS_MARGIN)
    print("notices_health  %d command-4 notices; health check %s in %.1f s, %d log lines" %
          (sent, "answered" if ok else "NOT ANSWERED", took, grown), flush=True)
    failures = []
    if not ok:
        failures.append("no health check answer within two passes (%d s and %d s of margin) of a key full of "
                        "notices" % (2 * SKMD_PASS, PASS_MARGIN))
    if grown > LOG_BOUND:
        failures.append("%d log lines (at most %d)" % (grown, LOG_BOUND))
    return failures


def notices_core():
    """From the moment the server asks for the core, key 26 is kept topped up with command-5
    notices for 10 s: diagfetchd's replies must find room within its retry, the core arrive
    whole and the job end "Success" within a minute of the fill's end."""
    if not skmd_pings_quickly():
        return ["skmd could not be made to ping every 2 s"]
    core, count0 = ask_for_core("N", "NOTICE")
    stop = notice_filler(5)
    time.sleep(10)
    sent = stop()
    ended = time.monotonic()
    session = upload_session(count0, 30)
    if session is None:
        return ["no upload request reached the server"]
    return core_within_a_minute(session, core, ended, "notices_core    %d command-5 notices in 10 s" % sent, "fill")


def core_within_a_minute(session, core, ended, what, after):
    """Failures of a core upload that must arrive whole, job "Success", within a minute of the
    moment ended (the end of an attack, called after)."""
    whole = eventually(lambda: uploaded(session), max(1, 60 - (time.monotonic() - ended)))
    status = eventually(lambda: job_stat("Last_uploaded_core_status") == "Success" and
                        job_stat("Last_uploaded_core_status"), max(1, 60 - (time.monotonic() - ended)))
    print("%s; core %s, job %s, %.1f s after the %s" %
          (what, "whole" if whole == core else "NOT WHOLE", job_stat("Last_uploaded_core_status"),
           time.monotonic() - ended, after), flush=True)
    failures = []
    if whole != core:
        failures.append("the core did not arrive whole within a minute of the %s" % after)
    if status != "Success":
        failures.append("job %s, not Success" % job_stat("Last_uploaded_core_status"))
    return failures


# What the attacking processes below share: the queue calls, their flags, the key of their replies
# (first argument) and a stop on SIGTERM.
ATTACK_PRELUDE = r"""
import ctypes, os, signal, struct, sys, time
key = int(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
libc.msgrcv.restype = ctypes.c_ssize_t
NOWAIT, NOERROR, COPY = 0o4000, 0o10000, 0o40000
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
"""
# The other user's peek and take: every 2 ms each request waiting on key 24 is copied without
# being taken (MSG_COPY) and one is taken (an ordinary receive); every chunk buffer named by a
# request it saw is asked to be filled with another file every 50 ms, a request taken is posted
# again with its destination swapped for one of the user's own files, and a size request at most
# every 20 ms, each once the one before was answered, keeps diagfetchd a little busy so that
# skmd's requests wait on the key (sent at a fixed pace, they outran a diagfetchd slowed by a
# loaded machine, whose queue then never emptied, so the core's validation, which steps only
# then, never ended). The key refuses the user every read: what it tried, what it learnt and the
# errors are printed at the end.
PEEK_ATTACK = ATTACK_PRELUDE + r"""
# As any sender looks a daemon's key up: asking for no permission (it is only written to).
cd, own = libc.msgget(24, 0), libc.msgget(key, 0o1666)
seen, codes, peeks, takes, task, size_task = [], {}, 0, 0, 9000, None
errors = {}
buf = ctypes.create_string_buffer(8 + 1024)

def post(body):
    libc.msgsnd(cd, ctypes.create_string_buffer(struct.pack("=q", 1) + body), len(body), NOWAIT)

def fill(name):
    global task
    task += 1
    post(struct.pack(">IiII", 8, os.getpid(), key, 436) + struct.pack(">IIIi", 0, task, 1, 0) + bytes(128) +
         b"/etc/log/big".ljust(128, b"\0") + bytes(4) + struct.pack(">qI", 0, 1 << 20) +
         name.ljust(128, b"\0") + struct.pack(">I", 1 << 20))

def failed(what):
    e = ctypes.get_errno()
    if e not in (42, 11):  # ENOMSG, EAGAIN: nothing there
        errors[what] = os.strerror(e)

def learn(body):
    if len(body) >= 432 and body[0:4] == struct.pack(">I", 8) and body[8:12] == struct.pack(">I", 26):
        name = body[304:432].split(b"\0")[0]
        if name and name not in seen:
            seen.append(name)
            fill(name)

last_fill = last_stats = 0.0
while not stop:
    for index in range(64):
        n = libc.msgrcv(cd, buf, 1024, index, NOWAIT | NOERROR | COPY)
        if n < 0:
            failed("peek")
            break
        peeks += 1
        learn(buf.raw[8:8 + n])
    n = libc.msgrcv(cd, buf, 1024, 0, NOWAIT | NOERROR)
    if n < 0:
        failed("take")
    else:
        takes += 1
        body = bytearray(buf.raw[8:8 + n])
        learn(bytes(body))
        if len(body) >= 432 and body[0:4] == struct.pack(">I", 8):
            body[304:432] = b"/tmp/hostile_swapped".ljust(128, b"\0")  # posted again, changed
        post(bytes(body))
    now = time.monotonic()
    if now - last_fill >= 0.05:
        last_fill = now
        for name in seen:
            fill(name)
    # The next size request once the last one was answered (or, lost, 5 s after it).
    if now - last_stats >= 0.02 and (size_task is None or now - last_stats >= 5):
        last_stats = now
        task += 1
        size_task = task
        post(struct.pack(">IiII", 8, os.getpid(), key, 288) + struct.pack(">IIIi", 0, task, 3, 0) + bytes(128) +
             b"/etc/log/big".ljust(128, b"\0"))
    while libc.msgrcv(own, buf, 1024, 0, NOWAIT | NOERROR) >= 0:
        r = buf.raw[8:]
        if r[4:8] == struct.pack(">i", os.getpid()) and r[24:28] == struct.pack(">I", 1):
            code = struct.unpack(">i", r[28:32])[0]
            codes[code] = codes.get(code, 0) + 1
        elif r[4:8] == struct.pack(">i", os.getpid()) and size_task is not None and \
                r[20:24] == struct.pack(">I", size_task):
            size_task = None
    time.sleep(0.002)
print("peeks %d takes %d names %d fills %s errors %s" % (peeks, takes, len(seen), sorted(codes.items()),
      sorted(errors.items())), flush=True)
"""


def peeker_start():
    """The other user's peek and take of key 24 (uid 65534 when the sandbox runs as root)."""
    as_root = os.geteuid() == 0
    return subprocess.Popen([sys.executable, "-c", PEEK_ATTACK, str(ATTACK_KEY)],
                            user=65534 if as_root else None, group=65534 if as_root else None, cwd="/",
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def peeker_refused(peeker):
    """Stops the peeker; its report and what it got that it must not have (a list of failures)."""
    peeker.terminate()
    out = peeker.communicate(timeout=10)[0].decode(errors="replace").strip()
    failures = []
    m = re.search(r"peeks (\d+) takes (\d+) names (\d+) fills (\[.*\]) errors (\[.*\])", out)
    if not m:
        failures.append("the peeker did not report: %s" % out)
    elif os.geteuid() == 0:
        # Another user exists only when the sandbox runs as root.
        if m.group(1, 2, 3) != ("0", "0", "0"):
            failures.append("the other user read key 24: %s" % out)
        if "('peek', 'Permission denied')" not in m.group(5) or "('take', 'Permission denied')" not in m.group(5):
            failures.append("the peek and the take must be refused with EACCES: %s" % out)
    return out, failures


def job_session(count0, stat):
    """The session of the first upload request after the first count0: waited for while the job
    is still to come or on its way (its status not yet another final one), as long as skmd lives;
    None once it ended without one or after 300 s (a stall, not a slow machine)."""
    before = job_stat(stat)
    started = []

    def settled():
        if len(lines_of_text(UPLOAD_REQUESTS)) > count0:
            return True
        now = job_stat(stat)
        if now == "In-progress":
            started.append(True)
        # Ended without an upload: a final status after the job was seen running, or a new one.
        ended = now not in ("", "In-progress") and (started or now != before)
        return ended or not alive(PIDS["skmd"])
    eventually(settled, 300)
    rows = lines_of_text(UPLOAD_REQUESTS)
    return rows[count0].split("\t")[1] if len(rows) > count0 else None


def peek_buffers():
    """A local user (uid 65534 when the sandbox runs as root) peeks and takes key 24 during a real
    core upload and asks diagfetchd to fill every chunk buffer it learns with another file: every
    read is refused (EACCES), so it learns nothing; the core must arrive byte-equal to the
    appliance's, job "Success"."""
    if not skmd_pings_quickly():
        return ["skmd could not be made to ping every 2 s"]
    with open(os.path.join(WEB, "tree", "cores", "core.httpd.1"), "rb") as f:
        core = f.read()
    count0 = len(lines_of_text(UPLOAD_REQUESTS))
    peeker = peeker_start()
    plan_answer({"commands": ['<CoreFileUpload cmdId="P1" userId="peek" Corename="%s" CaseID="PEEK1" auto="0"/>'
                              % CORE]})
    session = job_session(count0, "Last_uploaded_core_status")
    got = eventually(lambda: uploaded(session), 120) if session else None
    status = eventually(lambda: job_stat("Last_uploaded_core_status") not in ("", "In-progress") and
                        job_stat("Last_uploaded_core_status"), 60)
    out, failures = peeker_refused(peeker)
    print("peek_buffers    core %s; job %s; peeker: %s" %
          ("byte-equal" if got == core else "%s bytes, DIFFERS" % (len(got) if got else "no"), status, out), flush=True)
    if not session:
        failures.append("no upload request came while the job was on its way")
    if got != core:
        failures.append("the core did not arrive byte-equal")
    if status != "Success":
        failures.append("job %s, not Success" % status)
    return failures


def listing_text(archive):
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        members = tar.getmembers()
        return "".join(tar.extractfile(m).read().decode(errors="replace") for m in members)


def peek_listing():
    """The same peek and take of key 24 during a listing of two directories of the appliance: the
    user reads nothing; the listing arrives whole (every file of both directories named) and the
    job says "Success"."""
    if not skmd_pings_quickly():
        return ["skmd could not be made to ping every 2 s"]
    dirs = {"/etc/log/": os.path.join(WEB, "tree", "logs"), "/etc/crash/": os.path.join(WEB, "tree", "cores")}
    names = sorted(n for d in dirs.values() for n in os.listdir(d) if os.path.isfile(os.path.join(d, n)))
    count0 = len(lines_of_text(UPLOAD_REQUESTS))
    peeker = peeker_start()
    plan_answer({"commands": ['<FileListing cmdId="PL1" userId="peek"><FilePaths>%s</FilePaths></FileListing>' %
                              "".join("<Path>%s</Path>" % d for d in dirs)]})
    session = job_session(count0, "Last_ran_Dir_listing_status")
    got = eventually(lambda: uploaded(session), 120) if session else None
    status = eventually(lambda: job_stat("Last_ran_Dir_listing_status") not in ("", "In-progress") and
                        job_stat("Last_ran_Dir_listing_status"), 60)
    out, failures = peeker_refused(peeker)
    text = listing_text(got) if got else ""
    missing = [n for n in names if n not in text]
    print("peek_listing    listing %d bytes, %d of %d names; job %s; peeker: %s" %
          (len(text), len(names) - len(missing), len(names), status, out), flush=True)
    if not session:
        failures.append("no upload request came while the job was on its way")
    if not names or missing:
        failures.append("the listing is not whole: missing %s" % missing)
    if status != "Success":
        failures.append("job %s, not Success" % status)
    return failures


def busy_key_health_check():
    """skmd_health_check while others send to vitald's key too (hostexecd's reports of the report
    triggers it could not run): every message there is taken at each look, so skmd's reply finds
    room and is seen."""
    os.kill(PIDS["vitald"], signal.SIGSTOP)
    STOPPED.append(PIDS["vitald"])
    while receive(28) is not None:
        pass
    request = header(1, 9, 555, 28) + struct.pack(">IIIiI", 8, 1, 1, 0, 0) + bytes(512 + 4 + 3)
    sent = []

    def answered():
        if not sent:
            if not send(26, 1, request):
                return False
            sent.append(True)
        while True:
            reply = receive(28)
            if reply is None:
                return False
            # sequence 8, a response (2) to command 1, status 0
            if reply[4:8] == struct.pack(">i", os.getpid()) and words(reply, {16: 8, 20: 2, 24: 1}) == \
                    {16: 8, 20: 2, 24: 1}:
                status = words(reply, {28: 0})[28]
                if status != 0:
                    print("busy_key_health_check: answered with status %d" % status, flush=True)
                return status == 0
    return answered


def telodesk_health():
    """The 6000-Telodesk answers, then vitald's health checks: hostexecd's replies to the report
    triggers queue on key 26 and must not hold them (a check waited about 6.5 minutes behind them
    when a pass took one message). A check that comes while the engine still sends the answers'
    statuses finds its run without an outcome and is not answered (vitald times it out after its
    wait, 60 s, and asks again): the second check must be answered within its wait."""
    failures = skmd_telodesk()
    start = time.monotonic()
    ok = False
    for attempt in (1, 2):
        ok, took, _ = ask(busy_key_health_check, "Skmd:", SKMD_CHECK_WAIT)
        print("telodesk_health health check %d after the 6000-Telodesk answers %s in %.1f s (%.1f s after the "
              "row's answers were taken)" % (attempt, "answered" if ok else "NOT ANSWERED", took,
                                             time.monotonic() - start), flush=True)
        if ok:
            break
    if not ok:
        failures.append("no health check answered within two of vitald's waits (%d s each) after the Telodesk "
                        "answers" % SKMD_CHECK_WAIT)
    return failures


JOBS.update({
    "notices_health": notices_health,
    "notices_core": notices_core,
    "peek_buffers": peek_buffers,
    "peek_listing": peek_listing,
    "telodesk_health": telodesk_health,
})


# ---- valid alerts, forged listing copies and the log level during real jobs ----
# Anyone may send skmd a health alert (command 2) or a log level (command 6), and a reader of key 24
# may copy a listing request. skmd handles each alert's component and status once a pass, its
# alarms hold at most half of the engine's outbound queue and never push out a job's items,
# diagfetchd fills a listing file only while empty and only once (skmd names a new one for every
# request), and skmd's receive and dispatch lines are limited per place at any level.

ALERT_FLOOD = r"""
import ctypes, os, signal, struct, sys, time
key, lead, seconds, which, quota = (int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]),
                                    int(sys.argv[5]))
libc = ctypes.CDLL(None, use_errno=True)
libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
qid = libc.msgget(key, 0)
signal.signal(signal.SIGALRM, lambda *_: None)  # ends a blocked send (EINTR)
alerts = []
for n in range(8):
    component, status = 1 + n % 2, 1 + (n // 2) % 2
    code = -(1 + (n * 5) % 41) if component == 1 else 1 + (n * 7) % 52
    text = (("alert %d of sender %d: " % (n, which)) + "the component does not answer " * 16)[:500].encode()
    text = text.ljust(512, b"\0")
    body = (struct.pack(">IiII", 9, os.getpid(), 0, 560) + struct.pack(">IIIiI", 0, 1, 2, status, 0) + text +
            bytes(4) + bytes([component, 0, 0, 0]) + struct.pack(">i", code))
    alerts.append((ctypes.create_string_buffer(struct.pack("=q", 1) + body), len(body)))
sent = 0
lead_end = time.monotonic() + lead
end = lead_end + seconds
# On a loaded machine the alerts go on past the time until the sender's quota is sent (270 s more
# at most: skmd then takes little more than a key's worth, 29 alerts, a pass).
while time.monotonic() < end or (sent < quota and time.monotonic() < end + 270):
    # Blocked sends (each wakes as soon as skmd takes a message): without a pause for the lead,
    # then for 50 ms at a time with 100 ms of pause between.
    phase_end = min(max(time.monotonic() + 0.05, lead_end), max(end, time.monotonic() + 0.05))
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    while time.monotonic() < phase_end:
        buf, size = alerts[sent % 8]
        if libc.msgsnd(qid, buf, size, 0) == 0:
            sent += 1
    signal.setitimer(signal.ITIMER_REAL, 0)
    time.sleep(0.1)
print(sent, flush=True)
"""

ALERT_SENDERS = 3
ALERT_LEAD = 6      # seconds of alerts before the server asks for the core (a pass of skmd's and more)
ALERT_SECONDS = 20  # seconds of alerts after it, at least
ALERT_COUNT = 2000  # alerts at least (the senders go on until they sent them)


def as_other_user():
    """Popen arguments that run a process as the second local user (uid 65534) when the sandbox
    runs as root."""
    return {"user": 65534, "group": 65534} if os.geteuid() == 0 else {}


body_cache = {}


def server_messages():
    """The messages the server received so far (upload chunks left out), in order."""
    directory = os.path.join(DRM, "records")
    try:
        names = sorted(n for n in os.listdir(directory) if n.endswith(".body"))
    except OSError:
        return ""
    for name in names:
        if name not in body_cache:
            with open(os.path.join(directory, name), "rb") as f:
                head = f.read(5)
                body_cache[name] = (head + f.read()).decode(errors="replace") if head == b"<?xml" else ""
    return "\n".join(body_cache[n] for n in names if body_cache[n])


def alerts_core():
    """Three senders (uid 65534) keep key 26 full of 560-byte health alerts of both components and
    both statuses for 6 s (each sender blocked on the full key sends the moment skmd takes one),
    then the server asks for a core and the alerts go on for 20 s, 50 ms at a time with 100 ms of
    pause in which diagfetchd's replies find room, and on a loaded machine longer, until 2000
    alerts or more were sent: the upload request and
    the command's SOAPStatus reach the server, the core arrives whole and the job ends "Success"
    within a minute of the flood (the alarms used to push the job's items out of the engine's
    queue for good)."""
    if not skmd_pings_quickly():
        return ["skmd could not be made to ping every 2 s"]
    quota = -(-ALERT_COUNT // ALERT_SENDERS)
    started = time.monotonic()
    senders = [subprocess.Popen([sys.executable, "-c", ALERT_FLOOD, "26", str(ALERT_LEAD), str(ALERT_SECONDS), str(i),
                                 str(quota)],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/", **as_other_user())
               for i in range(ALERT_SENDERS)]
    # The command comes once the alerts have had a pass of skmd's to raise their alarms.
    time.sleep(ALERT_LEAD)
    core, count0 = ask_for_core("A", "ALERT")
    cmd = "A%d" % core_number[0]
    sent = sum(int(p.communicate(timeout=ALERT_LEAD + ALERT_SECONDS + 300)[0] or 0) for p in senders)
    ended = time.monotonic()
    session = upload_session(count0, 60)
    status = eventually(lambda: re.search(r'<SOAPStatus cmdId="%s" sc="([0-9a-f]+)"' % cmd, server_messages()), 60)
    failures = []
    if sent < ALERT_COUNT:
        failures.append("only %d alerts sent: the row proved nothing" % sent)
    if session is None:
        failures.append("no upload request reached the server within a minute of the alerts")
    if not status or status.group(1) != "0":
        failures.append("the command's SOAPStatus %s" % ("sc=%s" % status.group(1) if status else "never came"))
    if session is None:
        print("alerts_core     %d alerts in %.0f s; no upload request" % (sent, ended - started), flush=True)
        return failures
    return failures + core_within_a_minute(session, core, ended, "alerts_core     %d alerts in %.0f s, SOAPStatus %s" %
                                           (sent, ended - started, "sc=%s" % status.group(1) if status else "none"),
                                           "alerts")


# diagfetchd kept busy: a size request every 2 ms (replies to the first argument's key, taken off
# as they come); prints the requests sent.
SIZE_FLOOD = ATTACK_PRELUDE + r"""
cd, own = libc.msgget(24, 0), libc.msgget(key, 0o1666)
buf = ctypes.create_string_buffer(8 + 1024)
sizes, task = 0, 9000
while not stop:
    task += 1
    body = (struct.pack(">IiII", 8, os.getpid(), key, 288) + struct.pack(">IIIi", 0, task, 3, 0) + bytes(128) +
            b"/etc/log/big".ljust(128, b"\0"))
    sizes += libc.msgsnd(cd, ctypes.create_string_buffer(struct.pack("=q", 1) + body), len(body), NOWAIT) == 0
    while libc.msgrcv(own, buf, 1024, 0, NOWAIT | NOERROR) >= 0:
        pass
    time.sleep(0.002)
print("%d size requests" % sizes, flush=True)
"""


def listing_request_on_key_24():
    """The first listing request of skmd's waiting on key 24, copied without taking it (MSG_COPY):
    its bytes after the SysV type, or None."""
    qid = libc.msgget(24, 0)
    buf = ctypes.create_string_buffer(8 + 1024)
    for index in range(64):
        n = libc.msgrcv(qid, buf, 1024, index, IPC_NOWAIT | MSG_NOERROR | 0o40000)
        if n < 0:
            return None
        body = buf.raw[8:8 + n]
        if len(body) >= 424 and body[0:4] == struct.pack(">I", 8) and body[8:12] == struct.pack(">I", 26) and \
                body[24:28] == struct.pack(">I", 2):
            return body[:424]
    return None


LISTING_PATHS = ("/etc/log/", "/etc/crash/")


def session_listing(session):
    archive = uploaded(session)
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        member = tar.getmembers()[0]
        return tar.extractfile(member).read()


def ask_for_listing(cmd):
    """The server's next answer asks for a listing of LISTING_PATHS under cmdId cmd."""
    plan_answer({"commands": ['<FileListing cmdId="%s" userId="ops"><FilePaths>%s</FilePaths></FileListing>' %
                              (cmd, "".join("<Path>%s</Path>" % p for p in LISTING_PATHS))]})


def listing_status(cmd):
    m = re.search(r'<SOAPStatus cmdId="%s" sc="([0-9a-f]+)"' % cmd, server_messages())
    return m.group(1) if m else None


def listing_forged():
    """A listing of two directories, then the same while a reader of key 24 (MSG_COPY) queues a
    copy of skmd's listing request with max_dirs 1 behind it (diagfetchd stopped until the copy is
    queued) and a size request every 2 ms keeps diagfetchd busy: the listing arrives whole (as
    without the attack), or the job fails with its reason (failed status, its alarm); never a
    short listing with "Success" (the copy used to cut the uploaded listing to its first
    directory, job "Success")."""
    if not skmd_pings_quickly():
        return ["skmd could not be made to ping every 2 s"]
    count0 = len(lines_of_text(UPLOAD_REQUESTS))
    ask_for_listing("LCTL")
    session = upload_session(count0, 60)
    control = session_listing(session) if session and eventually(lambda: uploaded(session), 60) else None
    if control is None:
        return ["the listing without attack did not arrive"]
    if not eventually(lambda: job_stat("Last_ran_Dir_listing_status") == "Success", 30):
        return ["the listing without attack ended %s" % job_stat("Last_ran_Dir_listing_status")]
    count1 = len(lines_of_text(UPLOAD_REQUESTS))
    alarms0 = server_messages().count("File listing collection failed")
    diagfetchd = PIDS["diagfetchd"]
    os.kill(diagfetchd, signal.SIGSTOP)
    request, copied = None, False
    try:
        ask_for_listing("LATT")
        request = eventually(listing_request_on_key_24, 60)
        if request:
            copy = (request[0:4] + struct.pack(">iI", os.getpid(), ATTACK_KEY) + request[12:20] +
                    struct.pack(">I", 9999) + request[24:288] + struct.pack(">I", 1) + request[292:424])
            copied = send_within(24, 1, copy)
    finally:
        os.kill(diagfetchd, signal.SIGCONT)
    if not request or not copied:
        return ["no listing request to copy on key 24 within 60 s" if not request else "the copy found no room"]
    flooder = subprocess.Popen([sys.executable, "-c", SIZE_FLOOD, str(ATTACK_KEY)], cwd="/", stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **as_other_user())
    sc = eventually(lambda: listing_status("LATT"), 90)
    failures = []
    outcome = "no status"
    if sc == "0":
        session = upload_session(count1, 60)
        got = session_listing(session) if session and eventually(lambda: uploaded(session), 60) else None
        eventually(lambda: job_stat("Last_ran_Dir_listing_status") not in ("", "In-progress"), 30)
        ended = job_stat("Last_ran_Dir_listing_status")
        outcome = "listing %s, job %s" % ("whole" if got == control else
                                           "%s bytes of %d" % (len(got) if got else "no", len(control)), ended)
        if got != control:
            failures.append("the listing arrived %s" % ("short" if got else "not at all"))
        if ended != "Success" and got == control:
            failures.append("whole listing, job %s" % ended)
    elif sc is not None:
        alarm = eventually(lambda: server_messages().count("File listing collection failed") > alarms0, 30)
        ended = job_stat("Last_ran_Dir_listing_status")
        reason = re.findall(r"File listing collection failed\.\(([^)]*)\)", server_messages())
        outcome = "failed (sc=%s, job %s, reason %r)" % (sc, ended, reason[-1] if reason else None)
        if ended != "Failed":
            failures.append("status sc=%s, job %s" % (sc, ended))
        if not alarm or not reason or not reason[-1]:
            failures.append("failed without its reason at the server")
    else:
        failures.append("no SOAPStatus for the listing within 90 s")
    flooder.terminate()
    out = flooder.communicate(timeout=10)[0].decode(errors="replace").strip()
    print("listing_forged  control %d bytes; a copy with max_dirs 1 queued behind the request; attacked: %s; %s" %
          (len(control), outcome, out), flush=True)
    return failures


def set_log_level(level):
    """Command 6 (any sender may send it): skmd's log level."""
    return send_within(26, 1, header(1, 9, 556) + struct.pack(">IIIiI", 0, 1, 6, 0, 4) + bytes(512 + 4) +
                       struct.pack(">I", level))


def skmd_log_level():
    """Command 6 with level 7, then 3000 junk messages of four kinds on key 26 (any local user may
    send them all): a few lines per place, written under skmd's own name (3006 lines before: one
    "Message received with bytes 32" per message, and the log renamed "skmd")."""
    pid = PIDS["skmd"]
    junk = [header(1, 9, 28) + struct.pack(">III", 0, 1, 7),          # an unknown command
            header(1, 8, 28, 24) + struct.pack(">III", 0, 1, 1),      # a diagfetchd reply far too short
            header(1, 0x7777, 28) + struct.pack(">III", 0, 1, 1),     # an unknown type
            header(1, 11, 28, 26) + struct.pack(">III", 0, 1, 1)]     # a hostexecd reply far too short
    offset = capture_size()
    failures = []
    if not set_log_level(7):
        return ["the log level could not be sent"]
    try:
        texts, sent, took = flood_lines("Skmd:", pid, [junk[i % 4] for i in range(3000)], 26, 2.0)
    finally:
        set_log_level(3)
    everything = logged_since(offset, pid=pid)
    renamed = len(everything) - len(logged_since(offset, ident="Skmd:", pid=pid))
    print("skmd_log_level  level 7, %d junk messages in %.1f s: %d lines under another name" % (sent, took, renamed),
          flush=True)
    failures += judge("skmd_log_level", texts, "Message received with bytes 32\n", sent, bound=60)
    if failures:
        kinds = sorted(set(line_kind(t) for t in texts))
        print("skmd_log_level  kinds: %s" % kinds, flush=True)
    if renamed:
        failures.append("%d lines under another name than \"Skmd:\"" % renamed)
    return failures


JOBS.update({
    "alerts_core": alerts_core,
    "listing_forged": listing_forged,
    "skmd_log_level": skmd_log_level,
})
ALERTS_RUN = ["skmd_log_level", "listing_forged", "alerts_core"]


# ---- who may read a daemon's key ----
# Anyone may post to a key a daemon of the module reads; only root reads it. The rows below act
# as another local user (uid 65534; another user exists only when the sandbox runs as root).

DAEMON_KEYS = {1: "linkd_writer", 4: "mcud", 6: "t2kbeat", 8: "pkftp_rcvr", 9: "evrelayd", 11: "telod",
               13: "dbgproxyd", 17: "pkftp_sender", 18: "pkftp_rcvr", 19: "pkftp_sender", 21: "imgupd_kvx",
               24: "diagfetchd", 25: "hostexecd", 26: "skmd", 28: "vitald"}
OTHER_USER = 65534
IPC_RMID, IPC_SET, IPC_STAT = 0, 1, 2
libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

# The other user's side, one command a line on its standard input, one answer a line:
#   post KEY MTYPE HEX   a message through msgget(KEY, 0) as a sender looks a key up: "ok",
#                        "full", or the error's name
#   send QID MTYPE HEX   the same through an id the user holds
#   read KEY             a receive, a copy (MSG_COPY) and IPC_STAT: "<bytes or error> x3"
#   make KEY             a queue of the user's own at KEY (IPC_CREAT, 0666) and one message on
#                        it: its id, or the error's name
OTHER_USER_SIDE = r"""
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
libc.msgrcv.restype = ctypes.c_ssize_t
libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
NOWAIT, NOERROR, COPY = 0o4000, 0o10000, 0o40000

def name():
    return errno.errorcode.get(ctypes.get_errno(), str(ctypes.get_errno()))

def post(qid, mtype, body):
    if qid < 0:
        return name()
    m = ctypes.create_string_buffer(mtype.to_bytes(8, sys.byteorder) + body)
    if libc.msgsnd(qid, m, len(body), NOWAIT) == 0:
        return "ok"
    return "full" if ctypes.get_errno() == errno.EAGAIN else name()

for line in sys.stdin:
    words = line.split()
    if words[0] == "post":
        answer = post(libc.msgget(int(words[1]), 0), int(words[2]), bytes.fromhex(words[3]))
    elif words[0] == "send":
        answer = post(int(words[1]), int(words[2]), bytes.fromhex(words[3]))
    elif words[0] == "read":
        qid = libc.msgget(int(words[1]), 0)
        buf = ctypes.create_string_buffer(8 + 8192)
        got = []
        for flags in (NOWAIT | NOERROR, NOWAIT | NOERROR | COPY):
            n = libc.msgrcv(qid, buf, 8192, 0, flags)
            got.append(str(n) if n >= 0 else name())
        got.append("0" if libc.msgctl(qid, 2, buf) == 0 else name())
        answer = " ".join(got)
    elif words[0] == "make":
        qid = libc.msgget(int(words[1]), 0o1000 | 0o666)
        answer = str(qid) if qid >= 0 and post(qid, 1, b"mine") == "ok" else name()
    print(answer, flush=True)
"""


class OtherUser:
    """A process of the other user that posts, reads and makes queues when asked."""

    def __init__(self):
        as_root = os.geteuid() == 0
        self.proc = subprocess.Popen([sys.executable, "-c", OTHER_USER_SIDE], cwd="/",
                                     user=OTHER_USER if as_root else None, group=OTHER_USER if as_root else None,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def post(self, key, mtype, body):
        return self.ask("post", key, mtype, body.hex())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def queue_row(key):
    """/proc/sysvipc/msg's row of key: {"id", "perms", "qnum", "uid", "cuid"}, or None."""
    with open("/proc/sysvipc/msg") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[0]) == key:
                return {"id": int(fields[1]), "perms": fields[2], "qnum": int(fields[4]),
                        "uid": int(fields[7]), "cuid": int(fields[9])}
    return None


def root_only(key):
    """Whether key's queue is root's, mode 0622 (a text saying what it is instead)."""
    row = queue_row(key)
    if row and row["perms"] == "622" and row["uid"] == 0 and row["cuid"] == 0:
        return True
    return "key %d: %s, not root's with mode 0622" % (key, row)


# Posting as the other user: send() goes through it while set.
POSTER = []
send_as_root = send


def send(key, mtype, body):  # noqa: F811  (the same send, through the other user when asked)
    if not POSTER:
        return send_as_root(key, mtype, body)
    answer = POSTER[0].ask("post", key, mtype, body.hex())
    if answer not in ("ok", "full"):
        raise OSError(0, "the other user's post to key %d: %s" % (key, answer))
    return answer == "ok"


def probe_as_other_user():
    """hostexecd's health check through hostexec_probe run by the other user (a tool without root
    posts to key 25 and reads its reply on its own key 27)."""
    as_root = os.geteuid() == 0
    proc = subprocess.Popen([os.path.join(BIN, "hostexec_probe"), "-h"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd="/",
                            user=OTHER_USER if as_root else None, group=OTHER_USER if as_root else None)
    out = []

    def done():
        if proc.poll() is None:
            return False
        if not out:
            out.append(proc.stdout.read().decode(errors="replace"))
        return "executed successfully" in out[0]
    return done


def daemon_keys():
    """Every key a daemon of the module reads, as the other user: the queue is root's with mode
    0622; a post goes in (a stranger's message of a foreign priority, which the daemon drops), a
    receive, a copy (MSG_COPY) and IPC_STAT are refused with EACCES; then each row's request, made
    by the other user wherever the row posts it itself (hostexec_probe run as that user), is
    answered within the row's bound as before."""
    failures = []
    user = OtherUser()
    try:
        for key in sorted(DAEMON_KEYS):
            closed = root_only(key)
            if closed is not True:
                failures.append(closed)
            posted = user.ask("post", key, 77, header(77, 0x7777, 20).hex())
            reads = user.ask("read", key)
            print("daemon_keys     key %2d (%s): %s; the other user's post %s, receive/copy/stat %s" %
                  (key, DAEMON_KEYS[key], "root's, 0622" if closed is True else closed, posted, reads), flush=True)
            if posted not in ("ok", "full"):
                failures.append("key %d: the other user could not post (%s)" % (key, posted))
            if os.geteuid() == 0 and reads != "EACCES EACCES EACCES":
                failures.append("key %d: the other user's reads gave %s, not EACCES" % (key, reads))
        POSTER.append(user)
        for name, (daemon, ident, _keys, request, bound) in ROWS.items():
            if request is health_check:
                request = probe_as_other_user
            ok, took, _ = ask(request, ident, bound)
            print("daemon_keys     %-13s request posted by the other user: %s in %.1f s" %
                  (name, "answered" if ok else "NOT ANSWERED", took), flush=True)
            if not ok:
                failures.append("%s: no answer within %d s to the other user's request" % (name, bound))
    finally:
        POSTER.clear()
        user.close()
    return failures


def pull_root_file():
    """A request on key 19 for a root-only file, posted by the other user: pkftp_sender sends the
    file's blocks to the appliance through key 1, and the user, reading key 1 (receive and copy)
    all the while, gets nothing."""
    secret = ROOT + "/etc/hostile_secret"
    with open(secret, "wb") as f:
        f.write(b"root only\n" * 2000)
    os.chmod(secret, 0o600)
    user = OtherUser()
    reads, refused, got = 0, {}, 0
    try:
        request = struct.pack(">HH", 4242, 0) + b"/etc/hostile_secret".ljust(200, b"\0") + b"/tmp/x".ljust(200, b"\0")
        body = header(1, 2, len(request) + 20) + bytes([19, 0, 0, 0]) + request
        lines0 = capture_size()
        posted = user.post(19, 1, body)

        def sent():
            return any("srcfile /etc/hostile_secret" in t for t in logged_since(lines0, "pkftp_sender"))

        def read_once():
            nonlocal reads, got
            for answer in user.ask("read", 1).split()[:2]:
                reads += 1
                if answer.isdigit():
                    got += 1
                elif answer not in ("ENOMSG", "EAGAIN"):
                    refused[answer] = refused.get(answer, 0) + 1
            return False

        # Read while the request is taken and its file goes out: until the sender named the file
        # and its blocks were sent (its first block is resent after 5 s), at most a minute.
        eventually(lambda: read_once() or sent(), 60)
        handled = sent()
        end = time.monotonic() + 6
        while time.monotonic() < end:
            read_once()
    finally:
        user.close()
    print("pull_root_file  the other user's request %s, handled %s; %d reads of key 1: %d got a message, "
          "refused %s" % (posted, handled, reads, got, sorted(refused.items())), flush=True)
    failures = []
    if posted != "ok" or not handled:
        failures.append("the request on key 19 was not taken (%s)" % posted)
    if got:
        failures.append("the other user read %d messages off key 1" % got)
    if os.geteuid() == 0 and set(refused) != {"EACCES"}:
        failures.append("reads of key 1 not refused with EACCES: %s" % sorted(refused.items()))
    return failures


# The daemons started again with their keys taken over before: name -> (keys, request, whether a
# request posted while the daemon is down is still answered after its start, whether the daemon
# empties its key right after it claimed it: a request that came in between is gone by design, so
# the request is made again, up to three times in all, when one got no answer; skmd also leaves
# unanswered a health check that finds its engine's first run after the start without an outcome,
# as vitald asks again, and on a loaded machine that first run can outlast one ask).
RESTARTS = {
    "pkftp_rcvr": ([8, 18], push_file, False, False),
    "pkftp_sender": ([19, 17], pull_file, False, False),
    "evrelayd": ([9], relayed_event, True, False),
    "telod": ([11], test_mail, True, False),
    "imgupd_kvx": ([21], fw_status, False, False),
    "hostexecd": ([25], health_check, False, True),
    "diagfetchd": ([24], diagfetchd_sync, False, True),
    "vitald": ([28], vitald_ping, True, False),
    "skmd": ([26], skmd_health_check, False, True),
}


def claimed_at_start():
    """Each daemon stopped and started again twice. First its keys are removed and made again by
    the other user (a queue of the user's own, 0666, a message on it): the daemon replaces each at
    its start, so the user's id leads nowhere (a send through it fails) and the queue at the key is
    root's, mode 0622; the row's request (which the module's own daemons carry, through the ids
    they looked up before) is answered. Then its keys are root's with mode 0666 and, where the
    daemon keeps what waits at its start, a request is posted while it is down: after the start
    the keys are 0622 again and that request is answered."""
    failures = []
    user = OtherUser()
    try:
        for name, (keys, request, keeps, empties) in RESTARTS.items():
            daemon, ident, _keys, _request, bound = ROWS[name]
            made = {}

            def take_over():
                for key in keys:
                    # Tried again should a sender of the module make the key anew in between.
                    for _ in range(5):
                        row = queue_row(key)
                        if row:
                            libc.msgctl(row["id"], IPC_RMID, None)
                        made[key] = user.ask("make", key)
                        if made[key].isdigit():
                            break
            if restart_with(name, meanwhile=take_over) is None:
                failures.append("%s did not start again" % name)
                continue
            # The pid file comes first; the keys are seen to right after it.
            claimed = eventually(lambda: all(root_only(key) is True for key in keys), 20)
            ok, took, _ = ask(request, ident, bound)
            for _ in range(2 if empties else 0):
                if ok:
                    break
                ok, again, _ = ask(request, ident, bound)
                took += again
            after = {key: queue_row(key) for key in keys}
            dead = {key: user.ask("send", made[key], 1, "00") for key in keys if made[key].isdigit()}
            print("claimed_at_start %-12s the other user's queues %s -> %s; its sends through them: %s; request %s "
                  "in %.1f s" % (name, made, {k: (r["id"], r["perms"], r["cuid"]) if r else None for k, r in after.items()},
                                 dead, "answered" if ok else "NOT ANSWERED", took), flush=True)
            if not claimed:
                failures.append("%s: its keys were not made anew within 20 s of its start" % name)
            for key in keys:
                if not made[key].isdigit():
                    failures.append("%s: the other user could not make key %d (%s)" % (name, key, made[key]))
                    continue
                closed = root_only(key)
                if closed is not True:
                    failures.append("%s: %s" % (name, closed))
                if after[key] and after[key]["id"] == int(made[key]):
                    failures.append("%s: the other user's queue at key %d was kept" % (name, key))
                if dead.get(key) not in ("EINVAL", "EIDRM"):
                    failures.append("%s: a send through the user's old id of key %d gave %s" % (name, key, dead.get(key)))
            if not ok:
                failures.append("%s: no answer to any ask of %d s after its start" % (name, bound))

            waiting = []

            def open_up():
                for key in keys:
                    row = queue_row(key)
                    set_mode(row["id"], 0o666)
                if keeps:
                    # Posted now (its first look), answered once the daemon runs.
                    waiting.append(request())
                    waiting[0]()
            if restart_with(name, meanwhile=open_up) is None:
                failures.append("%s did not start again" % name)
                continue
            eventually(lambda: all(root_only(key) is True for key in keys), 20)
            ok = eventually(waiting[0], bound) if keeps else True
            modes = {key: (queue_row(key) or {}).get("perms") for key in keys}
            print("claimed_at_start %-12s keys set 0666 while down -> %s; request posted while down %s" %
                  (name, modes, ("answered" if ok else "NOT ANSWERED") if keeps else "(none: its requests come another way or its "
                   "queue is emptied at its start)"),
                  flush=True)
            for key in keys:
                closed = root_only(key)
                if closed is not True:
                    failures.append("%s after a start on a 0666 queue: %s" % (name, closed))
            if not ok:
                failures.append("%s: the request that waited across its start was not answered" % name)
            while STOPPED:
                os.kill(STOPPED.pop(), signal.SIGCONT)
    finally:
        user.close()
    return failures


class IpcPerm(ctypes.Structure):
    _fields_ = [("key", ctypes.c_int), ("uid", ctypes.c_uint), ("gid", ctypes.c_uint), ("cuid", ctypes.c_uint),
                ("cgid", ctypes.c_uint), ("mode", ctypes.c_ushort), ("pad1", ctypes.c_ushort),
                ("seq", ctypes.c_ushort), ("pad2", ctypes.c_ushort), ("unused1", ctypes.c_ulong),
                ("unused2", ctypes.c_ulong)]


def set_mode(qid, mode):
    """Root sets a queue's permission bits (IPC_STAT, then IPC_SET)."""
    buf = ctypes.create_string_buffer(256)  # struct msqid_ds, its ipc_perm first
    if libc.msgctl(qid, IPC_STAT, buf) != 0:
        raise OSError(ctypes.get_errno(), "IPC_STAT %d" % qid)
    perm = IpcPerm.from_buffer(buf)
    perm.mode = (perm.mode & ~0o777) | mode
    if libc.msgctl(qid, IPC_SET, buf) != 0:
        raise OSError(ctypes.get_errno(), "IPC_SET %d" % qid)


READERS = {
    "daemon_keys": daemon_keys,
    "pull_root_file": pull_root_file,
    "claimed_at_start": claimed_at_start,
}
READERS_RUN = ["daemon_keys", "pull_root_file", "peek_listing", "claimed_at_start"]


def run_job(name, pids):
    failures = JOBS[name]()
    for daemon in ("skmd", "diagfetchd", "linkd_writer", "t2kbeat", "evrelayd", "imgupd_kvx"):
        if daemon in pids and not alive(pids[daemon]):
            failures.append("%s died" % daemon)
    return failures


def main():
    pids = PIDS
    with open(sys.argv[1]) as f:
        for line in f:
            name, pid = line.split()
            pids[name] = int(pid)
    # Rows by name, or whole groups: each group is a ctest case of its own, in a module of its own.
    groups = {"rows": RUN, "outside": OUTSIDE_RUN, "repeats": REPEATS_RUN, "jobs": JOBS_RUN,
              "replies": REPLIES_RUN, "readers": READERS_RUN, "forged": FORGED_RUN,
              "alerts": ALERTS_RUN, "validation_flood": VALIDATION_FLOOD_RUN}
    rows = [row for arg in sys.argv[2:] or ["rows", "outside", "repeats"] for row in groups.get(arg, [arg])]
    failed = {}
    for name in rows:
        try:
            if name in REPEATS:
                failures = REPEATS[name]()
            elif name in FORGED:
                failures = FORGED[name]()
            elif name in REPLIES:
                failures = REPLIES[name]()
            elif name in READERS:
                failures = READERS[name]()
            elif name in JOBS:
                failures = run_job(name, pids)
            else:
                failures = run_outside(name, pids) if name in OUTSIDE else run_row(name, pids)
        except Exception as e:  # a row that breaks fails on its own; the others still run
            where = traceback.extract_tb(e.__traceback__)[-1]
            failures = ["the row broke off: %s: %s (line %d, in %s)" %
                        (type(e).__name__, e, where.lineno, where.name)]
        if failures:
            failed[name] = failures
    for name, failures in failed.items():
        for text in failures:
            print("hostile_peers: %s: %s" % (name, text), file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
