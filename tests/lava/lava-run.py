#!/usr/bin/python3
"""LAVA's own dispatcher (lava-run of Debian 12's lava-dispatcher 2023.01)
run from its unpacked packages, without lava-server and without the
packages that installing lava-dispatcher pulls in (systemd-sysv,
libguestfs, a TFTP server, udev):

    lava-run.py LAVA_ROOT ARG...   (ARG: lava-run's own)

LAVA_ROOT holds lava-dispatcher, lava-common and lava-dispatcher-host
unpacked (tests/lava/run-job.sh does that). Three things are stood in
for, each one the QEMU job here never uses:
- the module guestfs: actions/deploy/apply_overlay.py imports it when it
  is loaded, but only a deploy to an image file uses it; a deploy to tftp
  unpacks the overlay into the ramdisk with cpio;
- the TFTP server (in.tftpd and its directory from /etc/default/tftpd-hpa):
  QEMU reads the kernel and the ramdisk from the files itself, so the
  directory is one under LAVA_TFTP_DIR and no server runs;
- udevadm, which only USB and LXC devices need.
"""
import os
import runpy
import sys
import types

root = sys.argv.pop(1)
sys.path.insert(0, os.path.join(root, "usr/lib/python3/dist-packages"))

guestfs = types.ModuleType("guestfs")


def _no_guestfs(*args, **kwargs):
    raise RuntimeError("libguestfs is not available here: deploy to tftp, not to an image file")


guestfs.GuestFS = _no_guestfs
sys.modules["guestfs"] = guestfs

from lava_dispatcher.utils import filesystem, shell  # noqa: E402

tftp_dir = os.environ["LAVA_TFTP_DIR"]
filesystem.tftpd_dir = lambda: tftp_dir
_which = shell.which


def which(path, match=os.path.isfile):
    if path in ("in.tftpd", "udevadm"):
        return f"/nonexistent/{path}"
    return _which(path, match)


shell.which = which
import lava_dispatcher.actions.deploy.tftp as tftp  # noqa: E402
tftp.which = which

sys.argv[0] = os.path.join(root, "usr/bin/lava-run")
runpy.run_path(sys.argv[0], run_name="__main__")
