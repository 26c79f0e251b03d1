#!/usr/bin/python3
"""Long run of the real gateway under faults: tools/long_run.py [--minutes 30].

Runs build/plain/qxgate in a sandbox root against a simulated station at full
line rate (about 11,000 bytes a second, one joint a second) and a local
database behind a proxy that can refuse or go silent. Faults on a schedule,
spread over the run: the database refusing connections, the database silent,
the adapter unplugged and replugged under another ttyUSB name, a burst of
noise and invalid bytes, the station silent for a while.

Reports joints sent, stored, stored once and stored correctly, and the
daemon's peak RSS, CPU and RSS growth from the first to the last window of
ten minutes (a third of the run when shorter). Exits non-zero on a crash, a
leak, a lost or duplicated joint or a wrong document. Not part of the tests:
it runs on purpose, for as long as it is told.
"""
import argparse
import asyncio
import os
import pty
import random
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from station_sim import serve_sntp  # noqa: E402

JONGODB = os.path.join(TOP, "node_modules/@jongodb/memory-server-bin-linux-x64-gnu/bin/jongodb")
SAMPLES_PER_JOINT = 500  # with the start, end and count lines: about 11,000 bytes a second
CARTRIDGE = "T245-A100X00"


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


# ---------------------------------------------------------------- database --

class DbProxy:
    """A TCP proxy in front of the database: "pass", "refuse" (no listener,
    connections reset) or "silent" (connections accepted, nothing answered)."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.mode = "pass"
        self.loop = asyncio.new_event_loop()
        self.server = None
        self.conns = set()
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        sock.close()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self._call(self._listen())

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    async def _listen(self):
        self.server = await asyncio.start_server(self._client, "127.0.0.1", self.port,
                                                 reuse_address=True)

    async def _client(self, reader, writer):
        self.conns.add(writer)
        if self.mode == "silent":
            try:
                while await reader.read(65536):
                    pass
            finally:
                self.conns.discard(writer)
                writer.close()
            return
        try:
            ur, uw = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        except OSError:
            writer.close()
            return
        self.conns.add(uw)

        async def pipe(r, w):
            try:
                while data := await r.read(65536):
                    if self.mode != "pass":
                        break
                    w.write(data)
                    await w.drain()
            except (OSError, asyncio.IncompleteReadError):
                pass
            finally:
                w.close()
        await asyncio.gather(pipe(reader, uw), pipe(ur, writer))
        self.conns.discard(writer)
        self.conns.discard(uw)

    async def _set(self, mode):
        self.mode = mode
        for w in list(self.conns):
            w.close()
        self.conns.clear()
        if mode == "refuse" and self.server:
            self.server.close()
            await self.server.wait_closed()
            self.server = None
        elif mode != "refuse" and self.server is None:
            await self._listen()

    def set_mode(self, mode):
        log(f"database: {mode}")
        self._call(self._set(mode))


# ----------------------------------------------------------------- station --

def joint_lines(jid):
    rnd = random.Random(jid)
    temps = [f"{300 + rnd.randrange(100):04d}" for _ in range(SAMPLES_PER_JOINT)]
    power = [f"{10 + rnd.randrange(80)}" for _ in range(SAMPLES_PER_JOINT)]
    lines = ["P01:00000001"]
    for t, p in zip(temps, power):
        lines += [f"P31:{t}C", f"P02:A0{p}"]
    end, event = ("P01:00000110", "AB") if jid % 5 == 0 else ("P01:00000010", "PS")
    lines += [f"P20:{jid}", end]
    expected = {"power": "[" + ",".join(str(int(p)) for p in power) + "]",
                "tiptemperature": "[" + ",".join(temps) + "]",
                "solderevent": event, "jointcount": jid, "tipinuse": "A",
                "cartridge": CARTRIDGE, "temperatureunit": "C"}
    return lines, expected


class Station:
    """The station on a pseudo-terminal linked as <root>/dev/ttyUSB<n>."""

    def __init__(self, root):
        self.root = root
        self.master = None
        self.name = None

    def plug(self, n):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.slave = slave
        self.name = os.path.join(self.root, "dev", f"ttyUSB{n}")
        if os.path.lexists(self.name):
            os.unlink(self.name)
        os.symlink(os.ttyname(slave), self.name)
        log(f"station: plugged in as ttyUSB{n}")

    def unplug(self):
        os.unlink(self.name)
        os.close(self.master)
        os.close(self.slave)
        self.master = None
        log("station: unplugged")

    def drain(self):
        """Reads what the gateway sent; True when it held the wake command."""
        woke = False
        while self.master is not None and select.select([self.master], [], [], 0)[0]:
            try:
                data = os.read(self.master, 256)
            except OSError:
                break
            if not data:
                break
            woke |= b"W" in data
        return woke

    def wait_wake(self, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if self.drain():
                log("station: woken")
                return True
            time.sleep(0.05)
        return False

    def send(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def paced(self, lines, seconds):
        """Sends the lines spread evenly over `seconds`, in 10 ms slices."""
        data = ("\r\n".join(lines) + "\r\n").encode()
        ticks = max(1, int(seconds / 0.01))
        step = (len(data) + ticks - 1) // ticks
        start = time.time()
        for i in range(ticks):
            self.send(data[i * step:(i + 1) * step])
            self.drain()
            delay = start + (i + 1) * 0.01 - time.time()
            if delay > 0:
                time.sleep(delay)


# -------------------------------------------------------------------- run --

def read_proc(pid):
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    hwm = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return rss, hwm, cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--fault-seconds", type=float, default=60,
                    help="how long the database outages and the station's silence last")
    ap.add_argument("--binary", default=os.path.join(TOP, "build/plain/qxgate"))
    ap.add_argument("--drain-seconds", type=float, default=300,
                    help="how long to wait after the run for every joint to be stored")
    args = ap.parse_args()
    total = args.minutes * 60
    if not os.path.exists(args.binary):
        subprocess.run(["cmake", "-S", TOP, "-B", os.path.join(TOP, "build/plain"),
                        "-DQX_BUILD_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(TOP, "build/plain"), "--target",
                        "qxgate"], check=True, stdout=subprocess.DEVNULL)

    root = tempfile.mkdtemp(prefix="qxgate-longrun.")
    for d in ("media/data", "dev", "shim"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    procs = []
    try:
        db = subprocess.Popen([JONGODB, "--host=127.0.0.1", "--port=0"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        procs.append(db)
        uri = None
        for line in db.stdout:
            if line.startswith("JONGODB_URI="):
                uri = line.strip().split("=", 1)[1]
                break
        threading.Thread(target=lambda: [None for _ in db.stdout], daemon=True).start()
        db_port = int(re.search(r":(\d+)/", uri).group(1))
        proxy = DbProxy(db_port)
        with open(os.path.join(root, "media/data/MongoS.dat"), "w") as f:
            f.write(f"mongodb://127.0.0.1:{proxy.port}\n")
        with open(os.path.join(root, "media/data/Time.dat"), "w") as f:
            f.write('"UTC+0"\n')
        shim = os.path.join(root, "shim/date")
        with open(shim, "w") as f:
            f.write(f"#!/bin/sh\necho \"date $*\" >>{root}/date.log\n")
        os.chmod(shim, 0o755)
        ntp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ntp.bind(("127.0.0.1", 0))
        threading.Thread(target=serve_sntp, args=(ntp,), daemon=True).start()

        station = Station(root)
        station.plug(0)
        env = dict(os.environ, QXGATE_ROOT=root,
                   QXGATE_NTP_SERVER=f"127.0.0.1:{ntp.getsockname()[1]}",
                   PATH=f"{root}/shim:{os.environ['PATH']}")
        gw_log = open(os.path.join(root, "qxgate.log"), "w")
        gw = subprocess.Popen([args.binary], env=env, stdout=gw_log, stderr=subprocess.STDOUT)
        procs.append(gw)
        log(f"gateway pid {gw.pid}, sandbox {root}, database {uri}")
        if not station.wait_wake(30):
            log("FAIL: the gateway never woke the station")
            return 1
        station.paced(["P13:" + CARTRIDGE, "P14:00012345", "P15:00067890", "P29:0000000000"], 0.5)

        # Faults at fixed fractions of the run.
        f = args.fault_seconds
        schedule = [(1 / 6, "db-refuse"), (2 / 6, "db-silent"), (3 / 6, "unplug"),
                    (4 / 6, "noise"), (5 / 6, "silence")]
        schedule = [(total * frac, name) for frac, name in schedule]
        sent = {}
        samples = []  # (seconds since start, rss kB)
        start = time.time()
        db_back_at = None
        next_sample = 0
        jid = 0
        crashed = False
        while (now := time.time() - start) < total:
            if gw.poll() is not None:
                crashed = True
                log(f"FAIL: the gateway exited with {gw.returncode}")
                break
            if now >= next_sample:
                rss, _, _ = read_proc(gw.pid)
                samples.append((now, rss))
                next_sample = now + 5
            if db_back_at is not None and now >= db_back_at:
                proxy.set_mode("pass")
                db_back_at = None
            if schedule and now >= schedule[0][0]:
                _, fault = schedule.pop(0)
                log(f"fault: {fault}")
                if fault in ("db-refuse", "db-silent"):
                    proxy.set_mode(fault[3:])
                    db_back_at = now + f
                elif fault == "unplug":
                    station.paced(["P02:A050"] * 20, 1.0)  # the last joint's end dispatched
                    station.unplug()
                    time.sleep(5)
                    station.plug(1)
                    if not station.wait_wake(30):
                        log("FAIL: the gateway did not reopen the replugged adapter")
                        crashed = True
                        break
                elif fault == "noise":
                    station.paced(["P02:A050"] * 5, 0.2)
                    rnd = random.Random(4)
                    noise = bytes(b for b in rnd.randbytes(30000) if b not in b"P.")
                    for i in range(0, len(noise), 1100):
                        station.send(noise[i:i + 1100])
                        station.drain()
                        time.sleep(0.1)
                    station.send(b"\r\n")
                    station.paced(["P02:A050"] * 5, 0.2)
                elif fault == "silence":
                    station.paced(["P02:A050"] * 20, 1.0)
                    time.sleep(f)
                continue
            jid += 1
            lines, expected = joint_lines(jid)
            station.paced(lines, 1.0)
            sent[jid] = expected

        station.paced(["P02:A050"] * 20, 1.0)  # dispatches the last joint
        log(f"station: stopped after {len(sent)} joints; waiting for them to be stored")
        proxy.set_mode("pass")

        from pymongo import MongoClient
        coll = MongoClient(uri, serverSelectionTimeoutMS=5000)["logdata"]["qxdata"]
        deadline = time.time() + args.drain_seconds
        while time.time() < deadline and coll.count_documents({}) < len(sent):
            if gw.poll() is not None:
                crashed = True
                break
            time.sleep(5)
        _, hwm, cpu = read_proc(gw.pid) if gw.poll() is None else (0, 0, 0)
        if gw.poll() is not None and not crashed:
            crashed = True
            log(f"FAIL: the gateway exited with {gw.returncode}")
        elapsed = time.time() - start

        docs = list(coll.find({}, {"_id": 0}))
        by_id = {}
        for d in docs:
            by_id.setdefault(d.get("jointcount"), []).append(d)
        stored = sum(1 for j in sent if j in by_id)
        once = sum(1 for j in sent if len(by_id.get(j, [])) == 1)
        correct = 0
        wrong = []
        for j, exp in sent.items():
            got = by_id.get(j, [])
            if got and all(all(d.get(k) == v for k, v in exp.items()) for d in got):
                correct += 1
            elif got:
                wrong.append(j)
        unknown = [d.get("jointcount") for d in docs if d.get("jointcount") not in sent]
        sysdata = MongoClient(uri)["logdata"]["sysdata"].count_documents({})

        window = min(600, total / 3)
        first = [r for t, r in samples if t <= window]
        last = [r for t, r in samples if t >= total - window]
        growth = (statistics.median(last) - statistics.median(first)) if first and last else 0
        print()
        print(f"joints sent          {len(sent)}")
        print(f"joints stored        {stored}")
        print(f"joints stored once   {once}")
        print(f"joints correct       {correct}")
        print(f"other documents      {len(unknown)} in qxdata, {sysdata} in sysdata")
        print(f"peak RSS             {hwm / 1024:.1f} MB")
        print(f"CPU                  {cpu:.1f} s over {elapsed:.0f} s ({100 * cpu / elapsed:.1f}%)")
        print(f"RSS growth           {growth / 1024:+.2f} MB (median of the first "
              f"{window / 60:.0f} min {statistics.median(first) / 1024 if first else 0:.1f} MB, "
              f"last {window / 60:.0f} min {statistics.median(last) / 1024 if last else 0:.1f} MB)")
        print(f"gateway log          {os.path.join(root, 'qxgate.log')}")
        failures = []
        if crashed:
            failures.append("the gateway crashed or stopped")
        if stored < len(sent):
            failures.append(f"{len(sent) - stored} joints lost: "
                            f"{sorted(j for j in sent if j not in by_id)[:20]}")
        if once < stored:
            failures.append(f"{stored - once} joints stored more than once")
        if wrong:
            failures.append(f"{len(wrong)} joints stored wrong: {wrong[:20]}")
        if growth > max(2048, 0.1 * (statistics.median(first) if first else 0)):
            failures.append("RSS grew: a leak")
        for fmsg in failures:
            print("FAIL:", fmsg)
        if not failures:
            print("PASS")
            import shutil
            shutil.rmtree(root, ignore_errors=True)
        return 1 if failures else 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


if __name__ == "__main__":
    sys.exit(main())
