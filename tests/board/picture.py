#!/usr/bin/env python3
"""Host-side checks and conversions of the pictures that the board suite
brings back from the target: recordings, framebuffer pages, screen grabs.
The suite calls the functions; the command line is for a look by hand.

  picture.py bars FILE WIDTH HEIGHT FRAMESIZE [Y0 Y1]
      every frame of a YUYV recording holds vivid's 75% colour bars below
      its text overlay, and the overlay changes from frame to frame (with
      Y0 Y1, FILE holds only rows Y0 to Y1 of each frame)
  picture.py pages FB XRES YRES BEFORE FRAME WIDTH HEIGHT [BACKGROUND BW BH]
      page 0 of the dumped virtual screen FB equals page 0 of BEFORE; pages 1
      and 2 hold the RGB565 conversion of the YUYV FRAME at their top-left
      corner and, around it, the conversion of BACKGROUND (or what BEFORE held)
  picture.py png FB XRES YRES PAGE OUT
      writes page PAGE of the dumped RGB565 virtual screen as a PNG
  picture.py uyvy IN OUT
      writes the YUYV recording IN with its bytes in UYVY order to OUT
  picture.py pictures DIR FILE WIDTH HEIGHT FORMAT
      DIR holds frame001.png, frame002.png, ... one for each frame of the
      recording FILE (FORMAT yuyv or uyvy), each the frame's picture as a
      viewer shows it (BT.601, limited range)
  picture.py pages32 FB XRES YRES BEFORE FRAME WIDTH HEIGHT ORDER
      as pages, for a 32 bpp virtual screen whose pixels are the bytes R, G,
      B, X (ORDER rgb) or B, G, R, X (ORDER bgr)
  picture.py grab PPM FRAME WIDTH HEIGHT BITS
      the screen grab PPM (QEMU's screendump) shows the conversion of the
      YUYV FRAME at its top-left corner, compared in the top BITS bits of
      each channel (5 for an RGB565 screen; green keeps one bit more), and
      black everywhere else
  picture.py same BEFORE AFTER
      the two screen grabs are the same picture, and not a dark one
  picture.py ppm2png PPM OUT
      writes the screen grab as a PNG

  The functions behind bars, pages and pages32 also check a band of rows
  (rows=(Y0, Y1)): each file then holds only those rows of each frame or
  page, as a board cuts them out of its own files (see boardlib's
  Board.probe), so that a check needs only a few rows to cross a slow link.
"""
import struct
import sys
import zlib


def rgb_pixel(y, u, v):
    """One pixel's clamped R, G, B as the tool computes them: integer shift
    sums, full range."""
    u -= 128
    v -= 128
    r = y + v + (v >> 2) + (v >> 3) + (v >> 5)
    g = y - ((u >> 2) + (u >> 4) + (u >> 5)) - ((v >> 1) + (v >> 3) + (v >> 4) + (v >> 5))
    b = y + u + (u >> 1) + (u >> 2) + (u >> 6)
    return tuple(min(max(c, 0), 255) for c in (r, g, b))


def rgb565_pixel(y, u, v):
    """One pixel as the tool converts it to RGB565."""
    r, g, b = rgb_pixel(y, u, v)
    return bytes((((g & 0x1C) << 3) | (b >> 3), (r & 0xF8) | (g >> 5)))


def yuyv_to_rgb(frame, width, height):
    """The frame as rows of (R, G, B) tuples."""
    rows = []
    cache = {}
    for j in range(height):
        row = []
        for i in range(0, width * 2, 4):
            unit = bytes(frame[j * width * 2 + i:j * width * 2 + i + 4])
            px = cache.get(unit)
            if px is None:
                y0, u, y1, v = unit
                px = cache[unit] = (rgb_pixel(y0, u, v), rgb_pixel(y1, u, v))
            row += px
        rows.append(row)
    return rows


def _data(src):
    """The bytes of a file given by its path, or the bytes themselves."""
    if isinstance(src, (bytes, bytearray)):
        return bytes(src)
    with open(src, "rb") as f:
        return f.read()


def _name(src, what="the band"):
    """How a message names a file, or data given as bytes."""
    return what if isinstance(src, (bytes, bytearray)) else src


def read_ppm(path):
    data = open(path, "rb").read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        fail(f"{path}: not an 8-bit P6 PPM")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[at + 1:at + 1 + w * h * 3]


def grab(ppm, frame, width, height, bits):
    w, h, px = read_ppm(ppm)
    want = yuyv_to_rgb(open(frame, "rb").read(), width, height)
    shift = 8 - bits
    for y in range(h):
        for x in range(w):
            got = px[(y * w + x) * 3:(y * w + x) * 3 + 3]
            if y < height and x < width:
                exp = want[y][x]
                # RGB565 keeps six bits of green.
                ok = all((got[c] >> (shift - (1 if c == 1 and shift else 0))) ==
                         (exp[c] >> (shift - (1 if c == 1 and shift else 0))) for c in range(3))
                if not ok:
                    fail(f"{ppm}: pixel {x},{y} is {tuple(got)}, the conversion gives {exp}")
            elif any(got):
                fail(f"{ppm}: pixel {x},{y} outside the picture is {tuple(got)}, not black")
    print(f"{ppm}: {w}x{h}, the converted {width}x{height} picture at the top-left, black around")


def pages32(fb, xres, yres, before, frame, width, height, order, rows=None):
    """As pages, at 32 bits per pixel; ROWS as there."""
    y0, y1 = rows or (0, yres)
    psize = xres * (y1 - y0) * 4
    shown, old = _data(fb), _data(before)
    fb = _name(fb, f"rows {y0} to {y1} of the pages")
    if len(shown) < 3 * psize:
        fail(f"{fb}: {len(shown)} bytes, less than three pages")
    if shown[:psize] != old[:psize]:
        fail(f"{fb}: page 0 was written")
    count = max(0, min(height, y1) - y0)
    want = yuyv_to_rgb(_data(frame), width, count)
    idx = (0, 1, 2) if order == "rgb" else (2, 1, 0)
    for p in (1, 2):
        base = p * psize
        for j in range(y1 - y0):
            for x in range(xres):
                at = base + (j * xres + x) * 4
                got = shown[at:at + 4]
                if j < count and x < width:
                    if tuple(got[i] for i in idx) != want[j][x]:
                        fail(f"{fb}: page {p} pixel {x},{y0 + j} is {got.hex()}, the conversion "
                             f"gives {want[j][x]}")
                elif got != old[at:at + 4]:
                    fail(f"{fb}: page {p} pixel {x},{y0 + j} outside the picture was written")
    print(f"{fb}: page 0 untouched, pages 1 and 2 hold the converted {width}x{height} picture")


def same(before, after):
    bw, bh, b = read_ppm(before)
    aw, ah, a = read_ppm(after)
    if (bw, bh, b) != (aw, ah, a):
        fail(f"{after}: {aw}x{ah} differs from {before} ({bw}x{bh})")
    if not any(b):
        fail(f"{before}: the screen is dark, nothing to compare")
    print(f"{after}: the same {aw}x{ah} screen as {before}")


def write_png(out, width, height, rgb_rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rgb_rows, 9)))
        f.write(chunk(b"IEND", b""))


def ppm2png(ppm, out):
    w, h, px = read_ppm(ppm)
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        rows += px[y * w * 3:(y + 1) * w * 3]
    write_png(out, w, h, bytes(rows))


def yuyv_to_rgb565(frame, width, height):
    out = bytearray()
    cache = {}
    for i in range(0, width * height * 2 - 3, 4):
        unit = bytes(frame[i:i + 4])
        px = cache.get(unit)
        if px is None:
            y0, u, y1, v = unit
            px = cache[unit] = rgb565_pixel(y0, u, v) + rgb565_pixel(y1, u, v)
        out += px
    return bytes(out)


class PictureError(AssertionError):
    """What a picture check found wrong."""


def fail(msg):
    raise PictureError(msg)


def bars(path, width, height, framesize, rows=None):
    """Every frame holds the colour bars below the overlay, the same in each
    frame, and the overlay changes. With ROWS (Y0, Y1) PATH holds only rows
    Y0 to Y1 of each frame (Y1 the last row of the picture, where the bars
    are read): frames are compared on the band's rows below the overlay,
    and whether the overlay changes can only be seen where the band
    reaches into it."""
    data = _data(path)
    y0, y1 = rows or (0, height)
    path = _name(path, f"rows {y0} to {y1} of the frames")
    line = width * 2
    if rows is not None:
        if y1 != height or not 0 <= y0 < y1:
            raise ValueError(f"a band of rows {y0}..{y1} does not end at the picture's last row")
        framesize = (y1 - y0) * line
    if not data or len(data) % framesize:
        fail(f"{path}: {len(data)} bytes, not a whole number of {framesize}-byte frames")
    frames = [data[i:i + framesize] for i in range(0, len(data), framesize)]
    # The overlay takes the top of the picture; the bottom quarter is bars only.
    band = range(max(height * 3 // 4, y0) - y0, height - y0)
    first = frames[0]
    for n, f in enumerate(frames):
        if any(f[r * line:(r + 1) * line] != first[r * line:(r + 1) * line] for r in band):
            fail(f"{path}: frame {n} differs from frame 0 below the overlay")
    row = first[(height - 1 - y0) * line:(height - y0) * line]
    colours = []
    bar = width // 8
    for b in range(8):
        units = {row[x * 2:x * 2 + 4] for x in range(b * bar, (b + 1) * bar, 2)}
        if len(units) != 1:
            fail(f"{path}: bar {b} is not of one colour: {sorted(units)[:4]}")
        colours.append(units.pop())
    lumas = [c[0] for c in colours]
    if lumas != sorted(lumas, reverse=True) or len(set(colours)) != 8:
        fail(f"{path}: not the colour bars: {[c.hex() for c in colours]}")
    if abs(colours[0][1] - 128) > 2 or abs(colours[0][3] - 128) > 2 or colours[7][0] > 32:
        fail(f"{path}: first bar not grey or last not black: {colours[0].hex()} {colours[7].hex()}")
    changed = sum(1 for a, b in zip(frames, frames[1:]) if a != b)
    if len(frames) > 1 and changed == 0 and y0 < height * 3 // 4:
        fail(f"{path}: all {len(frames)} frames are the same: the overlay never changed")
    print(f"{path}: {len(frames)} frames of colour bars, {changed} changes between frames")


def place(page, picture, width, height, xres, rows=None):
    """PICTURE (rows of WIDTH pixels) at the top-left corner of PAGE (rows
    of XRES): both whole, or both the rows Y0 to Y1 of ROWS."""
    y0, y1 = rows or (0, height)
    for j in range(max(0, min(height, y1) - y0)):
        page[j * xres * 2:j * xres * 2 + width * 2] = picture[j * width * 2:(j + 1) * width * 2]


def _converted(frame, width, height, rows):
    """The RGB565 conversion of FRAME's rows in ROWS (FRAME holds those rows)."""
    y0, y1 = rows or (0, height)
    return yuyv_to_rgb565(_data(frame), width, max(0, min(height, y1) - y0))


def pages(fb, xres, yres, before, frame, width, height, background=None, bw=0, bh=0,
          rows=None):
    """With ROWS (Y0, Y1), FB and BEFORE hold rows Y0 to Y1 of each of
    their first three pages, FRAME and BACKGROUND the same rows of their
    pictures (fewer where a picture ends above Y1, none below it)."""
    y0, y1 = rows or (0, yres)
    psize = xres * (y1 - y0) * 2
    shown, old = _data(fb), _data(before)
    fb, frame_name = _name(fb, f"rows {y0} to {y1} of the pages"), _name(frame, "the frame")
    if len(shown) < 3 * psize:
        fail(f"{fb}: {len(shown)} bytes, less than three pages")
    if shown[:psize] != old[:psize]:
        fail(f"{fb}: page 0 was written")
    for p in (1, 2):
        want = bytearray(old[p * psize:(p + 1) * psize])
        if background:
            place(want, _converted(background, bw, bh, rows), bw, bh, xres, rows)
        place(want, _converted(frame, width, height, rows), width, height, xres, rows)
        got = shown[p * psize:(p + 1) * psize]
        if got != want:
            first = next(i for i in range(psize) if got[i] != want[i])
            fail(f"{fb}: page {p} differs from the conversion of {frame_name} first at line "
                 f"{y0 + first // (xres * 2)}, pixel {first % (xres * 2) // 2}")
    print(f"{fb}: page 0 untouched, pages 1 and 2 hold the converted {width}x{height} picture")


def png(fb, xres, yres, page, out):
    data = open(fb, "rb").read()
    start = page * xres * yres * 2
    rows = bytearray()
    for j in range(yres):
        rows.append(0)
        for i in range(xres):
            (p,) = struct.unpack_from("<H", data, start + (j * xres + i) * 2)
            r, g, b = p >> 11, (p >> 5) & 0x3F, p & 0x1F
            rows += bytes(((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", xres, yres, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        f.write(chunk(b"IEND", b""))


def to_uyvy(src, dst):
    data = bytearray(open(src, "rb").read())
    data[0::2], data[1::2] = data[1::2], data[0::2]
    open(dst, "wb").write(bytes(data))


def read_png(path):
    """The pixels of an 8-bit RGB PNG without interlace, as rows of bytes."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path}: not a PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack_from(">I", data, pos)
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += n + 12
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour != 2 or interlace:
        fail(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}: not 8-bit RGB")
    raw = zlib.decompress(idat)
    stride = width * 3
    rows, prev = [], bytearray(stride)
    for j in range(height):
        kind = raw[j * (stride + 1)]
        line = bytearray(raw[j * (stride + 1) + 1:(j + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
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
    return width, height, rows


def viewer_rgb(y, u, v):
    """BT.601 at limited range, as a viewer reads raw 4:2:2 video."""
    y, u, v = 1.164 * (y - 16), u - 128, v - 128
    return tuple(min(max(int(round(c)), 0), 255)
                 for c in (y + 1.596 * v, y - 0.392 * u - 0.813 * v, y + 2.017 * u))


def pictures(folder, path, width, height, fmt):
    import os
    framesize = width * height * 2
    data = open(path, "rb").read()
    count = len(data) // framesize
    if count == 0 or len(data) % framesize:
        fail(f"{path}: {len(data)} bytes, not whole frames of {framesize}")
    names = sorted(n for n in os.listdir(folder) if n.endswith(".png"))
    want = [f"frame{i:03d}.png" for i in range(1, count + 1)]
    if names != want:
        fail(f"{folder}: {len(names)} pictures for {count} frames: {names[:3]}...")
    order = (0, 1, 2, 3) if fmt == "yuyv" else (1, 0, 3, 2)  # Y0 U Y1 V positions
    worst = 0
    for n in sorted({0, count // 2, count - 1}):
        w, h, rows = read_png(os.path.join(folder, want[n]))
        if (w, h) != (width, height):
            fail(f"{want[n]}: {w}x{h}, expected {width}x{height}")
        frame = data[n * framesize:(n + 1) * framesize]
        for j in range(height):
            line = frame[j * width * 2:(j + 1) * width * 2]
            for x in range(0, width, 2):
                unit = line[x * 2:x * 2 + 4]
                y0, u, y1, v = (unit[k] for k in order)
                for k, yy in ((0, y0), (1, y1)):
                    got = rows[j][(x + k) * 3:(x + k) * 3 + 3]
                    # Rounding in the viewer's fixed-point arithmetic
                    # accounts for a step or two; a wrong layout, size or
                    # byte order for far more.
                    e = max(abs(a - b) for a, b in zip(got, viewer_rgb(yy, u, v)))
                    worst = max(worst, e)
                    if e > 3:
                        fail(f"{want[n]}: pixel {x + k},{j} is {tuple(got)}, frame {n} gives "
                             f"{viewer_rgb(yy, u, v)}")
    print(f"{folder}: {count} pictures of {width}x{height} {fmt} frames match their frames "
          f"(largest difference {worst})")


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "bars":
        bars(args[0], *map(int, args[1:4]), rows=tuple(map(int, args[4:6])) or None)
    elif cmd == "pages":
        extra = [args[7], int(args[8]), int(args[9])] if len(args) > 7 else []
        pages(args[0], int(args[1]), int(args[2]), args[3], args[4], int(args[5]), int(args[6]),
              *extra)
    elif cmd == "uyvy":
        to_uyvy(args[0], args[1])
    elif cmd == "pictures":
        pictures(args[0], args[1], int(args[2]), int(args[3]), args[4])
    elif cmd == "png":
        png(args[0], int(args[1]), int(args[2]), int(args[3]), args[4])
    elif cmd == "pages32":
        pages32(args[0], int(args[1]), int(args[2]), args[3], args[4], int(args[5]), int(args[6]),
                args[7])
    elif cmd == "grab":
        grab(args[0], args[1], int(args[2]), int(args[3]), int(args[4]))
    elif cmd == "same":
        same(args[0], args[1])
    elif cmd == "ppm2png":
        ppm2png(args[0], args[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except PictureError as e:
        print("FAIL:", e)
        sys.exit(1)
