#!/usr/bin/env python3
"""scripts/arm-binfmt against binfmt_misc states a machine may be in.

    arm_binfmt_test.py --source SOURCE_DIR

Each case runs in a user namespace of its own with a binfmt_misc instance of
its own (Linux 6.7 on), so the machine's entries are never touched. Exits 77
(skipped) where that is not possible or qemu-user-binfmt is not installed.
"""

import argparse
import pathlib
import subprocess
import sys

SKIPPED = 77
BINFMT = "/proc/sys/fs/binfmt_misc"
ENTRIES = {"armhf": "qemu-arm", "arm64": "qemu-aarch64"}

# Shell put before the script: the namespace's instance brought into a state.
CASES = {
    "nothing registered": "",
    "entry disabled": "register qemu-arm; echo 0 > $B/qemu-arm",
    "binfmt_misc disabled": "register qemu-arm; echo 0 > $B/status",
    "entry names an interpreter that is gone":
        "sed 's#:/usr/[^:]*:#:/nonexistent/qemu-arm:#' /usr/lib/binfmt.d/qemu-arm.conf > $B/register",
    "already there and enabled": "register qemu-arm; register qemu-aarch64",
}

PRELUDE = f"""set -e
B={BINFMT}
mount -t binfmt_misc binfmt_misc $B
register() {{ cat /usr/lib/binfmt.d/$1.conf > $B/register; }}
"""


def in_namespace(script):
    return subprocess.run(
        ["unshare", "--user", "--map-root-user", "--mount", "bash", "-c", script],
        capture_output=True, text=True, timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    tool = pathlib.Path(args.source) / "scripts" / "arm-binfmt"

    missing = [n for n in ENTRIES.values() if not pathlib.Path(f"/usr/lib/binfmt.d/{n}.conf").exists()]
    if missing:
        print(f"skipped: qemu-user-binfmt is not installed ({', '.join(missing)})")
        return SKIPPED
    probe = in_namespace(PRELUDE)
    if probe.returncode != 0:
        print("skipped: no binfmt_misc of its own in a user namespace here "
              f"(Linux 6.7 on, user namespaces allowed): {probe.stderr.strip()}")
        return SKIPPED

    failures = []
    for what, setup in CASES.items():
        report = "; ".join(
            f'echo "{n}: $(head -n 1 $B/{n}) $(sed -n "s/^interpreter //p" $B/{n})"'
            for n in ENTRIES.values())
        run = in_namespace(PRELUDE + setup + f"\n{tool} armhf arm64\n"
                           'echo "status: $(cat $B/status)"\n' + report)
        got = run.stdout.splitlines()
        want = ["status: enabled"] + [
            f"{n}: enabled " + pathlib.Path(f"/usr/lib/binfmt.d/{n}.conf").read_text().split(":")[-2]
            for n in ENTRIES.values()]
        if run.returncode != 0 or got != want:
            failures.append(f"{what}: exit {run.returncode}\n  got  {got}\n  want {want}\n"
                            f"  {run.stderr.strip()}")
    for failure in failures:
        print("FAILED " + failure)
    print(f"{len(CASES) - len(failures)} of {len(CASES)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
