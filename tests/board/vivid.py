"""What vivid's nodes offer, as its webcam and HDMI inputs define them, and
the listing the tool prints of them."""
import re
from pathlib import Path

EXPECTED = Path(__file__).resolve().parent / "expected"

# Six discrete sizes, and for size i the first 2 * (6 - i) of twelve rates.
SIZES = [(320, 180), (640, 360), (640, 480), (1280, 720), (1920, 1080), (3840, 2160)]
RATES = ["1.000", "2.000", "4.000", "5.000", "10.000", "12.500", "15.000", "25.000", "30.000",
         "40.000", "50.000", "60.000"]


def formats(name="vivid-formats.txt"):
    """The formats of expected/NAME, one a line, with the printf %b escapes
    of the big-endian ones (whose last byte has bit 7 set) as bytes."""
    return [re.sub(rb"\\0([0-7]{1,3})", lambda m: bytes([int(m.group(1), 8)]), line)
            for line in (EXPECTED / name).read_bytes().splitlines()]


def webcam_modes(fmt):
    return [b"CaptureMode=%d, Width=%d, Height=%d %s fps" % (i, w, h, RATES[j].encode())
            for i, (w, h) in enumerate(SIZES) for j in range(2 * (6 - i))]


def hdmi_modes(fmt):
    """The HDMI input's sizes are a step-wise range, listed at the current
    format's size (720p60, YUYV) for that format and at the range's largest
    size for the others."""
    if fmt == b"YUYV":
        return [b"CaptureMode=0, Width=1280, Height=720 60.000 fps"]
    return [b"CaptureMode=0, Width=16384, Height=8640 60.000 fps"]


def listing(modes, formats_file="vivid-formats.txt"):
    """The tool's -l output on vivid's nodes: video0 capture, video1 output,
    video2 and video3 metadata, no video4."""
    out = b"\nopen video device /dev/video0 \nFound v4l2 capture device /dev/video0\n"
    for f in formats(formats_file):
        out += b"pixelformat (output by camera): " + f + b"\n"
        out += b"".join(m + b"\n" for m in modes(f))
    for n in (1, 2, 3):
        out += (b"\nopen video device /dev/video%d \nVideo device /dev/video%d not support v4l2 "
                b"capture\n" % (n, n))
    return out + b"\nunable to open /dev/video4 for capture device.\n"


FOUND = b"Found v4l2 capture device /dev/video0."
YUYV = b"pixelformat (output by camera): YUYV"


def mode_line(width, height, fps, size):
    return b"\t WxH@fps = %dx%d@%d\t Image size = %d" % (width, height, fps, size)


def setup(width, height, fps, size):
    """The three lines of a run's setup on vivid's capture node (YUYV)."""
    return [FOUND, YUYV, mode_line(width, height, fps, size)]


def text(lines):
    """Lines as the tool prints them."""
    return b"".join(line + b"\n" for line in lines)
