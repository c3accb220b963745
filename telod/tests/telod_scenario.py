#!/usr/bin/python3
"""telod end to end: the daemon started as on the board, mail ordered by the ordering client,
received by aiosmtpd and read back with Python's email parser.

Runs inside the test sandbox (KVX_ROOT, KVX_BUILD_BIN, loopback with port 25 free)."""
import base64
import email
import email.policy
import email.utils
import gzip
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from aiosmtpd.controller import Controller

ROOT = os.environ["KVX_ROOT"]
BIN = os.environ["KVX_BUILD_BIN"]
TOOLS = {  # attachment name -> the command line the mail runs
    "system_event_log.gz": ["/usr/local/bin/sel", "rd_last", "500"],
    "console_logs.gz": ["/usr/local/bin/dumper", "-a"],
    "mcu_report.gz": ["/usr/local/bin/mcu_report.sh"],
}
SETTINGS = [
    "hostname kvx-7",
    "HOSTNAME kvx-7.example.com",
    "ip 10.1.1.7",
    "mailhost[0] 127.0.0.1",
    "telo_from kvx@example.com",
    "telo_to_local[0] a@example.com",
    "telo_to_local[1] b@example.com",
    "telo_to_local[3] c@example.com",
    "telo_to_orvane[0] support@maker.example",
]


def board(path):
    return ROOT + path


def write_settings(lines):
    os.makedirs(board("/mnt/logs/etc"), exist_ok=True)
    with open(board("/mnt/logs/etc/kvx_config_from_tarmo"), "w") as f:
        f.write("".join(line + "\n" for line in lines))


class Sink:
    """Keeps every mail aiosmtpd accepts."""

    def __init__(self):
        self.mails = []
        self.cond = threading.Condition()

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.mails.append(envelope)
            self.cond.notify_all()
        return "250 OK"

    def wait(self, n, timeout=30):
        with self.cond:
            self.cond.wait_for(lambda: len(self.mails) >= n, timeout)
            return list(self.mails)


class TelodScenario(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(board("/usr/local/bin"))
        os.makedirs(board("/tmp"))
        os.makedirs(board("/var/run"))
        for argv in TOOLS.values():
            os.symlink(os.path.join(BIN, "sim_board_report"), board(argv[0]))
        cls.sink = Sink()
        cls.controller = Controller(cls.sink, hostname="127.0.0.1", port=25)
        cls.controller.start()
        write_settings(SETTINGS)
        subprocess.run([os.path.join(BIN, "telod")], check=True)
        cls.pid = cls.wait_pid()

    @classmethod
    def tearDownClass(cls):
        os.kill(cls.pid, signal.SIGTERM)
        cls.controller.stop()

    @staticmethod
    def wait_pid():
        for _ in range(500):
            try:
                with open(board("/var/run/telod.pid")) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return int(text)
            except (OSError, ValueError):
                pass
            time.sleep(0.01)
        raise AssertionError("telod wrote no pid file")

    def order(self, telo_type):
        subprocess.run([os.path.join(BIN, "sim_telo_client"), "send", str(telo_type)], check=True)

    def tool_output(self, name):
        argv = TOOLS[name]
        return subprocess.run([board(argv[0])] + argv[1:], stdout=subprocess.PIPE).stdout

    def check_attachments(self, parts, names):
        self.assertEqual(names, [p.get_filename() for p in parts])
        for part, name in zip(parts, names):
            self.assertEqual("application/x-gzip", part.get_content_type())
            self.assertEqual("base64", part["Content-Transfer-Encoding"])
            raw = part.get_payload()
            for line in raw.strip("\r\n").split("\r\n")[:-1]:
                self.assertEqual(72, len(line))
            self.assertEqual(self.tool_output(name), gzip.decompress(base64.b64decode(raw)), name)

    def test_full_then_minimal_mail(self):
        self.order(7)
        envelope = self.sink.wait(1)[0]
        msg = email.message_from_bytes(envelope.content, policy=email.policy.compat32)

        self.assertEqual("kvx@example.com", envelope.mail_from)
        self.assertEqual(["a@example.com", "b@example.com", "c@example.com", "support@maker.example"],
                         envelope.rcpt_tos)
        self.assertEqual("<kvx@example.com>", msg["From"])
        self.assertEqual("a@example.com,b@example.com,c@example.com,support@maker.example", msg["To"])
        self.assertEqual("System Alert from KVX of kvx-7 (USER_TRIGGERED (kvx test)) INFO", msg["Subject"])
        sent = email.utils.parsedate_to_datetime(msg["Date"]).timestamp()
        self.assertLess(abs(sent - time.time()), 120)
        self.assertEqual("1.0", msg["Mime-Version"])
        self.assertEqual("multipart/mixed", msg.get_content_type())
        self.assertEqual("orvane mime boundary", msg.get_boundary())
        self.assertEqual([], msg.defects)

        parts = msg.get_payload()
        self.assertEqual("text/plain", parts[0].get_content_type())
        self.assertEqual("".join(line + "\r\n" for line in SETTINGS), parts[0].get_payload())
        self.check_attachments(parts[1:], ["system_event_log.gz", "console_logs.gz", "mcu_report.gz"])
        self.assertGreater(len(self.tool_output("system_event_log.gz")), 512)
        self.assertEqual(b"", self.tool_output("mcu_report.gz"))

        # A minimal mail: no network lines, no console log; a report with a reminder.
        write_settings(SETTINGS + ["telo_to_orvane_enabled off", "telodesk.content minimal"])
        self.order(2)
        envelope = self.sink.wait(2)[1]
        msg = email.message_from_bytes(envelope.content, policy=email.policy.compat32)
        self.assertEqual(["a@example.com", "b@example.com", "c@example.com"], envelope.rcpt_tos)
        self.assertEqual("System Alert from KVX of kvx-7 (APPLIANCE_TELO_KVX_HEARTBEAT_STOPS)",
                         msg["Subject"])
        parts = msg.get_payload()
        kept = [l for l in SETTINGS if l.split(" ")[0] not in ("HOSTNAME", "ip", "mailhost[0]")]
        kept += ["telo_to_orvane_enabled off", "telodesk.content minimal"]
        self.assertEqual("".join(line + "\r\n" for line in kept), parts[0].get_payload())
        self.check_attachments(parts[1:], ["system_event_log.gz", "mcu_report.gz"])

        # The daemon is still there, and its order file holds the last order.
        os.kill(self.pid, 0)
        with open(board("/var/run/mail.key"), "rb") as f:
            key = f.read()
        self.assertEqual(108, len(key))
        self.assertEqual((1).to_bytes(4, "big") + (2).to_bytes(4, "big"), key[20:28])


if __name__ == "__main__":
    unittest.main(verbosity=2)
