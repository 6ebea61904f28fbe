"""Record mode on vivid: whole frames of the pattern in the file, for each
pass of -loop, on each buffer type and allocator; and a look at a recording
with README's own ffmpeg command lines, run on the host as a user would.

Where the board's files come to the host (QEMU's share, SSH) a recording
is checked whole, here. Where they would cross a serial console, the
board says how large it is and compares its frames in place (cmp): each
with the first below the overlay, each with the one before as a whole;
the host reads the bars in the last rows of the first frame, and runs
README's ffmpeg line on the first frame alone."""
import re
import subprocess
import shutil

import pytest

import picture
import vivid as v

RECORDS = [
    # Three passes into one file, each frame vivid's colour bars under a
    # text overlay that changes every frame: at 30 fps at least a few
    # frames a pass.
    pytest.param({}, ["-m", "1", "-t", "1", "-loop", "2"], 460800,
                 [b"loop 2 done!", b"loop 1 done!"], 6, id="loop"),
    # Physically contiguous DMA buffers (videobuf2-dma-contig), as almost
    # every SoC capture driver hands out. A write straight from such a
    # mapping into the 9p share fails (EFAULT), as it does into a network
    # file system on a board: the recording must still come out whole.
    pytest.param({"allocators": 1}, ["-m", "1", "-t", "1", "-loop", "1"], 460800,
                 [b"loop 1 done!"], 4, id="dma-contig"),
    # Only the multi-planar API: the file holds the pictures alone, without
    # the 128 bytes of header before each.
    pytest.param({"multiplanar": 2}, ["-m", "1", "-t", "1", "-loop", "2"], 460928,
                 [b"loop 2 done!", b"loop 1 done!"], 6, id="mplane"),
]


# The rows of a frame's bottom that come to the host from a board's console.
BAR_ROWS = 16


def bars_on_board(board, name, width, height, framesize):
    """picture.bars of a recording that stays on the board, as the module's
    docstring says; the number of its frames."""
    line = width * 2
    below = height * 3 // 4
    out, files = board.probe(f"unlike {name} {framesize} {below * line} {(height - below) * line}"
                             f" && bands probe {height - BAR_ROWS}:{height} {name} {line} 1 {height}")
    said = [text.split() for text in out if text.startswith("@")]
    size = next(int(w[1]) for w in said if w[0] == "@bytes")
    frames = size // framesize
    if not size or size % framesize:
        picture.fail(f"{name}: {size} bytes, not a whole number of {framesize}-byte frames")
    unlike = [int(w[1]) for w in said if w[0] == "@first"]
    if unlike:
        picture.fail(f"{name}: frames {unlike} differ from frame 0 below the overlay")
    changed = sum(1 for w in said if w[0] == "@previous")
    if frames > 1 and changed == 0:
        picture.fail(f"{name}: all {frames} frames are the same: the overlay never changed")
    picture.bars(files[f"{name}.0"], width, height, framesize, rows=(height - BAR_ROWS, height))
    return frames


@pytest.mark.parametrize("params,args,image_size,after,least", RECORDS)
def test_record(board, params, args, image_size, after, least):
    board.load_vivid([f"{k}={val}" for k, val in params.items()])
    got = board.run("rec", *args, "-of", board.path("rec.yuv"))
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(v.setup(640, 360, 30, image_size) + after)
    if board.by_console:
        frames = bars_on_board(board, "rec.yuv", 640, 360, 460800)
    else:
        rec = board.fetch("rec.yuv")
        picture.bars(rec, 640, 360, 460800)
        frames = rec.stat().st_size // 460800
    assert frames >= least, f"only {frames} frames in {len(after) + 1} passes"


def test_mplane_picture_is_the_single_planar_one(board):
    """With the overlay off every frame of the pattern is the same: the
    picture recorded from the multi-planar node equals, byte for byte, the
    frame that the single-planar node records (compared on the board where
    its files would cross a serial console)."""
    pictures = {}
    for params, size in ((["multiplanar=2"], 614528), ([], 614400)):
        board.load_vivid(params)
        board.osd_off()
        name = "mp" if params else "sp"
        got = board.run(name, "-m", "2", "-t", "0", "-of", board.path(f"{name}.yuv"))
        assert (got.status, got.err) == (0, b""), got
        assert got.out == v.text(v.setup(640, 480, 25, size))
        if not board.by_console:
            pictures[name] = board.read(f"{name}.yuv")
    if board.by_console:
        out = board.sh("wc -c <mp.yuv; cmp -s mp.yuv sp.yuv && echo @same || echo @differ")
        assert int(out[-2].split()[0]) == 614400, "not one picture of 614400 bytes"
        assert out[-1].strip() == "@same", "the pictures differ (cmp on the board)"
        return
    assert len(pictures["mp"]) == 614400, "not one picture of 614400 bytes"
    assert pictures["mp"] == pictures["sp"]


@pytest.mark.parametrize("fmt", ["yuyv", "uyvy"])
def test_view_with_readme_ffmpeg(board, vivid, readme, tmp_path, fmt):
    """README's ffmpeg line for the format turns every frame of a recording
    into one picture that shows it; the UYVY line runs on the same frames in
    UYVY byte order."""
    if not shutil.which("ffmpeg"):
        pytest.fail("ffmpeg is not installed (scripts/install-deps.sh)")
    cmds = re.findall(rf"^ffmpeg -f rawvideo -pixel_format {fmt}422 .*$", readme, re.M)
    assert len(cmds) == 1, f"README: not one ffmpeg line for {fmt}: {cmds}"
    assert " -video_size 640x360 " in cmds[0], "README's line is not for 640x360, the size run"
    got = board.run("rec", "-m", "1", "-t", "2", "-of", board.path("rec.yuv"))
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(v.setup(640, 360, 30, 460800))
    rec = tmp_path / "rec.yuv"
    if board.by_console:
        # The first frame alone; the board says the rest is whole frames.
        out, files = board.probe("wc -c <rec.yuv && "
                                 "dd if=rec.yuv of=probe/first.yuv bs=460800 count=1 2>/dev/null")
        size = int(out[-1].split()[0])
        assert size and size % 460800 == 0, f"rec.yuv: {size} bytes, not whole frames"
        got = tmp_path / "first.yuv"
        got.write_bytes(files["first.yuv"])
    else:
        got = board.fetch("rec.yuv")
    if fmt == "yuyv":
        shutil.copy(got, rec)
    else:
        picture.to_uyvy(got, rec)
    ran = subprocess.run(["bash", "-c", cmds[0]], cwd=tmp_path, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr[-2000:]
    picture.pictures(tmp_path, rec, 640, 360, fmt)
