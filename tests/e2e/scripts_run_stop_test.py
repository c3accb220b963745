#!/usr/bin/python3
"""scripts/run as a user starts it, on a terminal of its own, stopped the way a user stops it.

    scripts_run_stop_test.py CASE [--repeat N] [--by INT|TERM|HUP|KILL]

Starts the outer scripts/run (the one that makes the run's sandbox) as the session leader of a
new pseudo-terminal, waits for the case's moment, then stops it the case's way (the table CASES
below): ^C typed on the terminal, SIGTERM, the terminal closed, or SIGKILL of the script itself.
Within 10 s the script must have printed "stopped" and exited 0 (after a hang-up nobody reads the
closed terminal and the last report fails to print: any exit; after SIGKILL nothing is printed),
and nothing it made may be left: no process, no message queue, no mount, no stop file, no sandbox
work directory. Runs inside the test sandbox, so every process, queue and mount seen here belongs
to this test.

--repeat N runs the case N times, each stop a random moment (up to the case's jitter) after the
case's moment, and prints how long each took; --by stops it another way than the table's.
"""
import glob
import os
import pty
import random
import re
import select
import signal
import sys
import time

SRC = os.environ["KVX_SOURCE_DIR"]
BUILD = os.path.dirname(os.environ["KVX_BUILD_BIN"])
OWN_WORK = os.path.realpath(os.environ["KVX_TEST_WORK"])
CORE_INTACT = re.compile(rb"core upload asked by the server: [1-9][0-9]* bytes, intact")
REPORTED = re.compile(rb"\] module -> appliance: ")
MODULE_UP = re.compile(rb"module running in ")
STOPPED = re.compile(rb"(?:\A|\n|\^C)stopped\r?\n")
NEVER = re.compile(rb"(?!)")
STOP_BOUND = 10.0
READY_BOUND = 300.0


def fail(text, output=b""):
    sys.stdout.buffer.write(output[-20000:])
    print(f"\nscripts_run_stop_test: {text}", file=sys.stderr)
    sys.exit(1)


def mounts():
    with open("/proc/self/mountinfo") as f:
        return sorted(" ".join(line.split()[3:5]) for line in f)


def queues():
    with open("/proc/sysvipc/msg") as f:
        return f.readlines()[1:]


def work_dirs():
    """Sandbox work directories but this test's own."""
    tmp = os.environ.get("TMPDIR") or "/tmp"
    return sorted(d for d in glob.glob(os.path.join(tmp, "kvx-sbx.*")) if os.path.realpath(d) != OWN_WORK)


def command_lines():
    """pid -> argument list of every process of this sandbox but its init and this test."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (1, os.getpid()):
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found[int(entry)] = f.read().split(b"\0")[:-1]
        except OSError:
            pass  # ended meanwhile
    return found


def other_processes():
    return [f"{pid} {b' '.join(args).decode(errors='replace')}" for pid, args in command_lines().items()]


def stop_file_of_run():
    """The stop file the script passed to its sandbox (read from the sandbox's arguments)."""
    for args in command_lines().values():
        if b"--stop-file" in args and any(a.endswith(b"kvx_sandbox") for a in args):
            return args[args.index(b"--stop-file") + 1].decode()
    return None


def pids_running(program):
    """Pids of the processes running the build's program (its path as their first argument)."""
    path = os.path.join(BUILD, "bin", program).encode()
    return [pid for pid, args in command_lines().items() if args and args[0] == path]


# ---- the moments a stop comes at (each returns once it came, False when it never did) ----

def when_core_intact(run):
    return run.read_until(CORE_INTACT, time.monotonic() + READY_BOUND)


def until(run, check, every):
    """Reads the terminal until check() holds (True), or READY_BOUND passed (False)."""
    end = time.monotonic() + READY_BOUND
    while not check():
        if time.monotonic() >= end:
            return False
        run.read_until(NEVER, time.monotonic() + every)
    return True


def when_sandbox_runs(run):
    """While the module still starts: the last report must not wait on daemons never up."""
    return until(run, lambda: stop_file_of_run() is not None, 0.05)


def probe_runs(run):
    return until(run, lambda: pids_running("hostexec_probe"), 0.02)


def when_probe_runs(run):
    """During a report (not the first): one of its probes runs."""
    return run.read_until(REPORTED, time.monotonic() + READY_BOUND) and probe_runs(run)


def when_hostexecd_stopped(run):
    """hostexecd stopped (SIGSTOP) once the module runs; then a report's probe waits on it."""
    if not run.read_until(MODULE_UP, time.monotonic() + READY_BOUND):
        return False
    for pid in pids_running("hostexecd"):
        os.kill(pid, signal.SIGSTOP)
    return probe_runs(run)


def when_module_up(run):
    return run.read_until(MODULE_UP, time.monotonic() + READY_BOUND)


# case: (the moment, how it is stopped, jitter in seconds for --repeat)
CASES = {
    "INT": (when_core_intact, "INT", 3.0),
    "TERM": (when_core_intact, "TERM", 3.0),
    "HUP": (when_core_intact, "HUP", 3.0),
    "EARLY": (when_sandbox_runs, "INT", 2.0),
    "REPORT": (when_probe_runs, "INT", 0.3),
    "STOPPED": (when_hostexecd_stopped, "TERM", 1.0),
    "KILL": (when_module_up, "KILL", 3.0),
}


class Run:
    """The outer scripts/run on a terminal of its own."""

    def __init__(self):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.environ["KVX_RUN_BUILD_DIR"] = BUILD
            os.execv("/bin/bash", ["bash", f"{SRC}/scripts/run", "--every", "3"])
        self.output = b""

    def read_until(self, pattern, deadline):
        while not pattern.search(self.output):
            left = deadline - time.monotonic()
            if left <= 0 or self.master is None:
                return False
            ready, _, _ = select.select([self.master], [], [], min(left, 1.0))
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the terminal's last user closed it
                    return pattern.search(self.output) is not None
                if not chunk:
                    return pattern.search(self.output) is not None
                self.output += chunk
        return True


def run_case(name, how, jitter):
    moment = CASES[name][0]
    mounts_before, queues_before, dirs_before = mounts(), queues(), work_dirs()
    run = Run()
    if not moment(run):
        os.kill(run.pid, signal.SIGKILL)
        fail(f"{name}: the moment to stop never came ({moment.__name__})", run.output)
    if jitter:
        run.read_until(NEVER, time.monotonic() + jitter)
    stop_file = stop_file_of_run()
    if stop_file is None:
        fail(f"{name}: no sandbox with a stop file is running", run.output)

    asked = time.monotonic()
    deadline = asked + STOP_BOUND
    if how == "INT":
        os.write(run.master, b"\x03")
    elif how == "TERM":
        os.kill(run.pid, signal.SIGTERM)
    elif how == "HUP":
        os.close(run.master)
        run.master = None
    elif how == "KILL":
        os.kill(run.pid, signal.SIGKILL)

    if how in ("INT", "TERM") and not run.read_until(STOPPED, deadline):
        fail(f"{name}: no \"stopped\" within {STOP_BOUND} s of SIG{how}", run.output)
    took_stopped = time.monotonic() - asked

    status = None
    while time.monotonic() < deadline:
        done, status = os.waitpid(run.pid, os.WNOHANG)
        if done:
            break
        if run.master is not None:
            run.read_until(NEVER, min(deadline, time.monotonic() + 0.2))  # the terminal keeps draining
        time.sleep(0.05)
    else:
        os.kill(run.pid, signal.SIGKILL)
        fail(f"{name}: scripts/run still runs {STOP_BOUND} s after SIG{how}", run.output)
    if how in ("INT", "TERM") and (not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0):
        fail(f"{name}: scripts/run ended with wait status {status:#x} after SIG{how}", run.output)

    # What the run made is gone: the sandbox's processes (only what the script left would still
    # show here), its stop file and work directory, and no queue or mount appeared here.
    while True:
        left = other_processes()
        dirs = work_dirs()
        if (not left and dirs == dirs_before) or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    if left:
        fail(f"{name}: processes left behind:\n  " + "\n  ".join(left), run.output)
    if dirs != dirs_before:
        fail(f"{name}: sandbox work directories left: {sorted(set(dirs) - set(dirs_before))}", run.output)
    if os.path.exists(stop_file):
        fail(f"{name}: the stop file {stop_file} is left", run.output)
    if queues() != queues_before:
        fail(f"{name}: message queues left behind: " + "".join(queues()), run.output)
    if mounts() != mounts_before:
        fail(f"{name}: mounts differ after the run", run.output)
    if run.master is not None:
        os.close(run.master)
    print(f"{name} (SIG{how}): \"stopped\" after {took_stopped:.1f} s, all gone "
          f"{time.monotonic() - asked:.1f} s after the signal", flush=True)


def main():
    name, options = sys.argv[1], dict(zip(sys.argv[2::2], sys.argv[3::2]))
    if name not in CASES:
        fail(f"unknown case {name} (one of {', '.join(CASES)})")
    how = options.get("--by", CASES[name][1])
    repeat = int(options.get("--repeat", 0))
    if not repeat:
        run_case(name, how, 0)
        return
    for _ in range(repeat):
        run_case(name, how, random.uniform(0, CASES[name][2]))


if __name__ == "__main__":
    main()
