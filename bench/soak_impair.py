#!/usr/bin/env python3
"""Loss and jitter for the fault soak where the kernel has no netem: a router namespace routes
the traffic to impair into TUN device IN; this program drops LOSS percent of the packets it
reads there, holds each other one for a uniform random delay of 0 to JITTER ms, and writes it
into TUN device OUT, whose packets the router forwards by a table that bypasses IN.

  soak_impair.py IN OUT LOSS JITTER_MS     runs until killed
"""
import fcntl
import heapq
import os
import random
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def main():
    if len(sys.argv) != 5:
        sys.stderr.write(__doc__)
        sys.exit(2)
    source = open_tun(sys.argv[1])
    sink = open_tun(sys.argv[2])
    loss = float(sys.argv[3]) / 100.0
    jitter = float(sys.argv[4]) / 1000.0
    print("ready", flush=True)
    held = []  # (due time, sequence, packet)
    sequence = 0
    while True:
        timeout = max(0.0, held[0][0] - time.monotonic()) if held else 1.0
        readable, _, _ = select.select([source], [], [], timeout)
        if readable:
            packet = os.read(source, 65535)
            if random.random() >= loss:
                sequence += 1
                heapq.heappush(held, (time.monotonic() + random.uniform(0, jitter), sequence, packet))
        now = time.monotonic()
        while held and held[0][0] <= now:
            os.write(sink, heapq.heappop(held)[2])


if __name__ == "__main__":
    main()
