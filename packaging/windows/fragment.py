#!/usr/bin/env python3
"""Writes the wixl fragment for a staged program folder: one component per file (the file is its
key path) and one empty-folder component per empty directory, in ComponentGroup "Staged" under
INSTALLDIR. Sources are relative to the staged folder (wixl runs there). The files tarvo.wxs
declares itself are left out.

usage: fragment.py STAGE_DIR OUT.wxs
"""
import hashlib
import os
import sys
import uuid
from xml.sax.saxutils import quoteattr

FOLDER_NAMESPACE = uuid.UUID("0784d8f5-2dcb-4ff0-8ff2-f5c009039e12")  # the upgrade code
DECLARED = {"tarvo-tunnel-svc.exe", "tarvoctl.exe", "corvel.exe", "native"}


def ident(kind, rel):
    # Stable identifiers: the same path gives the same ids (and component GUIDs) in every build.
    return kind + hashlib.sha1(rel.encode()).hexdigest()[:20]


def main():
    stage, out = sys.argv[1], sys.argv[2]
    components = []
    lines = []

    def walk(path, rel, depth):
        pad = "  " * depth
        names_here = [n for n in sorted(os.listdir(path)) if rel or n not in DECLARED]
        if rel and not names_here:
            cid = ident("c", rel + "/")
            components.append(cid)
            # wixl derives "*" GUIDs from a key file only; a folder gets one from its path.
            guid = uuid.uuid5(FOLDER_NAMESPACE, rel)
            lines.append(f'{pad}<Component Id="{cid}" Guid="{guid}" Win64="yes"><CreateFolder /></Component>')
        for name in names_here:
            full = os.path.join(path, name)
            child = f"{rel}/{name}" if rel else name
            if os.path.isdir(full):
                lines.append(f'{pad}<Directory Id="{ident("d", child)}" Name={quoteattr(name)}>')
                walk(full, child, depth + 1)
                lines.append(f"{pad}</Directory>")
            else:
                cid = ident("c", child)
                components.append(cid)
                lines.append(f'{pad}<Component Id="{cid}" Guid="*" Win64="yes">')
                lines.append(f'{pad}  <File Id="{ident("f", child)}" Name={quoteattr(name)} '
                             f'KeyPath="yes" Source={quoteattr(child)} />')
                lines.append(f"{pad}</Component>")

    walk(stage, "", 3)
    with open(out, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n')
        f.write('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">\n  <Fragment>\n')
        f.write('    <DirectoryRef Id="INSTALLDIR">\n')
        f.write("\n".join(lines) + "\n")
        f.write("    </DirectoryRef>\n    <ComponentGroup Id=\"Staged\">\n")
        for cid in components:
            f.write(f'      <ComponentRef Id="{cid}" />\n')
        f.write("    </ComponentGroup>\n  </Fragment>\n</Wix>\n")


if __name__ == "__main__":
    main()
