#!/usr/bin/python3
"""Replays station captures into the real qxgate binary and compares what it
did with the expected file beside each capture.

    tests/replay/replay.py tests/replay/shift.qxcap           compare
    tests/replay/replay.py --show tests/replay/shift.qxcap    print, compare nothing
    QXGATE_REGENERATE=1 tests/replay/replay.py tests/replay/*.qxcap
                                                              rewrite the expected files

Each run has a sandbox root of its own with a fresh in-memory database
(jongodb), a loopback SNTP responder and a `date` stand-in, so this machine's
clock is never set. The station is played on a pseudo-terminal linked as the
sandbox's /dev/ttyUSB0. Once the capture has been played and the gateway has
printed nothing for a settling time, the gateway is stopped and its log and
the documents of "qxdata" and "sysdata" (database "logdata") are put in the
canonical text form of docs/capture-format.md.
"""
import argparse
import difflib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tools"))

from qxsim import capture as capture_format  # noqa: E402
from qxsim.line import PtyLine  # noqa: E402
from qxsim.player import Player, Stopped  # noqa: E402
from qxsim.sntp import SntpResponder  # noqa: E402

import canonical  # noqa: E402

JONGODB = os.path.join(TOP, "node_modules/@jongodb/memory-server-bin-linux-x64-gnu/bin/jongodb")
# After the capture the station sends this message twice, in reads of their
# own: the second read makes the gateway dispatch the first (and whatever the
# capture left carried over), and the gateway handles a read's messages in
# order on one thread, so once it prints this line it has done everything the
# capture asked of it. A P39 value that is not 10 characters changes nothing.
END_MESSAGE = "P39:end of replay"
END_LINE = "Value of P39 is end of replay"
# How long the binary may take to reach the end line (sanitizer builds on a
# loaded machine are slow). After it the other threads (the writer above all,
# which stores the records the main thread handed it) get until the log has
# been quiet for SETTLE, at most SETTLE_MAX: well before the 10 s of silence
# that make the station count as powered off.
END_TIMEOUT = float(os.environ.get("QX_REPLAY_END_TIMEOUT", "120"))
SETTLE = 1.0
SETTLE_MAX = 8.0


class Failure(Exception):
    pass


def _die_with_driver():
    """In the child before exec: killed when the driver ends, however it ends
    (a CTest time-out included), so no gateway or database outlives a run."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Jongodb:
    def __init__(self, workdir):
        self.out = open(os.path.join(workdir, "jongodb.log"), "w+")
        self.proc = subprocess.Popen([JONGODB, "--host=127.0.0.1", "--port=0"], stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=_die_with_driver)
        deadline = time.monotonic() + 30
        self.uri = None
        while time.monotonic() < deadline and self.uri is None:
            if self.proc.poll() is not None:
                break
            self.out.seek(0)
            for line in self.out.read().splitlines():
                if line.startswith("JONGODB_URI="):
                    self.uri = line.split("=", 1)[1].strip()
            time.sleep(0.05)
        if self.uri is None:
            self.stop()
            raise Failure("jongodb did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()


class Gateway:
    """The binary under test, its standard output read line by line."""

    def __init__(self, binary, root, shim, ntp, workdir):
        # Each line marked with the thread that printed it: every thread's
        # lines are compared in their own order (canonical.py).
        env = dict(os.environ, QXGATE_ROOT=root, QXGATE_NTP_SERVER=ntp, QXGATE_LOG_THREADS="1",
                   PATH=shim + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.stderr_path = os.path.join(workdir, "gateway.stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=self.stderr, env=env,
                                     start_new_session=True, preexec_fn=_die_with_driver)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "backslashreplace").rstrip("\n"))

    def _has(self, text):
        return any(canonical.unmarked(line) == text for line in self.lines)

    def wait_for_line(self, text, timeout):
        """Waits for a line reading `text`, whichever thread printed it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            with self.lock:
                if self._has(text):
                    return True
            time.sleep(0.02)
        with self.lock:
            return self._has(text)

    def settle(self, quiet, longest):
        """Waits until no line has come for `quiet` seconds, at most `longest`."""
        end = time.monotonic() + longest
        with self.lock:
            count, since = len(self.lines), time.monotonic()
        while time.monotonic() < end and self.proc.poll() is None:
            time.sleep(0.05)
            with self.lock:
                if len(self.lines) != count:
                    count, since = len(self.lines), time.monotonic()
            if time.monotonic() - since >= quiet:
                return

    def stop(self):
        alive = self.proc.poll() is None
        if alive:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.reader.join(5)
        self.stderr.close()
        with open(self.stderr_path, "rb") as f:
            err = f.read().decode("utf-8", "backslashreplace")
        return alive, err


def run_capture(path, binary, verbose=False):
    """Plays one capture; returns the gateway's log lines and the raw stored
    documents by collection."""
    cap = capture_format.load(path)
    work = tempfile.mkdtemp(prefix="qxgate-replay.")
    root = os.path.join(work, "root")
    shim = os.path.join(work, "shim")
    os.makedirs(os.path.join(root, "media", "data"))
    os.makedirs(os.path.join(root, "dev"))
    os.makedirs(shim)
    with open(os.path.join(shim, "date"), "w") as f:
        f.write(f'#!/bin/sh\necho "$*" >>"{work}/date.calls"\n')
    os.chmod(os.path.join(shim, "date"), 0o755)
    db = gateway = line = ntp = None
    try:
        db = Jongodb(work)
        with open(os.path.join(root, "media/data/MongoS.dat"), "w") as f:
            f.write(db.uri + "\n")
        with open(os.path.join(root, "media/data/Time.dat"), "w") as f:
            f.write('"UTC+0"\n')
        ntp = SntpResponder()
        line = PtyLine()
        os.symlink(line.slave_path, os.path.join(root, "dev", "ttyUSB0"))
        gateway = Gateway(binary, root, shim, ntp.address, work)
        log = (lambda m: print(m, file=sys.stderr, flush=True)) if verbose else None
        deadline = time.monotonic() + END_TIMEOUT + sum(v for k, v in cap.segments() if k == "pause")
        player = Player(line, log=log,
                        going=lambda: gateway.proc.poll() is None and time.monotonic() < deadline)
        try:
            player.play(cap)
            player.play(capture_format.parse(f"{END_MESSAGE}\n@cut\n{END_MESSAGE}\n"))
            finished = gateway.wait_for_line(END_LINE, max(deadline - time.monotonic(), 0))
        except Stopped:
            finished = False
        if finished:
            gateway.settle(SETTLE, SETTLE_MAX)
        alive, err = gateway.stop()
        lines = list(gateway.lines)
        gateway = None
        if alive and not finished:
            raise Failure("the gateway did not reach the end of the capture in time:\n"
                          + "\n".join(lines[-20:]) + "\n" + err)
        lines = canonical.before_end(lines, END_LINE)
        if not alive:
            raise Failure("the gateway ended during the replay:\n" + "\n".join(lines[-20:]) + "\n" + err)
        if "Sanitizer" in err or "runtime error:" in err:
            raise Failure("sanitizer report:\n" + err)
        if err.strip() and verbose:
            print(err, file=sys.stderr)
        return lines, canonical.read_collections(db.uri)
    finally:
        if gateway is not None:
            gateway.stop()
        if line is not None:
            line.close()
        if ntp is not None:
            ntp.close()
        if db is not None:
            db.stop()
        shutil.rmtree(work, ignore_errors=True)


def expected_path(capture):
    base = capture[:-len(".qxcap")] if capture.endswith(".qxcap") else capture
    return base + ".expected"


def check(capture, binary, regenerate, show, verbose):
    """Replays one capture; returns True when its output is as expected (or
    was written as the new expectation)."""
    lines, docs = run_capture(capture, binary, verbose)
    got = canonical.text(lines, docs)
    expected_file = expected_path(capture)
    if show:
        sys.stdout.write(got)
        return True
    if regenerate:
        with open(expected_file, "w") as f:
            f.write(got)
        print(f"wrote {os.path.relpath(expected_file)}")
        return True
    if not os.path.exists(expected_file):
        print(f"{capture}: no expected file {expected_file}; write it with QXGATE_REGENERATE=1 "
              f"{os.path.relpath(__file__)} {capture}, then review it")
        sys.stdout.write(got)
        return False
    with open(expected_file) as f:
        want = f.read()
    if got == want:
        print(f"{os.path.basename(capture)}: as expected")
        return True
    sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                               expected_file, "this run"))
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("captures", nargs="*")
    ap.add_argument("--check-pairs", metavar="DIR", help="fail for an expected file without its capture")
    ap.add_argument("--binary", default=os.path.join(TOP, "build/plain/qxgate"))
    ap.add_argument("--show", action="store_true", help="print the canonical output, compare nothing")
    ap.add_argument("--raw", action="store_true", help="print the log and documents as they came")
    ap.add_argument("-v", "--verbose", action="store_true", help="narrate the station's side on stderr")
    args = ap.parse_args()
    if args.check_pairs:
        names = os.listdir(args.check_pairs)
        orphans = [n for n in names if n.endswith(".expected") and n[:-len(".expected")] + ".qxcap" not in names]
        for n in orphans:
            print(f"{n}: no capture beside it")
        return 1 if orphans else 0
    if not args.captures:
        ap.error("name at least one capture")
    if not os.access(args.binary, os.X_OK):
        ap.error(f"no gateway binary at {args.binary}: build it (cmake --build build/plain --target qxgate) "
                 "or name one with --binary")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # clean up as after Ctrl-C
    regenerate = os.environ.get("QXGATE_REGENERATE", "") not in ("", "0")
    ok = True
    for capture in args.captures:
        try:
            if args.raw:
                lines, docs = run_capture(capture, args.binary, args.verbose)
                print("\n".join(lines))
                for name, raws in docs.items():
                    for raw in raws:
                        print(name, canonical.elements(raw))
                continue
            ok = check(capture, args.binary, regenerate, args.show, args.verbose) and ok
        except (Failure, capture_format.CaptureError) as e:
            print(f"{capture}: {e}")
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
