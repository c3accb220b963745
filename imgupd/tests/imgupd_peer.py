#!/usr/bin/env python3
"""Peers of the firmware-update tests.

  imgupd_peer.py serve DIR PORT [--tls CERT KEY] [--slow]
      HTTP(S) server of DIR on 127.0.0.1:PORT; unknown files are 404. With --slow every file
      trickles out 64 bytes every 0.2 s.
  imgupd_peer.py hostile OUTDIR TARGET
      Writes hostile packages made with Python's tarfile: dotdot.tar.gz ("../x"),
      absolute.tar.gz ("/x" under TARGET), symlink.tar.gz (a link to TARGET, then a file
      through it) and hardlink.tar.gz (a hard link to "../x").
"""
import functools
import http.server
import io
import os
import ssl
import sys
import tarfile
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    slow = False

    def copyfile(self, source, outputfile):
        if not self.slow:
            return super().copyfile(source, outputfile)
        while True:
            chunk = source.read(64)
            if not chunk:
                break
            outputfile.write(chunk)
            outputfile.flush()
            time.sleep(0.2)

    def log_message(self, *args):
        pass


def serve(args):
    directory, port = args[0], int(args[1])
    Handler.slow = "--slow" in args
    handler = functools.partial(Handler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    if "--tls" in args:
        i = args.index("--tls")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args[i + 1], args[i + 2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


def add(tar, name, data=b"", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def hostile(args):
    out, target = args[0], args[1]
    cases = {
        "dotdot": [("KVX_FW/install/Metadata", b"m\n"), ("../x", b"evil")],
        "absolute": [("KVX_FW/install/Metadata", b"m\n"), (target + "/x", b"evil")],
        "symlink": [("KVX_FW/l", None, target), ("KVX_FW/l/x", b"evil")],
        "hardlink": [("KVX_FW/install/Metadata", b"m\n"), ("KVX_FW/h", None, "../x", True)],
    }
    for name, members in cases.items():
        with tarfile.open(os.path.join(out, name + ".tar.gz"), "w:gz") as tar:
            for m in members:
                if len(m) == 2:
                    add(tar, m[0], m[1])
                elif len(m) == 3:
                    add(tar, m[0], kind=tarfile.SYMTYPE, link=m[2])
                else:
                    add(tar, m[0], kind=tarfile.LNKTYPE, link=m[2])


if __name__ == "__main__":
    {"serve": serve, "hostile": hostile}[sys.argv[1]](sys.argv[2:])
