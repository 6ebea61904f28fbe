"""The still pictures that -snap writes, read on the host: PNG through
pypng (python3-png), an independent decoder that checks every chunk's CRC
and the zlib stream, and the line that names the picture."""
import re

import png

SNAPSHOT = re.compile(rb"^Snapshot: (\S+) (\d+)x(\d+)$")


def snapshot_line(out):
    """(path, width, height) of the run's one Snapshot line."""
    found = [m for m in map(SNAPSHOT.match, out.splitlines()) if m]
    assert len(found) == 1, f"not one Snapshot line in {out!r}"
    m = found[0]
    return m.group(1).decode(), int(m.group(2)), int(m.group(3))


def read_png(data):
    """(width, height, rows of (R, G, B)) of an 8-bit RGB PNG, which is
    what -snap writes: no alpha, no palette, no other depth."""
    width, height, rows, info = png.Reader(bytes=data).read()
    assert (info["bitdepth"], info["planes"], info["greyscale"], info["alpha"]) == \
        (8, 3, False, False), f"not 8-bit RGB: {info}"
    assert "palette" not in info and not info.get("interlace"), info
    out = []
    for row in rows:
        row = bytes(row)
        out.append([tuple(row[i:i + 3]) for i in range(0, len(row), 3)])
    assert len(out) == height, f"{len(out)} rows of {height}"
    return width, height, out


def first_difference(got, want):
    """Where two pictures (rows of pixels) first differ, for a message."""
    for y, (a, b) in enumerate(zip(got, want)):
        if a != b:
            x = next(i for i, (p, q) in enumerate(zip(a, b)) if p != q) if len(a) == len(b) \
                else min(len(a), len(b))
            return (f"pixel {x},{y}: picture {a[x] if x < len(a) else None}, "
                    f"reference {b[x] if x < len(b) else None}")
    return f"{len(got)} rows against {len(want)}"
