"""The board suite on a labgrid target: options, guest configurations and
the fixtures that tests ask for what they need (see README.md here)."""
import os
import re
import sys
import tempfile
from pathlib import Path

import pytest

import boardlib

GUESTS = boardlib.GUESTS

# The `keep` fixture: files a test leaves beside its JUnit report.
pytest_plugins = ["artifacts"]


def pytest_addoption(parser):
    group = parser.getgroup("lumograb board suite")
    group.addoption("--lumograb", help="the tool to put on the target (default: the one on "
                    "its PATH; a QEMU guest needs one)")
    group.addoption("--v4l2-ctrl", help="the control helper built from v4l2_ctrl.c for the target")
    group.addoption("--guest-helper", action="append", default=[],
                    help="another helper program for the target's PATH, under its own name "
                    "(kms_crc, v4l2_expbuf); repeatable")
    group.addoption("--camera", help="the capture node of the 'your camera' tests (default: the "
                    "first one the tool's listing finds)")
    group.addoption("--guest", choices=sorted(GUESTS),
                    help="only the tests of this QEMU guest configuration (one boot)")
    group.addoption("--board-work", help="where the QEMU guest's initramfs and share go "
                    "(default: a new temporary directory)")
    group.addoption("--console-bytes", type=int, default=2 << 20,
                    help="on a board without SSH, how much of the board's files one test may "
                    "bring over the serial console (default: 2 MiB, some ten seconds); tests "
                    "that need more are skipped")
    group.addoption("--camera-sizes", choices=("all", "first"),
                    help="which sizes the 'your camera' setup test runs: every size of every "
                    "format (default on a board), or every size of the format the tool takes "
                    "and the first of each other (default on QEMU, whose CPU is emulated)")


def _cannot_run(message):
    # In CI a target that cannot be brought up is a failure; elsewhere the
    # suite says why and ends with ctest's skip status.
    if os.environ.get("CI") == "true":
        pytest.exit(f"cannot run the target: {message}", returncode=1)
    pytest.exit(f"cannot run the target: {message}; skipped", returncode=77)


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    config.addinivalue_line("markers", "guest(name): the QEMU guest configuration the test needs")
    config.addinivalue_line("markers", "vivid(**params): vivid's module parameters for the vivid fixture")
    config.addinivalue_line("markers", "vfb(mode): the vfb mode for the vfb fixture")
    config._board_qemu = None
    env_file = config.option.lg_env or os.environ.get("LG_ENV")
    if not env_file or config.option.help or config.option.collectonly:
        return
    work = config.option.board_work or tempfile.mkdtemp(prefix="lumograb-board-")
    try:
        config._board_qemu = boardlib.prepare_qemu(env_file, config.option.lumograb,
                                                   config.option.v4l2_ctrl, work,
                                                   helpers=config.option.guest_helper)
    except boardlib.CannotRun as e:
        _cannot_run(str(e))


def guest_of(item):
    marker = item.get_closest_marker("guest")
    return marker.args[0] if marker else "camera"


def pytest_collection_modifyitems(config, items):
    wanted = config.option.guest
    if wanted:
        keep = [i for i in items if guest_of(i) == wanted]
        config.hook.pytest_deselected(items=[i for i in items if guest_of(i) != wanted])
        items[:] = keep
    # One boot per configuration: the tests of a guest run together.
    order = list(GUESTS)
    items.sort(key=lambda i: order.index(guest_of(i)))


@pytest.fixture(scope="session")
def lab(request, env):
    config = request.config
    # A manual power port may ask its user only where there is one to
    # answer: output not captured (-s) and stdin a terminal.
    ask = config.getoption("capture") == "no" and sys.stdin.isatty()
    try:
        lab = boardlib.Lab(env, config._board_qemu, config.option.lumograb,
                           config.option.v4l2_ctrl, ask_power=ask,
                           helpers=config.option.guest_helper)
    except Exception as e:  # the environment file names what labgrid cannot bind
        pytest.exit(f"cannot use the target: {type(e).__name__}: {e}", returncode=1)
    lab.camera_sizes = config.option.camera_sizes
    lab.console_bytes = config.option.console_bytes
    yield lab
    lab.close()


@pytest.fixture
def board(request, lab, tmp_path):
    """The target booted as the test's guest configuration, with a working
    directory of the test's own and nothing loaded by an earlier test."""
    guest = guest_of(request.node)
    devices = GUESTS[guest]
    if devices and lab.qemu is None:
        pytest.skip(f"needs QEMU's {guest} guest")
    try:
        lab.boot(devices)
    except boardlib.Unreachable as e:
        # One line and one exit for the whole run, not an error per test.
        pytest.exit(f"cannot reach the target: {e}", returncode=1)
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)
    # What comes from a board lands apart from what the test makes itself.
    return boardlib.Board(lab, name, tmp_path / "from-board")


def _marker_args(request, name):
    marker = request.node.get_closest_marker(name)
    return (marker.args, marker.kwargs) if marker else ((), {})


@pytest.fixture
def vivid(request, board):
    """vivid loaded for this test, with the module parameters of the test's
    vivid marker; skipped where the kernel has no vivid."""
    _, params = _marker_args(request, "vivid")
    board.load_vivid([f"{k}={v}" for k, v in params.items()])
    return "/dev/video0"


@pytest.fixture
def vfb(request, board):
    """vfb as /dev/fb0 (the mode of the test's vfb marker, 640x480-16 by
    default); skipped where the kernel has no vfb."""
    args, _ = _marker_args(request, "vfb")
    board.load_vfb(*args)
    return "/dev/fb0"


@pytest.fixture
def camera(request, board):
    """The camera of the 'your camera' tests: --camera, or the first capture
    node of the tool's listing; vivid where the target has none."""
    node = request.config.option.camera
    if node:
        return node
    node = first_capture_node(board)
    if node is None:
        board.load_vivid()
        node = first_capture_node(board)
    if node is None:
        pytest.skip("the target has no capture node")
    return node


def first_capture_node(board):
    # The listing's first capture node, not all it offers: the grep ends the
    # tool there.
    out, _ = board.sh("lumograb -l 2>/dev/null </dev/null | grep -m 1 '^Found v4l2 capture device '",
                      check=False)
    found = [m.group(1) for line in out
             if (m := re.fullmatch(r"Found v4l2 capture device (\S+)", line.strip()))]
    return found[0] if found else None


@pytest.fixture(scope="session")
def qemu_displays(env):
    return env.config.get_option("qemu_displays", "").split()


@pytest.fixture(scope="session")
def readme():
    return (Path(boardlib.ROOT) / "README.md").read_text()
