#!/usr/bin/env python3
"""Compares two folders of PNG pictures of the page, pixel by pixel, as
before and after a change that must show nothing new: for each picture of
the first folder, the share of pixels whose colour differs by more than a
small anti-aliasing tolerance in any channel.
  bench/pngdiff.py BEFORE_DIR AFTER_DIR [TOLERANCE] [MAX_SHARE]
Tolerance 16 of 255 per channel, share 0.1 % by default; exit status 1 when
a picture differs beyond them or is missing. Standard library only."""
import os
import struct
import sys
import zlib


def decode(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError(path + ': not a PNG')
    pos, idat, width, height, depth, ctype, interlace = 8, b'', 0, 0, 0, 0, 0
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b'IHDR':
            width, height, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        elif kind == b'IEND':
            break
    channels = {2: 3, 6: 4, 0: 1, 4: 2}.get(ctype)
    if depth != 8 or interlace or not channels:
        raise ValueError(path + ': only 8-bit, non-interlaced grey or RGB(A) pictures')
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def differing(a, b, tolerance):
    wa, ha, ca, ra = a
    wb, hb, cb, rb = b
    if (wa, ha, ca) != (wb, hb, cb):
        return None
    n = 0
    for la, lb in zip(ra, rb):
        if la == lb:
            continue
        for x in range(wa):
            pa, pb = la[x * ca:(x + 1) * ca], lb[x * ca:(x + 1) * ca]
            if any(abs(p - q) > tolerance for p, q in zip(pa, pb)):
                n += 1
    return n / (wa * ha)


def main():
    before, after = sys.argv[1], sys.argv[2]
    tolerance = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    max_share = float(sys.argv[4]) if len(sys.argv) > 4 else 0.001
    bad = 0
    for name in sorted(os.listdir(before)):
        if not name.endswith('.png'):
            continue
        other = os.path.join(after, name)
        if not os.path.exists(other):
            print(f'{name}: missing after')
            bad += 1
            continue
        share = differing(decode(os.path.join(before, name)), decode(other), tolerance)
        verdict = 'size differs' if share is None else f'{share * 100:.3f} % of pixels differ'
        ok = share is not None and share <= max_share
        bad += not ok
        print(f'{name}: {verdict}{"" if ok else "  <-- beyond the tolerance"}')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
