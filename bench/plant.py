#!/usr/bin/python3
"""A plant on one machine: N real gateways against one database (a measurement,
not a test).

Each gateway is the real binary under a sandbox root of its own, with its own
pseudo-terminal station sending a joint a second (status lines between), all
storing into one jongodb server run as a one-node replica set, behind a
counting proxy. The run has three phases: steady (--steady seconds), a
database outage (--outage seconds, the proxy refusing connections), and the
recovery until every gateway's outbox is empty again.

  bench/plant.py --gateways 10 --steady 60

On a clean clone it first runs scripts/setup and builds build/plain/qxgate
when that binary is missing (give --binary to use another).

Printed: joints sent / stored / lost / stored twice; end-to-stored latency
(median, p99) by the phase the joint ended in; the time for the plant to catch
up after the outage; connections opened per second at the server; bytes and
round trips on the wire per stored record (steady phase); CPU and peak memory
per gateway and for the server.

A joint's "stored" time is when its gateway printed "Writing into collection"
(or "was stored before") for its ObjectID; joints are told apart by their
count, gateway * 1,000,000 + n.
"""
import argparse
import os
import pty
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

from pymongo import MongoClient

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tools"))
from station_sim import serve_sntp  # noqa: E402

JONGODB = os.path.join(TOP, "node_modules", "@jongodb", "memory-server-bin-linux-x64-gnu", "bin",
                       "jongodb")
REPLICA_SET = "plant"
TICKS = os.sysconf("SC_CLK_TCK")


class CountingProxy:
    """Loopback proxy that forwards whole wire-protocol messages and counts
    connections, messages and bytes. The server's replies name the server's
    own address (hello's hosts, primary, me); the proxy writes its own port
    there, so the drivers keep talking through it. Both ports have the same
    number of digits, so the documents keep their lengths."""

    def __init__(self, target_port):
        self.target = target_port
        self.lock = threading.Lock()
        self.accepts = []        # time of each accepted connection
        self.requests = 0        # client -> server messages
        self.bytes = 0           # both directions
        self.refusing = False
        self.live = set()
        while True:
            self.lsock = self._listen(0)
            self.port = self.lsock.getsockname()[1]
            if len(str(self.port)) == len(str(target_port)):
                break
            self.lsock.close()
        self.real = b"127.0.0.1:%d" % target_port
        self.mine = b"127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _listen(port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(512)
        return s

    def counters(self):
        with self.lock:
            return len(self.accepts), self.requests, self.bytes

    def refuse(self, on):
        with self.lock:
            self.refusing = on
            live = list(self.live) if on else []
        for s in live:  # connections under way are cut as the server goes
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _accept(self):
        while True:
            try:
                self._accept_one()
            except OSError as e:  # e.g. the port not yet free again after refusing
                print("plant: proxy: %s" % e, file=sys.stderr, flush=True)
                time.sleep(0.1)

    def _accept_one(self):
        while True:
            with self.lock:
                refusing = self.refusing
            if refusing:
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
            try:
                u = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                c.close()
                continue
            with self.lock:
                self.accepts.append(time.time())
                self.live.update((c, u))
            threading.Thread(target=self._pump, args=(c, u, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(u, c, False), daemon=True).start()

    @staticmethod
    def _read_exactly(s, n):
        buf = b""
        while len(buf) < n:
            part = s.recv(n - len(buf))
            if not part:
                return None
            buf += part
        return buf

    def _pump(self, a, b, upstream):
        try:
            while True:
                head = self._read_exactly(a, 4)
                if head is None:
                    break
                body = self._read_exactly(a, struct.unpack("<i", head)[0] - 4)
                if body is None:
                    break
                if not upstream:
                    body = body.replace(self.real, self.mine)
                with self.lock:
                    self.bytes += 4 + len(body)
                    if upstream:
                        self.requests += 1
                b.sendall(head + body)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self.lock:
            self.live.discard(a)
            self.live.discard(b)
        a.close()


class Gateway:
    """One real gateway under its own sandbox root, with its station's pty."""

    ID_LINE = re.compile(r'^ObjectID\("([0-9a-f]{24})"\)( was stored before)?$')

    def __init__(self, gid, binary, work, uri, ntp_port, date_dir, log_dir=None):
        self.gid = gid
        self.log = open(os.path.join(log_dir, "gw%03d.log" % gid), "w") if log_dir else None
        root = os.path.join(work, "gw%03d" % gid)
        os.makedirs(os.path.join(root, "media", "data"))
        os.makedirs(os.path.join(root, "dev"))
        with open(os.path.join(root, "media", "data", "MongoS.dat"), "w") as f:
            f.write(uri + "\n")
        with open(os.path.join(root, "media", "data", "Time.dat"), "w") as f:
            f.write('"UTC+0"\n')
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        os.symlink(os.ttyname(slave), os.path.join(root, "dev", "ttyUSB0"))
        self.slave = slave
        env = dict(os.environ, QXGATE_ROOT=root, QXGATE_NTP_SERVER="127.0.0.1:%d" % ntp_port,
                   PATH=date_dir + ":" + os.environ["PATH"])
        self.p = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.stored = {}     # ObjectID hex -> time its gateway reported it stored
        self.empties = []    # times of "Outbox empty:"
        self.kept = 0
        self.ends = {}       # joint count -> time its end line went out
        self.n = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = None
        for raw in self.p.stdout:
            now = time.time()
            line = raw.decode(errors="replace").rstrip("\n")
            if self.log:
                self.log.write("%.3f %s\n" % (now, line))
            m = self.ID_LINE.match(line)
            if m:
                pending = m.group(1)
                if m.group(2):
                    self.stored.setdefault(pending, now)
            elif line == "Writing into collection" and pending:
                self.stored.setdefault(pending, now)
            elif line.startswith("Outbox empty:"):
                self.empties.append(now)
            elif "kept in outbox" in line:
                self.kept += 1

    def wait_wake(self, timeout):
        seen, end = b"", time.time() + timeout
        while b"W" not in seen and time.time() < end:
            r, _, _ = select.select([self.master], [], [], 0.2)
            if r:
                seen += os.read(self.master, 64)
        return b"W" in seen

    def send(self, data):
        os.write(self.master, data)

    def joint_start(self):
        self.n += 1
        lines = [b"P01:00000001"]
        for i in range(4):
            lines += [b"P31:0%03dF" % (680 + (self.n + i) % 40), b"P02:A0%02d" % (30 + i)]
        self.send(b"\r\n".join(lines) + b"\r\n")

    def joint_end(self):
        count = self.gid * 1_000_000 + self.n
        self.send(b"P20:%d\r\nP01:00000010\r\n" % count)
        self.ends[count] = time.time()

    def status_line(self):
        self.send(b"P50:0000000000\r\n")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def peak_rss_mb(self):
        return proc_status_kb(self.p.pid, "VmHWM") / 1024


def proc_status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def pct(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def progress(text):
    print("plant: " + text, file=sys.stderr, flush=True)


def run(args):
    work = tempfile.mkdtemp(prefix="qx-plant-")
    procs, gateways = [], []
    stop = threading.Event()
    try:
        db = subprocess.Popen([JONGODB, "--host=127.0.0.1", "--port=0",
                               "--replica-set-name=" + REPLICA_SET,
                               "--topology-profile=single_node_replicaset"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(db)
        db_uri = None
        for raw in db.stdout:
            m = re.match(rb"JONGODB_URI=(\S+)", raw)
            if m:
                db_uri = m.group(1).decode()
                break
        threading.Thread(target=lambda: db.stdout.read(), daemon=True).start()
        db_port = int(re.search(r":(\d+)/", db_uri).group(1))
        proxy = CountingProxy(db_port)
        uri = "mongodb://127.0.0.1:%d/?replicaSet=%s" % (proxy.port, REPLICA_SET)

        ntp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ntp.bind(("127.0.0.1", 0))
        threading.Thread(target=serve_sntp, args=(ntp,), daemon=True).start()
        date_dir = os.path.join(work, "bin")
        os.makedirs(date_dir)
        with open(os.path.join(date_dir, "date"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(date_dir, "date"), 0o755)

        for gid in range(1, args.gateways + 1):
            gw = Gateway(gid, args.binary, work, uri, ntp.getsockname()[1], date_dir, args.logs)
            gateways.append(gw)
            procs.append(gw.p)
        progress("%d gateways started" % len(gateways))
        for gw in gateways:
            if not gw.wait_wake(60):
                raise RuntimeError("gateway %d never woke its station" % gw.gid)

        # The stations: each sends a status line every 1/k s, a joint's start
        # at the top of each second and its end half a second later.
        def stations():
            k = max(2, args.status_lines)
            slot, nxt = 0, time.time()
            while not stop.is_set():
                for gw in gateways:
                    if slot == 0:
                        gw.joint_start()
                    elif slot == k // 2:
                        gw.joint_end()
                    gw.status_line()
                slot = (slot + 1) % k
                nxt += 1.0 / k
                time.sleep(max(0.0, nxt - time.time()))

        threading.Thread(target=stations, daemon=True).start()

        def snapshot():
            return (time.time(), proxy.counters(), [gw.cpu_seconds() for gw in gateways],
                    proc_cpu_seconds(db.pid))

        time.sleep(5)  # warm-up: start-up records, first joints
        progress("steady for %.0f s" % args.steady)
        s0 = snapshot()
        time.sleep(args.steady)
        s1 = snapshot()
        t_out = s1[0]
        proxy.refuse(True)
        progress("database refusing for %.0f s" % args.outage)
        time.sleep(args.outage)
        proxy.refuse(False)
        t_back = time.time()
        s2 = snapshot()
        progress("database back; waiting for every outbox to empty")
        # Recovery: until every gateway that kept records has emptied its outbox.
        deadline = t_back + args.catch_up_limit
        caught_up = None
        while time.time() < deadline:
            done = [gw for gw in gateways if gw.kept == 0 or any(t > t_back for t in gw.empties)]
            if len(done) == len(gateways):
                caught_up = max([t for gw in gateways for t in gw.empties if t > t_back],
                                default=t_back)
                break
            time.sleep(0.5)
        progress("caught up" if caught_up else "not caught up: %s" % ", ".join(
            "gw%d kept %d" % (gw.gid, gw.kept) for gw in gateways
            if gw.kept and not any(t > t_back for t in gw.empties)))
        s3 = snapshot()
        time.sleep(5)
        stop.set()
        time.sleep(5)  # the last joints' ends are handled and stored

        client = MongoClient(db_uri)
        docs = list(client.logdata.qxdata.find({}, {"jointcount": 1}))
        sysdata = client.logdata.sysdata.count_documents({})
        client.close()
        peak = [gw.peak_rss_mb() for gw in gateways]
        server_peak = proc_status_kb(db.pid, "VmHWM") / 1024
    finally:
        stop.set()
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)

    # Joints sent, stored, lost, twice; latency by phase.
    stored_at = {}
    for gw in gateways:
        stored_at.update(gw.stored)
    copies, first_stored = {}, {}
    for d in docs:
        n = d.get("jointcount")
        copies[n] = copies.get(n, 0) + 1
        t = stored_at.get(str(d["_id"]))
        if t is not None:
            first_stored[n] = min(t, first_stored.get(n, t))
    ends = {}
    for gw in gateways:
        ends.update(gw.ends)
    last_end = max(ends.values())
    sent = {n: t for n, t in ends.items() if t < last_end - 3}  # the newest may still be open
    lost = [n for n in sent if n not in copies]
    twice = [n for n, c in copies.items() if c > 1]
    phases = {"steady": [], "outage": [], "recovery": []}
    for n, t in sent.items():
        if n not in first_stored or t < s0[0]:
            continue
        phase = "steady" if t < t_out else "outage" if t < t_back else "recovery"
        phases[phase].append(first_stored[n] - t)

    def rate(a, b):
        return (b[1][0] - a[1][0]) / (b[0] - a[0])

    steady_records = sum(1 for n, t in sent.items() if s0[0] <= t < t_out)
    conns, reqs, nbytes = (s1[1][i] - s0[1][i] for i in range(3))
    cpu = [(c1 - c0) / (s1[0] - s0[0]) * 100 for c0, c1 in zip(s0[2], s1[2])]
    cpu_rec = [(c3 - c2) / (s3[0] - s2[0]) * 100 for c2, c3 in zip(s2[2], s3[2])]

    print("| figure | value |")
    print("|---|---|")
    print("| gateways | %d |" % len(gateways))
    print("| phases | steady %.0f s, outage %.0f s, recovery until caught up |"
          % (args.steady, args.outage))
    # A joint not stored by the end is lost when the plant caught up; when it
    # did not, it may still wait in its gateway's outbox.
    print("| joints sent / stored / %s / stored twice | %d / %d / %d / %d |"
          % ("lost" if caught_up else "not stored (lost or still waiting)", len(sent),
             sum(1 for n in sent if n in copies), len(lost), len(twice)))
    for name, lat in phases.items():
        print("| end-to-stored latency, %s: median / p99 | %.2f s / %.2f s (%d joints) |"
              % (name, pct(lat, 0.5), pct(lat, 0.99), len(lat)))
    print("| plant caught up after the outage in | %s |"
          % ("%.1f s" % (caught_up - t_back) if caught_up else "not within %.0f s" % args.catch_up_limit))
    print("| connections opened per second: steady / recovery | %.1f / %.1f |"
          % (rate(s0, s1), rate(s2, s3)))
    if steady_records:
        print("| wire per joint record (steady): bytes / round trips | %.0f / %.1f |"
              % (nbytes / steady_records, reqs / steady_records))
        print("| connections per joint record (steady) | %.2f |" % (conns / steady_records))
    print("| gateway CPU, steady: median / max | %.1f %% / %.1f %% |"
          % (statistics.median(cpu), max(cpu)))
    print("| gateway CPU, recovery: median / max | %.1f %% / %.1f %% |"
          % (statistics.median(cpu_rec), max(cpu_rec)))
    print("| gateway peak RSS: median / max | %.1f MB / %.1f MB |"
          % (statistics.median(peak), max(peak)))
    print("| server CPU: steady / recovery | %.1f %% / %.1f %% |"
          % ((s1[3] - s0[3]) / (s1[0] - s0[0]) * 100, (s3[3] - s2[3]) / (s3[0] - s2[0]) * 100))
    print("| server peak RSS | %.1f MB |" % server_peak)
    print("| sysdata records stored | %d |" % sysdata)
    return 1 if lost or twice or caught_up is None else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=os.path.join(TOP, "build", "plain", "qxgate"))
    ap.add_argument("--gateways", type=int, default=50)
    ap.add_argument("--steady", type=float, default=120.0, help="seconds before the outage")
    ap.add_argument("--outage", type=float, default=60.0, help="seconds the database refuses")
    ap.add_argument("--catch-up-limit", type=float, default=600.0)
    ap.add_argument("--logs", help="folder for each gateway's console, time-stamped (gwNNN.log)")
    ap.add_argument("--status-lines", type=int, default=10,
                    help="status lines a station sends a second between its joints")
    args = ap.parse_args()
    if args.logs:
        os.makedirs(args.logs, exist_ok=True)
    default_binary = args.binary == ap.get_default("binary")
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK) or not os.access(JONGODB, os.X_OK):
        if not default_binary and not os.access(args.binary, os.X_OK):
            sys.exit("plant: no gateway binary at %s" % args.binary)
        build = os.path.join(TOP, "build", "plain")
        for cmd in (["scripts/setup"], ["cmake", "-S", ".", "-B", build, "-DQX_BUILD_BENCH=OFF",
                                        "-DQX_BUILD_TESTS=OFF"],
                    ["cmake", "--build", build, "-j2", "--target", "qxgate"]):
            if not (cmd[0] == "cmake" and os.access(args.binary, os.X_OK)):
                subprocess.run(cmd, cwd=TOP, check=True)
    # A plain kill ends the run as Ctrl-C does: every gateway and server stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
