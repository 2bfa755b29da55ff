#!/usr/bin/python3
"""PNG files for the reader's tests, written here with struct and zlib only.

Usage: png_fixtures.py OUTDIR. Writes the files and OUTDIR/manifest.txt, one line per file:
    <name> <expected error code> <pixels>
where <pixels> is "pil" when PIL's decoding is the expected image, "same:<name>" when the file must read
as the named one does, "nopix" when only the code matters, or "-" for a refusal.
"""
import random
import struct
import sys
import zlib

OUT = sys.argv[1]
rng = random.Random(1234)
manifest = []


def chunk(kind, data, crc=None):
    c = zlib.crc32(kind + data) if crc is None else crc
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', c & 0xFFFFFFFF)


def ihdr(w, h, depth, ctype, interlace=0, method=0, filt=0):
    return chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ctype, method, filt, interlace))


def channels(ctype):
    return {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]


def row_bytes(w, depth, ctype):
    return (w * depth * channels(ctype) + 7) // 8


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prev, bpp):
    out = bytearray(len(row))
    for x in range(len(row)):
        a = row[x - bpp] if x >= bpp else 0
        b = prev[x]
        c = prev[x - bpp] if x >= bpp else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
        out[x] = (row[x] - pred) & 255
    return bytes([kind]) + bytes(out)


def filtered(rows, depth, ctype, kinds=None):
    bpp = max(1, depth * channels(ctype) // 8)
    data = b''
    prev = bytes(len(rows[0])) if rows else b''
    for i, row in enumerate(rows):
        kind = kinds[i % len(kinds)] if kinds else i % 5
        data += filter_row(kind, row, prev, bpp)
        prev = row
    return data


def random_rows(w, h, depth, ctype, palette_size=None):
    n = row_bytes(w, depth, ctype)
    rows = []
    for _ in range(h):
        if palette_size:
            # indices below the palette size, packed at the depth
            vals = [rng.randrange(palette_size) for _ in range(w)]
            bits = ''.join(format(v, '0%db' % depth) for v in vals)
            bits += '0' * (-len(bits) % 8)
            rows.append(bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))
        else:
            row = bytearray(rng.randrange(256) for _ in range(n))
            used = w * depth * channels(ctype)
            if used % 8:
                row[-1] &= (0xFF << (8 - used % 8)) & 0xFF
            rows.append(bytes(row))
    return rows


ADAM7 = [(8, 8, 0, 0), (8, 8, 0, 4), (8, 4, 4, 0), (4, 4, 0, 2), (4, 2, 2, 0), (2, 2, 0, 1), (2, 1, 1, 0)]


def unpack(row, w, bits):
    if bits >= 8:
        step = bits // 8
        return [row[i * step:(i + 1) * step] for i in range(w)]
    vals = []
    for i in range(w):
        pos = i * bits
        vals.append((row[pos // 8] >> (8 - bits - pos % 8)) & ((1 << bits) - 1))
    return vals


def pack(pixels, bits):
    if bits >= 8:
        return b''.join(pixels)
    s = ''.join(format(v, '0%db' % bits) for v in pixels)
    s += '0' * (-len(s) % 8)
    return bytes(int(s[i:i + 8], 2) for i in range(0, len(s), 8))


def interlaced_data(rows, w, h, depth, ctype):
    bits = depth * channels(ctype)
    pix = [unpack(r, w, bits) for r in rows]
    data = b''
    for (ry, cx, y0, x0) in ADAM7:
        if y0 >= h or x0 >= w:
            continue
        sub = [pack([pix[y][x] for x in range(x0, w, cx)], bits) for y in range(y0, h, ry)]
        data += filtered(sub, depth, ctype)
    return data


def png(parts):
    return b'\x89PNG\r\n\x1a\n' + b''.join(parts)


def save(name, data, code=0, pixels='pil'):
    with open(OUT + '/' + name, 'wb') as f:
        f.write(data)
    manifest.append('%s %d %s' % (name, code, pixels))


def plte(n):
    return chunk(b'PLTE', bytes(rng.randrange(256) for _ in range(3 * n)))


def simple(w, h, depth, ctype, stream=None, extra=(), interlace=0, rows=None, pal=None):
    if rows is None:
        rows = random_rows(w, h, depth, ctype, (1 << depth) if ctype == 3 else None)
    raw = interlaced_data(rows, w, h, depth, ctype) if interlace else filtered(rows, depth, ctype)
    z = zlib.compress(raw, 6) if stream is None else stream(raw)
    parts = [ihdr(w, h, depth, ctype, interlace)]
    if ctype == 3:
        parts.append(pal if pal else plte(1 << depth))
    parts += list(extra)
    parts += [chunk(b'IDAT', z), chunk(b'IEND', b'')]
    return png(parts), rows, raw


# ---- colour types and depths, plain and interlaced ---------------------------------------------------------
for ctype, depths in ((0, (1, 2, 4, 8)), (3, (1, 2, 4, 8)), (2, (8,)), (4, (8,)), (6, (8,))):
    for depth in depths:
        data, _, _ = simple(13, 7, depth, ctype)
        save('type%d_depth%d.png' % (ctype, depth), data)
for (w, h) in ((1, 1), (3, 3), (9, 5), (33, 17)):
    for ctype, depth in ((0, 2), (3, 4), (2, 8), (6, 8), (0, 1)):
        rows = random_rows(w, h, depth, ctype, (1 << depth) if ctype == 3 else None)
        pal = plte(1 << depth) if ctype == 3 else None
        base = 'size%dx%d_type%d_depth%d' % (w, h, ctype, depth)
        save(base + '.png', simple(w, h, depth, ctype, rows=rows, pal=pal)[0])
        save(base + '_adam7.png', simple(w, h, depth, ctype, rows=rows, pal=pal, interlace=1)[0], 0, 'same:' + base + '.png')

# ---- block kinds and stream splits ---------------------------------------------------------------------------
def fixed(raw):
    c = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_FIXED)
    return c.compress(raw) + c.flush()


def flushed(mode):
    def f(raw):
        c = zlib.compressobj(6)
        third = len(raw) // 3
        return c.compress(raw[:third]) + c.flush(mode) + c.compress(raw[third:]) + c.flush()
    return f


def empty_final_stored(raw):
    # the data ends in a non-final block, then an empty final stored block
    c = zlib.compressobj(6)
    body = c.compress(raw) + c.flush(zlib.Z_SYNC_FLUSH)
    return body + b'\x01\x00\x00\xff\xff' + struct.pack('>I', zlib.adler32(raw))


rows = random_rows(40, 30, 8, 2)
for name, stream in (('stored', lambda r: zlib.compress(r, 0)), ('fixed', fixed), ('dynamic', lambda r: zlib.compress(r, 9)),
                     ('syncflush', flushed(zlib.Z_SYNC_FLUSH)), ('fullflush', flushed(zlib.Z_FULL_FLUSH)),
                     ('emptyfinal', empty_final_stored)):
    save('blocks_%s.png' % name, simple(40, 30, 8, 2, stream=stream, rows=rows)[0])
# long matches and runs over the whole window
runs = [bytes([rng.randrange(3)] * 300) for _ in range(200)]
save('blocks_runs.png', simple(100, 200, 8, 2, rows=runs, stream=lambda r: zlib.compress(r, 9))[0])

# ---- IDAT layouts --------------------------------------------------------------------------------------------
data, rows, raw = simple(20, 10, 8, 6)
z = zlib.compress(raw)
head = [ihdr(20, 10, 8, 6)]
save('idat_bytes.png', png(head + [chunk(b'IDAT', z[i:i + 1]) for i in range(len(z))] + [chunk(b'IEND', b'')]))
save('idat_empty_middle.png', png(head + [chunk(b'IDAT', z[:10]), chunk(b'IDAT', b''), chunk(b'IDAT', z[10:]), chunk(b'IEND', b'')]))
save('idat_empty_after.png', png(head + [chunk(b'IDAT', z), chunk(b'IDAT', b''), chunk(b'IEND', b'')]))
save('idat_extra_after.png', png(head + [chunk(b'IDAT', z), chunk(b'IDAT', b'\x00\x01\x02'), chunk(b'tEXt', b'Title\x00x'),
                                         chunk(b'IEND', b'')]))

# ---- alpha and background ----------------------------------------------------------------------------------
clear = [bytes([rng.randrange(256), rng.randrange(256), rng.randrange(256), 0] * 8) for _ in range(4)]
save('alpha_clear.png', simple(8, 4, 8, 6, rows=clear)[0])
save('alpha_clear_white.png', simple(8, 4, 8, 6, rows=clear, extra=[chunk(b'bKGD', struct.pack('>HHH', 255, 255, 255))])[0])
save('alpha_grey_bkgd.png', simple(8, 4, 8, 4, extra=[chunk(b'bKGD', struct.pack('>H', 200))])[0])

# ---- refusals --------------------------------------------------------------------------------------------------
def refuse(name, data, code):
    save(name, data, code, '-')


rows16 = [bytes(rng.randrange(256) for _ in range(12)) for _ in range(3)]
refuse('grey16.png', png([ihdr(6, 3, 16, 0), chunk(b'IDAT', zlib.compress(filtered(rows16, 16, 0))), chunk(b'IEND', b'')]), 19)
refuse('rgba16.png', png([ihdr(2, 3, 16, 6), chunk(b'IDAT', zlib.compress(filtered(rows16, 16, 6))), chunk(b'IEND', b'')]), 19)
refuse('type5.png', png([ihdr(4, 4, 8, 5), chunk(b'IEND', b'')]), 9)
refuse('type7.png', png([ihdr(4, 4, 8, 7), chunk(b'IEND', b'')]), 9)
refuse('rgb_depth4.png', png([ihdr(4, 4, 4, 2), chunk(b'IEND', b'')]), 19)
refuse('depth3.png', png([ihdr(4, 4, 3, 0), chunk(b'IEND', b'')]), 19)
refuse('interlace2.png', png([ihdr(4, 4, 8, 0, interlace=2), chunk(b'IEND', b'')]), 9)

good, rows, raw = simple(10, 6, 8, 0)
z = zlib.compress(raw)
sig, hd = good[:8], ihdr(10, 6, 8, 0)
refuse('bad_ihdr_crc.png', sig + chunk(b'IHDR', struct.pack('>IIBBBBB', 10, 6, 8, 0, 0, 0, 0), crc=1) + good[33:], 22)
refuse('bad_idat_crc.png', png([hd, chunk(b'IDAT', z, crc=7), chunk(b'IEND', b'')]), 22)
save('bad_text_crc.png', png([hd, chunk(b'tEXt', b'Title\x00t', crc=9), chunk(b'IDAT', z), chunk(b'IEND', b'')]), 0, 'same:type0_ref.png')
save('type0_ref.png', png([hd, chunk(b'IDAT', z), chunk(b'IEND', b'')]))
refuse('bad_adler.png', png([hd, chunk(b'IDAT', z[:-4] + bytes(4)), chunk(b'IEND', b'')]), 22)
bad_filter = bytearray(raw)
bad_filter[0] = 5
refuse('filter5.png', png([hd, chunk(b'IDAT', zlib.compress(bytes(bad_filter))), chunk(b'IEND', b'')]), 13)
refuse('chunk_between_idat.png', png([hd, chunk(b'IDAT', z[:8]), chunk(b'tEXt', b'a\x00b'), chunk(b'IDAT', z[8:]), chunk(b'IEND', b'')]), 8)
refuse('fdict.png', png([hd, chunk(b'IDAT', b'\x78\xbb' + z[2:]), chunk(b'IEND', b'')]), 13)
refuse('cinfo8.png', png([hd, chunk(b'IDAT', b'\x88\x98' + z[2:]), chunk(b'IEND', b'')]), 13)
refuse('method7.png', png([hd, chunk(b'IDAT', b'\x77\x9c' + z[2:]), chunk(b'IEND', b'')]), 13)
refuse('no_idat.png', png([hd, chunk(b'IEND', b'')]), 10)
refuse('no_iend.png', png([hd, chunk(b'IDAT', z)]), 8)
refuse('first_not_ihdr.png', png([chunk(b'tEXt', b'a\x00b'), hd, chunk(b'IDAT', z), chunk(b'IEND', b'')]), 8)
refuse('ihdr_short.png', sig + chunk(b'IHDR', struct.pack('>IIBBBB', 10, 6, 8, 0, 0, 0)) + good[33:], 8)
refuse('zero_width.png', png([ihdr(0, 6, 8, 0), chunk(b'IDAT', z), chunk(b'IEND', b'')]), 8)
refuse('huge.png', png([ihdr(1 << 20, 1 << 20, 8, 0), chunk(b'IDAT', z), chunk(b'IEND', b'')]), 2)
refuse('length_2g.png', png([hd]) + struct.pack('>I', 0x80000000) + b'IDAT' + z + b'\0\0\0\0', 8)
refuse('length_past_end.png', png([hd]) + struct.pack('>I', len(z) + 100) + b'IDAT' + z + b'\0\0\0\0', 8)
refuse('data_goes_on_stored.png', png([ihdr(10, 5, 8, 0), chunk(b'IDAT', zlib.compress(raw, 0)), chunk(b'IEND', b'')]), 16)
refuse('stream_short.png', png([ihdr(10, 7, 8, 0), chunk(b'IDAT', z), chunk(b'IEND', b'')]), 13)


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        self.bits += [(value >> i) & 1 for i in range(n)]

    def put_code(self, code, n):  # Huffman codes go most significant bit first
        self.bits += [(code >> (n - 1 - i)) & 1 for i in range(n)]

    def data(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(b[i + k] << k for k in range(8)) for i in range(0, len(b), 8))


def fixed_lit(w, sym):
    if sym < 144:
        w.put_code(0x30 + sym, 8)
    elif sym < 256:
        w.put_code(0x190 + sym - 144, 9)
    elif sym < 280:
        w.put_code(sym - 256, 7)
    else:
        w.put_code(0xC0 + sym - 280, 8)


def fixed_stream(symbols):
    w = Bits()
    w.put(1, 1)
    w.put(1, 2)
    for s in symbols:
        if s[0] == 'lit':
            fixed_lit(w, s[1])
        elif s[0] == 'len':
            fixed_lit(w, s[1])
        elif s[0] == 'dist':
            w.put_code(s[1], 5)
        elif s[0] == 'raw':
            w.put(s[1], s[2])
    return b'\x78\x9c' + w.data() + b'\0\0\0\0'


def fixed_literals(raw):
    w = Bits()
    w.put(1, 1)
    w.put(1, 2)
    for b in raw:
        fixed_lit(w, b)
    fixed_lit(w, 256)
    return b'\x78\x9c' + w.data() + struct.pack('>I', zlib.adler32(raw))


save('fixed_literals.png', png([hd, chunk(b'IDAT', fixed_literals(raw)), chunk(b'IEND', b'')]), 0, 'same:type0_ref.png')
refuse('data_goes_on.png', png([ihdr(10, 5, 8, 0), chunk(b'IDAT', fixed_literals(raw)), chunk(b'IEND', b'')]), 8)
refuse('length_code_286.png', png([hd, chunk(b'IDAT', fixed_stream([('lit', 0), ('lit', 1), ('len', 286)])), chunk(b'IEND', b'')]), 13)
refuse('dist_code_30.png', png([hd, chunk(b'IDAT', fixed_stream([('lit', 0), ('lit', 1), ('len', 257), ('dist', 30)])), chunk(b'IEND', b'')]), 13)
refuse('dist_code_31.png', png([hd, chunk(b'IDAT', fixed_stream([('lit', 0), ('lit', 1), ('len', 257), ('dist', 31)])), chunk(b'IEND', b'')]), 13)
w = Bits()
w.put(1, 1)
w.put(3, 2)
refuse('btype3.png', png([hd, chunk(b'IDAT', b'\x78\x9c' + w.data() + bytes(8)), chunk(b'IEND', b'')]), 13)
w = Bits()
w.put(1, 1)
w.put(0, 2)
refuse('stored_nlen.png', png([hd, chunk(b'IDAT', b'\x78\x9c' + w.data() + b'\x05\x00\x00\x00' + bytes(9)), chunk(b'IEND', b'')]), 13)
# a dynamic block whose first code length is "repeat the previous"
w = Bits()
w.put(1, 1)
w.put(2, 2)
w.put(0, 5)
w.put(0, 5)
w.put(15, 4)  # all 19 code-length lengths
order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
lens = {16: 1, 0: 1}  # two codes of length 1: 16 -> '0'? canonical: symbol 0 gets 0, 16 gets 1
for s in order:
    w.put(lens.get(s, 0), 3)
w.put_code(1, 1)  # symbol 16 first
w.put(0, 2)
refuse('repeat_first.png', png([hd, chunk(b'IDAT', b'\x78\x9c' + w.data() + bytes(8)), chunk(b'IEND', b'')]), 13)

# ---- metadata ----------------------------------------------------------------------------------------------------
meta = [chunk(b'pHYs', struct.pack('>IIB', 3780, 2835, 1)), chunk(b'tIME', struct.pack('>HBBBBB', 2021, 7, 14, 13, 5, 9)),
        chunk(b'tEXt', b'Author\x00J\xe9r\xf4me'), chunk(b'tEXt', b'Description\x00Start'),
        chunk(b'tEXt', b'Comment\x00c1'), chunk(b'tEXt', b'Disclaimer\x00d1'), chunk(b'tEXt', b'Warning\x00w1'),
        chunk(b'tEXt', b'Title\x00T'), chunk(b'tEXt', b'Software\x00S'), chunk(b'tEXt', b'Source\x00H'),
        chunk(b'tEXt', b'Copyright\x00C'), chunk(b'tEXt', b'Creation Time\x00never'), chunk(b'tEXt', b'Empty\x00')]
save('meta.png', simple(4, 4, 8, 2, extra=meta)[0])
save('meta_aspect_badtime.png', simple(4, 4, 8, 2, extra=[chunk(b'pHYs', struct.pack('>IIB', 3, 2, 0)),
                                                           chunk(b'tIME', struct.pack('>HBBBBB', 2021, 13, 14, 13, 5, 9))])[0])
save('meta_short.png', simple(4, 4, 8, 2, extra=[chunk(b'pHYs', b'\0\0\0\1'), chunk(b'tIME', b'\x07'), chunk(b'bKGD', b'\0')])[0], 0,
     'nopix')

with open(OUT + '/manifest.txt', 'w') as f:
    f.write('\n'.join(manifest) + '\n')
