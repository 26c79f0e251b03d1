"""The capture format: a station's bytes with their timing as editable text.

A capture is a list of steps. Data steps carry bytes; the player writes the
bytes of consecutive data steps in one write, so a read of the gateway ends
only at a pause, a cut or a wake (docs/capture-format.md gives the rules).
"""
import re
from dataclasses import dataclass, field

CRLF = b"\r\n"


@dataclass
class Data:
    payload: bytes


@dataclass
class Pause:
    seconds: float


@dataclass
class Cut:
    pass


@dataclass
class Wake:
    pass


@dataclass
class Capture:
    steps: list = field(default_factory=list)
    comments: list = field(default_factory=list)  # the leading comment block

    def segments(self):
        """The capture as the player sees it: ("data", bytes) for each write,
        ("pause", seconds) and ("wake", None), in order."""
        out, pending = [], bytearray()

        def flush():
            if pending:
                out.append(("data", bytes(pending)))
                pending.clear()

        for step in self.steps:
            if isinstance(step, Data):
                pending += step.payload
            elif isinstance(step, Pause):
                flush()
                out.append(("pause", step.seconds))
            elif isinstance(step, Wake):
                flush()
                out.append(("wake", None))
            else:
                flush()
        flush()
        return out


class CaptureError(ValueError):
    pass


_ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "0": b"\x00", "\\": b"\\", "#": b"#", "@": b"@"}


def _unescape(text, lineno):
    """The bytes of one data line, the cut points inside it (byte offsets) and
    whether it ends in the no-line-end mark."""
    out, cuts, i, eol = bytearray(), [], 0, True
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        if i + 1 >= len(text):
            raise CaptureError(f"line {lineno}: a backslash ends the line (write \\\\ for one backslash)")
        e = text[i + 1]
        if e in _ESCAPES:
            out += _ESCAPES[e]
            i += 2
        elif e == "|":
            cuts.append(len(out))
            i += 2
        elif e == "-" and i + 2 == len(text):
            eol = False
            i += 2
        elif e == "x":
            h = text[i + 2:i + 4]
            if not re.fullmatch(r"[0-9A-Fa-f]{2}", h):
                raise CaptureError(f"line {lineno}: \\x needs two hex digits")
            out.append(int(h, 16))
            i += 4
        else:
            raise CaptureError(f"line {lineno}: unknown escape \\{e}")
    return bytes(out), cuts, eol


def parse(text):
    """Parses the text of a capture; raises CaptureError with the line number."""
    cap = Capture()
    leading = True
    for lineno, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            leading = False
            continue
        if line.startswith("#"):
            if leading:
                cap.comments.append(line[1:].strip())
            continue
        leading = False
        if line.startswith("@"):
            words = line[1:].split()
            name, args = (words[0] if words else ""), words[1:]
            if name == "pause" and len(args) == 1:
                try:
                    secs = float(args[0])
                except ValueError:
                    raise CaptureError(f"line {lineno}: @pause takes seconds, e.g. @pause 1.5") from None
                if not secs >= 0:
                    raise CaptureError(f"line {lineno}: a pause cannot be negative")
                cap.steps.append(Pause(secs))
            elif name == "cut" and not args:
                cap.steps.append(Cut())
            elif name == "wake" and not args:
                cap.steps.append(Wake())
            else:
                raise CaptureError(f"line {lineno}: unknown directive {line.strip()!r}")
            continue
        payload, cuts, eol = _unescape(line, lineno)
        if eol:
            payload += CRLF
        start = 0
        for at in cuts:
            cap.steps.append(Data(payload[start:at]))
            cap.steps.append(Cut())
            start = at
        cap.steps.append(Data(payload[start:]))
    return cap


def load(path):
    with open(path, encoding="utf-8") as f:
        try:
            return parse(f.read())
        except CaptureError as e:
            raise CaptureError(f"{path}: {e}") from None


def _escape(data):
    out = []
    for b in data:
        ch = chr(b)
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif 0x20 <= b < 0x7F:
            out.append(ch)
        else:
            out.append(f"\\x{b:02x}")
    text = "".join(out)
    if text[:1] in ("#", "@"):  # data, not a comment or a directive
        text = "\\" + text
    if text.endswith(" "):      # editors drop trailing blanks
        text = text[:-1] + "\\x20"
    if text.strip() == "":      # a blank line is no data
        text = "".join(f"\\x{b:02x}" for b in data)
    return text


def format_data(data):
    """Data lines for `data`: one line per CR LF-ended piece, a last piece
    without line end marked with a trailing "\\-"."""
    lines, start = [], 0
    while True:
        at = data.find(CRLF, start)
        if at < 0:
            break
        piece = data[start:at]
        lines.append(_escape(piece) if piece else "\\r\\n\\-")  # a blank line stays visible
        start = at + 2
    if start < len(data):
        lines.append(_escape(data[start:]) + "\\-")
    return lines
