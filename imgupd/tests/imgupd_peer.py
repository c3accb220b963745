#!/usr/bin/env python3
"""Peers of the firmware-update tests.

  imgupd_peer.py serve DIR PORT [--tls CERT KEY] [--slow]
      HTTP(S) server of DIR on 127.0.0.1:PORT; unknown files are 404. With --slow every file
      trickles out 64 bytes every 0.2 s. /silent.tar.gz is accepted and never answered;
      /endless.tar.gz is a 200 answer whose body never ends.
  imgupd_peer.py hostile OUTDIR TARGET
      Writes hostile packages made with Python's tarfile: dotdot.tar.gz ("../x"),
      absolute.tar.gz ("/x" under TARGET), symlink.tar.gz (a link to TARGET, then a file
      through it) and hardlink.tar.gz (a hard link to "../x").
  imgupd_peer.py bomb OUT.tar.gz MIB
      A small gzip file that unpacks to a tar holding one MIB MiB member of zeros.
  imgupd_peer.py peak PROGRAM ARGS...
      Runs PROGRAM, prints "peak <KiB>" (its largest resident size, its children's included) and
      exits with its exit status.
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

    def do_GET(self):
        if self.path == "/silent.tar.gz":
            time.sleep(3600)
            return
        if self.path == "/endless.tar.gz":
            self.send_response(200)
            self.send_header("Content-Type", "application/gzip")
            self.end_headers()
            chunk = b"\0" * (1 << 16)
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        return super().do_GET()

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
        # Package files that are no regular files: their Metadata a link to an endless device
        # or to a FIFO nobody writes.
        "zero_metadata": [("KVX_FW/install/Metadata", None, "/dev/zero")],
        "fifo_metadata": [("KVX_FW/install/Metadata", None, target + "/fifo")],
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


def bomb(args):
    out, size = args[0], int(args[1]) << 20

    class Zeros(io.RawIOBase):
        left = size

        def readable(self):
            return True

        def readinto(self, b):
            n = min(len(b), self.left)
            b[:n] = bytes(n)
            self.left -= n
            return n

    with tarfile.open(out, "w:gz", compresslevel=1) as tar:
        info = tarfile.TarInfo("KVX_FW/jffs2_rootfs.img")
        info.size = size
        tar.addfile(info, io.BufferedReader(Zeros(), 1 << 20))


def peak(args):
    import resource
    import subprocess
    code = subprocess.call(args)
    print("peak %d" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, flush=True)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    {"serve": serve, "hostile": hostile, "bomb": bomb, "peak": peak}[sys.argv[1]](sys.argv[2:])
