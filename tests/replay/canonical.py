"""The canonical text of a replay: the gateway's log and the stored documents
with what differs from run to run (ids, time stamps, the database's port,
the machine's addresses) replaced by fixed marks, everything else as printed
or stored, with each element's BSON type named."""
import re
import struct

from bson.raw_bson import RawBSONDocument
from pymongo import MongoClient
from bson.codec_options import CodecOptions

DATABASE = "logdata"
COLLECTIONS = ("qxdata", "sysdata")


def read_collections(uri):
    """{collection: [raw BSON bytes, ...]} in stored order."""
    client = MongoClient(uri, serverSelectionTimeoutMS=10000,
                         document_class=RawBSONDocument)
    try:
        db = client[DATABASE]
        return {name: [doc.raw for doc in db[name].find()] for name in COLLECTIONS}
    finally:
        client.close()


def _cstring(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8", "backslashreplace"), end + 1


def elements(data):
    """(type name, key, value text) for each element of one BSON document."""
    out, pos, end = [], 4, struct.unpack_from("<i", data)[0] - 1
    while pos < end:
        t = data[pos]
        key, pos = _cstring(data, pos + 1)
        if t == 0x01:
            val, pos = repr(struct.unpack_from("<d", data, pos)[0]), pos + 8
            out.append(("double", key, val))
        elif t == 0x02:
            n = struct.unpack_from("<i", data, pos)[0]
            text = data[pos + 4:pos + 4 + n - 1].decode("utf-8", "backslashreplace")
            pos += 4 + n
            out.append(("string", key, _quote(text)))
        elif t in (0x03, 0x04):
            n = struct.unpack_from("<i", data, pos)[0]
            inner = elements(data[pos:pos + n])
            pos += n
            body = ", ".join(f"{k}: {ty} {v}" for ty, k, v in inner)
            out.append(("document" if t == 0x03 else "array", key, "{" + body + "}"))
        elif t == 0x07:
            out.append(("objectId", key, data[pos:pos + 12].hex()))
            pos += 12
        elif t == 0x08:
            out.append(("bool", key, "true" if data[pos] else "false"))
            pos += 1
        elif t == 0x09:
            out.append(("date", key, str(struct.unpack_from("<q", data, pos)[0])))
            pos += 8
        elif t == 0x0A:
            out.append(("null", key, "null"))
        elif t == 0x10:
            out.append(("int32", key, str(struct.unpack_from("<i", data, pos)[0])))
            pos += 4
        elif t == 0x12:
            out.append(("int64", key, str(struct.unpack_from("<q", data, pos)[0])))
            pos += 8
        else:
            out.append((f"type0x{t:02x}", key, data[pos:end].hex()))
            pos = end
    return out


def _quote(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch.isprintable():
            out.append(ch)
        else:
            out.append(f"\\u{ord(ch):04x}")
    return '"' + "".join(out) + '"'


# What changes from run to run in a log line, and its fixed mark. The box's
# own addresses depend on the machine the replay runs on.
_LOG_MARKS = [
    (re.compile(r'ObjectID\("[0-9a-f]{24}"\)'), 'ObjectID("<id>")'),
    (re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} [A-Za-z0-9+-]+"), "<time>"),
    (re.compile(r"mongodb://127\.0\.0\.1:\d+"), "mongodb://127.0.0.1:<port>"),
    (re.compile(r"\b[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}\b"), "<mac>"),
    (re.compile(r"\b(?!127\.0\.0\.1\b)\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b"), "<ip>"),
]
_DOC_MARKS = {"macaddress": "<mac>", "ipaddress": "<ip>"}


def log_line(line):
    for pattern, mark in _LOG_MARKS:
        line = pattern.sub(mark, line)
    return line


def document(raw):
    """One stored document, one element per line: key, BSON type, value."""
    out = []
    for type_name, key, value in elements(raw):
        if type_name == "objectId":
            value = "<id>"
        elif type_name == "date":
            value = "<time>"
        elif key in _DOC_MARKS and type_name == "string" and value != '""':
            value = _DOC_MARKS[key]
        out.append(f"  {key} {type_name} {value}")
    return out


# The gateway's threads, in the order their logs are shown; others after
# them by name.
THREADS = ("main", "writer", "outbox", "no-data", "heartbeat-on", "heartbeat-off", "scanner")
MARK = "| "


def split_mark(line):
    """(thread, text) of a line marked with its thread (QXGATE_LOG_THREADS)."""
    thread, sep, rest = line.partition(MARK)
    if not sep or " " in thread:
        return "main", line
    return thread, rest


def unmarked(line):
    return split_mark(line)[1]


def before_end(lines, end_text):
    """The lines without the main thread's `end_text` and what that thread
    printed after it; other threads' lines all stay."""
    out, ended = [], False
    for line in lines:
        thread, rest = split_mark(line)
        if thread == "main":
            if rest == end_text:
                ended = True
            if ended:
                continue
        out.append(line)
    return out


def text(lines, docs):
    """The whole canonical text of one replay: each thread's log lines in the
    order that thread printed them, then the documents."""
    by_thread = {}
    for line in lines:
        thread, rest = split_mark(line)
        by_thread.setdefault(thread, []).append(rest)
    order = [t for t in THREADS if t in by_thread] + sorted(set(by_thread) - set(THREADS))
    out = []
    for thread in order:
        out.append(f"== log {thread}")
        out += [log_line(line) for line in by_thread[thread]]
    for name in COLLECTIONS:
        raws = docs.get(name, [])
        out.append(f"== {DATABASE}.{name}: {len(raws)} documents")
        for i, raw in enumerate(raws, 1):
            out.append(f"- {i}")
            out += document(raw)
    return "\n".join(out) + "\n"
