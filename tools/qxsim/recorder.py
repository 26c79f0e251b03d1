"""Records what a station sends, with its timing, as a capture."""
import os
import select
import time

from . import capture


class Recorder:
    """Writes the bytes read from `line` to the open text file `out`: bytes
    that arrive together as data lines, and a silence of more than `gap`
    seconds as a pause. The file is flushed at every pause, so stopping the
    recorder at any moment keeps what was read."""

    def __init__(self, line, out, gap=0.02):
        self.line, self.out, self.gap = line, out, gap
        self.pending = bytearray()
        self.last = None
        self.total = 0

    def wake(self, pause=2.0):
        """Puts the station to sleep and wakes it, as the box does after it
        opens the port, so it starts sending."""
        os.write(self.line.fd, b"S")
        time.sleep(pause)
        os.write(self.line.fd, b"W")
        self.last = time.monotonic()

    def _flush(self):
        for text in capture.format_data(bytes(self.pending)):
            self.out.write(text + "\n")
        self.pending.clear()
        self.out.flush()

    def take(self, timeout=0.2):
        """Reads what has arrived within `timeout`; returns the byte count."""
        r, _, _ = select.select([self.line.fd], [], [], timeout)
        if not r:
            return 0
        data = os.read(self.line.fd, 4096)
        if not data:
            raise EOFError("the serial line hung up")
        now = time.monotonic()
        if self.last is not None and now - self.last > self.gap:
            self._flush()
            self.out.write(f"@pause {now - self.last:.3f}\n")
        self.last = now
        self.pending += data
        self.total += len(data)
        return len(data)

    def finish(self):
        self._flush()
