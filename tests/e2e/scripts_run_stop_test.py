#!/usr/bin/python3
"""scripts/run as a user starts it, on a terminal of its own, stopped the way a user stops it.

    scripts_run_stop_test.py CASE [--repeat N] [--by INT|INT2|TERM|HUP|KILL|TERM+KILL]

Starts the outer scripts/run (the one that makes the run's sandbox) as the session leader of a
new pseudo-terminal, waits for the case's moment, then stops it the case's way (the table CASES
below): ^C typed on the terminal (once, or twice 0.05 s apart), SIGTERM, the terminal closed,
SIGKILL of the script itself, or SIGTERM and SIGKILL a second later. Within 10 s the script must
have printed "stopped" and exited 0 (after a hang-up nobody reads the closed terminal and the
last report fails to print: any exit; after SIGKILL nothing is printed), never by its backstop,
and nothing it made may be left: no process, no message queue, no mount, no sandbox work
directory (the stop file lives in it). Runs inside the test sandbox, so every process, queue and
mount seen here belongs to this test.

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
BACKSTOP = b"the run did not stop in time"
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


def inside_runs():
    """True while the run's inside (scripts/run --inside, in its sandbox) runs."""
    script = os.path.join(SRC, "scripts", "run").encode()
    return any(script in args and b"--inside" in args for args in command_lines().values())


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
    return until(run, inside_runs, 0.05)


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


def any_moment(run):
    """Any moment of the first 20 s, start-up and reports alike (a fresh one each run)."""
    if not when_sandbox_runs(run):
        return False
    run.read_until(NEVER, time.monotonic() + random.uniform(0, 20))
    return inside_runs()


def when_last_report_probes(run):
    """While the last report of a run that ended by itself waits on a probe."""
    return probe_runs(run)


# case: (the moment, how it is stopped, jitter in seconds for --repeat, the run's options)
EVERY_3 = ["--every", "3"]
CASES = {
    "INT": (when_core_intact, "INT", 3.0, EVERY_3),
    "TERM": (when_core_intact, "TERM", 3.0, EVERY_3),
    "HUP": (when_core_intact, "HUP", 3.0, EVERY_3),
    "EARLY": (when_sandbox_runs, "INT", 2.0, EVERY_3),
    "REPORT": (when_probe_runs, "INT", 0.3, EVERY_3),
    "STOPPED": (when_hostexecd_stopped, "TERM", 1.0, EVERY_3),
    "KILL": (when_module_up, "KILL", 3.0, EVERY_3),
    # Two ^C in a row at any moment: the second must change nothing.
    "TWICE": (any_moment, "INT2", 0.0, EVERY_3),
    # SIGTERM, then SIGKILL while the stop runs: nothing is left.
    "TERM_KILL": (when_module_up, "TERM+KILL", 3.0, EVERY_3),
    # The run reaches its end (no report before), then ^C during its last report's probes.
    "LAST": (when_last_report_probes, "INT", 0.5, ["--seconds", "15", "--every", "600"]),
}


class Run:
    """The outer scripts/run on a terminal of its own."""

    def __init__(self, options):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.environ["KVX_RUN_BUILD_DIR"] = BUILD
            os.execv("/bin/bash", ["bash", f"{SRC}/scripts/run"] + options)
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
    moment, options = CASES[name][0], CASES[name][3]
    mounts_before, queues_before, dirs_before = mounts(), queues(), work_dirs()
    run = Run(options)
    if not moment(run):
        os.kill(run.pid, signal.SIGKILL)
        fail(f"{name}: the moment to stop never came ({moment.__name__})", run.output)
    if jitter:
        run.read_until(NEVER, time.monotonic() + jitter)
    if not inside_runs():
        # What the run printed as it ended (a sandbox that could not be made says why).
        run.read_until(NEVER, time.monotonic() + 2)
        fail(f"{name}: the run's sandbox is not running", run.output)

    asked = time.monotonic()
    deadline = asked + STOP_BOUND
    if how == "INT":
        os.write(run.master, b"\x03")
    elif how == "INT2":
        os.write(run.master, b"\x03")
        time.sleep(0.05)
        os.write(run.master, b"\x03")
    elif how == "TERM":
        os.kill(run.pid, signal.SIGTERM)
    elif how == "HUP":
        os.close(run.master)
        run.master = None
    elif how == "KILL":
        os.kill(run.pid, signal.SIGKILL)
    elif how == "TERM+KILL":
        os.kill(run.pid, signal.SIGTERM)
        run.read_until(NEVER, time.monotonic() + 1.0)
        os.kill(run.pid, signal.SIGKILL)
    orderly = how in ("INT", "INT2", "TERM")

    if orderly and not run.read_until(STOPPED, deadline):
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
    if orderly and (not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0):
        fail(f"{name}: scripts/run ended with wait status {status:#x} after SIG{how}", run.output)

    # What the run made is gone: the sandbox's processes (only what the script left would still
    # show here), its work directory with the stop file, and no queue or mount appeared here.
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
    if BACKSTOP in run.output:
        fail(f"{name}: the run was ended by its backstop, not stopped in order", run.output)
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
