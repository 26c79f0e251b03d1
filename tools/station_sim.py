#!/usr/bin/env python3
"""A soldering-station simulator for running the gateway outside the box.

It plays the station on a pseudo-terminal whose slave appears as
<root>/dev/ttyUSB0, and answers SNTP queries on a loopback UDP port so the
gateway can set its (shimmed) clock. After the gateway's wake command 'W' it
reports a cartridge on port A and then one solder joint every few seconds.
"""
import argparse
import os
import pty
import select
import socket
import struct
import threading
import time

NTP_EPOCH_OFFSET = 2208988800


def serve_sntp(sock):
    while True:
        data, peer = sock.recvfrom(512)
        if len(data) < 48:
            continue
        now = time.time()
        secs = int(now) + NTP_EPOCH_OFFSET
        frac = int((now % 1) * (1 << 32))
        reply = bytearray(48)
        reply[0] = (0 << 6) | (4 << 3) | 4  # no leap warning, version 4, server mode
        reply[1] = 2                         # stratum
        reply[24:32] = data[40:48]           # originate = the client's transmit time
        reply[32:40] = struct.pack("!II", secs, frac)
        reply[40:48] = struct.pack("!II", secs, frac)
        sock.sendto(bytes(reply), peer)


def lines_for_joint(n, ab_every=5):
    """The lines of joint n: start, samples, joint count, end. Every
    `ab_every`-th joint ends AB (0: none), the rest PS."""
    temps = [f"P31:0{680 + (n + i) % 40:03d}F" for i in range(4)]
    power = [f"P02:A0{30 + (n + i) % 50:02d}" for i in range(4)]
    out = ["P01:00000001"]
    for t, p in zip(temps, power):
        out += [t, p]
    end = "P01:00000110" if ab_every and n % ab_every == 0 else "P01:00000010"
    out += [f"P20:{1000 + n}", end]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--ntp-port-file", required=True)
    ap.add_argument("--joint-every", type=float, default=5.0)
    args = ap.parse_args()

    ntp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ntp.bind(("127.0.0.1", 0))
    with open(args.ntp_port_file, "w") as f:
        f.write(str(ntp.getsockname()[1]))
    threading.Thread(target=serve_sntp, args=(ntp,), daemon=True).start()

    master, slave = pty.openpty()
    os.makedirs(os.path.join(args.root, "dev"), exist_ok=True)
    link = os.path.join(args.root, "dev", "ttyUSB0")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    print(f"station: listening on {link} -> {os.ttyname(slave)}", flush=True)

    awake = False
    joint = 0
    next_joint = 0.0
    identity = ["P13:T245-A100X00", "P14:00012345", "P15:00067890", "P29:0000000000"]
    while True:
        r, _, _ = select.select([master], [], [], 0.2)
        if r:
            try:
                data = os.read(master, 64)
            except OSError:
                data = b""
            if b"W" in data:
                awake = True
                print("station: woken, sending telemetry", flush=True)
                for line in identity:
                    os.write(master, (line + "\r\n").encode())
                    time.sleep(0.05)
                next_joint = time.time() + 1
        if awake and time.time() >= next_joint:
            joint += 1
            for line in lines_for_joint(joint):
                os.write(master, (line + "\r\n").encode())
                time.sleep(0.05)
            print(f"station: joint {joint} finished", flush=True)
            next_joint = time.time() + args.joint_every


if __name__ == "__main__":
    main()
