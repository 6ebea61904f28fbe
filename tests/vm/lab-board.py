#!/usr/bin/python3
"""A stand-in lab board: the x86_64 guest booted the way a lab's board runs,
reachable only through a TCP serial port (as ser2net gives a lab's boards)
and, with --ssh, SSH on user-mode networking. vivid and vfb are loaded at
boot and the tool is installed from its package at /usr/bin/lumograb.

    lab-board.py --deb DEB [--ssh] --env ENV --work DIR -- COMMAND...
    lab-board.py --deb DEB --work DIR --image


boots the board, writes ENV (a lab environment file of tests/board/env)
with the board's ports into DIR/env.yaml, runs COMMAND with every {env} in
it replaced by that path, powers the board off and exits with COMMAND's
status. 77 when the board cannot run here (no QEMU), outside CI. With
--image it only builds the board's image and prints the paths of its
kernel and initramfs (for a LAVA job, which boots the board itself).
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import yaml

HERE = Path(__file__).resolve().parent
PREPARE = HERE / "prepare.sh"
LAB_INIT = HERE / "lab-init.sh"
CACHE = Path(os.environ.get("LUMOGRAB_VM_CACHE") or
             Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "lumograb-vm")
QEMU = "/usr/bin/qemu-system-x86_64"
# The SSH server of the board's image and what it loads; sftp-server, as
# OpenSSH's scp speaks SFTP.
SSH_PACKAGES = ["dropbear-bin", "libtomcrypt1", "libtommath1", "libgmp10", "zlib1g", "libcrypt1",
                "openssh-sftp-server"]


def cannot_run(message):
    print(f"lab-board: {message}", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch_debs(names):
    """The amd64 packages NAMES, fetched once into the guests' cache."""
    debs = CACHE / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    found = []
    for name in names:
        ver = subprocess.run(["apt-cache", "show", f"{name}:amd64"], capture_output=True,
                             text=True).stdout
        ver = next(line.split(" ", 1)[1] for line in ver.splitlines() if line.startswith("Version: "))
        pattern = f"{name}_*{ver.split(':')[-1]}_*.deb"
        have = sorted(debs.glob(pattern))
        if not have:
            subprocess.run(["apt-get", "download", "-q", f"{name}:amd64={ver}"], cwd=debs,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            have = sorted(debs.glob(pattern))
        found.append(have[0])
    return found


def build_initrd(guest, deb, ssh_key, work):
    payload = work / "payload"
    shutil.rmtree(payload, ignore_errors=True)
    payload.mkdir(parents=True)
    # One archive, not the guest's with this one after it: a board's own
    # tools (LAVA's ramdisk overlay among them) unpack only the first.
    subprocess.run(["cpio", "-i", "-d", "--quiet"], cwd=payload, check=True,
                   stdin=open(Path(guest, "base.cpio"), "rb"))
    # Installed as the package puts it: its files unpacked at their paths.
    subprocess.run(["dpkg-deb", "-x", str(deb), str(payload)], check=True)
    shutil.copy(LAB_INIT, payload / "init")
    os.chmod(payload / "init", 0o755)
    etc = payload / "etc"
    etc.mkdir(exist_ok=True)
    (etc / "passwd").write_text("root::0:0:root:/root:/bin/sh\n")
    (etc / "group").write_text("root:x:0:\n")
    (etc / "shells").write_text("/bin/sh\n")
    (etc / "profile").write_text("export PATH=/usr/sbin:/usr/bin:/sbin:/bin\nPS1='root@\\h:\\w# '\n")
    if ssh_key:
        for deb_file in fetch_debs(SSH_PACKAGES):
            subprocess.run(["dpkg-deb", "-x", str(deb_file), str(payload)], check=True)
        # dropbear looks for the SFTP server at /usr/lib/sftp-server, where
        # the package links it.
        dot_ssh = payload / "root" / ".ssh"
        dot_ssh.mkdir(parents=True)
        os.chmod(payload / "root", 0o700)
        os.chmod(dot_ssh, 0o700)
        shutil.copy(f"{ssh_key}.pub", dot_ssh / "authorized_keys")
        for doc in ("usr/share/doc", "usr/share/man"):
            shutil.rmtree(payload / doc, ignore_errors=True)
    listing = subprocess.run(["find", "."], cwd=payload, capture_output=True, check=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=payload,
                          input=listing, capture_output=True, check=True).stdout
    initrd = work / "initrd.cpio"
    initrd.write_bytes(cpio)
    return initrd


def write_env(env, work, serial_port, ssh_port, ssh_key):
    """ENV with the board's ports: the lab's file, its host and ports those
    of the stand-in."""
    data = yaml.safe_load(Path(env).read_text())
    target = data["targets"]["main"]
    serial = target["resources"]["NetworkSerialPort"]
    serial.update(host="127.0.0.1", port=serial_port)
    if "NetworkService" in target["resources"]:
        target["resources"]["NetworkService"].update(address="127.0.0.1", port=ssh_port)
        target["drivers"]["SSHDriver"] = dict(target["drivers"].get("SSHDriver") or {},
                                              keyfile=str(ssh_key))
    path = work / "env.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deb", required=True,
                        help="the tool's amd64 package, or the directory cpack left it in")
    parser.add_argument("--env", help="the lab environment file to run against it")
    parser.add_argument("--image", action="store_true", help="only build the image, print its paths")
    parser.add_argument("--ssh", action="store_true", help="an SSH server in the board's image")
    parser.add_argument("--work", required=True)
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    if not shutil.which(QEMU):
        cannot_run(f"{QEMU} is not installed")
    got = subprocess.run([str(PREPARE), "x86_64"], capture_output=True, text=True)
    if got.returncode != 0:
        cannot_run(f"preparing the x86_64 guest failed:\n{got.stderr}")
    guest = got.stdout.strip().splitlines()[-1]
    deb = Path(args.deb)
    if deb.is_dir():
        debs = sorted(deb.glob("lumograb_*_amd64.deb"))
        if len(debs) != 1:
            sys.exit(f"lab-board: not one lumograb_*_amd64.deb in {deb}: {debs}")
        deb = debs[0]
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    key = None
    if args.ssh:
        key = work / "id_lab"
        for f in (key, Path(f"{key}.pub")):
            f.unlink(missing_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    initrd = build_initrd(guest, deb, key, work)
    if args.image:
        print(f"{guest}/vmlinuz")
        print(initrd)
        return 0
    if not args.env or not args.command:
        parser.error("--env and a command are needed to run one against the board")
    serial_port, ssh_port = free_port(), free_port()
    env = write_env(args.env, work, serial_port, ssh_port, key)
    qemu = [QEMU, "-machine", "pc", "-cpu", "max", "-m", "512M", "-nodefaults", "-no-reboot",
            "-display", "none", "-kernel", f"{guest}/vmlinuz", "-initrd", str(initrd),
            # No CPU side-channel defences: the guest runs only the suite, and
            # its system calls cost less without them (see tests/board/env).
            "-append", "console=ttyS0 panic=-1 mitigations=off",
            "-chardev", f"socket,id=console,host=127.0.0.1,port={serial_port},server=on,wait=off",
            "-serial", "chardev:console"]
    if args.ssh:
        qemu += ["-netdev", f"user,id=net,hostfwd=tcp:127.0.0.1:{ssh_port}-:22",
                 "-device", "virtio-net-pci,netdev=net"]
    with open(work / "qemu.log", "wb") as log:
        board = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        # The port answers once QEMU runs; the board boots on its own, as a
        # board in a lab that was switched on.
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", serial_port), timeout=1).close()
                break
            except OSError:
                if board.poll() is not None:
                    cannot_run(f"QEMU ended: {(work / 'qemu.log').read_text()}")
                time.sleep(0.1)
        command = [a.replace("{env}", str(env)) for a in args.command]
        return subprocess.run(command).returncode
    finally:
        board.terminate()
        try:
            board.wait(10)
        except subprocess.TimeoutExpired:
            board.kill()


if __name__ == "__main__":
    sys.exit(main())
