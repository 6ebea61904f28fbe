"""On the host: what the suite reads back from a board's console, and when
it takes a vivid the board has loaded as the one a test asks for. A file
damaged on the way must be refused, never taken; a vivid of other
parameters must never pass for the one asked."""
import base64
import hashlib

import pytest

import boardlib


def sent(blob):
    """The lines a board prints for one file."""
    return [f"@file {hashlib.md5(blob).hexdigest()}"] + base64.encodebytes(blob).decode().splitlines()


BIG = bytes(range(256)) * 300
LINES = sent(BIG) + ["@none"] + sent(b"") + sent(b"0\n") + ["@end"]


def flipped(line):
    return ("B" if line[0] != "B" else "C") + line[1:]


@pytest.mark.parametrize("lines,count,expected", [
    pytest.param(LINES, 4, [BIG, None, b"", b"0\n"], id="whole"),
    # The terminal's line ends and a prompt after the end marker.
    pytest.param([line + "\r" for line in LINES] + ["root@board:~# "], 4,
                 [BIG, None, b"", b"0\n"], id="carriage-returns"),
    pytest.param(LINES[:5] + [flipped(LINES[5])] + LINES[6:], 4, None, id="character-changed"),
    pytest.param(LINES[:5] + LINES[6:], 4, None, id="line-lost"),
    pytest.param(LINES[:5] + [LINES[5][:-1]] + LINES[6:], 4, None, id="character-lost"),
    pytest.param(LINES[:-4], 4, None, id="cut-short"),
    pytest.param(LINES, 5, None, id="a-file-missing"),
])
def test_console_files(lines, count, expected):
    files, ok = boardlib.Console._parse(lines, count)
    if expected is None:
        assert not ok, "damaged data taken"
    else:
        assert ok and files == expected


VIVID = ["n_devs=1", "multiplanar=1", "num_inputs=4", "input_types=228", "allocators=0",
         "node_types=924989", "vivid_debug=0"]


def vivid(**changed):
    return [f"{p.split('=')[0]}={changed.pop(p.split('=')[0])}" if p.split("=")[0] in changed
            else p for p in VIVID] + [f"{k}={v}" for k, v in changed.items()]


@pytest.mark.parametrize("state,wanted,suits", [
    pytest.param(VIVID, {}, True, id="defaults"),
    pytest.param(VIVID, {"multiplanar": "2"}, False, id="other-than-asked"),
    pytest.param(vivid(multiplanar="2,1"), {"multiplanar": "2"}, True, id="as-asked"),
    pytest.param(vivid(multiplanar="2"), {}, False, id="defaults-asked"),
    pytest.param(vivid(input_types="0xe4"), {}, True, id="hex"),
    pytest.param(vivid(num_inputs="1", input_types="3"), {"num_inputs": "1", "input_types": "3"},
                 True, id="hdmi"),
    pytest.param(vivid(num_inputs="1"), {"num_inputs": "1", "input_types": "3"}, False,
                 id="half-asked"),
    pytest.param([p for p in VIVID if not p.startswith("allocators")], {}, False,
                 id="parameter-not-shown"),
    pytest.param([], {}, False, id="built-in-without-parameters"),
])
def test_vivid_as_found_suits(state, wanted, suits):
    assert boardlib._suits(state, wanted) is suits


class LocalShell:
    """A board's console stood in for by sh on the host, through pipes
    (nothing echoed, as a console with echo off): what Console sends is
    run, what sh prints comes back; DAMAGE(bytes) may change what comes
    back, once."""

    def __init__(self, damage=None):
        import subprocess
        self.sh = subprocess.Popen(["sh"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        self.console = self
        self.damage = damage
        self.commands = []
        self.pending = b""

    def sendline(self, line):
        self.commands.append(line)
        self.sh.stdin.write(line.encode() + b"\n")
        self.sh.stdin.flush()

    def write(self, data):
        self.sh.stdin.write(data)
        self.sh.stdin.flush()

    def expect(self, pattern, timeout=30):
        """What pexpect's expect does: what comes up to PATTERN is taken."""
        import re
        import time
        deadline = time.monotonic() + timeout
        buf = b""
        while not (found := re.search(pattern.encode(), buf)):
            buf += self.read(1 << 16, timeout=max(0.0, deadline - time.monotonic()))
        self.pending = buf[found.end():]

    def read(self, size=1, timeout=0.0):
        import os
        import select
        import pexpect
        if self.pending:
            data, self.pending = self.pending[:size], self.pending[size:]
            return data
        if not select.select([self.sh.stdout], [], [], timeout)[0]:
            raise pexpect.TIMEOUT("nothing")
        data = os.read(self.sh.stdout.fileno(), size)
        if self.damage is not None:
            damaged = self.damage(data)
            if damaged != data:
                data, self.damage = damaged, None
        return data

    def close(self):
        self.sh.stdin.close()
        self.sh.wait()


@pytest.fixture
def local():
    shells = []

    def make(damage=None):
        shells.append(LocalShell(damage))
        return boardlib.Console(shells[-1])

    yield make
    for s in shells:
        s.close()


def test_console_run_and_get(local, tmp_path):
    """A command's output, status and the files it leaves come back whole;
    files over the budget are only counted; a line the line editor would
    cut is refused before it is sent."""
    console = local()
    folder = tmp_path / "probe"
    folder.mkdir()
    made = f"printf 'a\\nb\\n'; head -c 3000 /dev/urandom >{folder}/one; : >{folder}/empty; exit 3"
    lines, status, files = console.run_and_get(made, str(folder), budget=1 << 20)
    assert (lines, status) == (["a", "b"], 3)
    assert files == {"one": (folder / "one").read_bytes(), "empty": b""}
    assert console.run_and_get("true", str(folder), budget=100)[2] == 3000
    with pytest.raises(ValueError):
        console.run_and_get("true " + "x" * 1000, str(folder), budget=100)


def test_console_run_and_get_again_after_damage(local, tmp_path):
    """A file damaged on its way is not taken: the command runs again."""
    def damage(data):
        # A character changed in the first line of the file's base64.
        return data.replace(b"AAECAwQF", b"AAECAwQG", 1)

    folder = tmp_path / "probe"
    folder.mkdir()
    (folder / "data").write_bytes(BIG)
    console = local(damage)
    lines, status, files = console.run_and_get("echo ran", str(folder), budget=1 << 20)
    assert (lines, status, files) == (["ran"], 0, {"data": BIG})
    assert len(console.shell.commands) == 2, "the damaged answer was taken"


def test_console_get_files_in_lines_a_line_editor_takes(local, tmp_path):
    """Files of more paths than one command line holds come back, each with
    its own bytes, missing ones as None, in commands short enough for the
    board's line editor."""
    console = local()
    paths = [tmp_path / f"result-with-a-long-name-{i:03}.status" for i in range(60)]
    for i, p in enumerate(paths[:-1]):
        p.write_bytes(f"{i}\n".encode())
    files = console.get_files([str(p) for p in paths])
    assert files == {str(p): (f"{i}\n".encode() if i < 59 else None) for i, p in enumerate(paths)}
    sent = console.shell.commands
    assert len(sent) > 1 and all(len(line) <= boardlib.Console.LINE for line in sent), sent


@pytest.mark.parametrize("size,packed", [(3000, False), (200_000, True)])
def test_console_put_bytes(local, tmp_path, size, packed):
    """A file put on the board arrives byte for byte; a large one goes
    compressed where the board has gunzip (the host's sh does)."""
    import random
    # Compressible, as a program is, yet not a repetition of one block.
    data = bytes(random.Random(size).choice(b"\0\0\0\1abc") for _ in range(size))
    console = local()
    target = tmp_path / "put.bin"
    console.put_bytes(data, str(target))
    assert target.read_bytes() == data
    sent = " ".join(console.shell.commands)
    assert ("| gunzip -c >" in sent) == packed, sent
