#!/usr/bin/env python3
"""scripts/apt-run and scripts/deps while another package-manager run holds
the locks, and the service policy scripts/deps installs under.

    apt_run_test.py --source SOURCE_DIR

Each case runs in a mount namespace of its own in which apt's and dpkg's lock
files are private files that this test locks (fcntl, as apt does), so the
machine's own package-manager runs are never held up. The apt call exercised
is `apt-get check`, which takes dpkg's locks and changes nothing; what
scripts/deps does around an install is checked with stand-ins for apt-run and
dpkg-query. Exits 77 (skipped) when not root or no mount namespace can be
made.
"""

import argparse
import fcntl
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
LOCKS = {
    "lock-frontend": "/var/lib/dpkg/lock-frontend",
    "lock": "/var/lib/dpkg/lock",
    "lists-lock": "/var/lib/apt/lists/lock",
    "archives-lock": "/var/cache/apt/archives/lock",
}
# Generous: only a hang trips it.
TIMEOUT = 120

ARGS = None


class PrivateLocks:
    """Files standing in for the lock files inside the namespace."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.present = {name: path for name, path in LOCKS.items() if os.path.exists(path)}
        self.held = {}
        for name in self.present:
            (self.folder / name).touch()

    def hold(self, name):
        fd = os.open(self.folder / name, os.O_RDWR)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        self.held[name] = fd

    def release(self, name):
        os.close(self.held.pop(name))

    def release_all(self):
        for name in list(self.held):
            self.release(name)

    def start(self, argv, env=None, binds=(), **kwargs):
        """argv in a mount namespace whose lock files are these files, with
        further (source, target) bind mounts."""
        binds = "".join(f'mount --bind "$1/{name}" {path}\n' for name, path in self.present.items()) + \
            "".join(f'mount --bind "{source}" "{target}"\n' for source, target in binds)
        script = "set -e\n" + binds + 'shift\nexec "$@"\n'
        return subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c", script, "bash",
             str(self.folder), *argv],
            env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, **kwargs)

    def run(self, argv, env=None, binds=()):
        process = self.start(argv, env, binds)
        try:
            out, err = process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            err += f"\n(killed after {TIMEOUT} s)"
        return process.returncode, out, err


def first_line(stream):
    """The first line of `stream`; empty when none came within TIMEOUT."""
    ready, _, _ = select.select([stream], [], [], TIMEOUT)
    return stream.readline() if ready else ""


def apt_run():
    return str(pathlib.Path(ARGS.source) / "scripts" / "apt-run")


def check(failures, what, condition, detail):
    if not condition:
        failures.append(f"{what}: {detail}")


def waits_then_proceeds(locks, failures):
    """Held while apt-run starts: it says what it waits for, and runs the apt
    call once the lock is let go."""
    for name in locks.present:
        what = f"{name} held"
        locks.hold(name)
        process = locks.start([apt_run(), "apt-get", "check", "-qq"])
        said = first_line(process.stderr)
        still_waiting = process.poll() is None
        locks.release(name)
        rest, errors = process.communicate(timeout=TIMEOUT)
        check(failures, what, "waiting for another package-manager run" in said and
              f"{LOCKS[name]} (process {os.getpid()}," in said, f"said {said!r}")
        check(failures, what, still_waiting, "did not wait for the lock")
        check(failures, what, process.returncode == 0,
              f"exit {process.returncode}: {said}{errors}")


def plain_apt_fails_at_once(locks, failures):
    """What apt-run mends: the same call without it fails on a held lock."""
    locks.hold("lock-frontend")
    status, _, errors = locks.run(["apt-get", "-o", "DPkg::Lock::Timeout=0", "check", "-qq"])
    locks.release_all()
    check(failures, "plain apt-get", status != 0 and "lock" in errors,
          f"exit {status}, {errors!r}: the namespace's locks do not hold apt up")


def gives_up_at_the_limit(locks, failures):
    locks.hold("lock")
    status, _, errors = locks.run([apt_run(), "apt-get", "check", "-qq"],
                                  env={"NOZZLEFETCH_APT_WAIT": "1"})
    locks.release_all()
    check(failures, "limit", status == 1, f"exit {status}: {errors}")
    check(failures, "limit", "gave up after 1 s" in errors and LOCKS["lock"] in errors and
          "NOZZLEFETCH_APT_WAIT" in errors, errors)


def tries_again_after_losing_a_race(locks, failures, folder):
    """A lock another run took between apt-run's look and apt's own try
    (apt-get update does not wait for the lists lock) is tried again; any
    other failure is passed on at once. A stand-in apt-get fails as told."""
    fake = folder / "apt-get"
    calls = folder / "calls"
    fake.write_text(
        "#!/bin/bash\n"
        f'echo "$*" >> {calls}\n'
        f'n=$(wc -l < {calls})\n'
        'if [ "$n" -le "$FAILS" ]; then echo "$MESSAGE" >&2; exit 100; fi\n')
    fake.chmod(0o755)
    cases = [
        ("lost the lists lock once", 1,
         "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)", 0, 2),
        ("another failure", 1, "E: Unable to locate package nothing-of-that-name", 100, 1),
    ]
    for what, fails, message, want_status, want_calls in cases:
        calls.write_text("")
        status, _, errors = locks.run([apt_run(), str(fake), "update", "-qq"],
                                      env={"FAILS": str(fails), "MESSAGE": message})
        made = calls.read_text().splitlines()
        check(failures, what, (status, len(made)) == (want_status, want_calls),
              f"exit {status} after {len(made)} calls: {errors}")
        # apt waits itself for dpkg's locks taken in the meantime.
        check(failures, what, all(c.startswith("-o DPkg::Lock::Timeout=") for c in made), made)


def deps_with_everything_installed(locks, failures):
    """scripts/deps on a machine that has everything makes no apt call, so a
    held lock does not hold it up (the limit only ends a wrong wait)."""
    for name in locks.present:
        locks.hold(name)
    status, out, errors = locks.run([str(pathlib.Path(ARGS.source) / "scripts" / "deps")],
                                    env={"NOZZLEFETCH_APT_WAIT": "5"})
    locks.release_all()
    check(failures, "deps", status == 0 and "waiting" not in errors,
          f"exit {status} (is every package installed? run scripts/deps): {out}{errors}")


def deps_holds_back_only_the_ftp_servers(locks, failures, folder):
    """While scripts/deps installs, the FTP servers' services stay stopped and
    every other service (of an upgrade going on beside it) is left alone; the
    policy that does it goes afterwards, also when an install failed. Run
    from a copy beside a stand-in apt-run that asks the policy, with a
    stand-in dpkg-query that has a package missing, over an empty sbin."""
    work = folder / "deps"
    (work / "bin").mkdir(parents=True)
    (work / "sbin").mkdir()
    shutil.copy(pathlib.Path(ARGS.source) / "scripts" / "deps", work / "deps")
    asked = work / "asked"
    (work / "apt-run").write_text(
        "#!/bin/bash\n"
        '[ "$2" = install ] || exit 0\n'
        "for unit in proftpd proftpd.service vsftpd ssh.service cron; do\n"
        f'  /usr/sbin/policy-rc.d --quiet "$unit" restart; echo "$unit $?" >> {asked}\n'
        "done\n"
        'exit "$INSTALL_STATUS"\n')
    (work / "bin" / "dpkg-query").write_text(
        "#!/bin/sh\n"
        'case "$*" in *" tmux") echo "unknown ok not-installed" ;; *) echo "install ok installed" ;; esac\n')
    for tool in (work / "apt-run", work / "bin" / "dpkg-query"):
        tool.chmod(0o755)
    want = ["proftpd 101", "proftpd.service 101", "vsftpd 101", "ssh.service 0", "cron 0"]
    for install_status in (0, 100):
        what = f"deps, install exits {install_status}"
        asked.write_text("")
        status, _, errors = locks.run(
            [str(work / "deps")],
            env={"INSTALL_STATUS": str(install_status),
                 "PATH": f"{work / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}"},
            binds=[(work / "sbin", "/usr/sbin")])
        check(failures, what, status == install_status, f"exit {status}: {errors}")
        check(failures, what, asked.read_text().splitlines() == want, asked.read_text())
        check(failures, what, not any((work / "sbin").iterdir()), "the policy stayed")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    ARGS = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the package manager's locks are root's")
        return SKIPPED
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"skipped: no mount namespace here: {probe.stderr.strip()}")
        return SKIPPED
    failures = []
    with tempfile.TemporaryDirectory(prefix="nozzlefetch-apt-") as folder:
        locks = PrivateLocks(folder)
        try:
            plain_apt_fails_at_once(locks, failures)
            waits_then_proceeds(locks, failures)
            gives_up_at_the_limit(locks, failures)
            tries_again_after_losing_a_race(locks, failures, pathlib.Path(folder))
            deps_with_everything_installed(locks, failures)
            deps_holds_back_only_the_ftp_servers(locks, failures, pathlib.Path(folder))
        finally:
            locks.release_all()
    for failure in failures:
        print("FAILED " + failure)
    print("passed" if not failures else f"{len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
