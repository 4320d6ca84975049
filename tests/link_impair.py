#!/usr/bin/env python3
"""A WAN's delay, loss and jitter where the kernel has no netem. A router namespace routes the
traffic to impair into TUN device IN; this program drops LOSS percent of the packets it reads
there, holds each other one for DELAY ms plus a uniform random 0 to JITTER ms, and writes it into
TUN device OUT, whose packets the router forwards by a table that bypasses IN. Without jitter
the packets keep their order.

  link_impair.py IN OUT [--delay MS] [--loss PERCENT] [--jitter MS]     runs until killed
"""
import argparse
import fcntl
import heapq
import os
import random
import select
import struct
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("source")
    parser.add_argument("sink")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--jitter", type=float, default=0.0)
    args = parser.parse_args()
    source = open_tun(args.source)
    sink = open_tun(args.sink)
    delay = args.delay / 1000.0
    loss = args.loss / 100.0
    jitter = args.jitter / 1000.0
    print("ready", flush=True)
    held = []  # (due time, sequence, packet)
    sequence = 0
    while True:
        timeout = max(0.0, held[0][0] - time.monotonic()) if held else 1.0
        readable, _, _ = select.select([source], [], [], timeout)
        if readable:
            now = time.monotonic()
            while True:  # all that is waiting, so a busy link costs one select per batch
                try:
                    packet = os.read(source, 65535)
                except BlockingIOError:
                    break
                if loss and random.random() < loss:
                    continue
                sequence += 1
                due = now + delay + (random.uniform(0, jitter) if jitter else 0.0)
                heapq.heappush(held, (due, sequence, packet))
        now = time.monotonic()
        while held and held[0][0] <= now:
            try:
                os.write(sink, heapq.heappop(held)[2])
            except BlockingIOError:
                pass  # the router is behind: the packet is lost, as on a full link


if __name__ == "__main__":
    main()
