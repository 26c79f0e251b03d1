#!/usr/bin/python3
"""Line-rate outage runs of the real gateway binary (a measurement, not a test).

For each outage kind and length it starts jongodb, a proxy in front of it, an
SNTP responder, a `date` stand-in and the gateway under a throw-away sandbox
root, and plays a station on a pseudo-terminal: about 11,000 bytes a second of
telemetry with one finished joint a second, each joint numbered by its P20
count. After a warm-up the proxy refuses or silently swallows connections for
the outage, then passes again; once the gateway reports its outbox empty the
station stops and the stored joints are counted against the joints sent.

  tools/outage_run.py --binary build/plain/qxgate --runs refused:30,silent:30

Outage kinds: refused (no listener), silent (connections accepted, nothing
answered; they carry traffic again after the outage), silent-dead (the
same, but a connection that met the silence stays dead after it) and
slowN (every answer of the server held N seconds, e.g. slow1.5, slow10).

Printed, one row per run: joints sent during the outage, lost, wrong (a
stored joint whose samples or end are not what was sent), stored twice,
stored out of station order, the largest gap between a joint's end on the
line and its stored time stamp, how long after its end each joint of the
outage was stored (median and largest, seen by polling the collection), the time from the server's return to the last
kept record stored, and the longest time during the outage that bytes waited
on the line with no read of the gateway (measured from the station's side,
with the watcher's own longest pause beside it: on a loaded machine the
watcher is late too).
With --dropping the station drops what the line cannot take (a real serial
line does not wait) instead of blocking in its write.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

from pymongo import MongoClient

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_sim import serve_sntp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
JONGODB = os.path.join(HERE, "..", "node_modules", "@jongodb", "memory-server-bin-linux-x64-gnu",
                       "bin", "jongodb")
LINE_RATE = 11000  # bytes a second on the station's line
FILLER = b"P50:0000000000\r\n"  # a parameter the gateway reads and ignores



class Proxy:
    """Loopback proxy with modes pass, refuse (no listener), silent and
    silent-dead."""

    def __init__(self, target_port):
        self.target = target_port
        self.mode = "pass"
        self.lsock = self._listen(0)
        self.port = self.lsock.getsockname()[1]
        self.stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _listen(self, port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        return s

    def set_mode(self, mode):
        self.mode = mode
        time.sleep(0.05)

    def _accept(self):
        while not self.stop:
            if self.mode == "refuse":
                if self.lsock is not None:
                    self.lsock.close()
                    self.lsock = None
                time.sleep(0.01)
                continue
            if self.lsock is None:
                self.lsock = self._listen(self.port)
            r, _, _ = select.select([self.lsock], [], [], 0.01)
            if not r:
                continue
            c, _ = self.lsock.accept()
            u = socket.create_connection(("127.0.0.1", self.target))
            link = {"dead": False}
            threading.Thread(target=self._pump, args=(c, u, link, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(u, c, link, True), daemon=True).start()

    def _pump(self, a, b, link, answers):
        try:
            while True:
                data = a.recv(16384)
                if not data:
                    break
                if self.mode == "silent-dead":
                    link["dead"] = True
                if self.mode.startswith("slow"):
                    if answers:
                        time.sleep(float(self.mode[4:]))
                    b.sendall(data)
                elif self.mode == "pass" and not link["dead"]:
                    b.sendall(data)
        except OSError:
            pass
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def start_jongodb():
    """A fresh in-memory test database on a free loopback port: its process
    and its URI."""
    db = subprocess.Popen([JONGODB, "--host=127.0.0.1", "--port=0"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    uri = None
    for raw in db.stdout:
        m = re.match(rb"JONGODB_URI=(\S+)", raw)
        if m:
            uri = m.group(1).decode()
            break
    threading.Thread(target=lambda: db.stdout.read(), daemon=True).start()
    return db, uri


def flash_bytes(pid):
    """Bytes the process (or, for a wrapper such as strace, its child) has
    written to storage so far: /proc/<pid>/io write_bytes."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        if kids:
            pid = int(kids[0])
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Gateway:
    def __init__(self, binary, root, ntp_port, date_dir):
        env = dict(os.environ, QXGATE_ROOT=root, QXGATE_NTP_SERVER=f"127.0.0.1:{ntp_port}",
                   PATH=date_dir + ":" + os.environ["PATH"])
        self.p = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []  # (arrival time, line)
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            with self.lock:
                self.lines.append((time.time(), raw.decode(errors="replace").rstrip("\n")))

    def find(self, pattern, after=0.0):
        with self.lock:
            return [(t, l) for t, l in self.lines if t >= after and re.search(pattern, l)]

    def stop(self):
        self.p.kill()
        self.p.wait()


class Station:
    """Telemetry at line rate on a pty; one joint a second, numbered from 1."""

    def __init__(self, root, dropping):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        os.makedirs(os.path.join(root, "dev"), exist_ok=True)
        os.symlink(os.ttyname(slave), os.path.join(root, "dev", "ttyUSB0"))
        self.slave = slave
        self.dropping = dropping
        self.ends = {}  # joint number -> time its end line went out
        self.dropped = 0
        self.blocked = 0.0
        self.running = True
        self.joints = True
        self.gap_window = None  # (start, end): when the longest read gap counts
        self.longest_gap = 0.0
        self.watcher_pause = 0.0
        threading.Thread(target=self._watch_reads, daemon=True).start()

    def _unread(self):
        select.select([self.slave], [], [], 0)  # moves bytes still in transit
        buf = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0")
        return struct.unpack("i", buf)[0]

    def _watch_reads(self):
        """The longest time bytes waited on the line with no read by the
        gateway: a read shows as the count of unread bytes going down."""
        last_read, before, last_look = time.monotonic(), 0, time.monotonic()
        while True:
            now, n = time.monotonic(), self._unread()
            counting = self.gap_window and self.gap_window[0] <= time.time() <= self.gap_window[1]
            if counting:
                # This watcher's own longest pause: a gap shorter than it may
                # be the watcher's, not the gateway's.
                self.watcher_pause = max(self.watcher_pause, now - last_look)
            last_look = now
            if n == 0 or n < before:
                last_read = now
            elif counting:
                self.longest_gap = max(self.longest_gap, now - last_read)
            before = n
            time.sleep(0.002)

    def wait_wake(self, timeout):
        seen, end = b"", time.time() + timeout
        while b"W" not in seen and time.time() < end:
            r, _, _ = select.select([self.master], [], [], 0.2)
            if r:
                seen += os.read(self.master, 64)
        return b"W" in seen

    def _write(self, data):
        if not self.dropping:
            t0 = time.time()
            os.set_blocking(self.master, True)
            os.write(self.master, data)
            self.blocked += max(0.0, time.time() - t0 - 0.005)
            return
        os.set_blocking(self.master, False)
        try:
            n = os.write(self.master, data)
        except BlockingIOError:
            n = 0
        self.dropped += len(data) - n

    def run(self):
        for line in (b"P13:T245-A100X00\r\n", b"P14:00012345\r\n", b"P15:00067890\r\n",
                     b"P29:0000000000\r\n"):
            self._write(line)
        tick = 0.01
        per_tick = int(LINE_RATE * tick)
        joint, phase = 0, 0
        next_t = time.time()
        while self.running:
            budget = per_tick
            # A joint: start, then 10 sample pairs, then its count and end, over ~0.5 s.
            if self.joints or phase:
                phase = (phase + 1) % 100
                if phase == 1:
                    joint += 1
                    budget -= self._send(b"P01:00000001\r\n")
                elif 2 <= phase <= 41 and phase % 4 == 0:
                    budget -= self._send(b"P31:0%03dF\r\nP02:A0%02d\r\n" % (680 + phase, 30 + phase % 50))
                elif phase == 50:
                    budget -= self._send(b"P20:%d\r\nP01:00000010\r\n" % joint)
                    self.ends[joint] = time.time()
            if budget > 0:
                self._send(FILLER * (budget // len(FILLER)))
            next_t += tick
            time.sleep(max(0.0, next_t - time.time()))

    def _send(self, data):
        self._write(data)
        return len(data)


def one_run(binary, kind, seconds, dropping, after_return):
    work = tempfile.mkdtemp(prefix="qx-outage-")
    procs = []
    try:
        db, uri = start_jongodb()
        procs.append(db)
        db_port = int(re.search(r":(\d+)/", uri).group(1))
        proxy = Proxy(db_port)

        ntp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ntp.bind(("127.0.0.1", 0))
        threading.Thread(target=serve_sntp, args=(ntp,), daemon=True).start()
        date_dir = os.path.join(work, "bin")
        os.makedirs(date_dir)
        with open(os.path.join(date_dir, "date"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(date_dir, "date"), 0o755)
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "media", "data"))
        with open(os.path.join(root, "media", "data", "MongoS.dat"), "w") as f:
            f.write(f"mongodb://127.0.0.1:{proxy.port}/\n")
        with open(os.path.join(root, "media", "data", "Time.dat"), "w") as f:
            f.write('"UTC+0"\n')

        station = Station(root, dropping)
        gw = Gateway(binary, root, ntp.getsockname()[1], date_dir)
        procs.append(gw.p)
        if not station.wait_wake(30):
            raise RuntimeError("the gateway never woke the station")
        threading.Thread(target=station.run, daemon=True).start()
        # The outbox's first open on a fresh flash writes its reserve once
        # (a few MB): the healthy figure is counted after it.
        time.sleep(3)
        warm_start, warm_joints = flash_bytes(gw.p.pid), len(station.ends)
        time.sleep(10)  # warm-up with the server answering
        warm_end, warm_done = flash_bytes(gw.p.pid), len(station.ends)

        # When each joint is first seen stored.
        seen = {}
        polling = {"on": True}

        def poll():
            c = MongoClient(uri)
            while polling["on"]:
                now = time.time()
                for d in c.logdata.qxdata.find({}, {"jointcount": 1}):
                    seen.setdefault(d.get("jointcount"), now)
                time.sleep(0.2)
            c.close()
        threading.Thread(target=poll, daemon=True).start()

        out_start = time.time()
        first_joint = max(station.ends, default=0) + 1
        station.gap_window = (out_start, out_start + seconds)
        proxy.set_mode(kind)
        time.sleep(seconds)
        proxy.set_mode("pass")
        back = time.time()
        last_joint = max(station.ends, default=0)
        out_written = flash_bytes(gw.p.pid)
        # Keep the station going until the outbox has emptied after the return.
        deadline = back + after_return
        while time.time() < deadline and not gw.find(r"^Outbox empty:", after=back):
            time.sleep(0.5)
        time.sleep(3)
        station.joints = False
        time.sleep(3)  # the joint under way ends; its end is handled on the next read
        station.running = False
        time.sleep(3)
        sent = dict(station.ends)
        polling["on"] = False

        client = MongoClient(uri)
        counts, stamps, order, wrong = {}, {}, [], []
        # The station's ten power samples of every joint (its tip readings are
        # Fahrenheit and stored converted: ten of them).
        power = "[" + ",".join(str(30 + p % 50) for p in range(4, 42, 4)) + "]"
        for d in client.logdata.qxdata.find():
            n = d.get("jointcount")
            counts[n] = counts.get(n, 0) + 1
            order.append(n)
            stamps[n] = d["timestamp"].replace(tzinfo=None).timestamp() - time.timezone * 0
            temps = str(d.get("tiptemperature", ""))
            if (d.get("power") != power or temps.count(",") != 9 or d.get("solderevent") != "PS"):
                wrong.append(n)
                if len(wrong) == 1:
                    print("wrong:", {k: d.get(k) for k in ("jointcount", "tiptemperature", "power",
                                                          "solderevent")}, file=sys.stderr)
        client.close()
        out_of_order = sum(1 for a, b in zip(order, order[1:]) if b <= a)
        during = [n for n in sent if first_joint <= n <= last_joint]
        lost = [n for n in sent if n not in counts and n < max(sent)]  # the last may still be open
        twice = [n for n, c in counts.items() if c > 1]
        late = max((stamps[n] - sent[n] for n in sent if n in stamps), default=0.0)
        empties = gw.find(r"^Outbox empty:", after=back)
        delivered_after = (empties[0][0] - back) if empties else None
        kept = gw.find(r"kept in outbox", after=out_start)
        delays = sorted(seen[n] - sent[n] for n in during if n in seen)
        if os.environ.get("QX_OUTAGE_LOG"):
            with open(os.environ["QX_OUTAGE_LOG"], "w") as f:
                for t, line in gw.lines:
                    f.write(f"{t - out_start:9.3f} {line}\n")
            with open(os.environ["QX_OUTAGE_LOG"] + ".delays", "w") as f:
                for n in during:
                    if n in seen:
                        f.write(f"{n} {sent[n] - out_start:.3f} {seen[n] - sent[n]:.3f}\n")

        def per_joint(a, b, joints):
            return None if a is None or b is None or joints <= 0 else (b - a) / joints
        return {
            "healthy_bytes": per_joint(warm_start, warm_end, warm_done - warm_joints),
            "outage_bytes": per_joint(warm_end, out_written, len(during)),
            "delay_median": delays[len(delays) // 2] if delays else None,
            "delay_max": delays[-1] if delays else None,
            "kind": kind, "seconds": seconds, "during": len(during), "lost": len(lost),
            "wrong": len(wrong), "out_of_order": out_of_order, "longest_gap": station.longest_gap,
            "watcher_pause": station.watcher_pause,
            "lost_list": lost[:10], "twice": len(twice), "late": late, "kept": len(kept),
            "delivered_after": delivered_after, "dropped_bytes": station.dropped,
            "writer_blocked": station.blocked, "sent": len(sent),
        }
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def fmt(v):
    return "-" if v is None else f"{v:.0f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--runs", default="silent:30,silent-dead:120,refused:30")
    ap.add_argument("--dropping", action="store_true")
    ap.add_argument("--after-return", type=float, default=90.0)
    args = ap.parse_args()
    print("| outage | joints during it | kept | lost | wrong | stored twice | out of order |"
          " latest stamp vs joint end | stored after its end (median / max) |"
          " return -> last kept stored | longest read gap |"
          " station writer blocked | bytes dropped | flash bytes a joint (well / outage) |", flush=True)
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|", flush=True)
    for run in args.runs.split(","):
        kind, secs = run.split(":")
        mode = kind if kind.startswith("slow") else {
            "refused": "refuse", "silent": "silent", "silent-dead": "silent-dead"}[kind]
        r = one_run(os.path.abspath(args.binary), mode, float(secs), args.dropping, args.after_return)
        after = "-" if r["delivered_after"] is None else f"{r['delivered_after']:.1f} s"
        delay = ("-" if r["delay_median"] is None
                 else f"{r['delay_median']:.1f} s / {r['delay_max']:.1f} s")
        print(f"| {kind}, {secs} s | {r['during']} | {r['kept']} | {r['lost']} {r['lost_list'] or ''} |"
              f" {r['wrong']} | {r['twice']} | {r['out_of_order']} | {r['late']:.1f} s | {delay} | {after} |"
              f" {r['longest_gap'] * 1000:.0f} ms (watcher {r['watcher_pause'] * 1000:.0f} ms) | {r['writer_blocked']:.1f} s |"
              f" {r['dropped_bytes']} | {fmt(r['healthy_bytes'])} / {fmt(r['outage_bytes'])} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
