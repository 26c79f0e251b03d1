"""A MongoDB wire-protocol server that requires a SCRAM login, for the login tests.

Usage: mockupdb_scram.py MECHANISM USER PASSWORD INSERT_LOG
  MECHANISM   SCRAM-SHA-256 or SCRAM-SHA-1
  INSERT_LOG  a file that gets one line per inserted document (its collection)

The server side of SCRAM (RFC 5802 / RFC 7677) as MongoDB speaks it through
saslStart and saslContinue. Commands other than the login are answered only
on a logged-in connection; a wrong proof is refused with "Authentication
failed." (code 18), as MongoDB does. Prints the server's URI on one line when
it listens, then serves until its standard input is closed.
"""
import base64
import hashlib
import hmac
import os
import sys

from bson import Binary
from mockupdb import MockupDB


def main():
    mechanism, user, password, insert_log = sys.argv[1:5]
    digest = hashlib.sha256 if mechanism == "SCRAM-SHA-256" else hashlib.sha1
    if mechanism == "SCRAM-SHA-1":  # MongoDB hashes the password first for SHA-1
        password = hashlib.md5(("%s:mongo:%s" % (user, password)).encode()).hexdigest()
    salt = os.urandom(28 if mechanism == "SCRAM-SHA-256" else 16)  # as MongoDB makes them
    iterations = 4096
    salted = hashlib.pbkdf2_hmac(digest().name, password.encode(), salt, iterations)
    client_key = hmac.new(salted, b"Client Key", digest).digest()
    stored_key = digest(client_key).digest()
    server_key = hmac.new(salted, b"Server Key", digest).digest()
    conversations = {}
    logged_in = set()

    def refuse(request):
        return request.reply({"ok": 0, "errmsg": "Authentication failed.", "code": 18,
                              "codeName": "AuthenticationFailed"})

    def fields(payload):
        return dict(part.split("=", 1) for part in payload.split(","))

    def respond(request):
        name = request.command_name
        conn = request.client_port
        if name is None or name.lower() in ("ismaster", "hello"):
            return False  # the handshake: answered by auto_ismaster
        if name == "saslStart":
            first = bytes(request.doc["payload"]).decode()
            bare = first.split(",", 2)[2]
            f = fields(bare)
            if request.doc.get("mechanism") != mechanism or f.get("n") != user:
                return refuse(request)
            nonce = f["r"] + base64.b64encode(os.urandom(18)).decode()
            server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(salt).decode(), iterations)
            conversations[conn] = (bare, server_first, nonce)
            return request.reply(conversationId=1, done=False,
                                 payload=Binary(server_first.encode()))
        if name == "saslContinue":
            if conn in logged_in:  # the client's closing empty step
                return request.reply(conversationId=1, done=True, payload=Binary(b""))
            bare, server_first, nonce = conversations.pop(conn, (None, None, None))
            final = bytes(request.doc["payload"]).decode()
            without_proof, _, proof = final.rpartition(",p=")
            if bare is None or fields(without_proof).get("r") != nonce:
                return refuse(request)
            auth_message = ",".join([bare, server_first, without_proof]).encode()
            signature = hmac.new(stored_key, auth_message, digest).digest()
            expected = bytes(a ^ b for a, b in zip(client_key, signature))
            if not hmac.compare_digest(base64.b64decode(proof), expected):
                return refuse(request)
            logged_in.add(conn)
            server_signature = hmac.new(server_key, auth_message, digest).digest()
            return request.reply(conversationId=1, done=True,
                                 payload=Binary(b"v=" + base64.b64encode(server_signature)))
        if name == "endSessions":
            return request.ok()
        if conn not in logged_in:
            return request.fail("command %s requires authentication" % name, code=13)
        if name == "insert":
            docs = request.docs[1:] if len(request.docs) > 1 else request.doc["documents"]
            with open(insert_log, "a") as out:
                for _ in docs:
                    out.write(request.doc["insert"] + "\n")
            return request.ok(n=len(docs))
        if name == "aggregate":
            return request.ok(cursor={"id": 0, "ns": "logdata.sysdata", "firstBatch": []})
        return request.fail("no such command: " + name, code=59)

    # Wire version 13 (MongoDB 5.0): newer drivers refuse a server older than 4.x.
    server = MockupDB(auto_ismaster=True, max_wire_version=13)
    server.autoresponds(respond)
    server.run()
    print("MOCKUPDB_URI=mongodb://127.0.0.1:%d/" % server.port, flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
