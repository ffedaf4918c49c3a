#!/usr/bin/env python3
"""Writes the client-archive fixtures into the folder given as the only argument."""
import gzip
import io
import os
import subprocess
import sys
import tarfile
import zipfile

out = sys.argv[1]
CONFIG = b"client\nremote fw.example 443\nca ca.crt\n"


def tar_bytes(members, fmt=tarfile.PAX_FORMAT):
    """members: (name, kind, data-or-target)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = payload
                tar.addfile(info)
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = payload
                tar.addfile(info)
    return buf.getvalue()


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def gz(data):
    return gzip.compress(data, mtime=0)


basic = tar_bytes([("client.ovpn", "file", CONFIG), ("ca.crt", "file", b"CA")])
write("basic.wgssl", gz(basic))
write("gnu-long.wgssl", gz(tar_bytes([("client.ovpn", "file", CONFIG), ("g" * 150, "file", b"gnu")],
                                      tarfile.GNU_FORMAT)))
write("pax-long.wgssl", gz(tar_bytes([("client.ovpn", "file", CONFIG), ("p" * 150, "file", b"pax")])))
write("dot-slash.wgssl", gz(tar_bytes([("./client.ovpn", "file", CONFIG)])))
write("dir.wgssl", gz(tar_bytes([("client.ovpn", "dir", None), ("ca.crt", "file", b"CA")])))
write("symlink.wgssl", gz(tar_bytes([("target", "file", CONFIG), ("client.ovpn", "symlink", "target")])))
write("hardlink.wgssl", gz(tar_bytes([("target", "file", CONFIG), ("client.ovpn", "hardlink", "target")])))
write("duplicate.wgssl", gz(tar_bytes([("client.ovpn", "file", b"first\n"), ("client.ovpn", "file", b"second\n")])))
write("escape.wgssl", gz(tar_bytes([("../escaped-member", "file", b"x"), ("/tmp/escaped-member", "file", b"y"),
                                     ("client.ovpn", "file", CONFIG)])))
write("empty.wgssl", gz(tar_bytes([])))

# What the server gives must fail as a whole, not half-read.
write("plain.wgssl", basic)
zipped = io.BytesIO()
with zipfile.ZipFile(zipped, "w") as z:
    z.writestr("client.ovpn", CONFIG)
write("zip.wgssl", zipped.getvalue())
write("gzip-of-zip.wgssl", gz(zipped.getvalue()))
whole = gz(basic)
corrupt = bytearray(whole)
corrupt[12] ^= 0xFF
write("corrupt.wgssl", bytes(corrupt))
bad_crc = bytearray(whole)
bad_crc[-8] ^= 0x01
write("bad-crc.wgssl", bytes(bad_crc))
bad_length = bytearray(whole)
bad_length[-4] ^= 0x01
write("bad-length.wgssl", bytes(bad_length))
write("truncated.wgssl", whole[: len(whole) // 2])
write("no-trailer.wgssl", whole[:-8])
write("trailing.wgssl", whole + b"garbage")
write("two-members.wgssl", whole + gz(b"more"))
# A broken second header after a whole "client.ovpn".
tail = bytearray(tar_bytes([("client.ovpn", "file", CONFIG), ("second", "file", b"2")], tarfile.USTAR_FORMAT))
tail[1024 + 148] ^= 0x07  # the second header's checksum
write("corrupt-tail.wgssl", gz(bytes(tail)))
write("truncated-tar.wgssl", gz(tar_bytes([("client.ovpn", "file", CONFIG), ("big", "file", b"z" * 4096)])[:2048]))

# Bombs: a few KiB that would grow to 20 MiB, a member past its limit, too many members.
write("bomb.wgssl", gzip.compress(tar_bytes([("client.ovpn", "file", b"\0" * (20 << 20))]), 9, mtime=0))
write("big-member.wgssl", gzip.compress(tar_bytes([("client.ovpn", "file", b"\0" * (5 << 20))]), 9, mtime=0))
write("many.wgssl", gz(tar_bytes([("m%d" % i, "file", b"") for i in range(1100)], tarfile.USTAR_FORMAT)))

# The same members through GNU tar and bsdtar.
src = os.path.join(out, "src")
os.mkdir(src)
for name, data in (("client.ovpn", CONFIG), ("ca.crt", b"CA")):
    with open(os.path.join(src, name), "wb") as f:
        f.write(data)
subprocess.run(["tar", "-C", src, "-czf", os.path.join(out, "gnutar.wgssl"), "client.ovpn", "ca.crt"], check=True)
subprocess.run(["bsdtar", "-C", src, "-czf", os.path.join(out, "bsdtar.wgssl"), "client.ovpn", "ca.crt"], check=True)

# A profile with three files in the archive, one it lacks and a binary PKCS#12 identity.
write("referenced.wgssl", gz(tar_bytes([
    ("client.ovpn", "file", b"#tamberlyn name Office\nclient\nremote fw.example 443\nca ca.crt\ncert client.crt\n"
                            b"key client.key\ncrl-verify missing.pem\npkcs12 id.p12\n"),
    ("ca.crt", "file", b"CA\n"), ("client.crt", "file", b"CERT\n"), ("client.key", "file", b"KEY\n"),
    ("id.p12", "file", b"\x00\x01\xff")])))
