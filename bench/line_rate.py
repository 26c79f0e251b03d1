#!/usr/bin/python3
"""Line-rate benchmark of the real qxgate binary.

Plays the soldering station on a pseudo-terminal at a given byte rate (one
finished joint a second, temperature and power lines in between) into qxgate
under a sandbox root, with an in-memory database (jongodb), an SNTP responder
and a `date` stand-in. For each run it prints the CPU the gateway used (per
cent of one core, every thread it ran, counted by a CPU-accounting control
group of its own where the machine lets one be made), its memory (peak RSS, PSS,
Private_Dirty), the read calls it made (syscr: those a time limit
interrupted count too), the joints sent / stored / stored
correctly, and the time from the joint's end line to its stored document
(median and 99th percentile). Then the same for two idle cases: the port open
and silent, and no port at all. Each figure is finally given as the median of
the runs, since the machine is shared.

    bench/line_rate.py                       build if needed, 3 runs of 60 s
    bench/line_rate.py --runs 5 --seconds 30 --rate 11000
    bench/line_rate.py --binary path/to/qxgate --only line
    bench/line_rate.py --binary old/qxgate --binary new/qxgate   runs taken in turn
    bench/line_rate.py --floor               qxgate beside bench/line_floor, the least a
                                             gateway on this port can cost (one blocking
                                             read per station line, the database driver
                                             loaded and used once), and line_floor_wait,
                                             the same reads made as the gateway's bounded
                                             read; ratios are to line_floor
    bench/line_rate.py --floor --paired      the same, the binaries running at the same
                                             time in each run (each with its own station)
    bench/line_rate.py --threads             also each run's CPU by thread
    bench/line_rate.py --pages               also the memory pages each process touches
                                             in 5 ms at line rate (median of 40 windows),
                                             taken after the CPU window

Run on purpose; never part of the tests.
"""
import argparse
import os
import pty
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JONGODB = os.path.join(TOP, "node_modules/@jongodb/memory-server-bin-linux-x64-gnu/bin/jongodb")
sys.path.insert(0, os.path.join(TOP, "tools"))
# The same SNTP responder and joints as the demo's station.
from station_sim import lines_for_joint, serve_sntp  # noqa: E402
WARMUP = 3.0  # seconds after the wake command before a window starts



def joint_lines(n):
    """The lines of joint n: start, samples, joint count, end (PS)."""
    return lines_for_joint(n, ab_every=0)


FILLER = ["P31:0700F", "P02:A0045", "P29:0000000000"]


class CpuAccount:
    """A CPU-accounting control group holding one process: it counts every
    thread the process runs, those that have ended too (the gateway's
    short-lived threads would otherwise go uncounted)."""

    V1 = "/sys/fs/cgroup/cpuacct"
    V2 = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup")

    def __init__(self, path, usage):
        self.path, self.usage = path, usage

    @classmethod
    def for_process(cls, pid):
        name = f"qxgate-bench.{os.getpid()}.{pid}"
        # (hierarchy, a file it has when mounted, the usage file of a group)
        places = [(cls.V1, "cpuacct.usage", "cpuacct.usage")] + [(p, "cgroup.procs", "cpu.stat")
                                                                  for p in cls.V2]
        for top, marker, usage in places:
            if not os.path.exists(os.path.join(top, marker)):
                continue
            path = os.path.join(top, name)
            try:
                os.mkdir(path)
            except OSError:
                continue
            account = cls(path, usage)
            try:
                with open(os.path.join(path, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
                account.usage_ns()
                return account
            except (OSError, ValueError):
                account.remove()
        print("line_rate: no accounting group; counting the gateway's live threads only",
              file=sys.stderr)
        return None

    def usage_ns(self):
        with open(os.path.join(self.path, self.usage)) as f:
            text = f.read()
        if self.usage == "cpuacct.usage":
            return int(text)
        for line in text.splitlines():
            if line.startswith("usage_usec "):
                return int(line.split()[1]) * 1000
        raise ValueError("no usage_usec")

    def remove(self):
        # The process has been killed and waited for, so the group is empty.
        try:
            os.rmdir(self.path)
        except OSError:
            pass


class Gateway:
    """qxgate under a fresh sandbox root with its own database."""

    def __init__(self, binary, with_port):
        self.proc = self.db = self.master = self.ntp = self.account = None
        self.root = tempfile.mkdtemp(prefix="qxgate-bench.")
        try:
            self._start(binary, with_port)
        except BaseException:
            self.close()  # nothing this run started outlives it
            raise

    def _start(self, binary, with_port):
        os.makedirs(os.path.join(self.root, "media/data"))
        os.makedirs(os.path.join(self.root, "dev"))
        shim = os.path.join(self.root, "shim")
        os.makedirs(shim)
        with open(os.path.join(shim, "date"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(shim, "date"), 0o755)

        self.db = subprocess.Popen([JONGODB, "--host=127.0.0.1", "--port=0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.uri = None
        for line in self.db.stdout:
            if line.startswith("JONGODB_URI="):
                self.uri = line.strip().split("=", 1)[1]
                break
        if not self.uri:
            raise RuntimeError("jongodb did not start")
        threading.Thread(target=lambda: [None for _ in self.db.stdout], daemon=True).start()
        with open(os.path.join(self.root, "media/data/MongoS.dat"), "w") as f:
            f.write(self.uri + "\n")
        with open(os.path.join(self.root, "media/data/Time.dat"), "w") as f:
            f.write('"UTC+0"\n')

        self.ntp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ntp.bind(("127.0.0.1", 0))
        threading.Thread(target=serve_sntp, args=(self.ntp,), daemon=True).start()

        self.master = None
        if with_port:
            # The slave stays open here too: with no slave open, reading the
            # master fails before the gateway has opened its end.
            self.master, self.slave = pty.openpty()
            os.symlink(os.ttyname(self.slave), os.path.join(self.root, "dev/ttyUSB0"))
        self.woken = threading.Event()
        if with_port:
            threading.Thread(target=self._wait_wake, daemon=True).start()

        env = dict(os.environ, QXGATE_ROOT=self.root,
                   QXGATE_NTP_SERVER=f"127.0.0.1:{self.ntp.getsockname()[1]}",
                   PATH=shim + ":" + os.environ.get("PATH", ""))
        self.log = []  # (time, line)
        self.log_lock = threading.Lock()
        self.stored_event = threading.Condition()
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.account = CpuAccount.for_process(self.proc.pid)
        self.started = time.monotonic()
        threading.Thread(target=self._read_log, daemon=True).start()

    def _wait_wake(self):
        buf = b""
        while b"W" not in buf:
            try:
                buf += os.read(self.master, 64)
            except OSError:
                return
        self.woken.set()

    def _read_log(self):
        for line in self.proc.stdout:
            with self.log_lock:
                self.log.append((time.monotonic(), line.rstrip("\n")))

    def cpu_ns(self):
        """On-CPU time of the gateway, nanoseconds: every thread it ever ran,
        read off its own accounting group; without one, the threads alive now
        (a thread that has ended is then missed)."""
        if self.account is not None:
            return self.account.usage_ns()
        return sum(self.cpu_by_thread().values())

    def cpu_by_thread(self):
        """On-CPU time of the threads alive now, nanoseconds, by thread name."""
        out = {}
        task = f"/proc/{self.proc.pid}/task"
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"{task}/{tid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            out[name] = out.get(name, 0) + ns
        return out

    def reads(self):
        with open(f"/proc/{self.proc.pid}/io") as f:
            for line in f:
                if line.startswith("syscr:"):
                    return int(line.split()[1])
        return 0

    def memory(self):
        """Peak RSS (VmHWM), PSS and Private_Dirty, in KiB."""
        out = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    out["hwm"] = int(line.split()[1])
        with open(f"/proc/{self.proc.pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(":")[0]
                if key in ("Pss", "Private_Dirty"):
                    out[key.lower()] = int(line.split()[1])
        return out

    def documents(self):
        from pymongo import MongoClient
        client = MongoClient(self.uri, serverSelectionTimeoutMS=5000)
        try:
            return list(client["logdata"]["qxdata"].find())
        finally:
            client.close()

    def close(self):
        for p in (self.proc, self.db):
            if p is not None and p.poll() is None:
                p.kill()
            if p is not None:
                p.wait()
        if self.account is not None:
            self.account.remove()
        if self.master is not None:
            os.close(self.master)
            os.close(self.slave)
        if self.ntp is not None:
            self.ntp.close()
        shutil.rmtree(self.root, ignore_errors=True)


def pace_station(gw, rate, seconds, sent, joints=True):
    """Writes line by line at `rate` bytes a second for `seconds`; a joint a
    second unless `joints` is false. Appends (joint number, time its end line
    was written) to `sent`."""
    start = time.monotonic()
    due = start
    joint, next_joint, filler = 0, start, 0
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if joints and now >= next_joint:
            joint += 1
            lines = joint_lines(joint)
            next_joint += 1.0
        else:
            lines = [FILLER[filler % len(FILLER)]]
            filler += 1
        for i, line in enumerate(lines):
            data = (line + "\r\n").encode()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            os.write(gw.master, data)
            due += len(data) / rate
            if len(lines) > 1 and i == len(lines) - 1:
                sent.append((joint, time.monotonic()))
    os.write(gw.master, (FILLER[0] + "\r\n").encode())  # lets the last joint's end through


def check_documents(docs, sent):
    """Counts the stored joints whose fields are those the station sent: the
    station's Fahrenheit samples are stored in Celsius, as the gateway
    converts them (times 0.555555, truncated)."""
    want = {n for n, _ in sent}
    correct = 0
    for d in docs:
        n = d.get("jointcount", 0) - 1000
        if n not in want:
            continue
        temps = ",".join(str(int((680 + (n + i) % 40 - 32) * 0.555555)) for i in range(4))
        powers = ",".join(str(30 + (n + i) % 50) for i in range(4))
        if (d.get("solderevent") == "PS" and d.get("tiptemperature") == f"[{temps}]"
                and d.get("power") == f"[{powers}]"):
            correct += 1
    return correct


def stored_times(gw):
    """Joint number -> time its insert was reported on the log."""
    out, pending = {}, None
    with gw.log_lock:
        log = list(gw.log)
    for t, line in log:
        if line.startswith("itemWrite = "):
            # A joint's print form ends with its joint count, lot code and idle
            # temperature; system records carry no sample list.
            m = re.search(r" (\d+) \d+ \d+\}$", line) if "[" in line else None
            pending = int(m.group(1)) - 1000 if m else None
        elif line == "Writing into collection" and pending is not None:
            out[pending] = t
            pending = None
    return out


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = min(len(s) - 1, max(0, round(p / 100 * (len(s) - 1))))
    return s[k]


def is_floor(binary):
    """A reference program (line_floor, line_floor_wait): it stores no joints."""
    return os.path.basename(binary).startswith("line_floor")


def run_line(binary, rate, seconds, pages=False):
    return run_lines([binary], rate, seconds, pages)[0]


def run_lines(binaries, rate, seconds, pages=False):
    """One line-rate run of each binary, all in the same window: each gateway
    has its own station, database and sandbox, and the stations send at the
    same time, so whatever else the machine does falls on all of them alike."""
    gws = []
    try:
        for binary in binaries:
            gws.append(Gateway(binary, with_port=True))
        for gw in gws:
            if not gw.woken.wait(30):
                raise RuntimeError("the gateway never woke the station")

        def together(target, args_for):
            threads = [threading.Thread(target=target, args=args_for(gw)) for gw in gws]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        together(pace_station, lambda gw: (gw, rate, WARMUP, [], False))
        sent = {id(gw): [] for gw in gws}
        before = {id(gw): (gw.cpu_by_thread(), gw.cpu_ns(), gw.reads(), time.monotonic()) for gw in gws}
        together(pace_station, lambda gw: (gw, rate, seconds, sent[id(gw)]))
        after = {id(gw): (gw.cpu_by_thread(), gw.cpu_ns(), gw.reads(), time.monotonic()) for gw in gws}
        touched = {}
        if pages:
            # Half a second in, so that the window's last joint, let through
            # by the line that ends the window, is stored before the first
            # clearing and its latency is not the sampling's.
            def sample(gw):
                time.sleep(0.5)
                n = referenced_pages(gw.proc.pid)
                if n is not None:
                    touched[id(gw)] = n
            samplers = [threading.Thread(target=sample, args=(gw,)) for gw in gws]
            for t in samplers:
                t.start()
            together(pace_station, lambda gw: (gw, rate, 2.0, [], False))
            for t in samplers:
                t.join()
        results = [line_result(gw, binary, sent[id(gw)], before[id(gw)], after[id(gw)])
                   for gw, binary in zip(gws, binaries)]
        for gw, r in zip(gws, results):
            if id(gw) in touched:
                r["pages"] = touched[id(gw)]
        return results
    finally:
        for gw in gws:
            gw.close()


def referenced_pages(pid, window=0.005, windows=40):
    """Pages of the process (code, data, stack, heap, libraries) referenced
    within `window` seconds: the kernel clears the referenced marks (and the
    TLB) on clear_refs and smaps_rollup counts them again. Median of
    `windows` windows. Clearing costs the process CPU, so this is never taken
    during a CPU window."""
    counts = []
    for _ in range(windows):
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("1")
        time.sleep(window)
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Referenced:"):
                    counts.append(int(line.split()[1]) // 4)
    return statistics.median(counts) if counts else None


def line_result(gw, binary, sent, before, after):
    (threads0, cpu0, reads0, t0), (threads1, cpu1, reads1, t1) = before, after
    by_thread = {n: (ns - threads0.get(n, 0)) / 1e9 / (t1 - t0) * 100 for n, ns in threads1.items()}
    mem = gw.memory()
    deadline = time.monotonic() + (0 if is_floor(binary) else 10)
    while time.monotonic() < deadline and len(stored_times(gw)) < len(sent) + 3:
        time.sleep(0.2)
        if sent and sent[-1][0] in stored_times(gw):
            break
    stored = stored_times(gw)
    lat = [(stored[n] - t) * 1000 for n, t in sent if n in stored]
    docs = gw.documents()
    in_window = [n for n, _ in sent]
    return {
        "cpu": (cpu1 - cpu0) / 1e9 / (t1 - t0) * 100,
        "reads_s": (reads1 - reads0) / (t1 - t0),
        "sent": len(sent),
        "stored": sum(1 for n in in_window if n in stored),
        "correct": check_documents(docs, sent),
        "lat_med": statistics.median(lat) if lat else float("nan"),
        "lat_p99": percentile(lat, 99),
        "threads": by_thread,
        **mem,
    }


def run_idle(binary, with_port, seconds):
    gw = Gateway(binary, with_port=with_port)
    try:
        if with_port:
            if not gw.woken.wait(30):
                raise RuntimeError("the gateway never woke the station")
        time.sleep(WARMUP)
        cpu0, t0 = gw.cpu_ns(), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = gw.cpu_ns(), time.monotonic()
        return {"cpu": (cpu1 - cpu0) / 1e9 / (t1 - t0) * 100, **gw.memory()}
    finally:
        gw.close()


def build(targets=("qxgate",)):
    if not os.path.exists(JONGODB):
        subprocess.check_call([os.path.join(TOP, "scripts/setup")])
    out = os.path.join(TOP, "build/bench-rel")
    bench = "ON" if any(is_floor(t) for t in targets) else "OFF"
    subprocess.check_call(["cmake", "-S", TOP, "-B", out, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                           "-DQX_BUILD_TESTS=OFF", f"-DQX_BUILD_BENCH={bench}"], stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", out, "-j", str(os.cpu_count()), "--target", *targets],
                          stdout=subprocess.DEVNULL)
    return [os.path.join(out, "bench", t) if is_floor(t) else os.path.join(out, t) for t in targets]


def fmt(v, digits=2):
    return "-" if v is None else (f"{v:.{digits}f}" if isinstance(v, float) else str(v))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", action="append",
                    help="qxgate to measure (default: build it, RelWithDebInfo); given more than "
                         "once, the binaries take turns run by run, so that they share the load")
    ap.add_argument("--rate", type=float, default=11000, help="station bytes a second")
    ap.add_argument("--seconds", type=float, default=60, help="line-rate window per run")
    ap.add_argument("--idle-seconds", type=float, default=60, help="idle window per run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", choices=["line", "idle"], help="run one kind only")
    ap.add_argument("--floor", action="store_true",
                    help="also measure bench/line_floor and bench/line_floor_wait (they store no "
                         "joints), and give each binary's CPU at line rate as a ratio to "
                         "line_floor's in the same run")
    ap.add_argument("--paired", action="store_true",
                    help="at line rate, run all the binaries at the same time in each run "
                         "(each with its own station) rather than in turn, so that the machine's "
                         "other work falls on them alike")
    ap.add_argument("--pages", action="store_true",
                    help="at line rate, also the pages each process touches in 5 ms (after the "
                         "CPU window: taking it costs the process CPU)")
    ap.add_argument("--threads", action="store_true",
                    help="at line rate, also print each run's CPU by thread (threads alive at "
                         "the window's end)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("line_rate: run as root (the gateway lists input devices only as root)")
    if args.floor:
        floors = ("line_floor", "line_floor_wait")
        built = build(floors if args.binary else ("qxgate", *floors))
        binaries = (args.binary or []) + built
    else:
        binaries = args.binary or build()
    with open("/proc/loadavg") as f:
        print(f"load average at start {f.read().split()[0]}")

    kinds = []
    if args.only in (None, "line"):
        kinds.append(("line rate", lambda b: run_line(b, args.rate, args.seconds, args.pages),
                      ["cpu", "reads_s", "hwm", "pss", "private_dirty", "sent", "stored", "correct",
                       "lat_med", "lat_p99"] + (["pages"] if args.pages else [])))
    if args.only in (None, "idle"):
        kinds.append(("idle, port open", lambda b: run_idle(b, True, args.idle_seconds),
                      ["cpu", "hwm", "pss", "private_dirty"]))
        kinds.append(("idle, no port", lambda b: run_idle(b, False, args.idle_seconds),
                      ["cpu", "hwm", "pss", "private_dirty"]))
    units = {"cpu": "% of a core", "reads_s": "read calls/s", "hwm": "KiB peak RSS", "pss": "KiB PSS",
             "private_dirty": "KiB Private_Dirty", "sent": "joints sent", "stored": "joints stored",
             "correct": "joints correct", "lat_med": "ms latency median", "lat_p99": "ms latency p99",
             "pages": "pages touched in 5 ms"}
    summary = []
    for name, run, keys in kinds:
        results = {b: [] for b in binaries}
        for i in range(args.runs):
            together = name == "line rate" and args.paired
            runs = run_lines(binaries, args.rate, args.seconds, args.pages) if together else None
            for j, b in enumerate(binaries):
                r = runs[j] if together else run(b)
                results[b].append(r)
                print(f"{name} run {i + 1} {b}: " + ", ".join(f"{k}={fmt(r.get(k), 3)}" for k in keys),
                      flush=True)
                if args.threads and "threads" in r:
                    print("    by thread: " + ", ".join(
                        f"{n}={v:.3f}" for n, v in sorted(r["threads"].items(), key=lambda x: -x[1])),
                        flush=True)
        floor = [b for b in binaries if os.path.basename(b) == "line_floor"]
        if args.floor and floor and "cpu" in keys:
            for b in binaries:
                if b in floor:
                    continue
                ratios = [r["cpu"] / f["cpu"] for r, f in zip(results[b], results[floor[0]]) if f["cpu"] > 0]
                if ratios:
                    summary.append(f"== {name}: {b} CPU over the floor's, run by run: "
                                   + " / ".join(f"{x:.2f}" for x in ratios)
                                   + f"; median {statistics.median(ratios):.2f}x")
        for b in binaries:
            summary.append(f"== {name}: {b}, median of {args.runs}")
            for k in keys:
                vals = [r[k] for r in results[b] if k in r]
                summary.append(f"{name:16s} {fmt(statistics.median(vals), 3):>10s} {units[k]}"
                               f"   (min {fmt(min(vals), 3)}, max {fmt(max(vals), 3)})")
    print("\n".join(summary))
    with open("/proc/loadavg") as f:
        print(f"load average at end {f.read().split()[0]}")


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
