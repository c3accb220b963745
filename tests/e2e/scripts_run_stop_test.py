#!/usr/bin/python3
"""scripts/run as a user starts it, on a terminal of its own, stopped the way a user stops it.

    scripts_run_stop_test.py INT|TERM|HUP|EARLY

Starts the outer scripts/run (the one that makes the run's sandbox) as the session leader of a
new pseudo-terminal, waits until its report shows the core the server asked for arrived intact,
then stops it: INT types ^C on the terminal, TERM sends SIGTERM to the script, HUP closes the
terminal; EARLY types ^C as soon as the sandbox runs, while the module is still starting (the
last report must not wait on daemons that never came up). Within 10 s the script must have printed "stopped" and exited 0 (not for HUP: nobody
reads the closed terminal, and the last report fails to print), and nothing it made may be left: no process, no message queue,
no mount, no stop directory. Runs inside the test sandbox, so every process, queue and mount
seen here belongs to this test.
"""
import glob
import os
import pty
import re
import select
import signal
import sys
import time

SRC = os.environ["KVX_SOURCE_DIR"]
BUILD = os.path.dirname(os.environ["KVX_BUILD_BIN"])
READY = re.compile(rb"core upload asked by the server: [1-9][0-9]* bytes, intact")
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


def other_processes():
    """Every process of this sandbox but its init and this test, with its command line."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (1, os.getpid()):
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
            found.append(f"{entry} {command}")
        except OSError:
            pass  # ended meanwhile
    return found


def stop_dir_of(pid):
    """The stop directory the script passed to its sandbox (read from the sandbox's arguments)."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if b"--stop-file" in args and any(a.endswith(b"kvx_sandbox") for a in args):
            return os.path.dirname(args[args.index(b"--stop-file") + 1].decode())
    return None


def main():
    how = sys.argv[1]
    mounts_before, queues_before = mounts(), queues()
    pid, master = pty.fork()
    if pid == 0:
        os.environ["KVX_RUN_BUILD_DIR"] = BUILD
        os.execv("/bin/bash", ["bash", f"{SRC}/scripts/run", "--every", "3"])

    output = b""

    def read_until(pattern, deadline):
        nonlocal output
        while not pattern.search(output):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([master], [], [], min(left, 1.0))
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's last user closed it
                    return pattern.search(output) is not None
                if not chunk:
                    return pattern.search(output) is not None
                output += chunk
        return True

    if how == "EARLY":
        end = time.monotonic() + READY_BOUND
        while stop_dir_of(pid) is None and time.monotonic() < end:
            read_until(NEVER, time.monotonic() + 0.05)
    elif not read_until(READY, time.monotonic() + READY_BOUND):
        os.kill(pid, signal.SIGKILL)
        fail("the report never showed the core intact", output)
    stop_dir = stop_dir_of(pid)
    if stop_dir is None:
        fail("no sandbox with a stop file is running", output)

    asked = time.monotonic()
    deadline = asked + STOP_BOUND
    if how in ("INT", "EARLY"):
        os.write(master, b"\x03")
    elif how == "TERM":
        os.kill(pid, signal.SIGTERM)
    elif how == "HUP":
        os.close(master)
    else:
        fail(f"unknown way to stop: {how}")

    if how != "HUP" and not read_until(re.compile(rb"(?:\n|\^C)stopped\r?\n"), deadline):
        fail(f"no \"stopped\" within {STOP_BOUND} s of SIG{how}", output)

    status = None
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if how != "HUP":
            read_until(NEVER, min(deadline, time.monotonic() + 0.2))  # the terminal keeps draining
            time.sleep(0.05)
        else:
            time.sleep(0.2)
    else:
        os.kill(pid, signal.SIGKILL)
        fail(f"scripts/run still runs {STOP_BOUND} s after SIG{how}", output)
    # After a hang-up the inside cannot print its last report and ends on that error: any exit.
    if how != "HUP" and (not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0):
        fail(f"scripts/run ended with wait status {status:#x} after SIG{how}", output)

    # What the run made is gone: the sandbox's processes (only what the script left would still
    # show here), its stop directory, and no queue or mount appeared in this sandbox.
    while True:
        left = other_processes()
        if not left or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    if left:
        fail("processes left behind:\n  " + "\n  ".join(left), output)
    if os.path.exists(stop_dir):
        fail(f"the stop directory {stop_dir} is left", output)
    if queues() != queues_before:
        fail("message queues left behind: " + "".join(queues()), output)
    if mounts() != mounts_before:
        fail("mounts differ after the run", output)
    print(f"SIG{how}: stopped and gone {time.monotonic() - asked:.1f} s after the signal; "
          f"{len(glob.glob(os.path.join(BUILD, 'run-control.*')))} stop directories of other runs")


if __name__ == "__main__":
    main()
