"""The reference conversion of every pixel format the tool shows, written
from the definitions of README's "Formats shown" rather than from the
tool's code: a recorded frame in, rows of (R, G, B) out, then packed as a
screen layout holds them. `python3 formats.py` checks it against a few
cases worked out by hand from those definitions."""

# fourcc: (family, memory planes, colour planes, chroma subsampling
# (horizontal, vertical), bits, luma block (pixels, bytes), order). The
# order is, for packed 4:2:2, the byte of Y0, U, Y1 and V in a unit; for
# packed 4:4:4 the byte of Y, U and V; for 24- and 32-bit RGB the byte of R,
# G and B; 1 for the formats whose chroma is V before U; for Bayer where red
# is in the 2x2 tile (0 top-left, 1 top-right, 2 bottom-left, 3
# bottom-right). The byte orders are V4L2's.
FORMATS = {
    'YUYV': ('422', 1, 1, 2, 1, 8, 2, 4, (0, 1, 2, 3)),
    'UYVY': ('422', 1, 1, 2, 1, 8, 2, 4, (1, 0, 3, 2)),
    'YVYU': ('422', 1, 1, 2, 1, 8, 2, 4, (0, 3, 2, 1)),
    'VYUY': ('422', 1, 1, 2, 1, 8, 2, 4, (1, 2, 3, 0)),
    'YUV4': ('444', 1, 1, 1, 1, 8, 1, 4, (2, 1, 0)),
    'AYUV': ('444', 1, 1, 1, 1, 8, 1, 4, (1, 2, 3)),
    'XYUV': ('444', 1, 1, 1, 1, 8, 1, 4, (1, 2, 3)),
    'VUYA': ('444', 1, 1, 1, 1, 8, 1, 4, (2, 1, 0)),
    'VUYX': ('444', 1, 1, 1, 1, 8, 1, 4, (2, 1, 0)),
    'YUVA': ('444', 1, 1, 1, 1, 8, 1, 4, (0, 1, 2)),
    'YUVX': ('444', 1, 1, 1, 1, 8, 1, 4, (0, 1, 2)),
    'NV12': ('sp', 1, 2, 2, 2, 8, 1, 1, (0,)), 'NV21': ('sp', 1, 2, 2, 2, 8, 1, 1, (1,)),
    'NV16': ('sp', 1, 2, 2, 1, 8, 1, 1, (0,)), 'NV61': ('sp', 1, 2, 2, 1, 8, 1, 1, (1,)),
    'NV24': ('sp', 1, 2, 1, 1, 8, 1, 1, (0,)), 'NV42': ('sp', 1, 2, 1, 1, 8, 1, 1, (1,)),
    'NM12': ('sp', 2, 2, 2, 2, 8, 1, 1, (0,)), 'NM21': ('sp', 2, 2, 2, 2, 8, 1, 1, (1,)),
    'NM16': ('sp', 2, 2, 2, 1, 8, 1, 1, (0,)), 'NM61': ('sp', 2, 2, 2, 1, 8, 1, 1, (1,)),
    'YU12': ('p', 1, 3, 2, 2, 8, 1, 1, (0,)), 'YV12': ('p', 1, 3, 2, 2, 8, 1, 1, (1,)),
    '422P': ('p', 1, 3, 2, 1, 8, 1, 1, (0,)),
    'YM12': ('p', 3, 3, 2, 2, 8, 1, 1, (0,)), 'YM21': ('p', 3, 3, 2, 2, 8, 1, 1, (1,)),
    'YM16': ('p', 3, 3, 2, 1, 8, 1, 1, (0,)), 'YM61': ('p', 3, 3, 2, 1, 8, 1, 1, (1,)),
    'GREY': ('luma', 1, 1, 1, 1, 8, 1, 1, ()), 'Y10 ': ('luma', 1, 1, 1, 1, 10, 1, 2, ()),
    'Y12 ': ('luma', 1, 1, 1, 1, 12, 1, 2, ()), 'Y16 ': ('luma', 1, 1, 1, 1, 16, 1, 2, ()),
    'RGBP': ('rgb16', 1, 1, 1, 1, 5, 1, 2, ()),
    'AR12': ('rgb16', 1, 1, 1, 1, 4, 1, 2, ()), 'XR12': ('rgb16', 1, 1, 1, 1, 4, 1, 2, ()),
    'RGB3': ('rgb', 1, 1, 1, 1, 8, 1, 3, (0, 1, 2)), 'BGR3': ('rgb', 1, 1, 1, 1, 8, 1, 3, (2, 1, 0)),
    'BA24': ('rgb', 1, 1, 1, 1, 8, 1, 4, (1, 2, 3)), 'BX24': ('rgb', 1, 1, 1, 1, 8, 1, 4, (1, 2, 3)),
    'AR24': ('rgb', 1, 1, 1, 1, 8, 1, 4, (2, 1, 0)), 'XR24': ('rgb', 1, 1, 1, 1, 8, 1, 4, (2, 1, 0)),
    'RA24': ('rgb', 1, 1, 1, 1, 8, 1, 4, (3, 2, 1)), 'RX24': ('rgb', 1, 1, 1, 1, 8, 1, 4, (3, 2, 1)),
    'AB24': ('rgb', 1, 1, 1, 1, 8, 1, 4, (0, 1, 2)), 'XB24': ('rgb', 1, 1, 1, 1, 8, 1, 4, (0, 1, 2)),
    'RGB4': ('rgb', 1, 1, 1, 1, 8, 1, 4, (1, 2, 3)), 'BGR4': ('rgb', 1, 1, 1, 1, 8, 1, 4, (2, 1, 0)),
}
for _name, _red, _bits, _bpx, _bb in (
        ('RGGB', 0, 8, 1, 1), ('GRBG', 1, 8, 1, 1), ('GBRG', 2, 8, 1, 1), ('BA81', 3, 8, 1, 1),
        ('RG10', 0, 10, 1, 2), ('BA10', 1, 10, 1, 2), ('GB10', 2, 10, 1, 2), ('BG10', 3, 10, 1, 2),
        ('RG12', 0, 12, 1, 2), ('BA12', 1, 12, 1, 2), ('GB12', 2, 12, 1, 2), ('BG12', 3, 12, 1, 2),
        ('RG16', 0, 16, 1, 2), ('GR16', 1, 16, 1, 2), ('GB16', 2, 16, 1, 2), ('BYR2', 3, 16, 1, 2),
        ('pRAA', 0, 10, 4, 5), ('pgAA', 1, 10, 4, 5), ('pGAA', 2, 10, 4, 5), ('pBAA', 3, 10, 4, 5)):
    FORMATS[_name] = ('bayer', 1, 1, 1, 1, _bits, _bpx, _bb, (_red,))


def clamp(c):
    return 0 if c < 0 else (255 if c > 255 else c)


def yuv_rgb(y, u, v):
    u -= 128
    v -= 128
    r = y + v + (v >> 2) + (v >> 3) + (v >> 5)
    g = y - ((u >> 2) + (u >> 4) + (u >> 5)) - ((v >> 1) + (v >> 3) + (v >> 4) + (v >> 5))
    b = y + u + (u >> 1) + (u >> 2) + (u >> 6)
    return clamp(r), clamp(g), clamp(b)


def top8(v, bits):
    return (v & ((1 << bits) - 1)) >> (bits - 8)


def planes_of(data, fmt, width, height, strides):
    """The colour planes (bytes, line distance) of a frame recorded as its
    memory planes back to back. strides: the driver's bytesperline of each
    memory plane; the chroma lines of a one-buffer format follow from the
    luma's (half of it for 4:2:0 and 4:2:2 planar, as long for NV12 and
    NV16, twice for NV24), as V4L2 defines them."""
    fam, mem, planes, hs, vs, bits, bpx, bb, order = FORMATS[fmt]
    crow = -(-height // vs)
    cbytes = 2 if planes == 2 else 1
    s0 = strides[0]
    out = [(data[:s0 * height], s0)]
    pos = s0 * height
    for p in range(1, planes):
        s = strides[p] if mem > 1 else s0 * cbytes // hs
        out.append((data[pos:pos + s * crow], s))
        pos += s * crow
    if pos > len(data):
        raise ValueError(f"{fmt} {width}x{height}: {len(data)} bytes, the planes need {pos}")
    return out


def to_rgb(data, fmt, width, height, strides):
    """Rows of (R, G, B) for the frame, by README's definitions."""
    fam, mem, planes, hs, vs, bits, bpx, bb, order = FORMATS[fmt]
    pl = planes_of(data, fmt, width, height, strides)
    d0, s0 = pl[0]
    rows = []
    cache = {}

    def yuv(y, u, v):
        k = (y, u, v)
        r = cache.get(k)
        if r is None:
            r = cache[k] = yuv_rgb(y, u, v)
        return r

    if fam == 'bayer':
        return bayer_rgb(d0, s0, width, height, bits, bpx, order[0])
    for j in range(height):
        row = []
        base = j * s0
        for i in range(width):
            if fam == '422':
                unit = base + (i // 2) * 4
                yb = order[0] if i % 2 == 0 else order[2]
                y = d0[unit + yb]
                if (i | 1) < width:
                    u, v = d0[unit + order[1]], d0[unit + order[3]]
                else:
                    # A lone last pixel: the half unit holds its luma and
                    # one chroma sample; the other comes from the pair
                    # before it, 128 without one.
                    u = d0[unit + order[1]] if order[1] < 2 else (d0[unit - 4 + order[1]] if i > 0 else 128)
                    v = d0[unit + order[3]] if order[3] < 2 else (d0[unit - 4 + order[3]] if i > 0 else 128)
                row.append(yuv(y, u, v))
            elif fam == '444':
                p = base + i * 4
                row.append(yuv(d0[p + order[0]], d0[p + order[1]], d0[p + order[2]]))
            elif fam == 'sp':
                d1, s1 = pl[1]
                c = (j // vs) * s1 + (i // hs) * 2
                a, b = d1[c], d1[c + 1]
                u, v = (a, b) if order[0] == 0 else (b, a)
                row.append(yuv(d0[base + i], u, v))
            elif fam == 'p':
                (d1, s1), (d2, s2) = pl[1], pl[2]
                c1 = (j // vs) * s1 + i // hs
                c2 = (j // vs) * s2 + i // hs
                a, b = d1[c1], d2[c2]
                u, v = (a, b) if order[0] == 0 else (b, a)
                row.append(yuv(d0[base + i], u, v))
            elif fam == 'luma':
                if bits == 8:
                    g = d0[base + i]
                else:
                    g = top8(d0[base + 2 * i] | d0[base + 2 * i + 1] << 8, bits)
                row.append((g, g, g))
            elif fam == 'rgb16':
                w = d0[base + 2 * i] | d0[base + 2 * i + 1] << 8
                if bits == 5:
                    r5, g6, b5 = w >> 11, (w >> 5) & 63, w & 31
                    row.append(((r5 << 3) | (r5 >> 2), (g6 << 2) | (g6 >> 4), (b5 << 3) | (b5 >> 2)))
                else:
                    row.append((((w >> 8) & 15) * 17, ((w >> 4) & 15) * 17, (w & 15) * 17))
            elif fam == 'rgb':
                p = base + i * bb
                row.append((d0[p + order[0]], d0[p + order[1]], d0[p + order[2]]))
        rows.append(row)
    return rows


def bayer_rgb(d, stride, width, height, bits, bpx, red):
    def sample(x, y):
        if bpx == 4:
            return d[y * stride + (x // 4) * 5 + x % 4]
        if bits == 8:
            return d[y * stride + x]
        p = y * stride + 2 * x
        return top8(d[p] | d[p + 1] << 8, bits)

    def refl(c, n):
        if n == 1:
            return 0
        if c < 0:
            return -c
        if c >= n:
            return 2 * n - 2 - c
        return c

    s = [[sample(x, y) for x in range(width)] for y in range(height)]
    xr, yr = red & 1, red >> 1
    rows = []
    for y in range(height):
        row = []
        ya, yb = refl(y - 1, height), refl(y + 1, height)
        for x in range(width):
            xa, xb = refl(x - 1, width), refl(x + 1, width)
            c = s[y][x]
            n, so, w, e = s[ya][x], s[yb][x], s[y][xa], s[y][xb]
            diag = (s[ya][xa] + s[ya][xb] + s[yb][xa] + s[yb][xb] + 2) >> 2
            cross = (n + so + w + e + 2) >> 2
            hor, ver = (w + e + 1) >> 1, (n + so + 1) >> 1
            red_row = (y & 1) == yr
            red_col = (x & 1) == xr
            if red_row and red_col:
                row.append((c, cross, diag))
            elif not red_row and not red_col:
                row.append((diag, cross, c))
            elif red_row:
                row.append((hor, c, ver))
            else:
                row.append((ver, c, hor))
        rows.append(row)
    return rows


def pack(rgb, layout):
    """One pixel as the screen layout holds it: rgb565, xrgb8888 (bytes B,
    G, R, X) or xbgr8888 (bytes R, G, B, X)."""
    r, g, b = rgb
    if layout == 'rgb565':
        return bytes((((g & 0x1C) << 3) | (b >> 3), (r & 0xF8) | (g >> 5)))
    if layout == 'xrgb8888':
        return bytes((b, g, r, 0xFF))
    return bytes((r, g, b, 0xFF))


# The layout of vfb's pixels at each depth: RGB565 at 16 bpp; at 32 bpp red
# at bit 0, green at 8, blue at 16 (the bytes R, G, B, X).
VFB_LAYOUTS = {16: 'rgb565', 32: 'xbgr8888'}


def picture(rows, layout):
    """The rows packed in the layout, line after line without padding."""
    cache = {}
    out = bytearray()
    for row in rows:
        for px in row:
            b = cache.get(px)
            if b is None:
                b = cache[px] = pack(px, layout)
            out += b
    return bytes(out)


def _check(cond, what):
    if not cond:
        raise AssertionError(what)


def self_test():
    # Y alone where U and V are 128; the shift sums at a few U and V.
    _check(all(yuv_rgb(y, 128, 128) == (y, y, y) for y in range(256)), "grey")
    _check(yuv_rgb(100, 128, 255) == (255, 100 - (63 + 15 + 7 + 3), 100), "v = 127")
    _check(yuv_rgb(100, 0, 128) == (100, 100 + 32 + 8 + 4, 0), "u = -128")
    _check(yuv_rgb(100, 127, 127) == (96, 107, 96), "u = v = -1: shifts round down")
    # One 2x2 picture written in every YUV family gives the same pixels.
    ys, u, v = (16, 80, 160, 235), 90, 200
    expect = [[yuv_rgb(ys[0], u, v), yuv_rgb(ys[1], u, v)],
              [yuv_rgb(ys[2], u, v), yuv_rgb(ys[3], u, v)]]
    luma = bytes(ys)
    frames = {
        'YUYV': (bytes((ys[0], u, ys[1], v, ys[2], u, ys[3], v)), (4,)),
        'UYVY': (bytes((u, ys[0], v, ys[1], u, ys[2], v, ys[3])), (4,)),
        'YVYU': (bytes((ys[0], v, ys[1], u, ys[2], v, ys[3], u)), (4,)),
        'VYUY': (bytes((v, ys[0], u, ys[1], v, ys[2], u, ys[3])), (4,)),
        'NV12': (luma + bytes((u, v)), (2,)), 'NV21': (luma + bytes((v, u)), (2,)),
        'NV16': (luma + bytes((u, v, u, v)), (2,)), 'NV61': (luma + bytes((v, u, v, u)), (2,)),
        'NV24': (luma + bytes((u, v) * 4), (2,)), 'NV42': (luma + bytes((v, u) * 4), (2,)),
        'YU12': (luma + bytes((u, v)), (2,)), 'YV12': (luma + bytes((v, u)), (2,)),
        '422P': (luma + bytes((u, u, v, v)), (2,)),
        'NM12': (luma + bytes((u, v)), (2, 2)), 'NM21': (luma + bytes((v, u)), (2, 2)),
        'NM16': (luma + bytes((u, v, u, v)), (2, 2)), 'NM61': (luma + bytes((v, u, v, u)), (2, 2)),
        'YM12': (luma + bytes((u, v)), (2, 1, 1)), 'YM21': (luma + bytes((v, u)), (2, 1, 1)),
        'YM16': (luma + bytes((u, u, v, v)), (2, 1, 1)),
        'YM61': (luma + bytes((v, v, u, u)), (2, 1, 1)),
    }
    for name, (y, u4, v4) in (('YUV4', (2, 1, 0)), ('AYUV', (1, 2, 3)), ('XYUV', (1, 2, 3)),
                              ('VUYA', (2, 1, 0)), ('VUYX', (2, 1, 0)), ('YUVA', (0, 1, 2)),
                              ('YUVX', (0, 1, 2))):
        f = bytearray()
        for k in range(4):
            px = bytearray(4)
            px[y], px[u4], px[v4] = ys[k], u, v
            f += px
        frames[name] = (bytes(f), (8,))
    for name, (data, strides) in frames.items():
        _check(to_rgb(data, name, 2, 2, strides) == expect, name)
    # Every 32-bit RGB order, and the 24-bit ones, give the same pixels.
    rgb = [(10, 20, 30), (40, 50, 60)]
    for name in ('RGB3', 'BGR3', 'BA24', 'BX24', 'AR24', 'XR24', 'RA24', 'RX24', 'AB24',
                 'XB24', 'RGB4', 'BGR4'):
        order, bb = FORMATS[name][8], FORMATS[name][7]
        f = bytearray()
        for px in rgb:
            b = bytearray(bb)
            for c in range(3):
                b[order[c]] = px[c]
            f += b
        _check(to_rgb(bytes(f), name, 2, 1, (2 * bb,)) == [rgb], name)
    # Widened channels: RGB565 through an RGB565 screen is unchanged.
    word = (0b10110 << 11) | (0b011011 << 5) | 0b00101
    got = to_rgb(word.to_bytes(2, 'little'), 'RGBP', 1, 1, (2,))
    _check(pack(got[0][0], 'rgb565') == word.to_bytes(2, 'little'), "RGBP")
    _check(to_rgb(bytes((0x5A, 0xF3)), 'AR12', 1, 1, (2,)) == [[(0x33, 0x55, 0xAA)]], "AR12")
    # Deeper luma: the low 10, 12 or 16 bits of a little-endian word, top 8.
    _check(to_rgb(bytes((0xFF, 0xFE)), 'Y10 ', 1, 1, (2,)) == [[(0xBF,) * 3]], "Y10")
    _check(to_rgb(bytes((0x34, 0xF2)), 'Y12 ', 1, 1, (2,)) == [[(0x23,) * 3]], "Y12")
    _check(to_rgb(bytes((0x34, 0x12)), 'Y16 ', 1, 1, (2,)) == [[(0x12,) * 3]], "Y16")
    # The demosaic of a 2x2 RGGB tile, each neighbour reflected into it.
    tile = bytes((100, 50, 60, 200))
    _check(to_rgb(tile, 'RGGB', 2, 2, (2,)) == [[(100, 55, 200), (100, 50, 200)],
                                                 [(100, 60, 200), (100, 55, 200)]], "RGGB")
    # The other orders are the same tile seen from another corner.
    for name, t in (('GRBG', (50, 100, 200, 60)), ('GBRG', (60, 200, 100, 50)),
                    ('BA81', (200, 60, 50, 100))):
        got = to_rgb(bytes(t), name, 2, 2, (2,))
        want = to_rgb(tile, 'RGGB', 2, 2, (2,))
        flip = [[want[j ^ (t.index(100) >> 1)][i ^ (t.index(100) & 1)] for i in range(2)]
                for j in range(2)]
        _check(got == flip, name)
    # One pixel wide and high: every neighbour is the sample itself.
    _check(to_rgb(bytes((77,)), 'BA81', 1, 1, (1,)) == [[(77, 77, 77)]], "1x1")
    # Deeper Bayer and the MIPI-packed groups come to the 8-bit picture.
    import random
    rnd = random.Random(1)
    w, h = 8, 4
    ten = [rnd.randrange(1024) for _ in range(w * h)]
    eight = to_rgb(bytes(s >> 2 for s in ten), 'RGGB', w, h, (w,))
    words = b''.join((s | rnd.randrange(64) << 10).to_bytes(2, 'little') for s in ten)
    _check(to_rgb(words, 'RG10', w, h, (2 * w,)) == eight, "RG10")
    packed = bytearray()
    for k in range(0, w * h, 4):
        g = ten[k:k + 4]
        packed += bytes(s >> 2 for s in g) + bytes((sum((s & 3) << (2 * n) for n, s in enumerate(g)),))
    _check(to_rgb(bytes(packed), 'pRAA', w, h, (w * 5 // 4,)) == eight, "pRAA")
    sixteen = b''.join((s << 6 | rnd.randrange(64)).to_bytes(2, 'little') for s in ten)
    _check(to_rgb(sixteen, 'RG16', w, h, (2 * w,)) == eight, "RG16")
    _check(pack((0x12, 0x34, 0x56), 'rgb565') == bytes((0xAA, 0x11)), "rgb565")
    _check(pack((1, 2, 3), 'xbgr8888') == bytes((1, 2, 3, 0xFF)), "xbgr8888")
    _check(pack((1, 2, 3), 'xrgb8888') == bytes((3, 2, 1, 0xFF)), "xrgb8888")


if __name__ == "__main__":
    self_test()
    print("formats.py: the reference conversion agrees with the worked cases")
