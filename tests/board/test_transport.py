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
