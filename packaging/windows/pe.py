#!/usr/bin/env python3
"""Prints what a Windows program or library is built for and whether it carries an Authenticode
signature: "x64 signed", "x64 unsigned", "x86 unsigned", ... Exits 1, saying why, for a file
that is not a PE image.

usage: pe.py FILE
"""
import struct
import sys

MACHINES = {0x8664: "x64", 0x14C: "x86", 0xAA64: "arm64", 0x1C4: "arm"}


def describe(data):
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise ValueError("no DOS header")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    machine, _, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    # The data directories follow the fixed part of the optional header, 96 bytes in PE32 and
    # 112 in PE32+; the certificate table is the fifth.
    directories = {0x10B: 96, 0x20B: 112}.get(magic)
    if directories is None:
        raise ValueError(f"unknown optional header magic {magic:#x}")
    (count,) = struct.unpack_from("<I", data, optional + directories - 4)
    signed = False
    if count > 4 and directories + 5 * 8 <= optional_size:
        offset, size = struct.unpack_from("<II", data, optional + directories + 4 * 8)
        signed = size > 0 and offset + size <= len(data)
    arch = MACHINES.get(machine, f"machine {machine:#x}")
    if arch == "x64" and magic != 0x20B:
        raise ValueError("x64 machine with a 32-bit optional header")
    return f"{arch} {'signed' if signed else 'unsigned'}"


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        print(describe(data))
    except (ValueError, struct.error) as e:
        print(f"not a PE image: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
