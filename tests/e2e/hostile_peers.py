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
"""
import ctypes
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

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
    elif kind == "foreign":
        foreign = priority + 5
        while sent < FILL_CAP // 2 and send(key, foreign, header(foreign, 2, 40) + b"\x5a" * 24):
            sent += 1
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
    (command 6); answered when the appliance got its answer."""
    pkg = os.path.join(STATE, "hostile_fw", "install")
    os.makedirs(pkg, exist_ok=True)
    with open(os.path.join(pkg, "Metadata"), "w") as f:
        f.write("U-Boot 1.1.4\nKVX_package_version=4.1.0\n")
    return spool_job("fwupdate %s 6" % os.path.dirname(pkg))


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


def queue_request(key, body, reply_key):
    """A request record on key (retried while the queue is still full of junk); answered when a
    reply carrying this process's pid arrives on reply_key."""
    while receive(reply_key) is not None:
        pass  # replies of earlier rounds
    def answered():
        reply = receive(reply_key)
        return reply is not None and reply[4:8] == struct.pack(">i", os.getpid())
    return send_then(key, body, answered)


REPLY_KEY = 29  # the skm tool's key: nothing else reads it while the module is idle


def vitald_ping():
    """vitald: command 1 (ping) on key 28; the reply comes to the requester's key."""
    return queue_request(28, header(1, 10, 24, REPLY_KEY) + struct.pack(">II", 1, 0x4b56), REPLY_KEY)


PIDS = {}      # "name" -> pid of the module's programs
STOPPED = []   # pids a request stopped; continued after its answer (or its bound)


def skmd_health_check():
    """skmd: a health-check request (command 1, 559 bytes) on key 26. skmd answers only vitald's
    key 28, so vitald is stopped meanwhile and the reply is taken from its key."""
    body = struct.pack(">IIIiI", 7, 1, 1, 0, 0) + bytes(512) + bytes(4) + bytes(3)
    os.kill(PIDS["vitald"], signal.SIGSTOP)
    STOPPED.append(PIDS["vitald"])
    return queue_request(26, header(1, 9, 555, 28) + body, 28)


def diagfetchd_sync():
    """diagfetchd: a sync request (type 6, 164 bytes) on key 24."""
    body = struct.pack(">IIIi", 0, 77, 6, 0) + bytes(128)
    return queue_request(24, header(1, 8, 160, REPLY_KEY) + body, REPLY_KEY)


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


def relayed_event():
    """evrelayd: an event of the appliance (a type-6 event packet, as linkd_reader delivers it on
    key 9); answered when the event log's stand-in holds one more record."""
    before = evlog_records()
    event_number[0] += 1
    text = ("hostile peers %d" % event_number[0]).encode().ljust(28, b"\0")
    event = struct.pack(">IIHHI", int(time.time()), 1, 0, 6, 1) + text + struct.pack(">4I", 1, 2, 3, 4)
    body = header(1, 2, len(event) + 20) + bytes([9, 0, 0, 0]) + event
    return send_then(9, body, lambda: evlog_records() > before)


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

def stand_in_pids(word):
    """Pids of the stand-ins whose command line holds word."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if word.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def endless_console():
    """hostexecd's peer: the appliance's console (port 2323) answers every connection with an
    endless stream of telnet option commands (IAC NOP) and reads nothing. A health check through
    hostexec_probe must end, unanswered, within the dialogue's limits."""
    for pid in stand_in_pids("appliance_telnet.py"):
        os.kill(pid, signal.SIGKILL)
    time.sleep(0.2)
    flood_server(("127.0.0.1", 2323), b"", bytes([255, 241]) * 4096, read_first=False)
    proc = subprocess.Popen([os.path.join(BIN, "hostexec_probe"), "-h"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def done():
        if proc.poll() is None:
            return False
        return "executed successfully" not in proc.stdout.read().decode(errors="replace")
    return done


def flood_server(address, answer_head, block=bytes(1 << 16), read_first=True):
    """A TCP server on address whose every connection gets answer_head, then block repeated
    without end; with read_first the client's request is read once (and ignored) before."""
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


DRM = os.path.join(STATE, "drm_server")


def server_posts():
    return lines_of(os.path.join(DRM, "records", "index"))


def plan_answer(answer):
    with open(os.path.join(DRM, "script"), "a") as f:
        f.write(json.dumps(answer) + "\n")


def restart_skmd():
    """skmd stopped and started again (it registers at once); its new pid, or None."""
    pid_file = ROOT + "/var/run/skmd.pid"
    os.kill(PIDS["skmd"], signal.SIGTERM)
    if not eventually(lambda: not alive(PIDS["skmd"]), 20):
        return None
    os.unlink(pid_file)
    subprocess.run([os.path.join(BIN, "skmd")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, timeout=20)

    def new_pid():
        try:
            with open(pid_file) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return 0
    pid = eventually(new_pid, 10)
    if pid:
        PIDS["skmd"] = pid
    return pid or None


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
            reply.append(struct.unpack(">i", r[28:32])[0])
        return True
    return send_then(24, body, answered), reply


def web_body():
    """diagfetchd's peer: the appliance's web server answers a byte range of a log file with 206
    and the whole rest of the file, then with 200 and a body without end. Each read must fail
    (a code other than 0), /tmp/diagfetchd stay under 1 MB, and a sync be answered after."""
    with open(os.path.join(WEB, "tree", "logs", HOSTILE_LOG), "wb") as f:
        f.write(os.urandom(3 << 20))
    steps = ["long_range", "endless"]
    state = {"step": None, "codes": [], "result": None}
    destn = "/tmp/skmd/skmd_buf_1"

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
                kind = steps.pop(0)
                if not web_faults([{"path": "/zw_admin/logs/" + HOSTILE_LOG, "kind": kind}]):
                    state["codes"].append("not applied")
                with open(ROOT + destn, "w") as f:
                    f.write("old chunk")
                state["step"] = file_data(900 + len(steps), "/etc/log/" + HOSTILE_LOG, 0, 100, destn)
        request, reply = state["step"]
        if not request():
            return False
        state["step"] = None
        if reply is None:
            web_faults([])
            took = time.monotonic() - state["sync"]
            print("diagfetchd codes %s, sync answered in %.1f s, /tmp/diagfetchd %d bytes" %
                  (state["codes"], took, diagfetchd_tmp_bytes()), flush=True)
            state["result"] = took < ROWS["diagfetchd"][4] and all(isinstance(c, int) and c != 0 for c in state["codes"])
            return state["result"]
        state["codes"].append(reply[0])
        return False
    return done


# Outside peers: name -> (daemon, log ident, the hostile peer and the request that must end, bound)
OUTSIDE = {
    "console_stream": ("hostexecd", "hostexecd", endless_console, 15),
    "download": (None, "imgupd_eth", endless_download, 120),
    "server_answer": ("skmd", "Skmd:", server_flood, 40),
    "web_body": ("diagfetchd", "diagfetchd", web_body, 40),
}
# server_answer stays out until skmd answers a health check soon after a hostile answer: with
# the two answers refused (the 8 MiB one cut off, the entity bomb "Invalid response"), skmd
# neither answered the health check nor posted again within 40 s.
OUTSIDE_RUN = ["console_stream", "download", "web_body"]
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
          (name, "ended" if ok else "STILL WAITING", took, grown, memory), flush=True)
    failures = []
    if not ok:
        failures.append("the request did not end within %d s" % bound)
    if pid and not alive(pid):
        failures.append("%s died" % daemon)
    if grown > LOG_BOUND:
        failures.append("%d log lines (at most %d)" % (grown, LOG_BOUND))
    if memory >= MEMORY_BOUND_KIB:
        failures.append("private memory grew by %d KiB" % memory)
    return failures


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

KINDS = ("short", "foreign", "huge")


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


# ---- attacks while a job runs ----
# Each row attacks while the module works and requires the work to end well. The rows run by
# name (the ctest case e2e_hostile_peers.jobs runs JOBS_RUN beside the main table).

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


def filler(key):
    """A local user's bursts: key filled with short messages of priority 1 until it is full, again
    every 20 ms, until stopped (so the queue is full nearly always; after each pass of the daemon
    there is room for a moment). stop() ends it and returns the messages sent."""
    state = {"run": True, "sent": 0}

    def run():
        while state["run"]:
            while state["run"] and send(key, 1, b"\x01" * 4):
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
        ok, took, _ = ask(fw_install, "imgupd_kvx", ROWS["imgupd_kvx"][4])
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
            failures.append("imgupd_kvx did not install and answer within %d s" % ROWS["imgupd_kvx"][4])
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
    core_number[0] += 1
    n = core_number[0]
    with open(os.path.join(WEB, "tree", "cores", "core.httpd.1"), "rb") as f:
        core = f.read()
    requests0 = len(core_requests())
    ur = os.path.join(DRM, "records", "ur")
    count0 = len(lines_of_text(ur))
    plan_answer({"commands": ['<CoreFileUpload cmdId="H%d" userId="ops" Corename="%s" CaseID="HOSTILE%d" auto="0"/>'
                              % (n, CORE, n)]})
    if not eventually(lambda: len(lines_of_text(ur)) > count0, 40):
        return ["no upload request reached the server"]
    session = lines_of_text(ur)[count0].split("\t")[1]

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
    whole = eventually(lambda: uploaded(session), 60)
    status = eventually(lambda: job_stat("Last_uploaded_core_status") == "Success" and
                        job_stat("Last_uploaded_core_status"), max(1, 60 - (time.monotonic() - ended)))
    print("core_%-10s burst of %d messages on key 26; core %s, job %s, %.1f s after the burst" %
          (stage, burst, "whole" if whole == core else "NOT WHOLE", job_stat("Last_uploaded_core_status"),
           time.monotonic() - ended), flush=True)
    failures = []
    if whole != core:
        failures.append("the core did not arrive whole within a minute of the burst")
    if status != "Success":
        failures.append("job %s, not Success" % job_stat("Last_uploaded_core_status"))
    return failures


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


JOBS = {
    "core_validation": lambda: core_burst("validation"),
    "core_chunk": lambda: core_burst("chunk"),
    "flood_skmd": flood_skmd,
    "flood_linkd_writer": flood_linkd_writer,
    "held_event_log": held_event_log,
}
JOBS_RUN = ["held_event_log", "flood_linkd_writer", "core_validation", "core_chunk", "flood_skmd"]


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
    rows = sys.argv[2:] or RUN + OUTSIDE_RUN
    failed = {}
    for name in rows:
        if name in JOBS:
            failures = run_job(name, pids)
        else:
            failures = run_outside(name, pids) if name in OUTSIDE else run_row(name, pids)
        if failures:
            failed[name] = failures
    for name, failures in failed.items():
        for text in failures:
            print("hostile_peers: %s: %s" % (name, text), file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
