"""Plays a capture into the gateway as the station would send it."""
import os
import select
import time

SLEEP, WAKE = ord("S"), ord("W")
# The gateway's reads return once 4 bytes are waiting; fewer stay until more come.
MIN_READ = 4


class Stopped(Exception):
    """The player's `going` check said to stop."""


class Player:
    """Writes a capture's segments on `line` (a PtyLine or SerialLine).

    The gateway's commands are answered as a station does: 'S' stops the
    telemetry, 'W' resumes it. Playing starts at the first 'W' unless
    `start_awake`. Each data segment is written at once and the player waits
    until the gateway has read it, so the gateway's reads end where the
    capture has a pause, a cut or a wake (up to `drain_timeout` seconds per
    segment when the gateway is busy). Every wait ends with Stopped once
    `going()` returns false."""

    def __init__(self, line, speed=1.0, start_awake=False, drain_timeout=120.0, log=None,
                 going=lambda: True):
        self.line = line
        self.speed = speed
        self.awake = start_awake
        self.wakes = 0
        self.drain_timeout = drain_timeout
        self.log = log or (lambda msg: None)
        self.written = 0
        self.going = going

    # -- the gateway's side of the line
    def _take_commands(self, timeout):
        r, _, _ = select.select([self.line.fd], [], [], max(timeout, 0))
        if not r:
            return
        try:
            data = os.read(self.line.fd, 256)
        except OSError:  # no one has the line open yet
            time.sleep(min(timeout, 0.05))
            return
        for b in data:
            if b == SLEEP:
                self.awake = False
                self.log("station: 'S' received, telemetry paused")
            elif b == WAKE:
                self.awake = True
                self.wakes += 1
                self.log("station: 'W' received, telemetry resumed")

    def _wait(self, until, condition=lambda: False):
        while not condition():
            if not self.going():
                raise Stopped()
            left = until - time.monotonic()
            if left <= 0:
                return False
            self._take_commands(min(left, 0.02))
        return True

    def wait_awake(self):
        self._wait(float("inf"), lambda: self.awake)

    def _write(self, data):
        self.wait_awake()
        view = memoryview(data)
        while view:
            n = os.write(self.line.fd, view)
            view = view[n:]
        self.written += len(data)
        self.wakes_at_write = self.wakes
        # Wait for the gateway's read; a rest shorter than one read waits for
        # the next segment, as it would on the real line.
        deadline = time.monotonic() + self.drain_timeout
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            left = self.line.unread()
            if left == 0:
                return
            if left != last:
                last, since = left, time.monotonic()
            elif left < MIN_READ and time.monotonic() - since > 0.3:
                return
            if not self.going():
                raise Stopped()
            self._take_commands(0.005)
        self.log(f"station: {left} bytes still unread after {self.drain_timeout:.0f} s")

    def play(self, capture, loop=False):
        self.wakes_at_write = self.wakes
        while True:
            for kind, value in capture.segments():
                if kind == "data":
                    self._write(value)
                elif kind == "pause":
                    self._wait(time.monotonic() + value / self.speed)
                else:  # wake: the gateway has re-opened the line since the last write
                    self._wait(float("inf"), lambda: self.wakes > self.wakes_at_write and self.awake)
            if not loop:
                return

    def idle(self, seconds=float("inf")):
        """Keeps answering the gateway without sending anything."""
        self._wait(time.monotonic() + seconds)
