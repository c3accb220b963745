#!/usr/bin/python3
"""Remote support end to end: the real daemons (skmd, diagfetchd, vitald, hostexecd) in one
sandbox against the stand-ins (the appliance's web server and telnet console, the remote-support
server over verified HTTPS), and the skm tool reading what they keep.

    remote_support_e2e.py [unittest arguments, e.g. RemoteSupport.test_health_paths]

Runs inside the test sandbox (KVX_ROOT, KVX_BUILD_BIN, KVX_SOURCE_DIR, KVX_SYSLOG_CAPTURE,
loopback with fixed ports free). The health checks are set to run on every pass of vitald (a
poll period of 0 minutes) and to alert on the second failure in a row (a warn time of 0), so a
path that goes down is alerted within about 20 seconds and cleared within 10 of coming back.
"""
import hashlib
import io
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tarfile
import time
import unittest

ROOT = os.environ["KVX_ROOT"]
BIN = os.environ["KVX_BUILD_BIN"]
SRC = os.environ["KVX_SOURCE_DIR"]
WORK = os.environ["KVX_TEST_WORK"]
CAPTURE = os.environ["KVX_SYSLOG_CAPTURE"]
STATE = os.path.join(WORK, "state")
DRM_PORT = 18443
SYSTEM_ID = "SIM-0001"


def board(path):
    return ROOT + path


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def eventually(check, timeout, step=0.25):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def unescape(text):
    return (text.replace("&quot;", '"').replace("&apos;", "'").replace("&lt;", "<")
            .replace("&gt;", ">").replace("&amp;", "&"))


def tuple_value(path, key):
    """The value of a "key value" line of a tuple file ('' when missing)."""
    for line in read(path).splitlines():
        name, _, value = line.partition(" ")
        if name == key:
            return value
    return ""


def syslog(ident=None):
    """The captured lines as (ident, text), text unescaped."""
    out = []
    for line in read(CAPTURE).splitlines():
        fields = line.split("\t", 5)
        if len(fields) == 6 and (ident is None or fields[0] == ident):
            out.append((fields[0], fields[5].replace("\\n", "\n").replace("\\t", "\t")))
    return out


def stat_pair(path, pair):
    """The count word of a statistics record's pair (big-endian, 8 bytes a pair)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return 0
    return struct.unpack_from(">I", data, 8 * pair)[0] if len(data) >= 8 * pair + 4 else 0


def write_core(path, chunk_sizes):
    """A core file as the appliance writes it: the magic word, a chain of chunks (a length word,
    four bytes, that many bytes of data) and the end marker; the data random, so chunks moved or
    repeated on the way show."""
    body = bytearray(struct.pack(">I", 0xDEAFBABC) + bytes(4))
    for size in chunk_sizes:
        body += struct.pack(">I", size) + bytes(4) + os.urandom(size)
    body += bytes(8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(body)
    return bytes(body)


class Module:
    """The board and its programs: the stand-ins in the foreground, the daemons detached."""

    DAEMONS = ("hostexecd", "skmd", "diagfetchd", "vitald")

    def __init__(self, server_cert="server"):
        self.procs = {}
        # Daemons whose monotonic clock and sleeps run faster (KVX_CLOCK_RATE), by name.
        self.clock_rates = {}
        self.logs = os.path.join(WORK, "logs")
        os.makedirs(self.logs, exist_ok=True)
        for d in ("/proc/kvx", "/var/run", "/etc", "/mnt/logs/etc", "/usr/local/bin", "/sim",
                  "/tmp/skmd", "/orvane/run"):
            os.makedirs(board(d), exist_ok=True)
        # Statistics records as after a reboot.
        for name, size in (("skmd", 544), ("ne", 192), ("diagfetchd", 372)):
            write(board("/proc/kvx/" + name), "\0" * size)
        # Certificates: skmd trusts the test CA; the server shows server_cert.
        self.certs = os.path.join(STATE, "certs")
        subprocess.run([sys.executable, os.path.join(SRC, "sim/drm_server/make_test_certs.py"),
                        self.certs], check=True, stdout=subprocess.DEVNULL)
        write(board("/etc/skm_cert.txt"), read(os.path.join(self.certs, "ca.pem")))
        self.server_cert = server_cert
        # Remote support configured, health checks on every pass, alert on the second failure.
        write(board("/mnt/logs/etc/skm_conf"), "".join(line + "\n" for line in (
            "skm_cfg_key_cfg_id 1",
            "skm_cfg_key_policy_enable yes",
            "skm_cfg_key_brc_url https://localhost:%d/eMessage" % DRM_PORT,
            "skm_cfg_key_proxy_enable no",
            "skm_cfg_key_poll_period 0",
            "skm_cfg_key_poll_period_fail 0",
            "skm_cfg_key_poll_warn_time 0",
        )))
        write(board("/mnt/logs/etc/kvx_config_from_tarmo"), "".join(line + "\n" for line in (
            "HOSTNAME tarmo-sim", "MODEL T2-9000", "SYSTEM_ID " + SYSTEM_ID, "SYS_SERIAL_NUM SN0001",
            "telo_enabled on", "telo_to_orvane_enabled on",
        )))
        write(board("/tmp/kvx_runtime_registry"), "tarmo_status up\n")
        for tool, target in (("fw_printenv", os.path.join(BIN, "fw_printenv")),
                             ("version.sh", os.path.join(SRC, "sim/version/version.sh")),
                             ("unmarkup.sh", os.path.join(SRC, "sim/unmarkup/unmarkup.sh"))):
            os.symlink(target, board("/usr/local/bin/" + tool))
        write(board("/sim/fw_env"), read(os.path.join(SRC, "sim/fw_printenv/fixtures/skmd_board.env")))
        write(board("/sim/version"), "KVX firmware\n4.1.0-sim\n")
        # The telnet keys for hostexecd and diagfetchd's keys for the web server.
        subprocess.run([os.path.join(BIN, "sim_telnet_keys"), "--host", "127.0.0.1", "--port", "2323",
                        "--user", "root", "--password", "run-pw"], check=True)
        write(os.path.join(STATE, "appliance_telnet.json"),
              json.dumps({"password": "run-pw", "host_name": "tarmo-sim", "system_id": SYSTEM_ID}))
        subprocess.run([os.path.join(BIN, "sim_cd_client"), "--setup", "127.0.0.2", "8080", SYSTEM_ID],
                       check=True)
        os.makedirs(os.path.join(STATE, "web/tree/logs"), exist_ok=True)
        os.makedirs(os.path.join(STATE, "web/tree/cores"), exist_ok=True)
        os.makedirs(os.path.join(STATE, "drm_server"), exist_ok=True)
        # The server's first answer sets a ping rate of 5 seconds, so its commands reach skmd
        # within a few seconds.
        self.plan({"commands": ['<EEnterpriseProxy.Pu cmdId="0"><Ra>5000</Ra></EEnterpriseProxy.Pu>']})

    # ---- programs ----

    def spawn(self, name, argv, ready=None, timeout=30):
        with open(os.path.join(self.logs, name + ".out"), "a") as out:
            self.procs[name] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        if ready is not None and not eventually(lambda: os.path.exists(ready), timeout, 0.05):
            raise AssertionError("%s did not come up" % name)

    def stop(self, name):
        p = self.procs.pop(name, None)
        if p is not None:
            p.kill()
            p.wait()

    def start_web(self):
        port = os.path.join(STATE, "web/port")
        if os.path.exists(port):
            os.unlink(port)
        self.spawn("appliance_web", [sys.executable, os.path.join(SRC, "sim/appliance_web/appliance_web.py"),
                                     "--work", os.path.join(STATE, "web"), "--addresses", "127.0.0.2",
                                     "--port", "8080", "--system-id", SYSTEM_ID], port)

    def start_telnet(self):
        ready = os.path.join(STATE, "appliance_telnet.ready")
        if os.path.exists(ready):
            os.unlink(ready)
        self.spawn("appliance_telnet", [sys.executable, os.path.join(SRC, "sim/appliance_telnet/appliance_telnet.py"),
                                        "--port", "2323", "--config", os.path.join(STATE, "appliance_telnet.json"),
                                        "--journal", os.path.join(STATE, "appliance_telnet.journal"),
                                        "--ready", ready])

    def start_server(self, cert=None):
        cert = cert or self.server_cert
        port = os.path.join(STATE, "drm_server/port")
        if os.path.exists(port):
            os.unlink(port)
        self.spawn("drm_server", [sys.executable, os.path.join(SRC, "sim/drm_server/drm_server.py"),
                                  "--dir", os.path.join(STATE, "drm_server"), "--port", str(DRM_PORT),
                                  "--cert", os.path.join(self.certs, cert + ".pem"),
                                  "--key", os.path.join(self.certs, cert + ".key"), "--answer-uploads"], port)

    def start_daemon(self, name):
        pid_file = board("/var/run/%s.pid" % name)
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        env = dict(os.environ)
        if name in self.clock_rates:
            env["KVX_CLOCK_RATE"] = str(self.clock_rates[name])
        with open(os.path.join(self.logs, name + ".out"), "a") as out:
            subprocess.run([os.path.join(BIN, name)], check=True, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT, env=env)
        if not eventually(lambda: read(pid_file).strip() != "", 20, 0.05):
            raise AssertionError("%s wrote no pid file" % name)

    def daemon_pid(self, name):
        text = read(board("/var/run/%s.pid" % name)).strip()
        return int(text) if text else 0

    def start_all(self):
        self.start_telnet()
        self.start_web()
        self.start_server()
        for name in self.DAEMONS:
            self.start_daemon(name)

    def close(self):
        for name in self.DAEMONS:
            pid = self.daemon_pid(name)
            if pid > 0:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for name in list(self.procs):
            self.stop(name)

    # ---- what the module and the server kept ----

    def health(self, comp):
        return tuple_value(board("/tmp/vitald_registry"), "_%s_status" % comp)

    def server_bodies(self):
        directory = os.path.join(STATE, "drm_server/records")
        try:
            names = sorted(n for n in os.listdir(directory) if n.endswith(".body"))
        except OSError:
            return ""
        # Messages only: upload chunks are kept as bodies too.
        bodies = (read(os.path.join(directory, n)) for n in names)
        return "\n".join(b for b in bodies if b.startswith("<?xml"))

    def alarms(self, name, acknowledged):
        pattern = r'n="%s" sv="\d+" de="SKM generated alarm"(?: y="[^"]*")? at="y" ak="%s"' % (
            re.escape(name), "y" if acknowledged else "n")
        return len(re.findall(pattern, self.server_bodies()))

    def plan(self, answer):
        """Appends one planned answer to the server's script."""
        with open(os.path.join(STATE, "drm_server/script"), "a") as f:
            f.write(json.dumps(answer) + "\n")

    def upload_requests(self):
        """The upload requests the server answered with an upload package: (session, client id,
        [file names]) each."""
        out = []
        for line in read(os.path.join(STATE, "drm_server/records/ur")).splitlines():
            fields = line.split("\t")
            out.append((fields[1], fields[2], fields[6:]))
        return out

    def upload_settings(self, **settings):
        """What the server's upload packages carry (chunkSize, retryCount, ...)."""
        write(os.path.join(STATE, "drm_server/upload_answer"), json.dumps(settings))

    def uploaded(self, session):
        """The bytes the server reassembled for a session once it is whole, else None."""
        name = os.path.join(STATE, "drm_server/uploads", session)
        if not os.path.exists(name + ".done"):
            return None
        with open(name, "rb") as f:
            return f.read()

    def job_stat(self, key):
        return tuple_value(board("/tmp/skmd/skmd_job_stats"), key)

    def skm(self, *args):
        r = subprocess.run([os.path.join(BIN, "skmcli")] + list(args), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout


class RemoteSupport(unittest.TestCase):
    module = None

    def tearDown(self):
        if self.module is not None:
            self.module.close()

    def wait_state(self, states, timeout):
        """Waits until every component named in states shows its state in vitald's registry."""
        ok = eventually(lambda: all(self.module.health(c) == s for c, s in states.items()), timeout)
        self.assertTrue(ok, "health states %s, wanted %s\n%s" % (
            {c: self.module.health(c) for c in states}, states, read(board("/tmp/vitald_registry"))))

    def test_health_paths(self):
        """The web server and the telnet console die and come back: vitald sees each path fail
        and recover, skmd raises the matching alarms at the server and acknowledges them, and
        the skm tool shows the failure and then the recovery."""
        m = self.module = Module()
        m.start_all()
        self.wait_state({"http": "ok", "telnet": "ok", "skm": "ok"}, 60)
        self.assertTrue(eventually(lambda: "<Re " in m.server_bodies(), 30), "skmd did not register")
        self.assertEqual(0, m.alarms("http health check alarm", False))
        self.assertEqual(0, m.alarms("telnet health check alarm", False))

        # Both paths go down.
        m.stop("appliance_web")
        m.stop("appliance_telnet")
        self.wait_state({"http": "alert", "telnet": "alert"}, 60)
        self.assertEqual("ok", m.health("skm"))
        self.assertTrue(eventually(lambda: m.alarms("http health check alarm", False) == 1 and
                                   m.alarms("telnet health check alarm", False) == 1, 30),
                        m.server_bodies()[-3000:])
        rc, out = m.skm("status", "-v")
        self.assertEqual(0, rc)
        http = out[out.index("HTTP:"):]
        self.assertRegex(http, r"Status\s+: alert\n")
        self.assertRegex(http, r"Failed since\s+: [^n]")  # a time, not "not available"
        reason = re.search(r"Failure reason\s+: (.*)", http).group(1)
        self.assertNotIn("not available", reason)
        self.assertRegex(out, r"BRC:\nStatus\s+: ok\n")
        reason_text = reason.strip()
        # The alarm at the server carries the same reason as its error message.
        self.assertIn(reason_text.split()[0], m.server_bodies())
        # vitald told skmd once per component.
        self.assertEqual(1, sum("Failure alert for component 0 sent" in t for _, t in syslog("vitald")))
        self.assertEqual(1, sum("Failure alert for component 1 sent" in t for _, t in syslog("vitald")))

        # Both come back.
        m.start_web()
        m.start_telnet()
        self.wait_state({"http": "ok", "telnet": "ok"}, 40)
        for name in ("http health check alarm", "http username/password alarm",
                     "telnet health check alarm", "telnet username/password alarm"):
            # Acknowledged once at the first good result, once more after the recovery.
            self.assertTrue(eventually(lambda: m.alarms(name, True) >= 2, 30), name)
        self.assertEqual(1, m.alarms("http health check alarm", False), "raised once only")
        rc, out = m.skm("status", "-v")
        self.assertEqual(0, rc)
        self.assertRegex(out, r"HTTP:\nStatus\s+: ok\n")
        self.assertNotIn("Failure reason", out)
        rc, out = m.skm("show")
        self.assertEqual(0, rc)
        self.assertIn("https://localhost:%d/eMessage" % DRM_PORT, out)
        # Nothing crashed on the way.
        for name in Module.DAEMONS:
            self.assertTrue(os.path.exists("/proc/%d" % m.daemon_pid(name)), name + " ended")

    def request_core(self, cmd_id, name, case_id):
        self.module.plan({"commands": ['<CoreFileUpload cmdId="%s" userId="ops" Corename="%s" CaseID="%s" auto="0"/>'
                                       % (cmd_id, name, case_id)]})

    def wait_upload_request(self, count=1, timeout=60):
        ok = eventually(lambda: len(self.module.upload_requests()) >= count, timeout)
        self.assertTrue(ok, "no upload request reached the server\n" + self.module.server_bodies()[-3000:])
        return self.module.upload_requests()[count - 1]

    def test_core_upload(self):
        """The server asks for a core: skmd has diagfetchd validate it on the appliance and
        hostexecd check no dump is in progress, asks the server for an upload, and the bytes,
        fetched in 1 MiB chunks through diagfetchd, arrive whole (the server checks each chunk's
        MD5 and the whole file's)."""
        m = self.module = Module()
        core = write_core(os.path.join(STATE, "web/tree/cores/core.httpd.1"), [1500000, 900000, 1100000])
        m.start_all()
        self.assertTrue(eventually(lambda: "<Re " in m.server_bodies(), 40), "skmd did not register")
        self.request_core("c1", "/etc/crash/core.httpd.1", "CASE42")
        session, cid, files = self.wait_upload_request()
        self.assertEqual("CoreFileUpload;file_name=/etc/crash/core.httpd.1;CaseID=CASE42;auto=0;", cid)
        self.assertEqual(["CASE42.core.httpd.1"], files)
        got = eventually(lambda: m.uploaded(session), 120)
        self.assertIsNotNone(got, "the core did not arrive whole\n" + read(os.path.join(STATE, "drm_server/records/chunks")))
        self.assertEqual(len(core), len(got))
        self.assertEqual(hashlib.md5(core).hexdigest(), hashlib.md5(got).hexdigest())
        # Four chunks of at most 1 MiB, every one taken at the first try.
        chunks = [line.split("\t") for line in read(os.path.join(STATE, "drm_server/records/chunks")).splitlines()]
        self.assertEqual(["200"] * 4, [c[4] for c in chunks])
        self.assertTrue(eventually(lambda: m.job_stat("Last_uploaded_core_status") == "Success", 30),
                        read(board("/tmp/skmd/skmd_job_stats")))
        self.assertEqual(str(len(core)), m.job_stat("Last_uploaded_core_size"))
        # The package's status reached the server.
        self.assertTrue(eventually(lambda: "UR1\t" in read(os.path.join(STATE, "drm_server/records/ps")), 30))
        rc, out = m.skm("status", "-v")
        self.assertEqual(0, rc)
        self.assertIn("CASE42", out)

    def test_listing_and_support_report(self):
        """The server asks for a listing of two directories (one missing) and for a support
        report: the listing, built by diagfetchd from the appliance's index pages, is uploaded
        through skmd and the engine; the report is triggered on the appliance's console through
        hostexecd; both commands end in success at the server."""
        m = self.module = Module()
        for name, size in (("messages", 1234), ("messages.0", 99)):
            write(os.path.join(STATE, "web/tree/logs", name), "x" * size)
        m.start_all()
        self.assertTrue(eventually(lambda: "<Re " in m.server_bodies(), 40), "skmd did not register")
        m.plan({"commands": ['<FileListing cmdId="L1" userId="ops"><FilePaths><Path>/etc/log/</Path>'
                             '<Path>/etc/log/nothere/</Path></FilePaths></FileListing>']})
        session, cid, files = self.wait_upload_request()
        self.assertTrue(cid.startswith("FileListing"), cid)
        self.assertEqual(1, len(files))
        archive = eventually(lambda: m.uploaded(session), 60)
        self.assertIsNotNone(archive, "the listing did not arrive")
        # The listing travels as a gzip-compressed tar archive of the one file.
        with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
            members = tar.getmembers()
            self.assertEqual(1, len(members))
            text = tar.extractfile(members[0]).read().decode(errors="replace")
        self.assertIn("messages.0", text)
        self.assertIn("\r\n", text, "DOS line ends")
        self.assertIn("directory not found", text)
        self.assertTrue(eventually(lambda: m.job_stat("Last_ran_Dir_listing_status") == "Success", 30),
                        read(board("/tmp/skmd/skmd_job_stats")))
        # skmd deletes its listing file once it is uploaded.
        self.assertTrue(eventually(lambda: not [n for n in os.listdir(board("/tmp/skmd")) if "file_list" in n], 30),
                        os.listdir(board("/tmp/skmd")))

        m.plan({"commands": ['<Telodesk cmdId="T1" userId="ops"/>']})
        journal = os.path.join(STATE, "appliance_telnet.journal")
        self.assertTrue(eventually(lambda: '"event": "telo"' in read(journal), 60), "no report triggered on the console")
        self.assertTrue(eventually(lambda: re.search(r'<SOAPStatus cmdId="T1" sc="0"', m.server_bodies()), 60),
                        m.server_bodies()[-3000:])
        self.assertEqual("Success", m.job_stat("Last_ran_TELO_status"))
        rc, out = m.skm("status", "-v")
        self.assertEqual(0, rc)
        self.assertNotIn("No recent activity found", out)

    # ---- the fault table: each fault hits a core upload after its first chunk reached the
    # server; the job ends with a clear error (or recovers), and the next one arrives whole.

    CORE = "/etc/crash/core.httpd.1"

    def start_with_core(self, chunk_sizes=(1500000, 1500000, 1500000, 1500000, 1500000), clock_rates=None):
        m = self.module = Module()
        m.clock_rates = dict(clock_rates or {})
        self.core = write_core(os.path.join(STATE, "web/tree/cores/core.httpd.1"), list(chunk_sizes))
        m.start_all()
        self.assertTrue(eventually(lambda: "<Re " in m.server_bodies(), 40), "skmd did not register")
        return m

    def chunks(self):
        return [line.split("\t") for line in read(os.path.join(STATE, "drm_server/records/chunks")).splitlines()]

    def first_chunk_taken(self, timeout=60):
        self.assertTrue(eventually(lambda: any(c[4] == "200" for c in self.chunks()), timeout),
                        "no chunk reached the server")

    def core_status(self):
        return self.module.job_stat("Last_uploaded_core_status")

    def next_core_arrives_whole(self, cmd_id, count):
        """A second request for the core: its upload arrives whole."""
        m = self.module
        self.request_core(cmd_id, self.CORE, "CASE" + cmd_id)
        session, _, _ = self.wait_upload_request(count, 90)
        got = eventually(lambda: m.uploaded(session), 120)
        self.assertIsNotNone(got, "the next core did not arrive whole")
        self.assertEqual(hashlib.md5(self.core).hexdigest(), hashlib.md5(got).hexdigest())
        self.assertTrue(eventually(lambda: self.core_status() == "Success", 30), self.core_status())

    def test_fault_server_5xx_mid_upload(self):
        m = self.start_with_core()
        m.upload_settings(retryCount=0)
        self.request_core("c1", self.CORE, "CASE1")
        self.wait_upload_request()
        self.first_chunk_taken()
        m.plan({"path": "/upload", "http": 503})
        self.assertTrue(eventually(lambda: self.core_status() == "Failed", 60), self.core_status())
        self.assertEqual(["503"], [c[4] for c in self.chunks() if c[4] != "200"])
        self.assertIsNone(m.uploaded("ur1"))
        self.assertTrue(eventually(lambda: m.alarms("core upload failure alarm", False) >= 1, 30),
                        m.server_bodies()[-3000:])
        m.upload_settings(retryCount=3)
        self.next_core_arrives_whole("c2", 2)

    def web_log(self):
        """The web server's request log: [method, path, range, local, connection, answer, body]."""
        return [line.split("\t") for line in read(os.path.join(STATE, "web/requests.log")).splitlines()]

    def test_fault_web_server_dies_mid_fetch(self):
        """The appliance's web server stops in the middle of a chunk's body and is back 3 s later:
        diagfetchd's read of that chunk is cut short, asked once more after its pause (60 s) and
        served by the web server that came back; the core arrives whole, job "Success"."""
        m = self.start_with_core()
        self.request_core("c1", self.CORE, "CASE1")
        self.wait_upload_request()
        self.first_chunk_taken()
        # The next chunk's answer stops after half of its body, and the server is stopped there,
        # whatever the order in which the daemons and the machine get to it.
        script = os.path.join(STATE, "web/script.json")
        write(script, json.dumps({"faults": [{"path": "/zw_admin/cores/core.httpd.1", "method": "GET",
                                              "kind": "stall_range", "times": 1}]}))
        stalled = eventually(lambda: [r[2] for r in self.web_log() if len(r) > 5 and r[5] == "206 stall"], 90)
        self.assertTrue(stalled, "no chunk was under way when the web server was to stop")
        m.stop("appliance_web")
        write(script, json.dumps({"faults": []}))
        time.sleep(3)  # the time the web server stays down
        m.start_web()
        got = eventually(lambda: m.uploaded("ur1"), 150)
        self.assertIsNotNone(got, "the core did not arrive after the web server came back\n" +
                             "\n".join(t for _, t in syslog("diagfetchd")[-20:]))
        self.assertEqual(hashlib.md5(self.core).hexdigest(), hashlib.md5(got).hexdigest())
        # The fault was met: the read was cut mid-body (a body short of its length, or a reset),
        # and the range cut was asked again and answered whole.
        cut = [t for _, t in syslog("diagfetchd") if re.search(r"curl error: CURLcode (18|56), retry count 0", t)]
        self.assertTrue(cut, "\n".join(t for _, t in syslog("diagfetchd")[-20:]))
        self.assertTrue([r for r in self.web_log() if len(r) > 5 and r[2] == stalled[0] and r[5] == "206"],
                        "the range cut short was not served again")
        self.assertTrue(eventually(lambda: self.core_status() == "Success", 30), self.core_status())
        self.next_core_arrives_whole("c2", 2)

    def test_fault_skmd_restarted_during_upload(self):
        m = self.start_with_core()
        self.request_core("c1", self.CORE, "CASE1")
        self.wait_upload_request()
        self.first_chunk_taken()
        os.kill(m.daemon_pid("skmd"), signal.SIGTERM)
        self.assertTrue(eventually(lambda: not os.path.exists("/proc/%d" % m.daemon_pid("skmd")), 20))
        m.start_daemon("skmd")
        # The upload went with the stopped skmd: the new one marks the job failed at start and
        # registers again; the server never got the whole file.
        self.assertTrue(eventually(lambda: self.core_status() == "Failed", 20), self.core_status())
        self.assertNotEqual("", m.job_stat("Last_uploaded_core_completion_time"))
        self.assertTrue(any("Job (Last_uploaded_core_status) was still in progress when skmd stopped" in t
                            for _, t in syslog("Skmd:")))
        self.assertTrue(eventually(lambda: m.server_bodies().count("<Re ") >= 2, 60), "skmd did not register again")
        self.assertIsNone(m.uploaded("ur1"))
        self.next_core_arrives_whole("c2", 2)

    def test_fault_diagfetchd_killed_mid_job(self):
        """diagfetchd dies with chunks asked of it and starts again: skmd waits its chunk
        time-out (360 passes, six minutes of its clock during an upload), asks the new diagfetchd
        for those chunks again and the core arrives whole. skmd's clock runs 20 times faster here
        (its passes, time-outs and retry delays), so the time-out comes after about 18 s."""
        m = self.start_with_core(clock_rates={"skmd": 20})
        self.request_core("c1", self.CORE, "CASE1")
        self.wait_upload_request()
        # Once the core is validated, each chunk's GET is answered after 4 seconds, so the kill
        # finds one under way.
        script = os.path.join(STATE, "web/script.json")
        write(script, json.dumps({"faults": [{"path": p, "method": "GET", "kind": "delay", "seconds": 4}
                                             for p in ("/qvi/*", "/zw_admin/*")]}))
        self.first_chunk_taken(90)
        time.sleep(1)
        os.kill(m.daemon_pid("diagfetchd"), signal.SIGKILL)
        write(script, json.dumps({"faults": []}))
        self.assertTrue(eventually(lambda: not os.path.exists("/proc/%d" % m.daemon_pid("diagfetchd")), 20))
        m.start_daemon("diagfetchd")
        taken = sum(c[4] == "200" for c in self.chunks())
        got = eventually(lambda: m.uploaded("ur1"), 120, 1)
        self.assertIsNotNone(got, "the core did not arrive after diagfetchd came back\n" +
                             "\n".join(t for _, t in syslog("Skmd:")[-40:]))
        self.assertEqual(hashlib.md5(self.core).hexdigest(), hashlib.md5(got).hexdigest())
        self.assertLess(taken, len(self.chunks()), "no chunk was left to fetch after the kill")
        # skmd counted the chunk task that timed out (its statistics record, pair 24), and the
        # web server was asked for that chunk's range twice: by the killed diagfetchd and by the
        # new one.
        self.assertTrue(eventually(lambda: stat_pair(board("/proc/kvx/skmd"), 24) >= 1, 30),
                        "no timed-out task counted")
        ranges = [line.split("\t")[2] for line in read(os.path.join(STATE, "web/requests.log")).splitlines()
                  if line.startswith("GET\t") and "core.httpd.1" in line]
        self.assertTrue([r for r in set(ranges) if r != "-" and ranges.count(r) >= 2], ranges)
        self.assertTrue(eventually(lambda: self.core_status() == "Success", 30), self.core_status())
        self.next_core_arrives_whole("c2", 2)

    def test_fault_disk_full(self):
        m = Module()
        # /tmp/skmd on a file system too small for the chunk buffers.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1200k,mode=0775", "tmpfs", board("/tmp/skmd")], check=True)
        self.module = m
        self.core = write_core(os.path.join(STATE, "web/tree/cores/core.httpd.1"), [1500000] * 5)
        m.start_all()
        self.assertTrue(eventually(lambda: "<Re " in m.server_bodies(), 40), "skmd did not register")
        # What is left of the disk is taken by a file of someone else's, so the space diagfetchd
        # gives back from the chunk it could not fill does not make room for skmd's records.
        filler = os.open(board("/tmp/skmd/filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        os.close(filler)
        self.request_core("c1", self.CORE, "CASE1")
        # diagfetchd gives up on the chunk at once, skmd fails the job and the server gets the
        # failure alarm with the error. The job statistics live on the full disk too: skmd logs
        # that it cannot record the outcome there, and records it once it can.
        self.assertTrue(eventually(lambda: m.alarms("core upload failure alarm", False) >= 1, 60),
                        m.server_bodies()[-3000:])
        self.assertIn('<Di n="Error Message" y="s" q="g">Internal error - file write failed</Di>', m.server_bodies())
        self.assertTrue(any("cannot write the answer into the destination file: No space left on device" in t
                            for _, t in syslog("diagfetchd")))
        self.assertTrue(any("File upload error msg is (Internal error - file write failed)" in t for _, t in syslog("Skmd:")))
        self.assertIsNone(m.uploaded("ur1"))
        self.assertTrue(any("Could not write job stats for key (Last_uploaded_core_status) value (Failed)" in t
                            for _, t in syslog("Skmd:")))
        subprocess.run(["mount", "-o", "remount,size=16m", board("/tmp/skmd")], check=True)
        # Space is back: the outcome that could not be written lands on a later pass.
        self.assertTrue(eventually(lambda: self.core_status() == "Failed", 90), self.core_status())
        rc, out = m.skm("status", "-v")
        self.assertEqual(0, rc)
        core = out[out.index("Core upload:"):]
        self.assertRegex(core, r"Status\s+: Failed")
        self.assertRegex(core, r"Completion\s+: \S")
        self.next_core_arrives_whole("c2", 2)

    def test_server_certificate_does_not_verify(self):
        """The server shows a certificate for another host: nothing reaches it, skmd logs why,
        vitald sees the remote-server path fail and the skm tool says so; once the server shows
        its right certificate skmd registers and the path is good again."""
        m = self.module = Module(server_cert="wronghost")
        m.start_all()
        self.assertTrue(eventually(lambda: any("during DRM operation" in t for _, t in syslog("Skmd:")), 40),
                        "skmd logged no engine error")
        errors = [t for _, t in syslog("Skmd:") if "during DRM operation" in t]
        self.assertIn("certificate", errors[0].lower())
        self.wait_state({"skm": "alert", "http": "ok", "telnet": "ok"}, 60)
        rc, out = m.skm("status", "-v")
        self.assertEqual(0, rc)
        brc = out[out.index("BRC:"):]
        self.assertRegex(brc, r"Status\s+: alert\n")
        self.assertIn("ertificate", brc)
        self.assertEqual("", read(os.path.join(STATE, "drm_server/records/index")),
                         "a request got through an unverified connection")

        # The server is mended: skmd registers at its next attempt, the path is good again.
        m.stop("drm_server")
        m.start_server(cert="server")
        self.assertTrue(eventually(lambda: "<Re " in m.server_bodies(), 60), "skmd did not register")
        self.wait_state({"skm": "ok"}, 40)
        # The tool reads the state at its own moment: on a loaded machine a later health check
        # can miss its time-out and flip it back for a while, so the tool is asked until it shows ok.
        shown = {}

        def status_ok():
            shown["rc"], shown["out"] = m.skm("status", "-v")
            return shown["rc"] == 0 and re.search(r"BRC:\nStatus\s+: ok\n", shown["out"]) is not None
        self.assertTrue(eventually(status_ok, 60), shown.get("out"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
