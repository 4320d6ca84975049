#!/usr/bin/env python3
"""Steady, checksummed traffic through a tunnel for the fault soak, standard library only.

  serve ADDRESS PORT              answers each block: one status byte (1 when the block's
                                  SHA-256 matched and its sequence number is the next one or
                                  the last one again, 2 when blocks are missing before it, 0
                                  for a wrong checksum), then a block of its own with its
                                  SHA-256
  send ADDRESS PORT LOG STOPFILE  sends 32 KiB blocks, numbered, each with its SHA-256, about 20
                                  a second,
                                  until STOPFILE exists; a block that meets a failure is sent
                                  again on a new connection until it is confirmed. LOG gets one
                                  line per event, with the wall-clock time:
                                    TIME ok BYTES          confirmed both ways
                                    TIME retry             a failure; the block goes again
                                    TIME corrupt-up BYTES  the server saw a wrong checksum
                                    TIME corrupt-down BYTES  the answer's checksum was wrong
                                    TIME gap BYTES         the server saw a block missing
                                    TIME lost BYTES        unconfirmed when the run ended
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import time

BLOCK = 32768
PACE = 0.05


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return bytes(data)


def frame(payload):
    return struct.pack("!I", len(payload)) + hashlib.sha256(payload).digest() + payload


def read_frame(sock):
    (length,) = struct.unpack("!I", read_exact(sock, 4))
    if length > 1 << 20:
        raise ConnectionError("bad length")
    digest = read_exact(sock, 32)
    payload = read_exact(sock, length)
    return payload, hashlib.sha256(payload).digest() == digest


def serve(address, port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)

    lock = threading.Lock()
    confirmed = [0]  # the last block confirmed, across connections

    def answer(conn):
        with conn:
            try:
                while True:
                    payload, good = read_frame(conn)
                    status = 0
                    if good:
                        (seq,) = struct.unpack("!Q", payload[:8])
                        with lock:
                            # A block sent again after a lost answer repeats the last one.
                            if seq in (confirmed[0], confirmed[0] + 1):
                                confirmed[0] = seq
                                status = 1
                            else:
                                status = 2
                    conn.sendall(bytes([status]) + frame(os.urandom(len(payload))))
            except (OSError, ConnectionError):
                pass

    while True:
        conn, _ = listener.accept()
        conn.settimeout(30)
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


def send(address, port, log_path, stop_file):
    log = open(log_path, "a", buffering=1)
    sock = None
    block = None
    seq = 0
    while not os.path.exists(stop_file):
        if block is None:
            seq += 1
            block = struct.pack("!Q", seq) + os.urandom(BLOCK - 8)
        try:
            if sock is None:
                sock = socket.create_connection((address, port), timeout=3)
                sock.settimeout(5)
            sock.sendall(frame(block))
            status = read_exact(sock, 1)[0]
            answer, good = read_frame(sock)
            if status == 2:
                log.write("%.3f gap %d\n" % (time.time(), len(block)))
            elif status != 1:
                log.write("%.3f corrupt-up %d\n" % (time.time(), len(block)))
            elif not good:
                log.write("%.3f corrupt-down %d\n" % (time.time(), len(answer)))
            else:
                log.write("%.3f ok %d\n" % (time.time(), len(block)))
            block = None
            time.sleep(PACE)
        except (OSError, ConnectionError):
            log.write("%.3f retry\n" % time.time())
            if sock is not None:
                sock.close()
                sock = None
            time.sleep(0.5)
    if block is not None:
        log.write("%.3f lost %d\n" % (time.time(), len(block)))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 6 and sys.argv[1] == "send":
        send(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
