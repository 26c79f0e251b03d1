"""The station's end of the serial line: a new pseudo-terminal or a real
serial device, set up as the box sets up its own end (115200 8N1, raw)."""
import fcntl
import os
import pty
import select
import struct
import termios
import tty


def _raw_115200(fd):
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[2] = (attrs[2] & ~(termios.PARENB | termios.CSTOPB | termios.CSIZE | termios.CRTSCTS)) | termios.CS8 | termios.CLOCAL | termios.CREAD
    attrs[0] &= ~(termios.IXON | termios.IXOFF | termios.IXANY)
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class PtyLine:
    """A pseudo-terminal: the station writes on the master; the gateway opens
    `slave_path`. A second descriptor of the slave is kept open so the line
    survives the gateway closing and re-opening it, and so the bytes still
    waiting for the gateway's read can be counted."""

    def __init__(self):
        self.fd, self._slave = pty.openpty()
        self.slave_path = os.ttyname(self._slave)
        _raw_115200(self._slave)  # no echo or line editing before the gateway's own set-up
        os.set_inheritable(self.fd, False)
        os.set_inheritable(self._slave, False)

    def unread(self):
        """Bytes written by the station that the gateway has not read yet.
        A write on the master reaches the slave's input asynchronously; a poll
        of the slave first moves whatever is still in transit, so the count
        covers every byte written before the call."""
        select.select([self._slave], [], [], 0)
        buf = fcntl.ioctl(self._slave, termios.FIONREAD, b"\0\0\0\0")
        return struct.unpack("i", buf)[0]

    def close(self):
        for fd in (self.fd, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass


class SerialLine:
    """A real serial adapter (a USB serial cable to the box, or to the station
    when recording)."""

    def __init__(self, device):
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        _raw_115200(self.fd)
        self.slave_path = device

    def unread(self):
        termios.tcdrain(self.fd)  # written bytes have left this end
        return 0

    def close(self):
        os.close(self.fd)
