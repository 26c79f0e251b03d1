"""A MongoDB wire-protocol server that answers "hostInfo", for the clock tests.

Usage: mockupdb_hostinfo.py MODE [MILLIS]
  time MILLIS  "system" holds currentTime = MILLIS ms since 1970 (UTC)
  nosystem     a reply without a "system" sub-document
  error        the command fails ("no such command", code 59)

Prints the server's URI on one line when it listens, then serves until its
standard input is closed.
"""
import datetime
import sys

from mockupdb import MockupDB


def main():
    mode = sys.argv[1]
    # Wire version 13 (MongoDB 5.0): newer drivers refuse a server older than 4.x.
    server = MockupDB(auto_ismaster=True, max_wire_version=13)
    if mode == "time":
        millis = int(sys.argv[2])
        when = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + \
            datetime.timedelta(milliseconds=millis)
        server.autoresponds("hostInfo", system={"currentTime": when, "hostname": "mock"})
    elif mode == "nosystem":
        server.autoresponds("hostInfo", os={"type": "Linux"})
    elif mode == "error":
        server.autoresponds("hostInfo", {"ok": 0, "errmsg": "no such command: hostInfo",
                                         "code": 59})
    else:
        sys.exit("unknown mode " + mode)
    server.run()
    print("MOCKUPDB_URI=mongodb://127.0.0.1:%d/" % server.port, flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
