#!/usr/bin/env python3
"""The skm tool on a pseudo-terminal: a password typed at a terminal is never echoed, and the
terminal echoes again afterwards, also when the user interrupts the password question, the tool
is terminated there, or it is stopped there with Ctrl-Z (and without echo again when continued)."""
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time

BIN = os.environ["KVX_BUILD_BIN"]
ROOT = os.environ["KVX_ROOT"]
WORK = os.environ["KVX_TEST_WORK"]
SECRET = "Hunter2-Secret"


def board(path):
    return ROOT + path


def setup_board():
    for d in ("/orvane/run", "/mnt/logs/etc", "/usr/local/bin", "/sim"):
        os.makedirs(board(d), exist_ok=True)
    os.symlink(BIN + "/fw_printenv", board("/usr/local/bin/fw_printenv"))
    with open(board("/sim/fw_env"), "w") as f:
        f.write("serial#=SN0042\nethaddr=00:a0:98:12:34:56\n")
    with open(board("/mnt/logs/etc/skm_conf"), "w") as f:
        f.write("skm_cfg_key_http_host appliance1\nskm_cfg_key_http_ssl yes\n"
                "skm_cfg_key_http_port 443\nskm_cfg_key_http_username root\n")


class Session:
    def __init__(self, args, job_control=False):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if job_control:
                # As a shell runs a job: the tool in a process group of its own in the foreground,
                # so that Ctrl-Z stops it, and this process waiting for it.
                child = os.fork()
                if child == 0:
                    os.setpgid(0, 0)
                    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                    os.tcsetpgrp(0, os.getpgrp())
                    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                    os.execv(BIN + "/skmcli", [BIN + "/skmcli"] + args)
                os.write(1, ("JOB %d\n" % child).encode())
                while True:
                    pid, status = os.waitpid(child, 0)
                    if pid == child:
                        os._exit(os.waitstatus_to_exitcode(status) & 0xff)
            os.execv(BIN + "/skmcli", [BIN + "/skmcli"] + args)
        self.out = b""
        self.job = None
        if job_control:
            self.expect("\n")
            self.job = int(self.out.split(b"JOB ")[1].split(b"\n")[0])

    def expect(self, text, timeout=20.0):
        end = time.monotonic() + timeout
        while text.encode() not in self.out:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in %r" % (text, self.out))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("output ended without %r: %r" % (text, self.out))
                self.out += chunk

    def send(self, text):
        os.write(self.fd, text.encode())

    def echo_on(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def finish(self, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if r:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                self.out += chunk
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                return status
        raise AssertionError("skmcli did not end: %r" % self.out)


def wait_echo(s, on, timeout=10.0):
    """True once the terminal's echo is on (or off); the tool turns it off after the prompt."""
    end = time.monotonic() + timeout
    while s.echo_on() != on and time.monotonic() < end:
        time.sleep(0.02)
    return s.echo_on() == on


def to_password(s):
    """Answers the questions before the password with their defaults; echo is then off."""
    for prompt in ("[appliance1]: ", "[yes]: ", "[443]: ", "[root]: "):
        s.expect(prompt)
        s.send("\n")
    s.expect("Enter HTTP password: ")
    check(wait_echo(s, False), "echo off at the password question")


def wait_state(pid, state, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == state:
                return True
        time.sleep(0.05)
    return False


def check(cond, what):
    if not cond:
        print("FAILED:", what, file=sys.stderr)
        sys.exit(1)


def main():
    setup_board()
    cfgkeepd = subprocess.Popen([BIN + "/sim_cfgkeepd", "-r", WORK + "/journal"])
    time.sleep(0.3)
    try:
        # A whole dialogue: the password is typed, never shown, and echo is back afterwards.
        s = Session(["setup_http"])
        s.expect("storage controller [appliance1]: ")
        s.send("\n")
        s.expect("SSL? [yes]: ")
        s.send("\n")
        s.expect("port number [443]: ")
        s.send("\n")
        s.expect("username [root]: ")
        check(s.echo_on(), "echo on before the password question")
        s.send("\n")
        s.expect("Enter HTTP password: ")
        check(wait_echo(s, False), "echo off at the password question")
        s.send(SECRET + "\n")
        s.expect("above? [yes]: ")
        check(s.echo_on(), "echo on after the password")
        s.send("yes\n")
        s.expect("done")
        status = s.finish()
        check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "exit 0: %r" % s.out)
        check(SECRET.encode() not in s.out, "password in the output: %r" % s.out)
        conf = open(board("/mnt/logs/etc/skm_conf")).read()
        check("skm_cfg_key_http_password" in conf and SECRET not in conf, "stored encrypted")

        # Ctrl-C at the password question: the tool ends, the terminal echoes again, and nothing
        # was written.
        before = open(board("/mnt/logs/etc/skm_conf")).read()
        s = Session(["setup_http"])
        to_password(s)
        s.send("half" + "\x03")
        status = s.finish()
        check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT,
              "ended by SIGINT: %r" % status)
        check(s.echo_on(), "echo on after Ctrl-C")
        check(b"half" not in s.out, "typed text echoed: %r" % s.out)
        check(open(board("/mnt/logs/etc/skm_conf")).read() == before, "nothing written")

        # SIGTERM at the password question: the same.
        s = Session(["setup_http"])
        to_password(s)
        os.kill(s.pid, signal.SIGTERM)
        status = s.finish()
        check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM,
              "ended by SIGTERM: %r" % status)
        check(s.echo_on(), "echo on after SIGTERM")
        check(open(board("/mnt/logs/etc/skm_conf")).read() == before, "nothing written")

        # Ctrl-Z at the password question: stopped with the echo back on; continued, the question
        # goes on without echo and the password is still not shown.
        s = Session(["setup_http"], job_control=True)
        to_password(s)
        s.send("\x1a")
        check(wait_state(s.job, "T"), "stopped by Ctrl-Z")
        check(s.echo_on(), "echo on while stopped")
        os.kill(s.job, signal.SIGCONT)
        check(wait_echo(s, False), "echo off again when continued")
        s.send(SECRET + "\n")
        s.expect("above? [yes]: ")
        check(s.echo_on(), "echo on after the password")
        s.send("no\n")
        status = s.finish()
        check(SECRET.encode() not in s.out, "password in the output: %r" % s.out)
        check(open(board("/mnt/logs/etc/skm_conf")).read() == before, "nothing written")
    finally:
        cfgkeepd.terminate()
        cfgkeepd.wait()
    print("ok")


if __name__ == "__main__":
    main()
