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
import contextlib
import fcntl
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


def knows_the_lock_by_its_file(locks, failures, folder):
    """The lock list's device numbers need not be stat's (btrfs gives stat a
    subvolume's own): a held lock is still seen, and a lock on another file
    system's file with the same inode number is not taken for it. A stand-in
    lslocks changes what the real one lists."""
    bin_dir = folder / "lslocks-bin"
    bin_dir.mkdir()
    real = shutil.which("lslocks")
    stand_in = bin_dir / "lslocks"
    stand_in.write_text(
        "#!/bin/bash\n"
        f'{real} "$@" | awk \'{{ if ($1 ~ /^[0-9]+:[0-9]+$/) $1 = "0:999"; print }}\'\n'
        'if [ -n "$IMPOSTOR" ]; then\n'
        '  for column in ${5//,/ }; do\n'
        '    case $column in\n'
        '      MAJ:MIN) printf "0:999 " ;;\n'
        '      INODE) printf "%s " "$(stat -c %i /var/lib/dpkg/lock)" ;;\n'
        '      PID) printf "1 " ;;\n'
        '      COMMAND) printf "impostor" ;;\n'
        '    esac\n'
        '  done\n'
        '  echo\n'
        'fi\n')
    stand_in.chmod(0o755)
    env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    if "lock" not in locks.present:
        return
    locks.hold("lock")
    # The limit ends a wait that says nothing.
    process = locks.start([apt_run(), "apt-get", "check", "-qq"],
                          dict(env, NOZZLEFETCH_APT_WAIT="30"))
    said = first_line(process.stderr)
    locks.release("lock")
    _, errors = process.communicate(timeout=TIMEOUT)
    check(failures, "another device number", f"{LOCKS['lock']} (process {os.getpid()}," in said,
          f"said {said!r}")
    check(failures, "another device number", process.returncode == 0,
          f"exit {process.returncode}: {errors}")
    status, _, errors = locks.run([apt_run(), "apt-get", "check", "-qq"],
                                  dict(env, IMPOSTOR="1", NOZZLEFETCH_APT_WAIT="5"))
    check(failures, "another file with that inode", status == 0 and errors == "",
          f"exit {status}: {errors}")


def plain_apt_fails_at_once(locks, failures):
    """What apt-run mends: the same call without it fails on a held lock."""
    locks.hold("lock-frontend")
    status, _, errors = locks.run(["apt-get", "-o", "DPkg::Lock::Timeout=0", "check", "-qq"])
    locks.release_all()
    check(failures, "plain apt-get", status != 0 and "lock" in errors,
          f"exit {status}, {errors!r}: the namespace's locks do not hold apt up")


def gives_up_at_the_limit(locks, failures):
    """Gives up once the limit has passed (never before: it waits what it
    says), naming the lock, its holder and the setting."""
    locks.hold("lock")
    started = time.monotonic()
    status, _, errors = locks.run([apt_run(), "apt-get", "check", "-qq"],
                                  env={"NOZZLEFETCH_APT_WAIT": "2"})
    waited = time.monotonic() - started
    locks.release_all()
    check(failures, "limit", status == 1, f"exit {status}: {errors}")
    check(failures, "limit", "gave up after 2 s" in errors and LOCKS["lock"] in errors and
          "NOZZLEFETCH_APT_WAIT" in errors, errors)
    check(failures, "limit", waited >= 2, f"gave up after {waited:.2f} s")


def reads_the_limit_as_decimal_seconds(locks, failures):
    """Leading zeros are no octal (08 would be an arithmetic error that left
    no deadline at all), and nothing that is not a whole number of seconds,
    or is too large for the deadline's arithmetic, is taken."""
    for limit, want_status in [("08", 0), ("0", 0), ("", 0), ("-1", 2), ("1.5", 2),
                               (" 5", 2), ("ten", 2), ("99999999999999999999", 2)]:
        what = f"NOZZLEFETCH_APT_WAIT={limit!r}"
        status, _, errors = locks.run([apt_run(), "apt-get", "check", "-qq"],
                                      env={"NOZZLEFETCH_APT_WAIT": limit})
        check(failures, what, status == want_status, f"exit {status}: {errors}")
        check(failures, what, (errors == "") == (want_status == 0), errors)


def tries_again_after_losing_a_race(locks, failures, folder):
    """A lock another run took between apt-run's look and apt's own try
    (apt-get update does not wait for the lists lock) is tried again; any
    other failure is passed on at once. A stand-in apt-get fails as told."""
    fake = folder / "apt-get"
    calls = folder / "calls"
    holder = folder / "holder"
    # With HOLD, another run takes that lock as the stand-in fails (for 60 s
    # at most; ended by the test), the lock apt-run's look did not see.
    fake.write_text(
        "#!/bin/bash\n"
        f'echo "$*" >> {calls}\n'
        f'n=$(wc -l < {calls})\n'
        'if [ -n "$HOLD" ]; then\n'
        f'  rm -f {holder}.ready\n'
        f'  {sys.executable} -c "import fcntl, os, sys, time; fd = os.open(sys.argv[1], os.O_RDWR); '
        'fcntl.lockf(fd, fcntl.LOCK_EX); open(sys.argv[2], \'w\').close(); time.sleep(60)" '
        f'"$HOLD" {holder}.ready </dev/null >/dev/null 2>&1 &\n'
        f'  echo $! > {holder}.pid\n'
        f'  while [ ! -e {holder}.ready ]; do sleep 0.05; done\n'
        'fi\n'
        'if [ "$n" -le "$FAILS" ]; then echo "$MESSAGE" >&2; exit 100; fi\n')
    fake.chmod(0o755)
    lost = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)"
    other = "E: Failed to fetch http://deb.debian.org/debian/pool/main/t/tmux/tmux.deb  Connection timed out"
    cases = [
        # name, failures, message, lock held after the failure, exit, calls
        ("lost the lists lock once", 1, lost, None, 0, 2),
        ("another failure", 1, other, None, 100, 1),
        # Not held up to the limit, then blamed on the other run.
        ("another failure while another run holds a lock", 1, other, "archives-lock", 100, 1),
    ]
    for what, fails, message, held, want_status, want_calls in cases:
        calls.write_text("")
        if held is not None and held not in locks.present:
            continue
        status, _, errors = locks.run([apt_run(), str(fake), "update", "-qq"],
                                      env={"FAILS": str(fails), "MESSAGE": message,
                                           "HOLD": LOCKS[held] if held else "",
                                           "NOZZLEFETCH_APT_WAIT": "10"})
        if held:
            with contextlib.suppress(OSError, ValueError):
                os.kill(int((folder / "holder.pid").read_text()), signal.SIGKILL)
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


class DepsStage:
    """A copy of scripts/deps beside a stand-in apt-run, with a stand-in
    dpkg-query that has a package missing, over an empty sbin and a private
    /run/lock. The stand-in's install notes that it began, waits for the file
    `go` when GO is set, then asks the service policy about a few services
    and exits INSTALL_STATUS."""

    UNITS = ["proftpd", "proftpd.service", "vsftpd", "ssh.service", "cron"]
    HELD_BACK = ["proftpd 101", "proftpd.service 101", "vsftpd 101", "ssh.service 0", "cron 0"]

    def __init__(self, locks, folder):
        self.locks = locks
        self.work = folder / "deps"
        for sub in ("bin", "sbin", "run-lock"):
            (self.work / sub).mkdir(parents=True)
        shutil.copy(pathlib.Path(ARGS.source) / "scripts" / "deps", self.work / "deps")
        self.asked = self.work / "asked"
        self.began = self.work / "began"
        self.go = self.work / "go"
        self.sbin = self.work / "sbin"
        (self.work / "apt-run").write_text(
            "#!/bin/bash\n"
            '[ "$2" = install ] || exit 0\n'
            f"echo $$ >> {self.began}\n"
            f'if [ -n "$GO" ]; then while [ ! -e {self.go} ]; do sleep 0.05; done; fi\n'
            f"for unit in {' '.join(self.UNITS)}; do\n"
            f'  /usr/sbin/policy-rc.d --quiet "$unit" restart; echo "$unit $?" >> {self.asked}\n'
            "done\n"
            'exit "$INSTALL_STATUS"\n')
        (self.work / "bin" / "dpkg-query").write_text(
            "#!/bin/sh\n"
            'case "$*" in *" tmux") echo "unknown ok not-installed" ;; '
            '*) echo "install ok installed" ;; esac\n')
        for tool in (self.work / "apt-run", self.work / "bin" / "dpkg-query"):
            tool.chmod(0o755)

    def reset(self):
        for path in (self.asked, self.began, self.go):
            path.unlink(missing_ok=True)
        self.asked.touch()
        for path in self.sbin.iterdir():
            path.unlink()

    def start(self, install_status=0, blocked=False):
        env = {"INSTALL_STATUS": str(install_status),
               "PATH": f"{self.work / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
        if blocked:
            env["GO"] = "1"
        binds = [(self.sbin, "/usr/sbin")]
        if os.path.isdir("/run/lock"):
            binds.append((self.work / "run-lock", "/run/lock"))
        # A session of its own, as a shell's job, with Ctrl+C's signal acted on.
        return self.locks.start([str(self.work / "deps")], env, binds, start_new_session=True,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def installs_begun(self):
        return len(self.began.read_text().splitlines()) if self.began.exists() else 0

    def asked_lines(self):
        return self.asked.read_text().splitlines()


def until(condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def finish(process):
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        err += f"\n(killed after {TIMEOUT} s)"
    return process.returncode, out, err


def deps_holds_back_only_the_ftp_servers(locks, failures, folder):
    """While scripts/deps installs, the FTP servers' services stay stopped and
    every other service (of an upgrade going on beside it) is left alone; the
    policy that does it goes afterwards, also when an install failed, and a
    policy that was there before is neither replaced nor removed."""
    stage = DepsStage(locks, folder)
    foreign = "#!/bin/sh\nexit 101\n"
    leftover = ("#!/bin/sh\n# Written by nozzlefetch's scripts/deps while it installs packages: the FTP\n"
                "exit 101\n")
    # Naming it in a later line does not make it ours.
    mentions = "#!/bin/sh\n# Not\n# Written by nozzlefetch's scripts/deps\nexit 101\n"
    link_target = folder / "not-to-be-written"
    cases = [
        # name, install status, policy before, policy answers, what stays
        ("install exits 0", 0, None, DepsStage.HELD_BACK, None),
        ("install exits 100", 100, None, DepsStage.HELD_BACK, None),
        ("another's policy", 0, foreign, [f"{u} 101" for u in DepsStage.UNITS], foreign),
        ("left by a killed run", 0, leftover, DepsStage.HELD_BACK, None),
        ("another's policy that names ours", 0, mentions, [f"{u} 101" for u in DepsStage.UNITS],
         mentions),
        ("a dangling link", 0, "link", None, "link"),
    ]
    for what, install_status, before, answers, stays in cases:
        what = f"deps, {what}"
        stage.reset()
        link_target.unlink(missing_ok=True)
        if before == "link":
            (stage.sbin / "policy-rc.d").symlink_to(link_target)
        elif before is not None:
            (stage.sbin / "policy-rc.d").write_text(before)
            (stage.sbin / "policy-rc.d").chmod(0o755)
        status, _, errors = finish(stage.start(install_status))
        check(failures, what, status == install_status, f"exit {status}: {errors}")
        asked = stage.asked_lines()
        if before == "link":
            # The link's target does not exist: invoke-rc.d would not run it.
            check(failures, what, not link_target.exists(), "written through the link")
            check(failures, what, (stage.sbin / "policy-rc.d").is_symlink(), "the link went")
        else:
            check(failures, what, asked == answers, asked)
        left = {p.name: (p.read_text() if not p.is_symlink() else "link") for p in stage.sbin.iterdir()}
        check(failures, what, left == ({"policy-rc.d": stays} if stays else {}), f"left {left}")


def deps_policy_outlives_its_install(locks, failures, folder):
    """A signal to scripts/deps alone (kill PID) ends it once the install in
    progress is over, with the policy in place until then; Ctrl+C's, which
    goes to the whole job, ends both at once; either way the policy goes."""
    stage = DepsStage(locks, folder)
    for what, group, sig in [("SIGTERM to deps", False, signal.SIGTERM),
                             ("SIGINT to deps", False, signal.SIGINT),
                             ("SIGINT to the job", True, signal.SIGINT)]:
        what = f"deps, {what}"
        stage.reset()
        process = stage.start(blocked=True)
        if not until(lambda: stage.installs_begun() == 1):
            failures.append(f"{what}: the install never began")
            finish(process)
            continue
        if group:
            os.killpg(process.pid, sig)
        else:
            os.kill(process.pid, sig)
            # Ending before its install did is the fault: given time to show.
            until(lambda: process.poll() is not None, timeout=3)
        stage.go.touch()
        status, _, errors = finish(process)
        # Killed by the signal, so that a calling shell stops too.
        check(failures, what, status == -sig, f"exit {status}: {errors}")
        if not group:
            check(failures, what, stage.asked_lines() == DepsStage.HELD_BACK,
                  f"the install ended without the policy: {stage.asked_lines()}")
        check(failures, what, not any(stage.sbin.iterdir()), "the policy stayed")


def deps_runs_one_at_a_time(locks, failures, folder):
    """Two scripts/deps at once: the second waits for the first, saying so,
    so that the first's end does not take the policy away from under the
    second's install."""
    stage = DepsStage(locks, folder)
    stage.reset()
    first = stage.start(blocked=True)
    second = None
    said = ""
    if until(lambda: stage.installs_begun() == 1):
        second = stage.start(blocked=True)

        def second_said_or_began():
            nonlocal said
            if select.select([second.stderr], [], [], 0)[0]:
                said = second.stderr.readline()
            return said or stage.installs_begun() > 1 or second.poll() is not None
        until(second_said_or_began)
    stage.go.touch()
    results = [finish(p) for p in (first, second) if p is not None]
    check(failures, "deps twice", second is not None, "the first install never began")
    check(failures, "deps twice", "waiting for another scripts/deps run" in said,
          f"the second did not wait, said {said!r}")
    check(failures, "deps twice", [r[0] for r in results] == [0, 0], results)
    check(failures, "deps twice", stage.asked_lines() == DepsStage.HELD_BACK * 2,
          f"an install ran without the policy: {stage.asked_lines()}")
    check(failures, "deps twice", not any(stage.sbin.iterdir()), "the policy stayed")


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
            knows_the_lock_by_its_file(locks, failures, pathlib.Path(folder))
            reads_the_limit_as_decimal_seconds(locks, failures)
            tries_again_after_losing_a_race(locks, failures, pathlib.Path(folder))
            deps_with_everything_installed(locks, failures)
            deps_holds_back_only_the_ftp_servers(locks, failures, pathlib.Path(folder) / "a")
            deps_policy_outlives_its_install(locks, failures, pathlib.Path(folder) / "b")
            deps_runs_one_at_a_time(locks, failures, pathlib.Path(folder) / "c")
        finally:
            locks.release_all()
    for failure in failures:
        print("FAILED " + failure)
    print("passed" if not failures else f"{len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
