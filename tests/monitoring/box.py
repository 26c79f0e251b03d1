"""One gateway box for the monitoring tests: the real qxgate binary under a
throw-away sandbox root, with a fresh jongodb behind a loopback proxy that can
refuse connections, a loopback SNTP responder, a `date` stand-in (this
machine's clock is never set) and a station on a pseudo-terminal linked as
the sandbox's /dev/ttyUSB0. The node exporter's textfile folder exists, so the
gateway writes its qxgate.prom there."""
import json
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tools"))
sys.path.insert(0, os.path.join(TOP, "tests", "replay"))

from qxsim.line import PtyLine  # noqa: E402
from qxsim.sntp import SntpResponder  # noqa: E402
from replay import Failure, Gateway, Jongodb  # noqa: E402

PROM_DIR = "var/lib/prometheus/node-exporter"
STATUS_JSON = "run/qxgate/status.json"
# Start-up and database cycles are slow under the sanitizers and under qemu.
TIMEOUT = 120.0


def wake_line():
    """A parameter the gateway reads and ignores: telemetry that carries no joint."""
    return "P50:0000000000\r\n"


def joint_lines(n):
    """One finished joint as the station reports it (start, samples, count,
    end), then two more lines: a chunk is decoded once the next one is read."""
    out = ["P01:00000001\r\n"]
    for i in range(3):
        out += [f"P31:0{680 + n + i}F\r\n", f"P02:A0{30 + i}\r\n"]
    return out + [f"P20:{1000 + n}\r\n", "P01:00000010\r\n", "P01:00000001\r\n", wake_line()]


def free_port():
    """A loopback TCP port nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=TIMEOUT, pause=0.1):
    """Polls `check` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() >= deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(pause)


class Proxy:
    """A loopback TCP proxy in front of the database. refuse() closes its
    listening socket, so a connection to its port is refused at once;
    accept() listens on the same port again."""

    def __init__(self, target_port):
        self.target = target_port
        self.lock = threading.Lock()
        self.lsock = self._listen(0)
        self.port = self.lsock.getsockname()[1]
        self.refusing = False
        self.ended = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _listen(port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        return s

    def refuse(self):
        with self.lock:
            self.refusing = True
            if self.lsock is not None:
                self.lsock.close()
                self.lsock = None

    def accept(self):
        with self.lock:
            self.refusing = False
            if self.lsock is None:
                self.lsock = self._listen(self.port)

    def _serve(self):
        while not self.ended:
            with self.lock:
                lsock = self.lsock
            if lsock is None:
                time.sleep(0.01)
                continue
            try:
                ready, _, _ = select.select([lsock], [], [], 0.05)
                if not ready:
                    continue
                client, _ = lsock.accept()
            except (OSError, ValueError):
                continue  # closed by refuse() meanwhile
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s, how in ((b, socket.SHUT_WR), (a, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass

    def close(self):
        self.ended = True
        self.thread.join(5)
        with self.lock:
            if self.lsock is not None:
                self.lsock.close()
                self.lsock = None


class Box:
    """Started by start(); close() ends every process it started and removes
    its folder, also after a failure part-way."""

    def __init__(self, binary):
        self.binary = binary
        self.work = tempfile.mkdtemp(prefix="qxgate-monitoring.")
        self.root = os.path.join(self.work, "root")
        self.prom_dir = os.path.join(self.root, PROM_DIR)
        self.prom_file = os.path.join(self.prom_dir, "qxgate.prom")
        self.db = self.proxy = self.ntp = self.line = self.gateway = None

    def start(self):
        shim = os.path.join(self.work, "shim")
        for d in ("media/data", "dev", PROM_DIR):
            os.makedirs(os.path.join(self.root, d))
        os.makedirs(shim)
        with open(os.path.join(shim, "date"), "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >>"{self.work}/date.calls"\n')
        os.chmod(os.path.join(shim, "date"), 0o755)
        self.db = Jongodb(self.work)
        self.proxy = Proxy(int(self.db.uri.rsplit(":", 1)[1].split("/")[0]))
        with open(os.path.join(self.root, "media/data/MongoS.dat"), "w") as f:
            f.write(f"mongodb://127.0.0.1:{self.proxy.port}/\n")
        with open(os.path.join(self.root, "media/data/Time.dat"), "w") as f:
            f.write('"UTC+0"\n')
        self.ntp = SntpResponder()
        self.line = PtyLine()
        os.symlink(self.line.slave_path, os.path.join(self.root, "dev", "ttyUSB0"))
        self.gateway = Gateway(self.binary, self.root, shim, self.ntp.address, self.work)
        return self

    def send(self, lines):
        """Writes the lines one by one, each read by the gateway before the next."""
        for text in lines:
            os.write(self.line.fd, text.encode())
            wait_until("the gateway to read the station's line",
                       lambda: self.line.unread() == 0 or self._ended(), pause=0.005)
            self._check_running()

    def status(self):
        """status.json as last written; None before the first write."""
        try:
            with open(os.path.join(self.root, STATUS_JSON)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_status(self, what, ok, timeout=TIMEOUT):
        def check():
            self._check_running()
            s = self.status()
            return s if s is not None and ok(s) else None
        return wait_until(what + " in status.json", check, timeout)

    def _ended(self):
        return self.gateway.proc.poll() is not None

    def _check_running(self):
        if self._ended():
            raise Failure("the gateway ended:\n" + "\n".join(self.gateway.lines[-20:]))

    def log(self, last=40):
        return "\n".join(self.gateway.lines[-last:]) if self.gateway else ""

    def close(self):
        """Ends the gateway and the servers; returns the gateway's standard
        error (a sanitizer's report lands there)."""
        err = ""
        if self.gateway is not None:
            _, err = self.gateway.stop()
        for part in (self.line, self.ntp, self.proxy, self.db):
            if part is not None:
                (part.stop if isinstance(part, Jongodb) else part.close)()
        shutil.rmtree(self.work, ignore_errors=True)
        return err
