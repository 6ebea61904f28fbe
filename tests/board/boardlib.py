"""The board suite's side of a labgrid target: getting the tool onto it,
running command lines there, bringing back what they wrote, grabbing the
screen, loading the virtual devices under test.

A target is either one of the QEMU guests of tests/vm (its environment file
names the guest in the option `qemu_guest`) or a board given by its own
environment file: a ShellDriver on its console, and where the lab has them
an SSHDriver for large files and a Strategy with a power driver. Without
SSH everything crosses the console: commands and their statuses, stdout
and stderr kept apart, and files, base64 in chunks that each carry their
checksum. pytest uses this through conftest.py; tests/vm/try.sh uses it
directly.
"""
import base64
import gzip
import hashlib
import json
import logging
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import time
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


class Unreachable(Exception):
    """The board does not answer: no console, no shell, no SSH where the
    environment file promises one. One line for the whole run."""


log = logging.getLogger("lumograb-board")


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


class Console:
    """Files over the board's shell on its console: base64 in chunks, each
    chunk's MD5 sent beside it and checked here, a chunk that arrives
    damaged asked for again. Text lines cross a console where raw bytes
    would not (flow control characters, the terminal's own line handling)."""

    guest_root = "/tmp/lumograb-board"
    # The raw bytes one command brings back at most.
    CHUNK = 1024 * 1024
    # Where the board has SSH, files above this size go that way: one SSH
    # copy costs more than the console carries in a moment.
    SMALL = 64 * 1024
    RETRIES = 3
    # What a shell's line editor takes at most (busybox's default, less the
    # markers around a command).
    LINE = 960
    # The paths of one get_files command line at most.
    PATHS = 600
    # Files put on the board above this size go compressed (see put_bytes).
    PACK = 64 * 1024

    def __init__(self, shell):
        self.shell = shell
        # Commands sent so far: what was read of the board holds until the next.
        self.commands = 0
        # Whether the board's shell has gunzip, asked before the first large put.
        self.gunzip = None

    def run(self, cmd, timeout=120):
        """CMD's output lines and exit status, in one round trip. Not
        through ShellDriver.run: that checks the prompt with a command of
        its own first, so a test's thousand commands cost twice the round
        trips; and labgrid's expect reads the console a byte at a time and
        searches the whole output for its end marker after each, which
        takes minutes for a few hundred kilobytes of base64. This reads
        what has come, every 50 ms, and looks for the end marker in what is
        new."""
        import pexpect
        console = self.shell.console
        self.commands += 1
        start, end = _marker(), _marker()
        # Split in the command line, so that its echo is not taken for them.
        console.sendline(f"echo '{start[:4]}''{start[4:]}'; {cmd}; echo '{end[:4]}''{end[4:]}' $?")
        buf, seen = bytearray(), 0
        deadline = time.monotonic() + timeout
        pattern = re.compile(rb"%s (\d+)\r?\n" % end.encode())
        while True:
            buf += self._read(console)
            found = pattern.search(buf, max(0, seen - len(end) - 8))
            if found:
                break
            seen = len(buf)
            if time.monotonic() > deadline:
                # Ctrl-C ends what still runs, so that the shell takes the
                # next command instead of queueing it behind this one.
                console.write(b"\x03")
                try:
                    console.read(size=1 << 16, timeout=1)
                except pexpect.TIMEOUT:
                    pass
                raise pexpect.TIMEOUT(f"{cmd}: no end after {timeout} s")
        first = buf.index(start.encode()) + len(start)
        text = buf[first:found.start()].decode(errors="replace")
        return [line.rstrip("\r") for line in text.split("\n")][1:-1], int(found.group(1))

    @staticmethod
    def _read(console):
        """What has come from the console within 50 ms. QEMU's console is
        read from its socket as soon as something is there: labgrid's
        QEMUDriver sleeps 10 ms before each read, a third of a command's
        round trip to the guest."""
        import pexpect
        sock = getattr(console, "_clientsocket", None)
        if isinstance(sock, socket.socket):
            if not select.select([sock], [], [], 0.05)[0]:
                return b""
            data = sock.recv(1 << 16)
            if not data:
                raise pexpect.EOF("QEMU closed the console")
            return data
        try:
            return console.read(size=1 << 16, timeout=0.05)
        except pexpect.TIMEOUT:
            return b""

    def size(self, guest_path):
        out, status = self.run(f"wc -c <{shlex.quote(guest_path)}")
        if status != 0 or not out:
            raise FileNotFoundError(f"on the target: {guest_path}: no such file")
        return int(out[-1].split()[0])

    def get_files(self, guest_paths):
        """The files, each small: path -> bytes (None where there is none),
        in one command for as many paths as a command line holds (PATHS
        characters of them: the rest of LINE is the command's own)."""
        files, batch = {}, []
        for path in guest_paths:
            if batch and sum(len(shlex.quote(g)) + 1 for g in batch + [path]) > self.PATHS:
                files.update(self._get_batch(batch))
                batch = []
            batch.append(path)
        if batch:
            files.update(self._get_batch(batch))
        return files

    def _get_batch(self, guest_paths):
        q = " ".join(shlex.quote(g) for g in guest_paths)
        for _ in range(self.RETRIES):
            out, _ = self.run(f"for f in {q}; do if [ -f \"$f\" ]; then "
                               f"echo \"@file $(md5sum <\"$f\" | cut -d' ' -f1)\"; base64 \"$f\"; "
                               f"else echo @none; fi; done; echo @end")
            got, ok = self._parse(out, len(guest_paths))
            if ok:
                return dict(zip(guest_paths, got))
        raise IOError(f"the console keeps damaging {guest_paths}")

    def run_and_get(self, cmd, folder, budget, timeout=300):
        """CMD's output lines and exit status, then the files (each small)
        that it leaves in the directory FOLDER, in one command: (lines,
        status, name -> bytes). Where the files hold more than BUDGET bytes,
        none is sent and the third is their size. A damaged file has CMD run
        again: it must make the same files each time. The command line
        stays short, as a shell's line editor may take a kilobyte at most."""
        q = shlex.quote(folder)
        send = (f"set -- {q}/*; [ -e \"$1\" ] || set --; t=0; "
                f"for f; do t=$((t + $(wc -c <\"$f\"))); done; "
                f"if [ $t -gt {int(budget)} ]; then echo \"@over $t\"; else echo \"@count $#\"; "
                f"for f; do echo \"@file $(md5sum <\"$f\" | cut -d' ' -f1) ${{f##*/}}\"; "
                f"base64 \"$f\"; done; fi")
        # In a subshell, as the ShellDriver runs commands: its cd and
        # exports leave the console's shell as it was.
        line = f"( {cmd} ); echo \"@ran $?\"; ( {send} ); echo @end"
        if len(line) > self.LINE:
            raise ValueError(f"a command line of {len(line)} characters: {cmd}")
        for _ in range(self.RETRIES):
            out, _ = self.run(line, timeout=timeout)
            at = next((i for i, text in enumerate(out) if re.fullmatch(r"@ran \d+", text.strip())),
                      None)
            if at is None:
                continue
            lines, status, rest = out[:at], int(out[at].split()[1]), out[at + 1:]
            said = [text.split() for text in rest if text.startswith(("@over ", "@count "))]
            if said and said[0][0] == "@over":
                return lines, status, int(said[0][1])
            if not said:
                continue
            names = [text.split()[2] for text in rest if text.startswith("@file ")]
            got, ok = self._parse(rest, int(said[0][1]))
            if ok and len(names) == len(got):
                return lines, status, dict(zip(names, got))
        raise IOError(f"the console keeps damaging the files of {folder}")

    @staticmethod
    def _parse(lines, count):
        files, data, digest = [], None, None

        def close():
            blob = base64.b64decode("".join(data))
            if hashlib.md5(blob).hexdigest() != digest:
                return False
            files.append(blob)
            return True

        try:
            for line in lines:
                line = line.strip()
                if line.startswith("@"):
                    if data is not None and not close():
                        return None, False
                    data = None
                    if line.startswith("@file "):
                        data, digest = [], line.split()[1]
                    elif line == "@none":
                        files.append(None)
                    elif line == "@end":
                        break
                elif data is not None:
                    data.append(line)
        except ValueError:  # binascii.Error: damaged base64
            return None, False
        return files, len(files) == count

    def get_bytes(self, guest_path):
        size = self.size(guest_path)
        if size <= self.CHUNK:
            blob = self.get_files([guest_path])[guest_path]
            if blob is None:
                raise FileNotFoundError(f"on the target: {guest_path}: no such file")
            return blob
        q = shlex.quote(guest_path)
        parts = []
        for k in range((size + self.CHUNK - 1) // self.CHUNK):
            tmp = f"{self.guest_root}/.chunk"
            cmd = f"dd if={q} of={tmp} bs={self.CHUNK} skip={k} count=1 2>/dev/null"
            for _ in range(self.RETRIES):
                out, status = self.run(f"{cmd} && for f in {tmp}; do "
                                        f"echo \"@file $(md5sum <$f | cut -d' ' -f1)\"; base64 $f; "
                                        f"done; echo @end")
                got, ok = self._parse(out, 1)
                if status == 0 and ok:
                    parts.append(got[0])
                    break
            else:
                raise IOError(f"the console keeps damaging {guest_path} at chunk {k}")
        blob = b"".join(parts)
        if len(blob) != size:
            raise IOError(f"{guest_path}: {len(blob)} bytes came, the target has {size}")
        return blob

    def fetch(self, guest_path, local_dir):
        local_dir.mkdir(parents=True, exist_ok=True)
        local = local_dir / Path(guest_path).name
        local.write_bytes(self.get_bytes(guest_path))
        return local

    def put_bytes(self, data, guest_path):
        """DATA into the file at GUEST_PATH: base64 lines read by head on the
        board with the terminal's echo off, so that nothing comes back but
        the end marker, then its MD5 checked there. What a board reads from
        its console costs it several times what it writes there, so a large
        file (a helper program) goes compressed where the board has gunzip:
        in less than half the time."""
        unpack = ""
        if len(data) > self.PACK and self._has_gunzip():
            data_sent = gzip.compress(data, 6)
            unpack = " | gunzip -c"
        else:
            data_sent = data
        text = base64.encodebytes(data_sent)
        q = shlex.quote(guest_path)
        digest = hashlib.md5(data).hexdigest()
        console = self.shell.console
        for _ in range(self.RETRIES):
            ready, done = _marker(), _marker()
            # The markers are split in the command line, so that the echo of
            # the command is not taken for them.
            self.commands += 1
            console.sendline(f"stty -echo; echo '{ready[:4]}''{ready[4:]}'; "
                             f"head -c {len(text)} | base64 -d{unpack} >{q}; "
                             f"echo '{done[:4]}''{done[4:]}' $?; stty echo")
            console.expect(ready, timeout=30)
            for i in range(0, len(text), 4096):
                console.write(text[i:i + 4096])
            console.expect(rf"{done} (\d+)", timeout=60 + len(text) / 5000)
            out, status = self.run(f"md5sum <{q}")
            if status == 0 and out and out[-1].split()[0] == digest:
                return
        raise IOError(f"the console keeps damaging {guest_path} on its way to the target")

    def _has_gunzip(self):
        if self.gunzip is None:
            self.gunzip = self.run("command -v gunzip >/dev/null")[1] == 0
        return self.gunzip

    def put(self, local, guest_path):
        self.put_bytes(Path(local).read_bytes(), guest_path)


def _marker():
    return "LG" + os.urandom(6).hex().upper()


class Scp:
    """Large files through the board's SSHDriver; small ones and command
    results cross the console."""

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


# What the suite knows of vivid's defaults, for the parameters its tests
# set: a vivid found loaded suits a test when these and the test's own
# parameters have the values asked (the first device's, in arrays).
VIVID_DEFAULTS = {"n_devs": "1", "multiplanar": "1", "num_inputs": "4", "input_types": "0xe4",
                  "allocators": "0", "node_types": "0xe1d3d"}


def _power_drivers(target):
    from labgrid.protocol import PowerProtocol
    return [d for d in target.drivers if isinstance(d, PowerProtocol)]


class Lab:
    """One labgrid target for a whole session: boots it (again, when a test
    needs other QEMU devices), installs the tool, keeps a shell on it.
    A board is brought to its shell once, the way the environment file
    allows: through its Strategy where it has one, else at the shell as it
    is."""

    def __init__(self, env, qemu_work=None, lumograb=None, v4l2_ctrl=None, ask_power=False,
                 helpers=()):
        from labgrid.exceptions import NoDriverFoundError
        self.env = env
        self.helpers = list(helpers)
        self.target = env.get_target("main")
        try:
            self.strategy = self.target.get_driver("Strategy", activate=False)
        except NoDriverFoundError:
            self.strategy = None
        self.qemu = None
        self.qmp = None
        self.qemu_work = qemu_work
        self.devices = None
        self.lumograb, self.v4l2_ctrl = lumograb, v4l2_ctrl
        self.ask_power = ask_power
        if qemu_work is not None:
            from labgrid.driver import QEMUDriver
            self.qemu = self.target.get_driver(QEMUDriver, activate=False)
            self.base_args = self.qemu.extra_args
            self.qmp = Qmp(str(Path(qemu_work) / "qmp.sock"))
        self.shell = None
        self.files = None
        self.console = None
        # The modules the suite loaded, and the state of vivid and vfb as
        # the board booted (None: not loaded) and whether a test has used
        # them since they were last loaded.
        self.loaded = []
        self.found = {}
        self.used = set()
        # Which programs the tests' PATH has, asked once a boot.
        self.programs = {}
        # vivid's and vfb's states as last read: (console commands then, states).
        self.known = None
        self.console_bytes = 2 << 20

    def boot(self, devices=""):
        """The target with a shell, booted with these extra QEMU devices (a
        board is brought up once, as it is)."""
        if self.shell is not None and (self.qemu is None or devices == self.devices):
            return
        from labgrid.driver import ShellDriver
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
            self.known = None
            self.strategy.transition("shell")
            self.shell = self.target.get_driver(ShellDriver)
            self.console = Console(self.shell)
            self.files = Share(Path(self.qemu_work) / "share")
            self.bindir = "/bin"
            self.lib = "/lib/lumograb-board.sh"
            self._prepare_shell()
            return
        self.devices = devices
        try:
            self._take_power_as_on()
            if self.strategy is not None:
                self.strategy.transition("shell")
            self.shell = self.target.get_driver(ShellDriver)
        except Exception as e:  # labgrid's binding, connection and timeout errors alike
            raise Unreachable(f"no shell on the board's console: {type(e).__name__}: {e}") from e
        self.console = Console(self.shell)
        self._install()

    def _take_power_as_on(self):
        """A manual power port asks its user on stdin, which pytest keeps
        from it: unless the run lets it ask (-s on a terminal), the board
        is taken as on and its power steps do nothing."""
        from labgrid.driver import ManualPowerDriver
        for power in _power_drivers(self.target):
            if isinstance(power, ManualPowerDriver) and not self.ask_power:
                log.info("%s: a manual power port; the board is taken as on", power.name)
                for step in ("on", "off", "cycle"):
                    setattr(power, step, lambda: None)

    def _install(self):
        """On a board: a working directory, the helpers and, when given,
        the tool; by SSH where the board has it, else over the console."""
        from labgrid.driver import SSHDriver
        from labgrid.exceptions import NoDriverFoundError
        try:
            ssh = self.target.get_driver(SSHDriver)
        except NoDriverFoundError:
            ssh = None
        except Exception as e:
            raise Unreachable(f"the board's SSH does not answer: {type(e).__name__}: {e}") from e
        self.files = Scp(ssh) if ssh is not None else self.console
        root = Scp.guest_root
        self.bindir = f"{root}/bin"
        self.lib = f"{root}/guest-lib.sh"
        self.shell.run_check(f"mkdir -p {root}/bin")
        self.console.put(GUEST_LIB, self.lib)
        for binary, name in ((self.lumograb, "lumograb"), (self.v4l2_ctrl, "v4l2_ctrl"),
                             *((h, Path(h).name) for h in self.helpers)):
            if binary:
                self.files.put(binary, f"{root}/bin/{name}")
                self.shell.run_check(f"chmod +x {root}/bin/{name}")
        self._prepare_shell()
        # What the board booted with, to be put back after each test.
        vivid, vfb = self._states()
        self.found = {"vivid": vivid, "vfb": vfb}
        for module, state in self.found.items():
            log.info("found on the board: %s %s", module,
                     "not loaded" if state is None else " ".join(state) or "loaded")

    def _prepare_shell(self):
        """The suite's PATH and helpers in the shell, once for the shell's
        life: the commands of the tests need only their directory."""
        self.programs = {}
        out, status = self.console.run(f"export PATH={self.bindir}:$PATH && . {self.lib}")
        if status != 0:
            raise Unreachable(f"the board's shell cannot take the suite's helpers: {out}")

    def _sh(self, cmd):
        return self.console.run(cmd, timeout=120)

    # vivid's parameters and vfb's mode, read by one command line; the
    # parameters ("name:value") by one grep, not a cat for each of vivid's
    # forty, which cost more than the rest of a test's set-up on ARM.
    STATE = ("echo @vivid; if test -d /sys/module/vivid; then echo @loaded; "
             "(cd /sys/module/vivid/parameters 2>/dev/null && grep -H '' * 2>/dev/null); fi; "
             "echo @vfb; grep -qx 'Virtual FB' /sys/class/graphics/fb0/name 2>/dev/null && "
             "sed -n '1s/^[^:]*:\\([0-9]*x[0-9]*\\).*/\\1/p' /sys/class/graphics/fb0/modes && "
             "cat /sys/class/graphics/fb0/bits_per_pixel; true")

    def _states(self, before=None):
        """vivid's and vfb's states (see _vivid_state, _vfb_state) in one
        round trip, after the command line BEFORE where there is one."""
        out, _ = self._sh(f"{before}; {self.STATE}" if before else self.STATE)
        part, parts = None, {"@vivid": [], "@vfb": []}
        for line in out:
            if line in parts:
                part = line
            elif part is not None:
                parts[part].append(line)
        states = self._vivid_of(parts["@vivid"]), self._vfb_of(parts["@vfb"])
        # Good until the next command: a test's set-up reads them right after
        # the board was put back as it booted, which read them last.
        self.known = (self.console.commands, states)
        return states

    def _current(self):
        if self.known is not None and self.known[0] == self.console.commands:
            return self.known[1]
        return self._states()

    def _vivid_state(self):
        """vivid's parameters as the board has them ("name=value", arrays
        cut to the devices it has), [] where it shows none, None where it
        is not loaded."""
        return self._current()[0]

    def _vfb_state(self):
        """vfb's mode as load_vfb takes it ("640x480-16"), None where
        /dev/fb0 is not vfb."""
        return self._current()[1]

    @staticmethod
    def _vivid_of(lines):
        if "@loaded" not in lines:
            return None
        params = dict(line.split(":", 1) for line in lines if ":" in line)
        devs = int(params.get("n_devs", "1") or 1)
        return [f"{k}={','.join(v.split(',')[:devs])}" for k, v in params.items()]

    @staticmethod
    def _vfb_of(lines):
        if len(lines) < 2:
            return None
        return [f"{lines[0]}-{lines[1]}"]

    def has_program(self, name):
        """Whether the target has the program NAME (v4l2-ctl, or the suite's
        helper v4l2_ctrl) on the PATH the tests run with."""
        if name not in self.programs:
            _, status = self._sh(f"PATH={self.bindir}:$PATH command -v {name} >/dev/null")
            self.programs[name] = status == 0
        return self.programs[name]

    def close(self):
        if self.shell is None:
            return
        if self.qemu is not None:
            self.strategy.transition("off")
            return
        # A board is left as the suite found it, and not switched off: the
        # lab's next job wants it as it was.
        try:
            Board(self, "end", None)
            self._sh(f"rm -rf {Scp.guest_root}")
        except Exception as e:
            log.warning("the board could not be put back as found: %s", e)


def _suits(state, wanted):
    """Whether vivid with the parameters STATE is vivid as asked: WANTED
    over the defaults of the parameters the suite sets."""
    have = {k: v.split(",")[0] for k, v in (p.split("=", 1) for p in state)}
    for name in set(VIVID_DEFAULTS) | set(wanted):
        want = wanted.get(name, VIVID_DEFAULTS.get(name))
        if name not in have:
            return False
        try:
            if int(have[name], 0) != int(want, 0):
                return False
        except ValueError:
            if have[name] != want:
                return False
    return True


class Board:
    """What one test does on the target, in a working directory of its own."""

    def __init__(self, lab, name, local_dir):
        self.lab = lab
        # On QEMU the host side of the share is where the files are anyway.
        if isinstance(lab.files, Share):
            local_dir = lab.files.host_root / name
        self.local_dir = Path(local_dir or ".")
        self.carried = 0
        if isinstance(lab.files, Share):
            # The share keeps every test's files on the host, to look at.
            self.dir = f"{lab.files.guest_root}/{name}"
        else:
            # A board's memory or disk keeps only the running test's files
            # (what the host needed of earlier ones it has by now), in one
            # directory whose short path leaves the tool's 99 characters to
            # the file names.
            self.dir = f"{lab.files.guest_root}/test"
        self._put_back()

    def _put_back(self):
        """What an earlier test loaded goes, and what the board booted with
        comes back as it was, so that each test starts from the target as it
        booted. The directory, the removals and the look at what is left
        take one round trip: a test's first."""
        unload = "".join(f"rmmod {m}; " for m in reversed(self.lab.loaded))
        self.lab.loaded.clear()
        states = self.lab._states(f"{unload}rm -rf {self.dir} && mkdir -p {self.dir}")
        for module, state in self.lab.found.items():
            now = states[0] if module == "vivid" else states[1]
            if now == state:
                continue
            if now is not None:
                self.sh(f"rmmod {module}", check=False)
            if state is None:
                continue
            if module == "vivid":
                self.sh(f"modprobe vivid {' '.join(shlex.quote(p) for p in state)} && "
                        "wait_for /dev/video0")
            else:
                self.sh(f"load_vfb {state[0]}")
            self.lab.used.discard(module)

    def _line(self, cmd):
        # In a subshell: a command's cd, exports or exit leave the console's
        # shell, which holds the suite's PATH and helpers, as it was.
        return f"( cd {self.dir} && {cmd} )"

    def sh(self, cmd, timeout=300, check=True):
        """Runs a shell command line in the test's directory (made when the
        test began) with the helpers of guest-lib.sh; returns its output
        lines (console text)."""
        out, status = self.lab.console.run(self._line(cmd), timeout=timeout)
        if check and status != 0:
            raise AssertionError(f"on the target: {cmd}: status {status}\n" + "\n".join(out))
        return out if check else (out, status)

    @property
    def by_console(self):
        """Whether the board's files reach the host only over its console (a
        board without SSH): a check of large data is then made on the
        board, and only the bytes the host really needs of it travel."""
        return isinstance(self.lab.files, Console)

    def probe(self, cmd):
        """Runs CMD as sh does and brings the small files it leaves in the
        directory probe (made empty for it) to the host: (output
        lines, name -> bytes). Over a board's console this is one command,
        so that checks made on the board (sizes, cmp, md5sum) and the few
        rows of its data that the host checks (guest-lib.sh's `bands`) cost
        one round trip; what the files hold counts against
        --console-bytes."""
        line = f"rm -rf probe && mkdir probe && {cmd}"
        if not self.by_console:
            out = self.sh(f"{line} && echo @made && ls probe")
            names = out[out.index("@made") + 1:]
            return out[:out.index("@made")], {n: self.read(f"probe/{n}") for n in names}
        left = self.lab.console_bytes - self.carried
        out, status, files = self.lab.console.run_and_get(self._line(line), self.path("probe"),
                                                          budget=left)
        if status != 0:
            raise AssertionError(f"on the target: {cmd}: status {status}\n" + "\n".join(out))
        if isinstance(files, int):
            raise Skip(f"needs more than {self.lab.console_bytes} bytes of the board's files on "
                       f"the host ({self.carried + files} with what {cmd.split()[0]} makes), "
                       f"too much for the serial console; the board has no SSH")
        self.carried += sum(len(b) for b in files.values())
        return out, files

    def path(self, name):
        return f"{self.dir}/{name}"

    def fetch(self, name):
        """The file NAME of the test's directory, on the host: through the
        share on QEMU, by SSH or over the console on a board."""
        self._console_can_carry(name)
        return self.lab.files.fetch(self.path(name), self.local_dir)

    def read(self, name):
        if isinstance(self.lab.files, Share):
            return Path(self.fetch(name)).read_bytes()
        if isinstance(self.lab.files, Scp) and self.size(name) > Console.SMALL:
            return Path(self.fetch(name)).read_bytes()
        self._console_can_carry(name)
        return self.lab.console.get_bytes(self.path(name))

    def _console_can_carry(self, name):
        """A check that needs more of a board's data on the host than its
        serial console carries in reasonable time (a few hundred kilobytes a
        second) is skipped where the board has no SSH: its files together
        may bring --console-bytes over the console."""
        if not isinstance(self.lab.files, Console):
            return
        size = self.size(name)
        self.carried += size
        if self.carried > self.lab.console_bytes:
            raise Skip(f"needs more than {self.lab.console_bytes} bytes of the board's files on "
                       f"the host ({self.carried} with {name}), too much for the serial "
                       f"console; the board has no SSH")

    def size(self, name):
        """The size of the file NAME of the test's directory, read there."""
        return int(self.sh(f"wc -c <{shlex.quote(name)}")[-1].split()[0])

    def digest(self, name, length=None):
        """The MD5 of the file NAME (of its first LENGTH bytes), made on the
        target: large data is compared where it lies."""
        q = shlex.quote(name)
        src = f"head -c {int(length)} {q}" if length is not None else f"cat {q}"
        return self.sh(f"{src} | md5sum")[-1].split()[0]

    def put_bytes(self, name, data):
        """Writes the file NAME of the test's directory on the target."""
        if isinstance(self.lab.files, Share) or (isinstance(self.lab.files, Scp)
                                                 and len(data) > Console.SMALL):
            local = self.local_dir / name
            local.parent.mkdir(parents=True, exist_ok=True)
            local.write_bytes(data)
            if not isinstance(self.lab.files, Share):
                self.lab.files.put(local, self.path(name))
            return
        self.lab.console.put_bytes(data, self.path(name))

    def run(self, name, *args, timeout=300, spool=False):
        """lumograb ARGS, its stdout and stderr kept apart byte for byte.
        SPOOL, for an output of thousands of lines (a listing): on QEMU it
        is written in the guest's memory and reaches the share in one copy,
        as each line the tool prints is a write of its own, which 9p takes
        as a round trip to the host (on armhf, most of a listing's time)."""
        cmd = " ".join(shlex.quote(str(a)) for a in args)
        spool = spool and isinstance(self.lab.files, Share)
        out = "/tmp/lumograb-spool.out" if spool else f"{name}.out"
        line = f"lumograb {cmd} >{out} 2>{name}.err </dev/null; echo $? >{name}.status"
        if spool:
            line += f"; cat {out} >{name}.out && rm {out}"
        self.sh(line, timeout=timeout)
        return self.result(name)

    def result(self, name):
        return self.results([name])[0]

    def results(self, names):
        """The Run of each of NAMES, run before: on a board their files come
        over the console together, SSH or not."""
        parts = ("status", "out", "err")
        if isinstance(self.lab.files, Share):
            got = {n: [self.read(f"{n}.{part}") for part in parts] for n in names}
        else:
            paths = [self.path(f"{n}.{part}") for n in names for part in parts]
            files = self.lab.console.get_files(paths)
            missing = [p for p in paths if files[p] is None]
            if missing:
                raise AssertionError(f"on the target: no {missing}")
            got = {n: [files[self.path(f"{n}.{part}")] for part in parts] for n in names}
        return [Run(n, int(got[n][0].decode().strip()), got[n][1], got[n][2]) for n in names]

    def start(self, name, *args):
        """lumograb ARGS in the background; result(NAME) once finish(NAME)."""
        cmd = " ".join(shlex.quote(str(a)) for a in args)
        self.sh(f"start {name} lumograb {cmd}")

    def finish(self, name):
        self.sh(f"finish {name}")
        return self.result(name)

    def modprobe(self, module, *params, then=None):
        """Loads a module for this test; it goes again before the next. One
        the board has loaded already is used as it is. THEN, a command line
        run once the module is there, goes in the same round trip: its
        output lines are returned."""
        loaded = f"test -d /sys/module/{module.replace('-', '_')}"
        # One round trip: whether it is there, loading it where needed, and
        # what the caller wants of it then.
        out, _ = self.sh(f"if {loaded}; then echo @have; fi; "
                         f"{'' if params else loaded + ' || '}modprobe {module} {' '.join(params)} "
                         f"&& echo @loaded" + (f" && ( {then} )" if then else "") + "; echo @then $?",
                         check=False)
        if "@loaded" not in out:
            raise Skip(f"the target's kernel has no {module} module")
        if "@have" not in out:
            self.lab.loaded.append(module)
        got = out[out.index("@loaded") + 1:-1]
        if out[-1] != "@then 0":
            raise AssertionError(f"on the target: {then}: {out[-1]}\n" + "\n".join(got))
        return got

    def unload(self, module):
        """Removes a module for the rest of the test; one the board booted
        with comes back before the next."""
        self.sh(f"rmmod {module}")
        if module in self.lab.loaded:
            self.lab.loaded.remove(module)

    def load_vivid(self, params=()):
        """vivid with PARAMS, its capture node /dev/video0 (outputs and
        metadata nodes 1 to 3 by default). A vivid the board has loaded
        with these parameters is used as it is, the first time; another is
        reloaded where it can be removed."""
        wanted = dict(p.split("=", 1) for p in params)
        now = self.lab._vivid_state()
        suits = now is not None and _suits(now, wanted)
        nodes = ("wait_for /dev/video0 && wait_for /dev/video3 && "
                 "cat /sys/class/video4linux/video0/name")
        name = None
        if now is None:
            name = self.modprobe("vivid", *params, then=nodes)
        elif not suits or "vivid" in self.lab.used:
            # Another test's vivid, or one whose state (its rate index, its
            # controls) an earlier test changed: a fresh one where it can go.
            _, status = self.sh("rmmod vivid", check=False)
            if status == 0:
                if "vivid" in self.lab.loaded:
                    self.lab.loaded.remove("vivid")
                name = self.modprobe("vivid", *params, then=nodes)
            elif not suits:
                raise Skip(f"vivid is loaded with other parameters than this test's "
                           f"({' '.join(params) or 'its defaults'}) and cannot be removed")
            else:
                log.info("vivid cannot be removed: used as it is")
        if name is None:
            name = self.sh(nodes)
        name = name[-1:]
        if not name or "vivid" not in name[0]:
            raise Skip(f"/dev/video0 is not vivid's capture node here ({name})")
        self.lab.used.add("vivid")

    def load_vfb(self, mode="640x480-16"):
        """The virtual framebuffer as /dev/fb0, three pages of MODE. A vfb
        the board has loaded in MODE is used as it is, the first time."""
        now = self.lab._vfb_state()
        if now is None and self.has("/dev/fb0"):
            raise Skip("the target has a framebuffer of its own: vfb would not be /dev/fb0")
        if now is not None and (now != [mode] or "vfb" in self.lab.used):
            _, status = self.sh("rmmod vfb", check=False)
            if status == 0:
                if "vfb" in self.lab.loaded:
                    self.lab.loaded.remove("vfb")
                now = None
            elif now != [mode]:
                raise Skip(f"vfb is loaded as {now[0]}, not {mode}, and cannot be removed")
            else:
                log.info("vfb cannot be removed: used as it is")
        if now is None:
            _, status = self.sh(f"load_vfb {mode}", check=False)
            if status != 0:
                raise Skip("the target's kernel has no vfb module")
            self.lab.loaded.append("vfb")
        self.lab.used.add("vfb")

    def need(self, helper):
        """Skips the test where the target lacks the suite's helper."""
        if not self.lab.has_program(helper):
            raise Skip(f"the target has no {helper}: give the suite --{helper.replace('_', '-')} "
                       f"(tests/board/{helper}.c built for the target)")

    def ctrl(self, name, value, device="/dev/video0"):
        """Sets a V4L2 control by its name."""
        self.need("v4l2_ctrl")
        self.sh(f"v4l2_ctrl {device} {shlex.quote(name)} {value}")

    def media_device(self, driver):
        """The /dev/mediaN of the media device that DRIVER registered (a
        board may have others, vivid's among them)."""
        # The driver a media device names is the one bound to the device it
        # belongs to (the parent of its node in sysfs): read there, not by a
        # media-ctl -p of each node.
        out = self.sh(f"wait_for /dev/media0 && for m in /sys/bus/media/devices/media*; do "
                      f"case $(readlink $m/../driver) in */{driver}) echo /dev/${{m##*/}};; esac; "
                      f"done; true")
        media = [line.strip() for line in out if line.strip().startswith("/dev/media")]
        assert len(media) == 1, f"not one media device of {driver}: {out}"
        return media[0]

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
