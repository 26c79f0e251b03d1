"""A MongoDB wire-protocol server that stores inserts in memory, one list per
collection, and refuses, as a write error with code 121 (document
validation), every document whose "jointcount" is one of REFUSED. A second
insert of an "_id" is refused as a duplicate key on "_id". "find" answers
with the collection's stored documents. With --disk-full-while PATH, every
document of an insert is answered with a write error of code 14031 (out of
disk space) while PATH exists.

Usage: mockupdb_refuse.py [--disk-full-while PATH] REFUSED...

Prints the server's URI on one line when it listens, then serves until its
standard input is closed.
"""
import os
import sys
import threading

from mockupdb import MockupDB, OpMsg


def main():
    args = sys.argv[1:]
    full_flag = None
    if args[:1] == ["--disk-full-while"]:
        full_flag, args = args[1], args[2:]
    refused = {int(a) for a in args}
    stored = {}
    lock = threading.Lock()
    server = MockupDB(auto_ismaster=True, max_wire_version=13)

    def handle(request):
        if not isinstance(request, OpMsg):
            return False
        name = request.command_name
        if name == "insert":
            docs = request.docs
            if not docs or "documents" in request.doc:
                docs = request.doc.get("documents", docs)
            errors = []
            n = 0
            with lock:
                coll = stored.setdefault(request.doc["insert"], [])
                for i, d in enumerate(docs):
                    if full_flag is not None and os.path.exists(full_flag):
                        errors.append({"index": i, "code": 14031,
                                       "errmsg": "Out of disk space"})
                    elif d.get("jointcount") in refused:
                        errors.append({"index": i, "code": 121,
                                       "errmsg": "Document failed validation"})
                    elif any(s["_id"] == d["_id"] for s in coll):
                        errors.append({"index": i, "code": 11000,
                                       "errmsg": "E11000 duplicate key error collection: "
                                                 "logdata.qxdata index: _id_ dup key",
                                       "keyPattern": {"_id": 1}})
                    else:
                        coll.append(d)
                        n += 1
            reply = {"ok": 1, "n": n}
            if errors:
                reply["writeErrors"] = errors
            request.reply(reply)
            return True
        if name == "find":
            with lock:
                batch = list(stored.get(request.doc["find"], []))
            request.reply({"ok": 1, "cursor": {"id": 0, "ns": "logdata.qxdata",
                                                "firstBatch": batch}})
            return True
        if name in ("endSessions", "killCursors"):
            request.reply({"ok": 1})
            return True
        return False

    server.autoresponds(handle)
    server.run()
    print("MOCKUPDB_URI=mongodb://127.0.0.1:%d/" % server.port, flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
