#!/usr/bin/python3
"""The mail host for whole-module runs: aiosmtpd, keeping every mail it accepts.

    mail_sink.py --listen HOST:PORT --dir DIR [--ready FILE]

Each accepted mail is written whole (headers and body as received) to DIR/NNNN.eml, with its
envelope (sender and recipients) in DIR/NNNN.env, and a line "NNNN<TAB>subject" is appended to
DIR/index. The ready file is written once the server listens. Runs until killed (SIGTERM).
"""
import argparse
import email
import email.policy
import os
import signal
import threading

from aiosmtpd.controller import Controller


class Keep:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            name = os.path.join(self.directory, "%04d" % self.count)
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode()
        with open(name + ".eml.tmp", "wb") as f:
            f.write(data)
        os.rename(name + ".eml.tmp", name + ".eml")
        with open(name + ".env", "w") as f:
            f.write("from %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("to %s\n" % rcpt)
        subject = email.message_from_bytes(data, policy=email.policy.default).get("Subject", "")
        with open(os.path.join(self.directory, "index"), "a") as f:
            f.write("%04d\t%s\n" % (self.count, " ".join(str(subject).split())))
        return "250 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ready")
    args = ap.parse_args()
    host, port = args.listen.rsplit(":", 1)
    os.makedirs(args.dir, exist_ok=True)
    controller = Controller(Keep(args.dir), hostname=host, port=int(port))
    controller.start()
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("%s\n" % port)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
