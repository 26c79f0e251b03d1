"""A MongoDB wire-protocol server that stores inserts in memory and refuses,
as a write error with code 121 (document validation), every document whose
"jointcount" is REFUSED. "find" answers with the stored documents.

Usage: mockupdb_refuse.py REFUSED

Prints the server's URI on one line when it listens, then serves until its
standard input is closed.
"""
import sys
import threading

from mockupdb import MockupDB, OpMsg


def main():
    refused = int(sys.argv[1])
    stored = []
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
                for i, d in enumerate(docs):
                    if d.get("jointcount") == refused:
                        errors.append({"index": i, "code": 121,
                                       "errmsg": "Document failed validation"})
                    elif any(s["_id"] == d["_id"] for s in stored):
                        errors.append({"index": i, "code": 11000,
                                       "errmsg": "E11000 duplicate key error collection: "
                                                 "logdata.qxdata index: _id_ dup key",
                                       "keyPattern": {"_id": 1}})
                    else:
                        stored.append(d)
                        n += 1
            reply = {"ok": 1, "n": n}
            if errors:
                reply["writeErrors"] = errors
            request.reply(reply)
            return True
        if name == "find":
            with lock:
                batch = list(stored)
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
