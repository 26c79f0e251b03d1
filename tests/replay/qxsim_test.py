#!/usr/bin/python3
"""The capture format and the station simulator's player and recorder."""
import io
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))

from qxsim import capture  # noqa: E402
from qxsim.line import PtyLine, SerialLine  # noqa: E402
from qxsim.player import Player  # noqa: E402
from qxsim.recorder import Recorder  # noqa: E402


def data_of(cap):
    return b"".join(v for k, v in cap.segments() if k == "data")


class FormatTest(unittest.TestCase):
    def test_any_bytes_survive_writing_and_reading(self):
        cases = [
            b"P01:00000001\r\nP31:0700F\r\n",
            b"P02:A05",                          # no line end at the end
            b"\r\n\r\nP29:0000000000\r\n",       # blank lines from the station
            b"#P\r\n@pause 1\r\n",               # data that looks like a comment or a directive
            b"a\\b\\\r\n",                      # backslashes
            b"\x00\xff\xfe\x13\x8c\t\rP\r\n",    # binary noise, lone CR, TAB
            b"trailing blank \r\n \r\n",
            "T2\u00e9-caf\u00e9\r\n".encode(),    # UTF-8 text
            bytes(range(256)),
        ]
        for data in cases:
            with self.subTest(data=data):
                text = "\n".join(capture.format_data(data))
                self.assertEqual(data_of(capture.parse(text)), data)
                for line in text.splitlines():
                    self.assertTrue(line.strip(), "a blank line would be lost")
                    self.assertTrue(line.isascii())

    def test_reads_end_at_pauses_cuts_and_wakes_only(self):
        cap = capture.parse("# t: title\n# more\n\nP01:1\nP02:2\n@pause 0.5\nP03:3\\|4\n@cut\n@cut\nP05:5\\-\n@wake\nP06:6\n")
        self.assertEqual(cap.comments, ["t: title", "more"])
        self.assertEqual(cap.segments(), [
            ("data", b"P01:1\r\nP02:2\r\n"), ("pause", 0.5), ("data", b"P03:3"), ("data", b"4\r\n"),
            ("data", b"P05:5"), ("wake", None), ("data", b"P06:6\r\n")])

    def test_mistakes_name_their_line(self):
        cases = {
            "P01:1\nP02:\\q\n": "line 2: unknown escape",
            "P01:\\xZ1\n": "line 1: \\x needs two hex digits",
            "P01:1\\\n": "line 1: a backslash ends the line",
            "\n@sleep 1\n": "line 2: unknown directive",
            "@pause soon\n": "line 1: @pause takes seconds",
            "@pause -1\n": "line 1: a pause cannot be negative",
            "@cut now\n": "line 1: unknown directive",
        }
        for text, message in cases.items():
            with self.subTest(text=text):
                with self.assertRaises(capture.CaptureError) as err:
                    capture.parse(text)
                self.assertIn(message, str(err.exception))


class PlayAndRecordTest(unittest.TestCase):
    """The player on a pseudo-terminal, the recorder on its other end, as the
    box would open it."""

    def setUp(self):
        self.line = PtyLine()
        self.box = SerialLine(self.line.slave_path)
        self.addCleanup(self.line.close)
        self.addCleanup(self.box.close)

    def play_in_background(self, text, **kw):
        player = Player(self.line, **kw)
        t = threading.Thread(target=player.play, args=(capture.parse(text),), daemon=True)
        t.start()
        return player, t

    def read_box(self, timeout, want=None):
        """What the box reads within `timeout`, returning early once it has
        as many bytes as `want`."""
        import select
        out = b""
        end = time.monotonic() + timeout
        while time.monotonic() < end and (want is None or len(out) < len(want)):
            r, _, _ = select.select([self.box.fd], [], [], 0.02)
            if r:
                out += os.read(self.box.fd, 4096)
        return out

    def test_a_recording_replays_the_same_bytes_and_pauses(self):
        original = "P29:0000000000\nP13:T245-A100X00\n@pause 0.4\nP01:00000001\nP31:07\\|00F\n@pause 0.8\n\\xff\\r\\n\\-\n"
        _, t = self.play_in_background(original)
        out = io.StringIO()
        rec = Recorder(self.box, out, gap=0.1)
        rec.wake(pause=0.2)
        end = time.monotonic() + 5
        while t.is_alive() and time.monotonic() < end:
            rec.take(0.05)
        rec.take(0.3)
        rec.finish()
        t.join(1)
        recorded = capture.parse(out.getvalue())
        self.assertEqual(data_of(recorded), data_of(capture.parse(original)))
        pauses = [v for k, v in recorded.segments() if k == "pause"]
        self.assertEqual(len(pauses), 2, out.getvalue())
        # A loaded machine only makes silences longer.
        self.assertGreaterEqual(pauses[0], 0.35)
        self.assertGreaterEqual(pauses[1], 0.75)

    def test_the_station_talks_only_while_awake(self):
        _, t = self.play_in_background("P01:1\n@wake\nP02:2\n@pause 1\nP03:3\n")
        self.assertEqual(self.read_box(0.3), b"", "nothing before the first 'W'")
        os.write(self.box.fd, b"W")
        self.assertEqual(self.read_box(5, b"P01:1\r\n"), b"P01:1\r\n")
        self.assertEqual(self.read_box(0.3), b"", "@wake holds the rest until 'S' and 'W'")
        os.write(self.box.fd, b"S")
        time.sleep(0.1)
        os.write(self.box.fd, b"W")
        self.assertEqual(self.read_box(5, b"P02:2\r\n"), b"P02:2\r\n")
        os.write(self.box.fd, b"S")  # during the pause
        self.assertEqual(self.read_box(1.5), b"", "'S' holds the station past its pause")
        os.write(self.box.fd, b"W")
        self.assertEqual(self.read_box(5, b"P03:3\r\n"), b"P03:3\r\n")
        t.join(5)
        self.assertFalse(t.is_alive())


if __name__ == "__main__":
    unittest.main()
