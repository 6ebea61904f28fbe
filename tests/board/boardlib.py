"""The board suite's side of a labgrid target: getting the tool onto it,
running command lines there, bringing back what they wrote, grabbing the
screen, loading the virtual devices under test.

A target is either one of the QEMU guests of tests/vm (its environment file
names the guest in the option `qemu_guest`) or a board given by its own
environment file (a ShellDriver on its console, an SSHDriver for files).
pytest uses this through conftest.py; tests/vm/try.sh uses it directly.
"""
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
from pathlib import Path

import pytest
from labgrid.util import yaml as lg_yaml

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PREPARE = ROOT / "tests" / "vm" / "prepare.sh"
GUEST_INIT = ROOT / "tests" / "vm" / "guest-init.sh"
GUEST_LIB = HERE / "guest-lib.sh"

# The QEMU guest configurations: a name and the devices QEMU gives it. A
# test runs on "camera" unless it is marked @pytest.mark.guest(NAME). On a
# board there is one configuration, the board as it is; tests of guests
# with QEMU devices are skipped there.
GUESTS = {
    # vivid alone: no screen, so that runs without one are what they say.
    "camera": "",
    # vfb screens; a boot of its own, so that ctest runs it beside camera.
    "screen": "",
    "kms-virtio": "-device virtio-gpu-pci",
    "kms-bochs": "-device bochs-display",
    "kms-cirrus": "-device cirrus-vga",
    # vkms, the kernel's virtual KMS driver, and no display adapter: its
    # card is the only one, and its CRCs say what it scans out.
    "kms-vkms": "",
}


class CannotRun(Exception):
    """The target cannot be brought up on this machine (no QEMU, no guest)."""


# The target lacks what a check needs; the text says what. pytest reports
# it as a skip.
Skip = pytest.skip.Exception


def env_options(env_file):
    """The `options` of an environment file, read as labgrid reads it."""
    with open(env_file) as f:
        data = lg_yaml.load(f) or {}
    return data.get("options") or {}


def _copy_with_libraries(binary, payload):
    """Copies a binary to payload/bin and, if it is dynamically linked, the
    shared libraries it loads to the same paths under payload."""
    shutil.copy(binary, payload / "bin" / Path(binary).name)
    head = subprocess.run(["readelf", "-l", binary], capture_output=True, text=True).stdout
    if "Requesting program interpreter" not in head:
        return
    listing = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    for lib in re.findall(r"(/\S+)", listing):
        dest = payload / lib.lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.realpath(lib), dest)


def prepare_qemu(env_file, lumograb, v4l2_ctrl, work, helpers=()):
    """For a QEMU environment file: builds the guest (tests/vm/prepare.sh),
    its initramfs with the tool and the helpers in it (HELPERS: more
    programs, under their own names), the share, and sets the LG_BOARD_*
    variables the file refers to. Returns the QEMU work directory (share/,
    qmp.sock), or None for any other environment."""
    arch = env_options(env_file).get("qemu_guest")
    if not arch:
        return None
    with open(env_file) as f:
        qemu = (lg_yaml.load(f).get("tools") or {}).get("qemu")
    if not qemu or not shutil.which(qemu):
        raise CannotRun(f"{qemu} is not installed")
    for f in (lumograb, v4l2_ctrl):
        if not f or not os.access(f, os.X_OK):
            raise CannotRun(f"no {f or 'binary'} to put into the {arch} guest (--lumograb, --v4l2-ctrl)")
    got = subprocess.run([str(PREPARE), arch], capture_output=True, text=True)
    if got.returncode != 0:
        raise CannotRun(f"preparing the {arch} guest failed:\n{got.stderr}")
    guest = got.stdout.strip().splitlines()[-1]
    work = Path(work)
    shutil.rmtree(work, ignore_errors=True)
    payload = work / "payload"
    (payload / "bin").mkdir(parents=True)
    (work / "share").mkdir()
    _copy_with_libraries(lumograb, payload)
    _copy_with_libraries(v4l2_ctrl, payload)
    (payload / "bin" / Path(lumograb).name).rename(payload / "bin" / "lumograb")
    (payload / "bin" / Path(v4l2_ctrl).name).rename(payload / "bin" / "v4l2_ctrl")
    for helper in helpers:
        _copy_with_libraries(helper, payload)
    # The base image's /init may be from an older cache; this one wins.
    shutil.copy(GUEST_INIT, payload / "init")
    os.chmod(payload / "init", 0o755)
    (payload / "lib").mkdir(exist_ok=True)
    shutil.copy(GUEST_LIB, payload / "lib" / "lumograb-board.sh")
    listing = subprocess.run(["find", "."], cwd=payload, capture_output=True, check=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=payload, input=listing,
                          capture_output=True, check=True).stdout
    initrd = work / "initrd.cpio"
    with open(initrd, "wb") as f:
        f.write(Path(guest, "base.cpio").read_bytes())
        f.write(cpio)
    os.environ.update(LG_BOARD_GUEST=guest, LG_BOARD_INITRD=str(initrd),
                      LG_BOARD_SHARE=str(work / "share"), LG_BOARD_QMP=str(work / "qmp.sock"))
    return work


class Qmp:
    """A client of QEMU's QMP on a Unix socket: labgrid 0.4.1's
    monitor_command sends no arguments, and screendump needs a file name."""

    def __init__(self, path):
        self.path = path

    def execute(self, command, **arguments):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(60)
            s.connect(self.path)
            f = s.makefile("rwb")
            self._answer(f)  # the greeting
            for cmd, args in (("qmp_capabilities", {}), (command, arguments)):
                f.write(json.dumps({"execute": cmd, "arguments": args}).encode() + b"\n")
                f.flush()
                reply = self._answer(f)
                if "error" in reply:
                    raise RuntimeError(f"QMP {cmd}: {reply['error']}")
            return reply.get("return")

    @staticmethod
    def _answer(f):
        while True:
            line = f.readline()
            if not line:
                raise RuntimeError("QMP: QEMU closed the monitor")
            msg = json.loads(line)
            if "event" not in msg:
                return msg


class Share:
    """Files through QEMU's 9p share: the guest's /out is a host directory."""

    guest_root = "/out"

    def __init__(self, host_root):
        self.host_root = Path(host_root)

    def fetch(self, guest_path, local_dir):
        rel = os.path.relpath(guest_path, self.guest_root)
        return self.host_root / rel


class Scp:
    """Files through the board's SSHDriver: nothing large crosses the serial
    console."""

    guest_root = "/tmp/lumograb-board"

    def __init__(self, ssh):
        self.ssh = ssh

    def put(self, local, guest_path):
        self.ssh.put(str(local), guest_path)

    def fetch(self, guest_path, local_dir):
        local_dir.mkdir(parents=True, exist_ok=True)
        self.ssh.get(guest_path, str(local_dir))
        return local_dir / Path(guest_path).name


class Run:
    """One command line's stdout and stderr (bytes) and exit status."""

    def __init__(self, name, status, out, err):
        self.name, self.status, self.out, self.err = name, status, out, err

    def lines(self):
        return self.out.decode(errors="replace").splitlines()

    def __repr__(self):
        return (f"{self.name}: status {self.status}\nstdout:\n{self.out.decode(errors='replace')}"
                f"stderr:\n{self.err.decode(errors='replace')}")


class Lab:
    """One labgrid target for a whole session: boots it (again, when a test
    needs other QEMU devices), installs the tool, keeps a shell on it."""

    def __init__(self, env, qemu_work=None, lumograb=None, v4l2_ctrl=None, helpers=()):
        self.env = env
        self.helpers = list(helpers)
        self.target = env.get_target("main")
        self.strategy = self.target.get_driver("Strategy")
        self.qemu = None
        self.qmp = None
        self.qemu_work = qemu_work
        self.devices = None
        self.lumograb, self.v4l2_ctrl = lumograb, v4l2_ctrl
        if qemu_work is not None:
            from labgrid.driver import QEMUDriver
            self.qemu = self.target.get_driver(QEMUDriver, activate=False)
            self.base_args = self.qemu.extra_args
            self.qmp = Qmp(str(Path(qemu_work) / "qmp.sock"))
        self.shell = None
        self.files = None
        self.loaded = []

    def boot(self, devices=""):
        """The target with a shell, booted with these extra QEMU devices (a
        board is brought up once, as it is)."""
        if self.shell is not None and (self.qemu is None or devices == self.devices):
            return
        if self.qemu is not None:
            if self.shell is not None:
                self.target.deactivate(self.qemu)
            self.qemu.extra_args = f"{self.base_args} {devices}".strip()
            sock = Path(self.qemu_work) / "qmp.sock"
            if sock.exists():
                sock.unlink()
            self.strategy.status = type(self.strategy.status).unknown
        self.devices = devices
        self.loaded = []
        self.strategy.transition("shell")
        from labgrid.driver import ShellDriver
        self.shell = self.target.get_driver(ShellDriver)
        if self.qemu is not None:
            self.files = Share(Path(self.qemu_work) / "share")
            self.bindir = "/bin"
            self.lib = "/lib/lumograb-board.sh"
        else:
            self._install()

    def _install(self):
        """On a board: the helpers (and the tool, when given) by SSH."""
        from labgrid.driver import SSHDriver
        try:
            ssh = self.target.get_driver(SSHDriver)
        except Exception as e:  # labgrid's NoDriverFoundError and binding errors
            raise CannotRun(f"the board suite copies files by SSH; the target has no SSHDriver ({e})")
        self.files = Scp(ssh)
        root = Scp.guest_root
        self.bindir = f"{root}/bin"
        self.lib = f"{root}/guest-lib.sh"
        self.shell.run_check(f"mkdir -p {root}/bin")
        self.files.put(GUEST_LIB, self.lib)
        for binary, name in ((self.lumograb, "lumograb"), (self.v4l2_ctrl, "v4l2_ctrl"),
                             *((h, Path(h).name) for h in self.helpers)):
            if binary:
                self.files.put(binary, f"{root}/bin/{name}")

    def close(self):
        if self.shell is not None:
            self.strategy.transition("off")


class Board:
    """What one test does on the target, in a working directory of its own."""

    def __init__(self, lab, name, local_dir):
        self.lab = lab
        # On QEMU the host side of the share is where the files are anyway.
        if isinstance(lab.files, Share):
            local_dir = lab.files.host_root / name
        self.local_dir = Path(local_dir)
        self.dir = f"{lab.files.guest_root}/{name}"
        self.sh(f"rm -rf {self.dir} && mkdir -p {self.dir}")
        # What an earlier test loaded goes, so that each starts from the
        # target as it booted.
        while lab.loaded:
            self.sh(f"rmmod {lab.loaded.pop()}")

    def sh(self, cmd, timeout=300, check=True):
        """Runs a shell command line in the test's directory with the
        helpers of guest-lib.sh; returns its output lines (console text)."""
        line = (f"export PATH={self.lab.bindir}:$PATH; . {self.lab.lib}; "
                f"mkdir -p {self.dir}; cd {self.dir} && {cmd}")
        out, _, status = self.lab.shell.run(line, timeout=timeout)
        if check and status != 0:
            raise AssertionError(f"on the target: {cmd}: status {status}\n" + "\n".join(out))
        return out if check else (out, status)

    def path(self, name):
        return f"{self.dir}/{name}"

    def fetch(self, name):
        """The file NAME of the test's directory, on the host."""
        return self.lab.files.fetch(self.path(name), self.local_dir)

    def read(self, name):
        return Path(self.fetch(name)).read_bytes()

    def put_bytes(self, name, data):
        """Writes the file NAME of the test's directory on the target."""
        local = self.local_dir / name
        local.parent.mkdir(parents=True, exist_ok=True)
        local.write_bytes(data)
        if not isinstance(self.lab.files, Share):
            self.lab.files.put(local, self.path(name))

    def run(self, name, *args, timeout=300):
        """lumograb ARGS, its stdout and stderr kept apart byte for byte."""
        cmd = " ".join(shlex.quote(str(a)) for a in args)
        self.sh(f"lumograb {cmd} >{name}.out 2>{name}.err </dev/null; echo $? >{name}.status",
                timeout=timeout)
        return self.result(name)

    def result(self, name):
        status = int(self.read(f"{name}.status").decode().strip())
        return Run(name, status, self.read(f"{name}.out"), self.read(f"{name}.err"))

    def start(self, name, *args):
        """lumograb ARGS in the background; result(NAME) once finish(NAME)."""
        cmd = " ".join(shlex.quote(str(a)) for a in args)
        self.sh(f"start {name} lumograb {cmd}")

    def finish(self, name):
        self.sh(f"finish {name}")
        return self.result(name)

    def modprobe(self, module, *params):
        """Loads a module for this test; it goes again before the next."""
        _, status = self.sh(f"modprobe {module} {' '.join(params)}", check=False)
        if status != 0:
            raise Skip(f"the target's kernel has no {module} module")
        self.lab.loaded.append(module)

    def load_vivid(self, params=()):
        """vivid with PARAMS, its capture node /dev/video0 (outputs and
        metadata nodes 1 to 3 by default)."""
        if "vivid" in self.lab.loaded:
            self.sh("rmmod vivid")
            self.lab.loaded.remove("vivid")
        _, builtin = self.sh("test -d /sys/module/vivid", check=False)
        if builtin == 0:
            raise Skip("vivid is loaded already and cannot be set up for this test")
        self.modprobe("vivid", *params)
        self.sh("wait_for /dev/video0 && wait_for /dev/video3")
        name = self.sh("cat /sys/class/video4linux/video0/name")
        if not name or "vivid" not in name[0]:
            raise Skip(f"/dev/video0 is not vivid's capture node here ({name})")

    def load_vfb(self, mode="640x480-16"):
        """The virtual framebuffer as /dev/fb0, three pages of MODE."""
        _, have = self.sh("test -e /dev/fb0", check=False)
        if have == 0:
            raise Skip("the target has a framebuffer of its own: vfb would not be /dev/fb0")
        _, status = self.sh(f"load_vfb {mode}", check=False)
        if status != 0:
            raise Skip("the target's kernel has no vfb module")
        self.lab.loaded.append("vfb")

    def ctrl(self, name, value, device="/dev/video0"):
        """Sets a V4L2 control by its name."""
        self.sh(f"v4l2_ctrl {device} {shlex.quote(name)} {value}")

    def osd_off(self):
        """vivid's text overlay changes every frame; without it frames of
        the pattern are comparable."""
        self.ctrl("OSD Text Mode", 2)

    def has(self, path):
        return self.sh(f"test -e {path}", check=False)[1] == 0

    def grab(self, name):
        """QEMU's screendump of what the screen shows now, on the host."""
        if self.lab.qmp is None:
            raise Skip("the target has no screen grab")
        host = self.local_dir / f"{name}.ppm"
        host.parent.mkdir(parents=True, exist_ok=True)
        self.lab.qmp.execute("screendump", filename=str(host))
        return host
