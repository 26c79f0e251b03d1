#!/usr/bin/python3
"""An outbox file carried across an upgrade and a downgrade (a check run by
hand, not a test): the two gateway binaries take turns on one sandbox root.

  tools/outbox_upgrade_check.py --old OLD/qxgate --old-tool OLD/qxgate-outbox \\
                                --new build/plain/qxgate

1. The old binary, the database refused: joints are kept in its outbox file;
   one of them is then set aside as the old binary does it (moved to the
   set_aside table with a reason).
2. The new binary, the database back: every waiting record of the old file is
   delivered, the set-aside one stays set aside.
3. The new binary, the database refused: joints are kept in its file.
4. The old binary, the database back: every record the new one kept is
   delivered; the old qxgate-outbox releases the set-aside record and the
   old binary delivers it.
Each step is ended by SIGKILL. Prints what each step found and exits 1 when
a kept record was not stored, or stored twice.
"""
import argparse
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import bson
from pymongo import MongoClient

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outage_run import Gateway, Proxy, Station, start_jongodb  # noqa: E402
from station_sim import serve_sntp  # noqa: E402


def kept_ids(path, table="kept"):
    db = sqlite3.connect(path)
    try:
        return [bson.decode(bytes(doc))["_id"] for (doc,) in db.execute(f"SELECT doc FROM {table} ORDER BY seq")]
    finally:
        db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", required=True)
    ap.add_argument("--old-tool", required=True)
    ap.add_argument("--new", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qx-upgrade-")
    procs = []
    failures = []
    try:
        db, uri = start_jongodb()
        procs.append(db)
        proxy = Proxy(int(re.search(r":(\d+)/", uri).group(1)))
        ntp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ntp.bind(("127.0.0.1", 0))
        threading.Thread(target=serve_sntp, args=(ntp,), daemon=True).start()
        date_dir = os.path.join(work, "bin")
        os.makedirs(date_dir)
        with open(os.path.join(date_dir, "date"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(date_dir, "date"), 0o755)
        root = os.path.join(work, "root")
        data = os.path.join(root, "media", "data")
        os.makedirs(data)
        with open(os.path.join(data, "MongoS.dat"), "w") as f:
            f.write(f"mongodb://127.0.0.1:{proxy.port}/\n")
        with open(os.path.join(data, "Time.dat"), "w") as f:
            f.write('"UTC+0"\n')
        outbox = os.path.join(data, "outbox.db")
        client = MongoClient(uri)

        def stored():
            return [d["_id"] for d in client.logdata.qxdata.find({}, {"_id": 1})]

        def run(binary, mode, joints_for=0.0, until=None):
            proxy.set_mode(mode)
            link = os.path.join(root, "dev", "ttyUSB0")
            if os.path.lexists(link):
                os.unlink(link)
            station = Station(root, True)
            gw = Gateway(binary, root, ntp.getsockname()[1], date_dir)
            try:
                if not station.wait_wake(30):
                    raise RuntimeError("the gateway never woke the station")
                if joints_for:
                    threading.Thread(target=station.run, daemon=True).start()
                    time.sleep(joints_for)
                    station.running = False
                    time.sleep(2)  # past the second on flash
                end = time.time() + 60
                while until and time.time() < end and not gw.find(until):
                    time.sleep(0.2)
                return [l for _, l in gw.lines]
            finally:
                gw.stop()  # SIGKILL

        def check(label, ids):
            have = stored()
            missing = [i for i in ids if i not in have]
            twice = len(have) - len(set(have))
            print(f"{label}: {len(ids)} kept records, {len(missing)} not stored, {twice} stored twice")
            if missing or twice:
                failures.append(label)

        # 1. The old binary keeps joints; one of them is set aside its way.
        run(args.old, "refuse", joints_for=6)
        old_kept = kept_ids(outbox)
        db3 = sqlite3.connect(outbox)
        db3.execute("INSERT INTO set_aside (seq, doc, reason, at) SELECT seq, doc, "
                    "'Document failed validation', 1767225600 FROM kept ORDER BY seq LIMIT 1")
        db3.execute("DELETE FROM kept WHERE seq = (SELECT min(seq) FROM kept)")
        db3.commit()
        db3.close()
        aside = kept_ids(outbox, "set_aside")
        print(f"old binary kept {len(old_kept)}, one set aside")
        # 2. The new binary delivers the old file.
        lines = run(args.new, "pass", until=r"^Outbox empty:")
        print("new binary:", [l for l in lines if l.startswith("Outbox")])
        check("upgrade", [i for i in old_kept if i not in aside])
        # 3. The new binary keeps joints of its own.
        run(args.new, "refuse", joints_for=6)
        new_kept = kept_ids(outbox)
        print(f"new binary kept {len(new_kept)}")
        # 4. The old binary delivers the new file, then the released record.
        lines = run(args.old, "pass", until=r"^Outbox empty:")
        print("old binary:", [l for l in lines if l.startswith("Outbox")])
        check("downgrade", new_kept)
        out = subprocess.run([args.old_tool, "--file", outbox, "release"], capture_output=True, text=True)
        print("old qxgate-outbox release:", out.stdout.strip() or out.stderr.strip())
        lines = run(args.old, "pass", until=r"^Outbox empty:")
        check("released after the downgrade", aside)
        client.close()
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
