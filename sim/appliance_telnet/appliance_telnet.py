#!/usr/bin/env python3
"""The appliance's telnet server, scripted (test-only stand-in).

    appliance_telnet.py --port N [--bind 127.0.0.1] --config FILE --journal FILE [--ready FILE]

Listens on the loopback port the test picks and serves every connection in a thread of its own:
option negotiation, the login dialogue, then typed lines one at a time (echo, output, the prompt
"\\r\\n" + host name + "> "). The configuration is a JSON object, read again for every
connection (a missing file gives the defaults):

    host_name, system_id, user, password   the appliance and its one account
    negotiate   "rfc": asks WILL ECHO, WILL SGA, DO TERMINAL-TYPE and answers the client by the
                Q method of RFC 1143; "none": says nothing before the banner; "script": sends
                the batches of "script" (hex strings), each in one write, 100 ms apart
    script      list of hex strings for negotiate "script"
    banner      text sent before the login request (default "\\r\\nPELOX telnet service\\r\\n")
    fault       {"stage": ..., "kind": ...}: stage "connect", "before_login",
                "after_login_name", "after_password" or "command"; kind "too_many",
                "denied", "incorrect", "relogin", "expired", "permission", "silence" or "drop"
    outputs     {"typed line": "output"} replacing the built-in output of a command
    option      the value shown for telnet.distinct.enable (default "on")
    core_busy   true: savecore -s reports a dump in progress
    split       true: every prompt goes out in two writes 150 ms apart
    slow_ms     pause before every output and prompt
    prompt_delay_ms  pause before the first prompt after the login
    motd        text sent after a good password, before the first prompt

Built-in outputs: "sysconfig" gives "System ID: <id> (<name>)"; "savecore -s" "No core needs to be
saved" (or a dump in progress); "options telnet.distinct.enable" the option's line;
'options telodesk.doit "<subject>"' records the subject; an empty line only the prompt; anything
else "<word>: not found".

The journal gets one JSON object per line: {"event": "connect"}, {"event": "options", "hex":
...} (every option sequence the client sent), {"event": "login", "user": ...},
{"event": "password", "ok": bool}, {"event": "command", "line": ...}, {"event": "telo",
"subject": ...}, {"event": "close"}.
"""
import argparse
import json
import os
import socket
import socketserver
import threading
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
ECHO, SGA, TTYPE = 1, 3, 24

DEFAULTS = {
    "host_name": "london",
    "system_id": "1234567",
    "user": "root",
    "password": "secret",
    "negotiate": "rfc",
    "script": [],
    "banner": "\r\nPELOX telnet service\r\n",
    "fault": {},
    "outputs": {},
    "option": "on",
    "core_busy": False,
    "split": False,
    "slow_ms": 0,
    "prompt_delay_ms": 0,
    "motd": "",
}


class Closed(Exception):
    pass


class Journal:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, **entry):
        entry["t"] = round(time.monotonic(), 3)
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Session:
    """One client connection."""

    def __init__(self, sock, cfg, journal):
        self.sock = sock
        self.cfg = cfg
        self.journal = journal
        self.inbuf = bytearray()
        self.state = "data"
        self.cmd = 0
        self.sb = False
        # Q method: our options (what we WILL) and the client's.
        self.us = {}
        self.him = {}

    # ---- output ----
    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise Closed() from e

    def pause(self, ms):
        if ms:
            time.sleep(ms / 1000.0)

    def prompt(self):
        text = "\r\n" + self.cfg["host_name"] + "> "
        self.pause(self.cfg["slow_ms"])
        if self.cfg["split"]:
            half = 2 + len(self.cfg["host_name"]) // 2
            self.send(text[:half])
            time.sleep(0.15)
            self.send(text[half:])
        else:
            self.send(text)

    # ---- input ----
    def negotiate(self, command, option):
        """Answers one request of the client (RFC 1143 Q method, no queue)."""
        ours = command in (DO, DONT)
        table = self.us if ours else self.him
        agree = option in ((ECHO, SGA) if ours else (SGA,))
        state = table.get(option, "no")
        yes, no = (WILL, WONT) if ours else (DO, DONT)
        if command in (DO, WILL):
            if state == "no":
                if agree:
                    table[option] = "yes"
                    self.send(bytes([IAC, yes, option]))
                else:
                    self.send(bytes([IAC, no, option]))
            elif state in ("wantyes", "wantno"):
                table[option] = "yes" if state == "wantyes" else "no"
        else:
            if state == "yes":
                table[option] = "no"
                self.send(bytes([IAC, no, option]))
            elif state in ("wantyes", "wantno"):
                table[option] = "no"

    def feed(self, data):
        for b in data:
            if self.state == "data":
                if b == IAC:
                    self.state = "iac"
                else:
                    self.inbuf.append(b)
            elif self.state == "iac":
                if b == IAC:
                    self.inbuf.append(b)
                    self.state = "data"
                elif b in (DO, DONT, WILL, WONT):
                    self.cmd = b
                    self.state = "opt"
                elif b == SB:
                    self.state = "sb"
                else:
                    self.journal.write(event="options", hex=bytes([IAC, b]).hex())
                    self.state = "data"
            elif self.state == "opt":
                self.journal.write(event="options", hex=bytes([IAC, self.cmd, b]).hex())
                if self.cfg["negotiate"] == "rfc":
                    self.negotiate(self.cmd, b)
                self.state = "data"
            elif self.state == "sb":
                if b == IAC:
                    self.state = "sbiac"
            elif self.state == "sbiac":
                self.state = "data" if b == SE else "sb"

    def receive(self, timeout=None):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return
        except OSError as e:
            raise Closed() from e
        if not data:
            raise Closed()
        self.feed(data)

    def drain(self, seconds):
        """Takes what the client sends for a while (its answers to our requests)."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            self.receive(left)

    def line(self):
        """One typed line: up to CR LF, LF, CR NUL or a lone CR."""
        while True:
            for i, b in enumerate(self.inbuf):
                if b in (10, 13):
                    text = bytes(self.inbuf[:i]).decode("latin-1")
                    end = i + 1
                    if b == 13 and end < len(self.inbuf) and self.inbuf[end] in (0, 10):
                        end += 1
                    elif b == 13 and end == len(self.inbuf):
                        # A CR at the end of what came: its partner may still be on its way.
                        self.receive(0.05)
                        if end < len(self.inbuf) and self.inbuf[end] in (0, 10):
                            end += 1
                    del self.inbuf[:end]
                    return text
            self.receive()

    def silence(self):
        while True:
            self.receive()

    # ---- the dialogue ----
    def fault(self, stage):
        f = self.cfg["fault"] or {}
        if f.get("stage") != stage:
            return False
        kind = f.get("kind")
        texts = {
            "too_many": "\r\nToo many users logged in, try again later\r\n",
            "denied": "\r\nTelnet access denied\r\n",
            "incorrect": "\r\nLogin incorrect\r\n",
            "relogin": "\r\nlogin: ",
            "expired": "\r\nYour password has expired. Choose a new password.\r\n",
        }
        if kind == "drop":
            raise Closed()
        if kind == "silence":
            self.silence()
        if kind in texts:
            self.send(texts[kind])
            self.silence()
        return False

    def output(self, line):
        cfg = self.cfg
        if line in cfg["outputs"]:
            return cfg["outputs"][line]
        if line == "":
            return None
        if line == "sysconfig":
            return "System ID: %s (%s)\r\nModel: PX-9\r\n" % (cfg["system_id"], cfg["host_name"])
        if line == "savecore -s":
            if cfg["core_busy"]:
                return "Save core in progress: 43% done\r\n"
            return "No core needs to be saved\r\n"
        if line == "options telnet.distinct.enable":
            return "telnet.distinct.enable       %s\r\n" % cfg["option"]
        prefix = 'options telodesk.doit "'
        if line.startswith(prefix) and line.endswith('"'):
            self.journal.write(event="telo", subject=line[len(prefix):-1])
            return "Telodesk report queued\r\n"
        return "%s: not found\r\n" % (line.split(" ")[0] if line else line)

    def run(self):
        cfg = self.cfg
        self.journal.write(event="connect")
        self.fault("connect")
        mode = cfg["negotiate"]
        if mode == "rfc":
            self.us[ECHO] = "wantyes"
            self.us[SGA] = "wantyes"
            self.him[TTYPE] = "wantyes"
            self.send(bytes([IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, TTYPE]))
            self.drain(0.1)
        elif mode == "script":
            for batch in cfg["script"]:
                self.send(bytes.fromhex(batch))
                self.drain(0.1)
        self.send(cfg["banner"])
        self.fault("before_login")
        while True:
            self.send("login: ")
            user = self.line()
            self.send(user + "\r\n")
            self.journal.write(event="login", user=user)
            self.fault("after_login_name")
            self.send("Password: ")
            password = self.line()
            self.send("\r\n")
            ok = user == cfg["user"] and password == cfg["password"]
            self.journal.write(event="password", ok=ok)
            if ok:
                break
            time.sleep(0.05)
            self.send("Login incorrect\r\n")
        self.fault("after_password")
        if cfg["motd"]:
            self.send(cfg["motd"] + "\r\n")
        self.pause(cfg["prompt_delay_ms"])
        self.prompt()
        while True:
            line = self.line()
            self.journal.write(event="command", line=line)
            self.send(line + "\r\n")
            if line != "" and self.fault("command"):
                continue
            f = cfg["fault"] or {}
            if line != "" and f.get("stage") == "command" and f.get("kind") == "permission":
                self.send("\r\nPermission denied, user %s\r\n" % cfg["user"])
            else:
                text = self.output(line)
                if text:
                    self.pause(cfg["slow_ms"])
                    self.send(text)
            self.prompt()


def load_config(path):
    cfg = dict(DEFAULTS)
    try:
        with open(path, encoding="utf-8") as f:
            cfg.update(json.load(f))
    except FileNotFoundError:
        pass
    return cfg


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--config", required=True)
    ap.add_argument("--journal", required=True)
    ap.add_argument("--ready")
    args = ap.parse_args()
    journal = Journal(args.journal)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            session = Session(self.request, load_config(args.config), journal)
            try:
                session.run()
            except Closed:
                pass
            finally:
                journal.write(event="close")

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True

    with Server((args.bind, args.port), Handler) as server:
        if args.ready:
            tmp = args.ready + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write("%d\n" % os.getpid())
            os.replace(tmp, args.ready)
        server.serve_forever()


if __name__ == "__main__":
    main()
