#!/usr/bin/python3
"""The core-upload road measured: a core file on the simulated appliance travels to the simulated
remote-support server through the real daemons (skmd, diagfetchd, hostexecd, vitald), asked for
by the server's CoreFileUpload command, beside curl doing the same job in the same sandbox.

    upload_road.py [--mib N]        (inside the sandbox; bench/upload runs it there)

Needs KVX_ROOT, KVX_TEST_WORK, KVX_SYSLOG_CAPTURE (the sandbox's), KVX_BUILD_BIN and
KVX_SOURCE_DIR. The board is the one the remote-support scenarios set up
(tests/e2e/remote_support_e2e.py), with the health checks polled once a minute.

Prints:
  - skmd's upload: chunks at the server, the data phase (first chunk's arrival to the last one's
    answer) in MiB/s, the time from the command to the file being whole and where it went, the
    gaps between chunk arrivals;
  - the bound of the upload road, the least of: the links to the server and from the appliance
    (curl moving the whole file in one request), one 1 MiB chunk per one-second pass of skmd's
    loop, and the chunk size over a chunk's round trip to the server;
  - the curl pipeline: each 1 MiB range fetched from the appliance's web server the way
    diagfetchd asks for it (same URL, Basic authentication, Range) and posted to the server's
    upload path the way the engine posts it (same query, Content-MD5, the whole file's MD5 on
    the last chunk), one after the other;
  - the goals (at least 0.90 of the bound, at least 0.8 of the curl pipeline), met or not.

Exits 1 when a file the server reassembled differs from the appliance's core or did not arrive,
0 otherwise (a goal not met is reported, not failed).
"""
import argparse
import base64
import hashlib
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

SRC = os.environ["KVX_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests/e2e"))
import remote_support_e2e as e2e  # noqa: E402  (needs the sandbox's environment)

MIB = 1048576
CORE = "/etc/crash/core.httpd.1"
SERVER = os.path.join(e2e.STATE, "drm_server")
RECORDS = os.path.join(SERVER, "records")
CERTS = os.path.join(e2e.STATE, "certs")
WEB = os.path.join(e2e.STATE, "web")
SERVER_URL = "https://localhost:%d" % e2e.DRM_PORT
APPLIANCE_URL = "http://127.0.0.2:8080"
USER = "admin:secret"  # what sim_cd_client --setup gives diagfetchd


def core_chunks(size):
    """Chunk lengths of a core of exactly size bytes: 8 bytes of magic, 8 per chunk header, 8 of
    end marker, data chunks of at most 16 MiB (a handful of 4-byte reads for the validation)."""
    data = size - 16
    chunks = []
    while data > 0:
        take = min(data, 16 * MIB)
        if data - take < 9 and data - take != 0:  # keep room for a last header and one byte
            take = data - 9
        chunks.append(take - 8)
        data -= take
    return chunks


def lines(path):
    return [line.split("\t") for line in e2e.read(path).splitlines()]


def curl(*args):
    """Runs curl; returns its -w output split into words. Raises on failure."""
    r = subprocess.run(["curl", "-sS", "--fail", "-H", "Expect:"] + list(args), capture_output=True,
                       text=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError("curl %s: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout.split()


def upload_query(template, session, position, total, checksum):
    """The engine's chunk query with another session, position, total and checksum."""
    fields = urllib.parse.parse_qs(template, keep_blank_values=True)
    out = []
    for name in ("mn", "sn", "ow"):
        out.append("%s=%s" % (name, fields.get(name, [""])[0]))
    out += ["session_id=" + session, "checksum=" + checksum, "position=%d" % position,
            "total=%d" % total, "compression=none"]
    return "&".join(out)


def post_chunk(path, template, session, position, total, checksum):
    """Posts the file at path as one chunk; returns (connect seconds, total seconds)."""
    with open(path, "rb") as f:
        md5 = base64.b64encode(hashlib.md5(f.read()).digest()).decode()
    words = curl("--cacert", os.path.join(CERTS, "ca.pem"), "-o", "/dev/null",
                 "-w", "%{time_appconnect} %{time_total}", "-H", "Content-MD5: " + md5,
                 "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + path,
                 "%s/upload?%s" % (SERVER_URL, upload_query(template, session, position, total, checksum)))
    return float(words[0]), float(words[1])


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far (0 when it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def same(path, core):
    try:
        with open(path, "rb") as f:
            return f.read() == core
    except OSError:
        return False


def met(ratio, goal):
    return "met" if ratio >= goal else "not met"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mib", type=int, default=64, help="core size in MiB (default 64)")
    p.add_argument("--trace", action="store_true", help="print what the appliance, the server and the "
                   "daemons' logs showed, with times, up to the file being whole")
    a = p.parse_args()
    size = a.mib * MIB

    m = e2e.Module()
    # Health checks once a minute, as a configured module runs them (the scenarios poll on
    # every pass): vitald runs, but its checks take few of skmd's passes.
    conf = e2e.board("/mnt/logs/etc/skm_conf")
    text = "".join(l + "\n" for l in e2e.read(conf).splitlines() if "poll_" not in l)
    e2e.write(conf, text + "skm_cfg_key_poll_period 1\nskm_cfg_key_poll_period_fail 1\n"
              "skm_cfg_key_poll_warn_time 1\n")
    core_path = os.path.join(WEB, "tree/cores/core.httpd.1")
    core = e2e.write_core(core_path, core_chunks(size))
    assert len(core) == size
    status = 1
    try:
        m.start_all()
        if not e2e.eventually(lambda: "<Re " in m.server_bodies(), 60):
            print("skmd did not register at the server")
            return 1
        status = run(m, core, core_path, a.mib, a.trace)
    finally:
        m.close()
    return status


class Trace:
    """With --trace: the new lines of the appliance's request log, the server's request index and
    the captured syslog, each stamped with the time it was seen (10 ms polls), for finding where
    the time goes."""

    SOURCES = (("web", os.path.join(WEB, "requests.log")), ("server", os.path.join(RECORDS, "index")),
               ("syslog", e2e.CAPTURE))

    def __init__(self, start):
        self.start = start
        self.seen = {name: len(e2e.read(path).splitlines()) for name, path in self.SOURCES}
        self.out = []

    def poll(self):
        now = time.time() - self.start
        for name, path in self.SOURCES:
            got = e2e.read(path).splitlines()
            for line in got[self.seen[name]:]:
                self.out.append("%8.3f %-6s %s" % (now, name, line[:160]))
            self.seen[name] = len(got)

    def show(self):
        print("trace (seconds from the command being planned):")
        for line in self.out:
            print("  " + line)


def run(m, core, core_path, mib, trace_on=False):
    size = len(core)
    index = os.path.join(RECORDS, "index")
    baseline = len(lines(index))
    trace = Trace(time.time()) if trace_on else None
    daemons = ("skmd", "diagfetchd")
    cpu_before = {d: cpu_seconds(m.daemon_pid(d)) for d in daemons}
    m.plan({"commands": ['<CoreFileUpload cmdId="b1" userId="bench" Corename="%s" CaseID="BENCH" auto="0"/>'
                         % CORE]})
    # The command rides on the answer to skmd's next message (a ping, every 5 s).
    commanded = None
    deadline = time.monotonic() + 30
    while commanded is None and time.monotonic() < deadline:
        if trace is not None:
            trace.poll()
        if any(int(f[0]) > baseline and f[3] == "/eMessage" for f in lines(index)):
            commanded = time.time()
        else:
            time.sleep(0.01)
    if commanded is None:
        print("the server never gave the command")
        return 1
    session = None
    requested = None
    end = time.monotonic() + 120 + 3 * mib
    done = None
    while time.monotonic() < end:
        if trace is not None:
            trace.poll()
        if session is None:
            urs = m.upload_requests()
            if urs:
                session, requested = urs[0][0], time.time()
        elif os.path.exists(os.path.join(SERVER, "uploads", session + ".done")):
            done = time.time()
            break
        time.sleep(0.01)
    uploaded = os.path.join(SERVER, "uploads", session or "none")

    def session_chunks():
        return [c for c in lines(os.path.join(RECORDS, "chunks")) if "session_id=%s&" % session in c[2]]

    # The server lists a chunk once it has answered it, just after it marked the file whole.
    e2e.eventually(lambda: sum(int(c[3]) for c in session_chunks() if c[4] == "200") >= size, 5, 0.05)
    chunks = session_chunks()
    taken = [c for c in chunks if c[4] == "200"]
    if done is None:
        print("the core did not arrive whole within the time allowed (%d chunks taken)" % len(taken))
        return 1
    cpu = {d: cpu_seconds(m.daemon_pid(d)) - cpu_before[d] for d in daemons}
    intact = same(uploaded, core)
    if trace is not None:
        trace.show()

    first_arrival = float(taken[0][5])
    first_answer = float(taken[0][6])
    last_answer = float(taken[-1][6])
    data_phase = last_answer - first_arrival
    # The first chunk's answer starts the clock, so the chunks counted are those after it: each
    # one's time runs from the answer before it to its own answer.
    after_first = sum(int(c[3]) for c in taken[1:])
    steady = after_first / MIB / (last_answer - first_answer) if len(taken) > 1 else size / MIB / data_phase
    rate = steady
    arrivals = [float(c[5]) for c in taken]
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    skmd_says = [t for _, t in e2e.syslog() if "File Upload" in t and "Complete in" in t]

    # ---- curl beside it, same sandbox, after skmd's upload ----
    template = taken[0][2]
    # The path diagfetchd fetched the chunks from (its first chunk's range).
    requests = [f for f in lines(os.path.join(WEB, "requests.log"))
                if f[0] == "GET" and f[2] == "bytes=0-%d" % (min(MIB, size) - 1)]
    fetch_path = requests[0][1] if requests else "/zw_admin/cores/core.httpd.1"
    fetch_url = APPLIANCE_URL + fetch_path
    scratch = os.path.join(e2e.WORK, "curl")
    os.makedirs(scratch, exist_ok=True)
    # Links: the whole file in one request each way.
    whole = os.path.join(scratch, "whole")
    words = curl("-u", USER, "-o", whole, "-w", "%{time_total}", fetch_url)
    appliance_link = size / MIB / float(words[0])
    fetched_ok = same(whole, core)
    _, link_seconds = post_chunk(whole, template, "link", 0, size, hashlib.md5(core).hexdigest())
    server_link = size / MIB / link_seconds
    link_ok = same(os.path.join(SERVER, "uploads/link"), core)
    # The pipeline: each 1 MiB range fetched, then posted, in file order.
    piece = os.path.join(scratch, "piece")
    round_trips = []
    start = time.monotonic()
    for position in range(0, size, MIB):
        count = min(MIB, size - position)
        curl("-u", USER, "-r", "%d-%d" % (position, position + count - 1), "-o", piece, fetch_url)
        last = position + count == size
        checksum = hashlib.md5(core).hexdigest() if last else "0" * 32
        connect, total = post_chunk(piece, template, "curl", position, size, checksum)
        round_trips.append(total - connect)
    pipeline_seconds = time.monotonic() - start
    pipeline = size / MIB / pipeline_seconds
    pipeline_ok = same(os.path.join(SERVER, "uploads/curl"), core) and os.path.exists(
        os.path.join(SERVER, "uploads/curl.done"))

    # ---- the bound ----
    rtt = statistics.median(round_trips)
    terms = [
        ("link to the server (curl, the whole file in one POST over loopback HTTPS)", server_link),
        ("link from the appliance (curl, the whole file in one GET, Basic auth)", appliance_link),
        ("skmd's loop: one 1 MiB chunk per one-second pass", 1.0),
        ("chunk over round trip: 1 MiB / %.4f s (median POST of a chunk, connection up to answer)" % rtt, 1.0 / rtt),
    ]
    bound = min(t[1] for t in terms)

    print("upload of a %d MiB core (%d bytes) through skmd, diagfetchd and the engine (1 MiB chunks)" % (mib, size))
    print("  server's reassembled file: %s" % ("equal to the appliance's core (cmp)" if intact else "DIFFERS from the appliance's core"))
    print("  chunks at the server  %d taken (%d answered otherwise)" % (len(taken), len(chunks) - len(taken)))
    print("  data phase            %d chunks in %.2f s from the first chunk's arrival to the last one's answer"
          % (len(taken), data_phase))
    print("  upload rate           %.3f MiB/s: the %d chunks after the first, between the first and the last answer"
          % (steady, len(taken) - 1))
    print("  wall time             %.2f s from the command to the file whole: %.3f MiB/s"
          % (done - commanded, size / MIB / (done - commanded)))
    print("    command -> upload request at the server   %6.2f s (the command's pass, then the upload request's post)"
          % (requested - commanded))
    print("    upload request -> first chunk answered     %6.2f s (validation, size, first chunks fetched, handed over)"
          % (first_answer - requested))
    print("    first chunk -> last chunk answered         %6.2f s" % (last_answer - first_answer))
    if gaps:
        near = sum(1 for g in gaps if 0.9 <= g <= 1.1)
        print("  gaps between arrivals min %.3f s, median %.3f s, max %.3f s; %d of %d within 0.9-1.1 s"
              % (min(gaps), statistics.median(gaps), max(gaps), near, len(gaps)))
    print("  CPU from the command to the file whole: " + ", ".join(
        "%s %.2f s (%.4f s/MiB)" % (d, cpu[d], cpu[d] / mib) for d in daemons))
    if skmd_says:
        print("  skmd: \"%s\"" % skmd_says[-1])
    print()
    print("bound of the upload road = the least of:")
    for name, value in terms:
        print("  %-100s %9.3f MiB/s" % (name, value))
    print("  bound %.3f MiB/s" % bound)
    print()
    print("curl pipeline (each 1 MiB range: GET %s with Range, then POST to %s/upload with"
          % (fetch_path, SERVER_URL))
    print("  Content-MD5 and the engine's query, one after the other): %.2f s, %.3f MiB/s; server's file %s"
          % (pipeline_seconds, pipeline, "equal (cmp)" if pipeline_ok else "DIFFERS"))
    print()
    ratio_bound = rate / bound
    ratio_curl = rate / pipeline
    print("goals (upload rate %.3f MiB/s):" % rate)
    print("  >= 0.90 of the bound          ratio %.3f: %s" % (ratio_bound, met(ratio_bound, 0.90)))
    line = "  >= 0.8 of the curl pipeline   ratio %.3f: %s" % (ratio_curl, met(ratio_curl, 0.8))
    if ratio_curl < 0.8 and bound < 0.8 * pipeline:
        line += (": skmd hands the engine at most one 1 MiB chunk per one-second pass of its loop, a pacing"
                 " that caps the road at 1 MiB/s while curl is limited by nothing but the links")
    print(line)
    ok = intact and fetched_ok and link_ok and pipeline_ok
    if not ok:
        print("FAILED: a file did not arrive equal to the appliance's core")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
