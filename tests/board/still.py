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


def checked_snapshot(board, run, setup):
    """The picture a run of the test's directory wrote with -snap, held to
    its Snapshot line and to the size of its setup line (SETUP: width and
    height first): a PNG of that size, or, from a JPEG camera, a JPEG
    frame as the driver gave it. Returns the file on the host."""
    path, width, height = snapshot_line(run.out)
    name = path.rsplit("/", 1)[-1]
    assert path == board.path(name), f"the picture {path} is not in the test's directory"
    assert (width, height) == tuple(setup[:2]), f"a picture of {width}x{height}, setup {setup}"
    data = board.read(name)
    if name.endswith(".jpg"):
        assert data[:2] == b"\xff\xd8" and data.rstrip(b"\0")[-2:] == b"\xff\xd9", \
            f"{name}: not a JPEG frame"
    else:
        assert name.endswith(".png"), name
        got = read_png(data)
        assert got[:2] == (width, height), f"{name} is {got[0]}x{got[1]}"
    return board.fetch(name)
