"""-ctrl and -ctrls on the real drivers.

- vivid: the picture controls set with -ctrl change the recorded picture
  exactly as the same settings made by v4l2-ctl do, and stay set after
  the run.
- vimc: the sensor's test pattern (and the debayer's window) set through
  the pipeline from the capture node, which has no controls of its own;
  read back with v4l2-ctl on the subdevice where each lives, and the
  recording is the one a pattern set by v4l2-ctl gives, not the default.
- Everything -ctrl refuses: one line, status 255, no recording, and
  nothing of the list set, but for an inactive control, which is found as
  it comes to be set, after the items before it.
- -ctrls: vivid's listing agrees with v4l2-ctl's on every control, vimc's
  pipeline is listed place by place, and the listing sets nothing.
"""
import re
import shlex

import pytest

import vivid as v

WIDTH, HEIGHT = 320, 180
M0 = v.setup(WIDTH, HEIGHT, 30, WIDTH * HEIGHT * 2)


def tools(board, *names):
    for tool in names or ("v4l2-ctl",):
        if not board.lab.has_program(tool):
            pytest.skip(f"the target has no {tool} (v4l-utils)")


def get_ctrls(board, device, names):
    """v4l2-ctl's `name: value` lines for the controls NAMES on DEVICE."""
    return board.sh(f"v4l2-ctl -d {device} --get-ctrl {','.join(names)}")


def fresh_vivid(board, params=()):
    tools(board)
    board.load_vivid(params)
    # The overlay changes every frame; without it every frame is the same.
    board.sh("v4l2-ctl -d /dev/video0 -c osd_text_mode=2")


def v4l2_ctl_frame(board, name, fmt):
    board.sh(f"v4l2-ctl -d /dev/video0 --set-fmt-video=width={WIDTH},height={HEIGHT},"
             f"pixelformat={fmt} --stream-mmap --stream-count=1 --stream-to={name}")
    return board.read(name)


PICTURES = [
    pytest.param("YUYV", "brightness=140,contrast=100,saturation=90,hue=10",
                 {"brightness": 140, "contrast": 100, "saturation": 90, "hue": 10}, id="yuyv"),
    # Hexadecimal and the ends of the ranges, in another order, in RGB.
    pytest.param("RGB3", "hue=-128,saturation=255,contrast=0x40,brightness=0x0",
                 {"hue": -128, "saturation": 255, "contrast": 64, "brightness": 0}, id="rgb3"),
]


@pytest.mark.parametrize("fmt,ctrl,values", PICTURES)
def test_vivid_picture_controls_as_v4l2_ctl_sets_them(board, fmt, ctrl, values):
    fresh_vivid(board)
    plain = board.run("plain", "-fmt", fmt, "-m", "0", "-t", "0", "-of", board.path("plain.raw"))
    assert (plain.status, plain.err) == (0, b""), plain
    got = board.run("ctrl", "-fmt", fmt, "-m", "0", "-t", "0", "-ctrl", ctrl,
                    "-of", board.path("ctrl.raw"))
    assert (got.status, got.err) == (0, b""), got
    held = ", ".join(f"{k}={n}" for k, n in values.items())
    size = WIDTH * HEIGHT * {"YUYV": 2, "RGB3": 3}[fmt]
    assert got.out == v.text([v.FOUND, b"pixelformat (output by camera): " + fmt.encode(),
                              v.mode_line(WIDTH, HEIGHT, 30, size), f"Controls: {held}".encode()])
    # They stay set after the run, as v4l2-ctl leaves them.
    assert get_ctrls(board, "/dev/video0", values) == [f"{k}: {n}" for k, n in values.items()]

    # The same settings made by v4l2-ctl on a vivid just loaded, and its
    # own recording.
    fresh_vivid(board)
    board.sh(f"v4l2-ctl -d /dev/video0 --set-ctrl {shlex.quote(ctrl)}")
    ref = v4l2_ctl_frame(board, "ref.raw", fmt)
    mine, before = board.read("ctrl.raw"), board.read("plain.raw")
    assert len(mine) == len(ref) == len(before) > 0, (len(mine), len(ref), len(before))
    assert mine != before, "the controls did not change the picture"
    assert mine == ref, "the picture is not the one v4l2-ctl's settings give"


def fresh_vimc(board):
    """vimc loaded afresh, in its default topology; its media device."""
    tools(board, "v4l2-ctl", "media-ctl")
    if "vimc" in board.lab.loaded:
        board.sh("rmmod vimc")
        board.lab.loaded.remove("vimc")
    board.modprobe("vimc")
    return board.media_device("vimc")


def node_of(board, media, entity):
    out = board.sh(f"media-ctl -d {media} -e {shlex.quote(entity)}")
    return [line.strip() for line in out if line.strip().startswith("/dev/")][0]


def vimc_set(board, media, settings):
    """Controls set by hand: {entity: "name=value,..."}."""
    for entity, ctrl in settings.items():
        board.sh(f"v4l2-ctl -d {node_of(board, media, entity)} -c {shlex.quote(ctrl)}")


RAW0 = "Sensor A SBGGR8_1X8 640x480 > {node} BA81"
RGB = "Sensor A SBGGR8_1X8 640x480 > Debayer A GBR888_1X24 > Scaler > {node} RGB3"

CHECKERS = ["show_information: 2 (None)", "test_pattern: 10 (16x16 Checkers)"]
VIMC = [
    # The pattern by its index, its name as vimc writes it, and spelt as
    # control names are; the sensor's counters off by name and index.
    pytest.param("Raw Capture 0", RAW0, 1, "show_information=2,test_pattern=10",
                 {"Sensor A": "show_information=2,test_pattern=10"}, {"Sensor A": CHECKERS},
                 "show_information=2 (None), test_pattern=10 (16x16 Checkers)", id="index"),
    pytest.param("Raw Capture 0", RAW0, 1, "show_information=None,test_pattern=16x16 Checkers",
                 {"Sensor A": "show_information=2,test_pattern=10"}, {"Sensor A": CHECKERS},
                 "show_information=2 (None), test_pattern=10 (16x16 Checkers)", id="name"),
    pytest.param("Raw Capture 0", RAW0, 1, "test_pattern=16x16_checkers,show_information=none",
                 {"Sensor A": "show_information=2,test_pattern=10"}, {"Sensor A": CHECKERS},
                 "test_pattern=10 (16x16 Checkers), show_information=2 (None)", id="spelt"),
    # Two places of one pipeline: the sensor's pattern and the debayer's
    # window, each set where it lives.
    pytest.param("RGB/YUV Capture", RGB, 3,
                 "show_information=2,test_pattern=1,debayer_mean_window_size=5",
                 {"Sensor A": "show_information=2,test_pattern=1",
                  "Debayer A": "debayer_mean_window_size=5"},
                 {"Sensor A": ["show_information: 2 (None)", "test_pattern: 1 (100% Colorbar)"],
                  "Debayer A": ["debayer_mean_window_size: 5"]},
                 "show_information=2 (None), test_pattern=1 (100% Colorbar), "
                 "debayer_mean_window_size=5", id="sensor-and-debayer"),
]


@pytest.mark.parametrize("entity,pipeline,bpp,ctrl,by_hand,readback,held", VIMC)
def test_vimc_controls_set_through_the_pipeline(board, entity, pipeline, bpp, ctrl, by_hand,
                                                readback, held):
    def record(name, *args):
        node = node_of(board, media, entity)
        got = board.run(name, "-d", node, "-t", "0", *args, "-of", board.path(f"{name}.raw"))
        assert (got.status, got.err) == (0, b""), got
        return node, got, board.read(f"{name}.raw")

    # The default pattern, the sensor's counters off by hand.
    media = fresh_vimc(board)
    vimc_set(board, media, {"Sensor A": "show_information=2"})
    _, _, default = record("default")
    # The same settings made by hand.
    media = fresh_vimc(board)
    vimc_set(board, media, by_hand)
    _, _, ref = record("ref")

    media = fresh_vimc(board)
    node = node_of(board, media, entity)
    # The capture node has no controls of its own.
    assert not "".join(board.sh(f"v4l2-ctl -d {node} -l")).strip()
    node, got, mine = record("ctrl", "-ctrl", ctrl)
    image = 640 * 480 * bpp
    assert got.out == v.text([f"Found v4l2 capture device {node}.".encode(),
                              f"Pipeline: {pipeline.format(node=node)}".encode(),
                              b"pixelformat (output by camera): " + pipeline[-4:].encode(),
                              v.mode_line(640, 480, 30, image), f"Controls: {held}".encode()])
    # Read back where each lives, with v4l2-ctl on its subdevice.
    for place, lines in readback.items():
        names = [line.split(":")[0] for line in lines]
        assert get_ctrls(board, node_of(board, media, place), names) == lines, place
    assert len(mine) == len(ref) == len(default) == image, (len(mine), len(ref), len(default))
    assert mine != default, "the recording is the default pattern's"
    assert mine == ref, "the recording is not the one the settings made by hand give"


VIVID_ERRORS = [
    pytest.param("exposure=1", "unknown control exposure", id="unknown"),
    pytest.param("brightness=300", "brightness=300 is out of range (min=0 max=255 step=1)",
                 id="above"),
    pytest.param("hue=-129", "hue=-129 is out of range (min=-128 max=128 step=1)", id="below"),
    pytest.param("brightness=abc", "brightness=abc is not a number", id="not-a-number"),
    pytest.param("mute=2", "mute=2 is not 0 or 1", id="bool"),
    pytest.param("read_only_integer_32_bits=1", "read_only_integer_32_bits is read-only",
                 id="read-only"),
    pytest.param("test_pattern=Sepia", "test_pattern=Sepia is not a menu item", id="menu-name"),
    pytest.param("test_pattern=22", "test_pattern=22 is not a menu item", id="menu-index"),
    # vivid's menu control skips its item 2.
    pytest.param("menu=2", "menu=2 is not a menu item", id="menu-skipped"),
    pytest.param("integer_menu=9", "integer_menu=9 is not a menu item", id="intmenu"),
    pytest.param("string=ab", "string (str) cannot be set from the command line", id="string"),
    pytest.param("button=1", "button (button) cannot be set from the command line", id="button"),
    # Manual gain while the automatic one is on.
    pytest.param("gain=10", "gain is inactive", id="inactive"),
    pytest.param("brightness", "brightness is not name=value", id="no-value"),
    pytest.param("brightness=10,,contrast=10", "the list has an empty item", id="empty-item"),
]


@pytest.mark.parametrize("item,line", VIVID_ERRORS)
def test_vivid_control_refused(board, item, line):
    """Each after a control the list could set. The list is checked whole
    before anything is set, so that control stays as it was; only whether
    a control is active is asked as it comes to be set (an earlier item
    may change it), and the controls before it stay set."""
    fresh_vivid(board)
    got = board.run("bad", "-m", "0", "-t", "0", "-ctrl", f"contrast=20,{item}",
                    "-of", board.path("bad.raw"))
    assert (got.status, got.err) == (255, b""), got
    assert got.out == v.text(M0 + [f"Controls: {line}".encode()])
    assert not board.has(board.path("bad.raw")), "a recording was started"
    kept = 20 if line.endswith("is inactive") else 128
    assert get_ctrls(board, "/dev/video0", ["contrast"]) == [f"contrast: {kept}"]


def test_vivid_controls_in_the_order_given(board):
    """Whether a control is active is asked when it comes to be set: manual
    gain after the automatic one is off."""
    fresh_vivid(board)
    got = board.run("gain", "-m", "0", "-t", "0", "-ctrl", "gain_automatic=0,gain=10",
                    "-of", board.path("gain.raw"))
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(M0 + [b"Controls: gain_automatic=0, gain=10"])
    assert get_ctrls(board, "/dev/video0", ["gain_automatic", "gain"]) == \
        ["gain_automatic: 0", "gain: 10"]


VIMC_ERRORS = [
    pytest.param("test_pattern=22", "test_pattern=22 is not a menu item", id="menu"),
    pytest.param("debayer_mean_window_size=4",
                 "debayer_mean_window_size=4 is out of range (min=1 max=25 step=2)", id="step"),
    # The lens beside the sensor is no place of the pipeline's data path.
    pytest.param("focus_absolute=10", "unknown control focus_absolute", id="not-on-the-path"),
]


@pytest.mark.parametrize("item,line", VIMC_ERRORS)
def test_vimc_control_refused(board, item, line):
    media = fresh_vimc(board)
    node = node_of(board, media, "RGB/YUV Capture")
    got = board.run("bad", "-d", node, "-t", "0", "-ctrl", f"test_pattern=1,{item}",
                    "-of", board.path("bad.raw"))
    assert (got.status, got.err) == (255, b""), got
    assert got.out == v.text([f"Found v4l2 capture device {node}.".encode(),
                              f"Pipeline: {RGB.format(node=node)}".encode(),
                              b"pixelformat (output by camera): RGB3",
                              v.mode_line(640, 480, 30, 640 * 480 * 3), f"Controls: {line}".encode()])
    assert not board.has(board.path("bad.raw")), "a recording was started"
    assert get_ctrls(board, node_of(board, media, "Sensor A"), ["test_pattern"]) == \
        ["test_pattern: 0 (75% Colorbar)"]


# v4l2-ctl -L: a control's line, and a menu's items on lines of their own.
V4L2_CTL_LINE = re.compile(r"^\s*(\w+) 0x[0-9a-f]{8} \((\w+)\)\s*: ?(.*)$")
V4L2_CTL_ITEM = re.compile(r"^\t+(\d+): (.*?)(?: \(0x[0-9a-f]+\))?$")
TOOL_LINE = re.compile(r"^\t(\w+) \((\w+)(?:\[\d+\])?\)(?:: (.*?))?(?: flags=(\S+))?"
                       r"(?:; items: (.*))?$")
FLAGS = {"read-only", "write-only", "inactive", "volatile", "grabbed"}


def fields(text):
    """min, max, step, default, value of a control line as numbers (hex too)."""
    return {k: int(n, 0) for k, n in re.findall(r"\b(min|max|step|default|value)=(-?(?:0x)?[0-9a-f]+)",
                                                text)}


def v4l2_ctl_controls(lines):
    controls, current = [], None
    for line in lines:
        if m := V4L2_CTL_LINE.match(line):
            rest = m.group(3)
            flags = set()
            if "flags=" in rest:
                rest, f = rest.split("flags=", 1)
                flags = {x.strip() for x in f.split(",")} & FLAGS
            current = {"name": m.group(1), "type": m.group(2), "fields": fields(rest),
                       "flags": flags, "items": {}}
            controls.append(current)
        elif (m := V4L2_CTL_ITEM.match(line)) and current is not None:
            current["items"][int(m.group(1))] = m.group(2)
    return controls


def tool_controls(lines):
    controls = []
    for line in lines:
        m = TOOL_LINE.match(line)
        assert m, f"not a control line: {line!r}"
        text = re.sub(r" \([^)]*\)", "", m.group(3) or "")
        items = {}
        if m.group(5):
            for item in re.split(r", (?=\d+: )", m.group(5)):
                k, name = item.split(": ", 1)
                items[int(k)] = name
        controls.append({"name": m.group(1), "type": m.group(2), "fields": fields(text),
                         "flags": set(m.group(4).split(",")) if m.group(4) else set(),
                         "items": items})
    return controls


# A few of vivid's lines as they must read, one of each kind.
VIVID_LINES = [
    "\tbrightness (int): min=0 max=255 step=1 default=128 value=128",
    "\thue (int): min=-128 max=128 step=1 default=0 value=0",
    "\tmute (bool): min=0 max=1 default=0 value=0",
    "\tbutton (button) flags=write-only",
    "\tinteger_64_bits (int64): min=-9223372036854775808 max=9223372036854775807 step=1 "
    "default=0 value=0",
    "\tmenu (menu): min=1 max=4 default=3 (Menu Item 3) value=3 (Menu Item 3); items: "
    "1: Menu Item 1, 3: Menu Item 3, 4: Menu Item 4",
    "\tstring (str): min=2 max=4 step=1",
    "\tinteger_menu (intmenu): min=1 max=8 default=4 (5) value=4 (5); items: 2: 2, 3: 3, 4: 5, "
    "5: 8, 6: 13, 7: 21, 8: 42",
    "\tu16_8x16_matrix (u16[128]): min=16 max=8192 step=1",
    "\tread_only_integer_32_bits (int): min=0 max=255 step=1 default=0 value=0 flags=read-only",
    "\tosd_text_mode (menu): min=0 max=2 default=0 (All) value=0 (All); items: 0: All, "
    "1: Counters Only, 2: None",
]


def test_vivid_listing_agrees_with_v4l2_ctl(board):
    tools(board)
    board.load_vivid()
    got = board.run("list", "-ctrls", "-ctrl", "brightness=10")
    assert (got.status, got.err) == (255, b""), got
    lines = got.out.decode().split("\n")
    assert lines[:2] == ["Found v4l2 capture device /dev/video0.", "Controls of /dev/video0:"]
    assert lines[-1] == "", "the listing does not end with a newline"
    lines = lines[2:-1]
    missing = [want for want in VIVID_LINES if want not in lines]
    assert not missing, "\n".join(missing)
    mine = tool_controls(lines)
    theirs = v4l2_ctl_controls(board.sh("v4l2-ctl -d /dev/video0 -L"))
    assert [c["name"] for c in mine] == [c["name"] for c in theirs]
    wrong = []
    for a, b in zip(mine, theirs):
        kind = b["type"]
        if kind in ("bool", "button"):
            keys = ["default", "value"] if kind == "bool" else []
        elif kind in ("menu", "intmenu"):
            keys = ["min", "max", "default", "value"]
        elif kind == "bitmask":
            keys = ["max", "default"]
        elif kind in ("int", "int64"):
            keys = ["min", "max", "step", "default", "value"]
        else:  # strings, arrays, compound controls: no value listed
            keys = ["min", "max", "step"] if kind != "area" else []
        if "volatile" in b["flags"]:
            keys = [k for k in keys if k != "value"]
        for k in keys:
            if a["fields"].get(k) != b["fields"].get(k):
                wrong.append(f"{a['name']} {k}: {a['fields'].get(k)}, v4l2-ctl "
                             f"{b['fields'].get(k)}")
        if a["type"] != (kind if kind != "area" else "compound"):
            wrong.append(f"{a['name']}: type {a['type']}, v4l2-ctl {kind}")
        if a["flags"] != b["flags"]:
            wrong.append(f"{a['name']}: flags {a['flags']}, v4l2-ctl {b['flags']}")
        if a["items"] != b["items"]:
            wrong.append(f"{a['name']}: items {a['items']}, v4l2-ctl {b['items']}")
    assert not wrong, "\n".join(wrong)
    # The listing set nothing: -ctrl is not applied with it.
    assert get_ctrls(board, "/dev/video0", ["brightness"]) == ["brightness: 128"]


SENSOR = [
    "\tbrightness (int): min=0 max=255 step=1 default=128 value=128",
    "\tcontrast (int): min=0 max=255 step=1 default=128 value=128",
    "\tsaturation (int): min=0 max=255 step=1 default=128 value=128",
    "\thue (int): min=-128 max=127 step=1 default=0 value=0",
    "\thorizontal_flip (bool): min=0 max=1 default=0 value=0",
    "\tvertical_flip (bool): min=0 max=1 default=0 value=0",
    "\ttest_pattern (menu): min=0 max=21 default=0 (75% Colorbar) value=0 (75% Colorbar); items: "
    "0: 75% Colorbar, 1: 100% Colorbar, 2: CSC Colorbar, 3: Horizontal 100% Colorbar, "
    "4: 100% Color Squares, 5: 100% Black, 6: 100% White, 7: 100% Red, 8: 100% Green, "
    "9: 100% Blue, 10: 16x16 Checkers, 11: 2x2 Checkers, 12: 1x1 Checkers, "
    "13: 2x2 Red/Green Checkers, 14: 1x1 Red/Green Checkers, 15: Alternating Hor Lines, "
    "16: Alternating Vert Lines, 17: One Pixel Wide Cross, 18: Two Pixels Wide Cross, "
    "19: Ten Pixels Wide Cross, 20: Gray Ramp, 21: Noise",
    "\tshow_information (menu): min=0 max=2 default=0 (All) value=0 (All); items: 0: All, "
    "1: Counters Only, 2: None",
]
DEBAYER = ["\tdebayer_mean_window_size (int): min=1 max=25 step=2 default=3 value=3"]

VIMC_LISTINGS = [
    # Each capture node: the places of its pipeline, the sensor first.
    pytest.param("RGB/YUV Capture", [("Sensor A", SENSOR), ("Debayer A", DEBAYER),
                                     ("Scaler", None)], id="rgb"),
    pytest.param("Raw Capture 0", [("Sensor A", SENSOR), ("Debayer A", DEBAYER),
                                   ("Scaler", None)], id="raw0"),
    pytest.param("Raw Capture 1", [("Sensor B", SENSOR), ("Debayer B", DEBAYER)], id="raw1"),
]


@pytest.mark.parametrize("entity,places", VIMC_LISTINGS)
def test_vimc_listing_place_by_place(board, entity, places):
    """The whole listing byte for byte; it leaves the pipeline and the
    controls exactly as it found them, -ctrl given or not."""
    media = fresh_vimc(board)
    node = node_of(board, media, entity)
    before = board.sh(f"media-ctl -d {media} -p")
    got = board.run("list", "-d", node, "-ctrls", "-ctrl", "test_pattern=1")
    assert (got.status, got.err) == (255, b""), got
    want = [f"Found v4l2 capture device {node}."]
    for place, lines in places:
        label = f"{place} ({node_of(board, media, place)})"
        want += [f"Controls of {label}:"] + lines if lines else [f"Controls of {label}: none"]
    want.append(f"Controls of {node}: none")
    assert got.out.decode() == "".join(line + "\n" for line in want)
    assert board.sh(f"media-ctl -d {media} -p") == before, "the listing changed the pipeline"
    sensor = node_of(board, media, places[0][0])
    assert get_ctrls(board, sensor, ["test_pattern"]) == ["test_pattern: 0 (75% Colorbar)"]
