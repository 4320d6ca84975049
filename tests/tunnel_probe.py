#!/usr/bin/env python3
"""Traffic through a tunnel for the integration tests, with nothing but the standard library.

  echo DESTINATION COUNT          ICMP echo requests one after another; prints
                                  "echo sent=N received=N" and the round trips in ms
  sink ADDRESS PORT               accepts one TCP connection, reads to its end; prints
                                  "received BYTES SHA256"
  source ADDRESS PORT BYTES       sends BYTES of reproducible data; prints "sent BYTES SHA256"
"""
import hashlib
import os
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo(destination, count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sock.settimeout(2.0)
    ident = os.getpid() & 0xFFFF
    received = 0
    rtts = []
    for seq in range(count):
        payload = bytes(range(56))
        header = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
        packet = struct.pack("!BBHHH", 8, 0, checksum(header + payload), ident, seq) + payload
        start = time.monotonic()
        sock.sendto(packet, (destination, 0))
        deadline = start + 2.0
        while time.monotonic() < deadline:
            try:
                data, _ = sock.recvfrom(4096)
            except socket.timeout:
                break
            ihl = (data[0] & 0x0F) * 4
            kind, _, _, rid, rseq = struct.unpack("!BBHHH", data[ihl:ihl + 8])
            if kind == 0 and rid == ident and rseq == seq:
                received += 1
                rtts.append((time.monotonic() - start) * 1000)
                break
    print("echo sent=%d received=%d" % (count, received))
    print("rtt_ms " + " ".join("%.3f" % r for r in rtts))


def sink(address, port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(1)
    print("listening", flush=True)
    conn, _ = server.accept()
    digest = hashlib.sha256()
    total = 0
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            break
        digest.update(chunk)
        total += len(chunk)
    print("received %d %s" % (total, digest.hexdigest()))


def source(address, port, size):
    conn = socket.create_connection((address, port), timeout=30)
    digest = hashlib.sha256()
    block = hashlib.sha256(b"tarvo").digest() * 2048  # 64 KiB, not all zeros
    sent = 0
    start = time.monotonic()
    while sent < size:
        chunk = block[: min(len(block), size - sent)]
        conn.sendall(chunk)
        digest.update(chunk)
        sent += len(chunk)
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)  # the sink closes once it has everything
    seconds = time.monotonic() - start
    print("sent %d %s" % (sent, digest.hexdigest()))
    print("mbit_per_s %.1f" % (sent * 8 / seconds / 1e6))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "echo":
        echo(sys.argv[2], int(sys.argv[3]))
    elif command == "sink":
        sink(sys.argv[2], int(sys.argv[3]))
    elif command == "source":
        source(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)
