#!/usr/bin/env python3
"""Core-file generator for the simulated appliance web server.

make_core.py OUT [--magic babc|babe] [--skip L] [--reversed] [--chunks N,N,...] [--corrupt KIND]

Writes a core file: the magic word (0xDEAFBABC, or 0xDEAFBABE followed at offset 8 by a word L
and L bytes), then a chain of chunks (a length word w, four bytes, w bytes of data) closed by an
end marker (two zero words). Words are big-endian, or little-endian with --reversed.

Corruptions: zero_skip (BABE with L = 0), bad_end (non-zero word after the closing length),
past_end (the last chunk's length points beyond the file), cut_header (the file ends where a
chunk header should start), cut_word (the file ends two bytes into a chunk header), cut_end (the
file ends inside the end marker).

Prints "VERDICT READS": 36 (valid) or 35 (corrupt), and the 4-byte reads a walker makes.
"""
import argparse
import struct
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument('out')
    p.add_argument('--magic', choices=['babc', 'babe'], default='babc')
    p.add_argument('--skip', type=int, default=16)
    p.add_argument('--reversed', action='store_true')
    p.add_argument('--chunks', default='16,0,40')
    p.add_argument('--corrupt', choices=['zero_skip', 'bad_end', 'past_end', 'cut_header', 'cut_word',
                                         'cut_end'])
    a = p.parse_args()
    fmt = '<I' if a.reversed else '>I'

    def word(v):
        return struct.pack(fmt, v)

    chunks = [int(x) for x in a.chunks.split(',') if x != '']
    body = bytearray()
    reads = 1
    if a.magic == 'babe' or a.corrupt == 'zero_skip':
        skip = 0 if a.corrupt == 'zero_skip' else a.skip
        body += word(0xDEAFBABE) + b'\0\0\0\0' + word(skip) + bytes(skip)
        reads += 1
        if skip == 0:
            body += word(0) + word(0)
            write(a.out, body)
            print(35, reads)
            return
    else:
        body += word(0xDEAFBABC) + b'\0\0\0\0'
    for i, w in enumerate(chunks):
        w = w or 1  # a zero length would end the chain early
        last = i == len(chunks) - 1
        if last and a.corrupt == 'past_end':
            body += word(1 << 20) + b'\0\0\0\0' + bytes(8)
            reads += 1
            write(a.out, body)
            print(35, reads)
            return
        body += word(w) + b'\xa5\xa5\xa5\xa5' + bytes((i + j) & 0xff for j in range(w))
        reads += 1
    if a.corrupt == 'cut_header':
        write(a.out, body)
        print(35, reads)
        return
    if a.corrupt == 'cut_word':
        write(a.out, body + word(0)[:2])
        print(35, reads)
        return
    if a.corrupt == 'cut_end':
        write(a.out, body + word(0) + word(0)[:2])
        print(35, reads + 1)
        return
    body += word(0) + word(7 if a.corrupt == 'bad_end' else 0)
    reads += 2
    write(a.out, body)
    print(35 if a.corrupt == 'bad_end' else 36, reads)


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    sys.exit(main())
