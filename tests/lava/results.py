#!/usr/bin/python3
"""LAVA's results of a job run by lava-run, read from its log (one YAML
flow mapping a line, as lava-run writes it to stdout): prints every test case of the definition NAME with its
result and measurement, and fails unless the job completed and each of
the checks of checks.sh is there and passed.

    results.py LOG NAME
"""
import sys

import yaml

# The checks of checks.sh that must have run and passed on a device with a
# camera and a framebuffer.
CHECKS = ["camera-listing", "camera-setup", "camera-record", "camera-record-frames",
          "camera-record-rate", "camera-ctrlc", "camera-display", "setup-mode-beyond-the-list",
          "record-loop", "error-missing-node", "error-full-disk", "error-directory"]


def main():
    path, name = sys.argv[1], sys.argv[2]
    log = []
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("{"):
                    try:
                        log.append(yaml.safe_load(line))
                    except yaml.YAMLError:
                        pass
    except OSError as e:
        print(f"no LAVA log: {e}")
        return 1
    cases, job = {}, None
    for entry in log:
        if entry.get("lvl") != "results":
            continue
        msg = entry["msg"]
        if msg.get("definition", "").endswith(f"_{name}"):
            cases[msg["case"]] = msg
        elif msg.get("definition") == "lava" and msg.get("case") == "job":
            job = msg.get("result")
    for case, msg in cases.items():
        extra = f" {msg['measurement']} {msg.get('units', '')}" if "measurement" in msg else ""
        print(f"{name}/{case}: {msg['result']}{extra}")
    print(f"lava/job: {job}")
    wrong = [c for c in CHECKS if cases.get(c, {}).get("result") != "pass"]
    wrong += [c for c, m in cases.items() if m["result"] != "pass" and c not in wrong]
    if job != "pass" or wrong:
        print(f"not passed: {' '.join(wrong) or 'the job'}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
