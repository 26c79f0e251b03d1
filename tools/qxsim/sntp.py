"""A minimal SNTP server on loopback: answers every request with this
machine's time, so a gateway under test can set its (stand-in) clock."""
import socket
import struct
import threading
import time

NTP_EPOCH_OFFSET = 2208988800


class SntpResponder:
    def __init__(self, host="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.address = f"{host}:{self.port}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(512)
            except OSError:
                return
            if len(data) < 48:
                continue
            now = time.time()
            stamp = struct.pack("!II", int(now) + NTP_EPOCH_OFFSET, int((now % 1) * (1 << 32)))
            reply = bytearray(48)
            reply[0] = (0 << 6) | (4 << 3) | 4  # no leap warning, version 4, server mode
            reply[1] = 2                         # stratum
            reply[24:32] = data[40:48]           # originate = the request's transmit time
            reply[32:40] = stamp
            reply[40:48] = stamp
            self.sock.sendto(bytes(reply), peer)

    def close(self):
        self.sock.close()
