#!/usr/bin/env python3
"""Sends one command to a QEMU human monitor on a Unix socket and waits for
its answer (the next prompt); the caller checks what the command made.

  monitor.py SOCKET COMMAND
"""
import socket
import sys


def until_prompt(s):
    data = b""
    while not data.endswith(b"(qemu) "):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def main(path, command):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(30)
    s.connect(path)
    until_prompt(s)
    s.sendall(command.encode() + b"\n")
    until_prompt(s)
    s.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
