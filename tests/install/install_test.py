#!/usr/bin/env python3
"""What an installation delivers, checked from the outside.

    install_test.py --build BUILD_DIR --source SOURCE_DIR
                    [--hardening full|nofortify|off] tree|deb

tree: installs into a DESTDIR and checks the file list, the installed binary
(its hardening too), the man page (mandoc and groff lint), the bash
completion, the systemd units (systemd-analyze verify) and the service's
ExecStart line run by hand against the simulated printer. deb: builds the
Debian package once and checks its control file, copyright and changelog, its
contents, the binary in it, and what lintian says of it.

Tools that a check needs must be installed (scripts/deps does it); a missing
one fails the check and says so. lintian only runs when it is installed.
"""

import argparse
import contextlib
import gzip
import io
import os
import pathlib
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

ARGS = None

# The Maintainer a build has unless it is given one (NOZZLEFETCH_MAINTAINER).
PLACEHOLDER_MAINTAINER = "nozzlefetch maintainers <nozzlefetch@localhost>"

USAGE_FIRST_LINE = "Usage:\n  nozzlefetch --user USERNAME --pw PASSWORD --ip 1.2.3.4 [options]\n"

INSTALLED = {
    "bin/nozzlefetch",
    "libexec/nozzlefetch/with-access-code",
    "share/bash-completion/completions/nozzlefetch",
    "share/doc/nozzlefetch/examples/nozzlefetch@.service",
    "share/doc/nozzlefetch/examples/nozzlefetch@.timer",
    "share/doc/nozzlefetch/examples/printer.conf",
    "share/doc/nozzlefetch/changelog.gz",
    "share/doc/nozzlefetch/copyright",
    "share/man/man1/nozzlefetch.1.gz",
}
PROGRAMS = {"bin/nozzlefetch", "libexec/nozzlefetch/with-access-code"}


def wanted_mode(relative, is_dir):
    """The mode Debian wants of an installed file or folder."""
    return 0o755 if is_dir or relative in PROGRAMS else 0o644


@contextlib.contextmanager
def as_from_a_group_writable_checkout():
    """The umask is 002 and every file of dist/ group-writable while the block
    runs, as for a clone or an unpacked archive made under umask 002 (the
    default for users on several distributions): installed modes must come
    from the install rules, not from the checkout. The files' modes are put
    back afterwards; a checkout that cannot be changed is left as it is."""
    changed = []
    for path in sorted((pathlib.Path(ARGS.source) / "dist").rglob("*")):
        mode = stat.S_IMODE(path.stat().st_mode)
        if path.is_file() and not mode & stat.S_IWGRP:
            try:
                path.chmod(mode | stat.S_IWGRP)
            except OSError:
                continue
            changed.append((path, mode))
    umask = os.umask(0o002)
    try:
        yield
    finally:
        os.umask(umask)
        for path, mode in changed:
            path.chmod(mode)


def need(tool):
    path = shutil.which(tool)
    if path is None:
        raise AssertionError(f"{tool} is not installed; scripts/deps installs it")
    return path


def run(cmd, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run(cmd, check=False, **kwargs)


def files_under(root):
    root = pathlib.Path(root)
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


def install(prefix, destdir=None):
    env = dict(os.environ)
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    result = run([need("cmake"), "--install", ARGS.build, "--prefix", str(prefix)], env=env)
    if result.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)


def check_help(test, binary):
    """The program answers --help with the usage text (twice) and exit code 2."""
    result = run([str(binary), "--help"])
    test.assertEqual(result.returncode, 2, result.stderr)
    test.assertEqual(result.stdout, "")
    test.assertTrue(result.stderr.startswith(USAGE_FIRST_LINE), result.stderr)
    test.assertEqual(len(result.stderr), 2 * 433, result.stderr)


def check_hardened(test, binary):
    """The hardening the build promises, read off the ELF file: full
    relocation read-only (GNU_RELRO and BIND_NOW), a position-independent
    executable, the stack protector and, in an optimised build, FORTIFY's
    checked functions."""
    if ARGS.hardening == "off":
        return
    readelf = need("readelf")
    result = run([readelf, "--wide", "--file-header", "--program-headers", "--dynamic",
                  "--dyn-syms", str(binary)])
    test.assertEqual(result.returncode, 0, result.stderr)
    out = result.stdout
    test.assertRegex(out, r"Type:\s+DYN \(Position-Independent Executable file\)")
    test.assertRegex(out, r"\n\s+GNU_RELRO\s")
    test.assertRegex(out, r"\(FLAGS\)\s+BIND_NOW")
    test.assertRegex(out, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b")
    test.assertRegex(out, r"\s__stack_chk_fail\b")
    if ARGS.hardening == "full":
        test.assertRegex(out, r"\s__\w+_chk\b")  # __memcpy_chk, __vsnprintf_chk, ...


def read_unit(path):
    """[Section] -> list of (key, value), in order, continuation lines joined."""
    sections = {}
    current = None
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip() or line.lstrip().startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
            continue
        key, _, value = line.partition("=")
        current.append((key.strip(), value.strip()))
    return sections


def read_environment_file(path):
    """systemd's EnvironmentFile= format, as far as the example uses it."""
    values = {}
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        key, _, value = line.partition("=")
        values[key.strip()] = " ".join(shlex.split(value))
    return values


def expand_exec(line, specifiers, env):
    """An ExecStart= line as systemd expands it: specifiers, ${VAR} as one
    argument, a lone $VAR split at blanks."""
    def specifier(match):
        return specifiers[match.group(1)]

    argv = []
    for word in shlex.split(line):
        word = re.sub(r"%(.)", specifier, word)
        if re.fullmatch(r"\$[A-Za-z_][A-Za-z0-9_]*", word):
            argv.extend(env.get(word[1:], "").split())
            continue
        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return argv


class SimPrinter:
    """tests/servers/simprinter.py on 127.0.0.1 with a fresh certificate."""

    def __init__(self, root, workdir, *switches):
        self.workdir = pathlib.Path(workdir)
        self.cert = self.workdir / "cert.pem"
        key = self.workdir / "key.pem"
        made = run([need("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                    "/CN=nozzlefetch-test", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(self.cert)])
        if made.returncode != 0:
            raise AssertionError("openssl req failed: " + made.stderr)
        script = pathlib.Path(ARGS.source) / "tests/servers/simprinter.py"
        self.errors = self.workdir / "server.err"
        with open(self.errors, "w") as errors:
            self.process = subprocess.Popen(
                [sys.executable, str(script), "--root", str(root), "--host", "127.0.0.1",
                 "--port", "0", "--cert", str(self.cert), "--key", str(key), *switches],
                stdout=subprocess.PIPE, stderr=errors, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"PORT (\d+)\n", line)
        if not match:
            self.stop()
            raise AssertionError("the simulated printer did not start: " + line +
                                 self.errors.read_text())
        self.port = int(match.group(1))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def make_tree(root):
    files = {
        "model.gcode": b"G28\n" * 5000,
        "cache/plate 1.gcode": b"G1 X1\n",
        "timelapse/video.mp4": bytes(range(256)) * 300,
        "logs/deep/run.log": b"",
    }
    for name, content in files.items():
        path = pathlib.Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    (pathlib.Path(root) / "empty").mkdir()
    return files


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="nozzlefetch-install-")
        cls.root = pathlib.Path(cls.tmp.name)
        cls.destdir = cls.root / "dest"
        with as_from_a_group_writable_checkout():
            install("/usr", destdir=cls.destdir)
        cls.usr = cls.destdir / "usr"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_file_list(self):
        self.assertEqual(files_under(self.destdir), {"usr/" + f for f in INSTALLED})
        for program in ("bin/nozzlefetch", "libexec/nozzlefetch/with-access-code"):
            self.assertTrue(os.access(self.usr / program, os.X_OK), program)
        # The service names the programs where this prefix puts them.
        service = read_unit(self.usr / "share/doc/nozzlefetch/examples/nozzlefetch@.service")
        exec_start = dict(service["Service"])["ExecStart"]
        self.assertTrue(exec_start.startswith(
            "/usr/libexec/nozzlefetch/with-access-code %d/access-code /usr/bin/nozzlefetch --notui "),
            exec_start)

    def test_modes(self):
        usr = self.destdir / "usr"
        for path in [usr, *usr.rglob("*")]:
            relative = str(path.relative_to(usr))
            with self.subTest(path=relative):
                self.assertEqual(oct(stat.S_IMODE(path.stat().st_mode)),
                                 oct(wanted_mode(relative, path.is_dir())))

    def test_installed_binary_runs(self):
        check_help(self, self.usr / "bin/nozzlefetch")
        check_hardened(self, self.usr / "bin/nozzlefetch")

    def test_man_page_lints_clean(self):
        page = self.root / "nozzlefetch.1"
        page.write_bytes(gzip.decompress((self.usr / "share/man/man1/nozzlefetch.1.gz").read_bytes()))
        for cmd in ([need("mandoc"), "-T", "lint", "-W", "style", str(page)],
                    [need("groff"), "-man", "-ww", "-z", str(page)]):
            result = run(cmd)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""), cmd)
        # Every option has its entry.
        text = page.read_text()
        for option in ("user", "pw", "ip", "out", "port", "timeout", "insecure-skip-verify",
                       "notui"):
            literal = "\\-\\-" + option.replace("-", "\\-")
            self.assertRegex(text, r"\n\.TP\n\.BI? " + re.escape(literal) + r"\b")

    def complete(self, line):
        """Completions bash offers for `line` (cursor at its end)."""
        words = line.split(" ")
        script = self.usr / "share/bash-completion/completions/nozzlefetch"
        program = (
            'source "$1"; shift\n'
            'completion=$(complete -p nozzlefetch) || exit 1\n'
            'function=${completion#*-F }; function=${function%% *}\n'
            'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}\n'
            '"$function" nozzlefetch "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n')
        result = run([need("bash"), "--norc", "--noprofile", "-c", program, "bash", str(script),
                      *words], cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        return sorted(filter(None, result.stdout.split("\n")))

    def test_bash_completion(self):
        (self.root / "folder a").mkdir(exist_ok=True)
        (self.root / "fo-file").write_text("")
        cases = [
            ("nozzlefetch --no", ["--notui"]),
            ("nozzlefetch --ins", ["--insecure-skip-verify"]),
            ("nozzlefetch --notui --p", ["--port", "--pw"]),
            ("nozzlefetch --out fo", ["folder a"]),
            ("nozzlefetch --ip 10.0.0.2 -out fo", ["folder a"]),
            ("nozzlefetch --out = fo", ["folder a"]),  # --out=fo, split at "=" by bash
            ("nozzlefetch --user ", []),
            ("nozzlefetch --port 9", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), expected)

    def test_units_verify(self):
        need("systemd-analyze")
        # Installed under a real prefix, so that the paths in ExecStart= exist.
        prefix = self.root / "verify/usr"
        install(prefix)
        units = self.root / "verify/units"
        units.mkdir()
        examples = prefix / "share/doc/nozzlefetch/examples"
        for name in ("nozzlefetch@.service", "nozzlefetch@.timer"):
            shutil.copy(examples / name, units / name)
        env = dict(os.environ, MANPATH=str(prefix / "share/man"))
        result = run([need("systemd-analyze"), "verify", "./nozzlefetch@printer1.service",
                      "./nozzlefetch@printer1.timer"], cwd=units, env=env)
        # verify reports doubtful settings as warnings and still exits 0.
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("nozzlefetch", result.stdout + result.stderr)

    def run_service(self, printer_switches=()):
        """The ExecStart= line of nozzlefetch@printer1.service, expanded and
        run by hand: the example settings file and a credential file."""
        work = pathlib.Path(tempfile.mkdtemp(dir=self.root))
        prefix = work / "usr"
        install(prefix)
        served = work / "served"
        files = make_tree(served)
        printer = SimPrinter(served, work, *printer_switches)
        self.addCleanup(printer.stop)

        examples = prefix / "share/doc/nozzlefetch/examples"
        conf = (examples / "printer.conf").read_text()
        conf = re.sub(r"(?m)^NOZZLEFETCH_IP=.*$", "NOZZLEFETCH_IP=127.0.0.1", conf)
        conf = re.sub(r"(?m)^NOZZLEFETCH_USER=.*$", "NOZZLEFETCH_USER=user", conf)
        conf = re.sub(r"(?m)^#NOZZLEFETCH_OPTIONS=.*$",
                      f"NOZZLEFETCH_OPTIONS=--timeout 20s --port {printer.port}", conf)
        conf = re.sub(r"(?m)^#SSL_CERT_FILE=.*$", f"SSL_CERT_FILE={printer.cert}", conf)
        (work / "printer1.conf").write_text(conf)
        credentials = work / "credentials"
        credentials.mkdir(mode=0o700)
        (credentials / "access-code").write_text("12345678\n")
        state = work / "state"

        service = dict_of_lists(read_unit(examples / "nozzlefetch@.service")["Service"])
        self.assertEqual(service["LoadCredential"],
                         ["access-code:/etc/nozzlefetch/%i.access-code"])
        self.assertEqual(service["EnvironmentFile"], ["/etc/nozzlefetch/%i.conf"])
        specifiers = {"i": "printer1", "d": str(credentials), "S": str(state), "%": "%"}
        env = {}
        for assignment in service["Environment"]:
            key, _, value = re.sub(r"%(.)", lambda m: specifiers[m.group(1)], assignment).partition("=")
            env[key] = value
        env.update(read_environment_file(work / "printer1.conf"))
        argv = expand_exec(service["ExecStart"][0], specifiers, env)
        self.assertNotIn("12345678", " ".join(argv))
        # The tool reads no variable of its own: only what the unit passes.
        child_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                     "SSL_CERT_FILE": env["SSL_CERT_FILE"], "CREDENTIALS_DIRECTORY": str(credentials)}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                child_env[name] = os.environ[name]
        (state / "nozzlefetch/printer1").mkdir(parents=True)  # StateDirectory=
        result = run(argv, env=child_env)
        return result, files, state / "nozzlefetch/printer1", service

    def test_service_exec_start_mirrors_the_tree(self):
        result, files, out, _ = self.run_service()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("  Dateien gefunden: 4\n", result.stdout)
        self.assertEqual(files_under(out), set(files))
        for name, content in files.items():
            self.assertEqual((out / name).read_bytes(), content, name)
        self.assertTrue((out / "empty").is_dir())

    def test_service_reports_failed_files_as_exit_code_3(self):
        result, files, out, service = self.run_service(("--fail-retr", "/cache/plate 1.gcode"))
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(files_under(out), set(files) - {"cache/plate 1.gcode"})
        # Nothing in the unit turns 3 into a success.
        self.assertNotIn("SuccessExitStatus", service)


def dict_of_lists(pairs):
    out = {}
    for key, value in pairs:
        out.setdefault(key, []).append(value)
    return out


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="nozzlefetch-deb-")
        cls.root = pathlib.Path(cls.tmp.name)
        need("dpkg-shlibdeps")
        need("dpkg-deb")
        config = pathlib.Path(ARGS.build) / "CPackConfig.cmake"
        with as_from_a_group_writable_checkout():
            result = run([need("cpack"), "-G", "DEB", "--config", str(config), "-B", str(cls.root)],
                         timeout=600)
        if result.returncode != 0:
            raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
        debs = list(cls.root.glob("*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb in {cls.root}, found {debs}")
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        result = run(["dpkg-deb", "--field", str(self.deb), name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_control_file(self):
        self.assertEqual(self.field("Package"), "nozzlefetch")
        self.assertEqual(self.field("Section"), "net")
        self.assertTrue(self.field("Description").startswith("mirror a network printer's file store"))
        # Derived from the binary by dpkg-shlibdeps, not typed by hand.
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for package in ("libc6", "libssl3", "libutf8proc2", "libstdc++6"):
            self.assertIn(package, depends, self.field("Depends"))

    def test_contents(self):
        result = run(["dpkg-deb", "-c", str(self.deb)])
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = {line.split()[-1].lstrip(".") for line in result.stdout.splitlines()
                  if not line.startswith("d")}
        self.assertEqual(listed, {"/usr/" + f for f in INSTALLED})
        # Every folder and file with the mode Debian wants (lintian's
        # non-standard-dir-perm and non-standard-file-perm).
        for line in result.stdout.splitlines():
            mode, name = line.split()[0], line.split()[-1]
            relative = name.lstrip(".").removeprefix("/usr").strip("/")
            is_dir = mode.startswith("d")
            kind = stat.S_IFDIR if is_dir else stat.S_IFREG
            with self.subTest(path=name):
                self.assertEqual(mode, stat.filemode(kind | wanted_mode(relative, is_dir)))

    def test_binary_from_the_package_runs(self):
        unpacked = self.root / "unpacked"
        result = run(["dpkg-deb", "-x", str(self.deb), str(unpacked)])
        self.assertEqual(result.returncode, 0, result.stderr)
        check_help(self, unpacked / "usr/bin/nozzlefetch")
        check_hardened(self, unpacked / "usr/bin/nozzlefetch")
        service = (unpacked / "usr/share/doc/nozzlefetch/examples/nozzlefetch@.service").read_text()
        self.assertIn(" /usr/bin/nozzlefetch --notui ", service)

    def test_description_is_shown_as_written(self):
        # The long description as CPack was given it, read back through cmake.
        script = self.root / "description.cmake"
        script.write_text(f'include("{pathlib.Path(ARGS.build) / "CPackConfig.cmake"}")\n'
                          'execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append '
                          '"${CPACK_PACKAGE_DESCRIPTION}")\n')
        result = run([need("cmake"), "-P", str(script)])
        self.assertEqual(result.returncode, 0, result.stderr)
        written = result.stdout
        self.assertIn("NAME.part", written)
        # dpkg's view: every continuation line after one space, " ." for an empty one.
        summary, _, rest = self.field("Description").partition("\n")
        self.assertEqual(summary, "mirror a network printer's file store over FTPS")
        lines = rest.split("\n")
        # " ." alone is an empty line; any other line starting " ." is a
        # control line to dpkg, which apt shows mangled.
        self.assertEqual([line for line in lines if line.startswith(" .") and line != " ."], [])
        shown = "\n".join("" if line == " ." else line[1:] for line in lines)
        self.assertEqual(shown, written)

    def unpacked_doc(self, name):
        result = run(["dpkg-deb", "--fsys-tarfile", str(self.deb)], text=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        with tarfile.open(fileobj=io.BytesIO(result.stdout)) as tar:
            return tar.extractfile("./usr/share/doc/nozzlefetch/" + name).read()

    def test_copyright_names_the_licence(self):
        text = self.unpacked_doc("copyright").decode()
        paragraphs = [dict_of_fields(p) for p in text.split("\n\n")]
        self.assertEqual(paragraphs[0]["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(paragraphs[0]["Upstream-Name"], "nozzlefetch")
        files = [p for p in paragraphs if "Files" in p]
        self.assertEqual(len(files), 1)
        self.assertEqual(files[0]["Files"], "*")
        self.assertEqual(files[0]["Copyright"], "2026 the nozzlefetch authors")
        self.assertEqual(files[0]["License"], "Expat")  # Debian's name for the MIT License
        self.assertIn("MIT License", files[0]["Comment"])
        # The standalone licence paragraph holds LICENSE's text, word for word.
        licence = [p for p in paragraphs if set(p) == {"License"}]
        self.assertEqual(len(licence), 1)
        name, _, body = licence[0]["License"].partition("\n")
        self.assertEqual(name, "Expat")
        given = (pathlib.Path(ARGS.source) / "LICENSE").read_text()
        self.assertIn("Copyright (c) 2026 the nozzlefetch authors\n", given)
        expected = given[given.index("Permission is hereby granted"):].strip()
        body = "\n".join("" if line == " ." else line[1:] for line in body.split("\n"))
        self.assertEqual(body, expected)

    def test_changelog_has_the_current_version(self):
        changelog = self.root / "changelog"
        changelog.write_bytes(gzip.decompress(self.unpacked_doc("changelog.gz")))
        fields = {}
        for name in ("Source", "Version", "Distribution", "Maintainer"):
            result = run([need("dpkg-parsechangelog"), "-l", str(changelog), "-S", name])
            self.assertEqual((result.returncode, result.stderr), (0, ""), name)
            fields[name] = result.stdout.strip()
        self.assertEqual(fields["Source"], "nozzlefetch")
        # Native package: the version carries no Debian revision.
        self.assertEqual(fields["Version"], self.field("Version"))
        self.assertNotIn("-", fields["Version"])
        self.assertEqual(fields["Maintainer"], self.field("Maintainer"))

    def test_maintainer_that_would_break_the_fields_is_refused(self):
        # The Maintainer goes verbatim into the control file and the
        # changelog's signature line.
        script = pathlib.Path(ARGS.source) / "cmake" / "Maintainer.cmake"
        cases = [
            ("Jane Doe <jane@example.org>", True),
            ("J. R. Doe <jr@mail.example.org>", True),
            ("J\u00f6rg \u00dcnal <joerg@example.org>", True),
            (PLACEHOLDER_MAINTAINER, True),
            ("Jane Doe <jane@example.org>\nEssential: yes", False),  # a field of its own
            ("Doe, Jane <jane@example.org>", False),  # two contacts
            ('"Jane Q" Doe <jane@example.org>', False),  # mangled by CPack
            ("Jane;Doe <jane@example.org>", False),
            ("Jane <x> Doe <jane@example.org>", False),
            ("Jane Doe <jane@example.org> extra", False),
            ("jane@example.org", False),
            ("", False),
        ]
        for value, accepted in cases:
            with self.subTest(value=value):
                result = run([need("cmake"), f"-DMAINTAINER={value}", "-P", str(script)])
                self.assertEqual(result.returncode == 0, accepted, result.stderr)

    def test_lintian_finds_no_error_or_warning(self):
        lintian = shutil.which("lintian")
        if lintian is None:
            self.skipTest("lintian is not installed")
        result = run([lintian, "--display-info", "--tag-display-limit", "0", str(self.deb)],
                     timeout=600)
        tags = []
        for line in result.stdout.splitlines():
            match = re.fullmatch(r"([EWIXPOMC]): nozzlefetch(?: \S+)?: (\S+)(.*)", line)
            self.assertIsNotNone(match, line)
            tags.append((match.group(1), match.group(2)))
        # 1: lintian could not check at all; 2: it found an error.
        self.assertIn(result.returncode, (0, 2), result.stdout + result.stderr)
        allowed = set()
        if self.field("Maintainer") == PLACEHOLDER_MAINTAINER:
            # The placeholder's made-up address, in the control file and in
            # the changelog entry it signs; a real Maintainer clears both.
            allowed |= {"bogus-mail-host", "bogus-mail-host-in-debian-changelog"}
        flagged = [t for t in tags if t[0] in "EW" and t[1] not in allowed]
        self.assertEqual(flagged, [], result.stdout)
        if ARGS.hardening != "off":
            missing = {t[1] for t in tags if t[1].startswith("hardening-no-")}
            if ARGS.hardening == "nofortify":
                missing.discard("hardening-no-fortify-functions")
            self.assertEqual(missing, set(), result.stdout)


def dict_of_fields(paragraph):
    """A control-file paragraph: field -> value, continuation lines kept
    (with their leading space) after a line feed."""
    fields = {}
    key = None
    for line in paragraph.strip("\n").split("\n"):
        if line.startswith((" ", "\t")):
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--hardening", choices=["full", "nofortify", "off"], default="full")
    parser.add_argument("suite", choices=["tree", "deb"])
    ARGS, rest = parser.parse_known_args()
    suite = {"tree": InstalledTree, "deb": DebianPackage}[ARGS.suite]
    tests = unittest.defaultTestLoader.loadTestsFromTestCase(suite)
    outcome = unittest.TextTestRunner(verbosity=2).run(tests)
    return 0 if outcome.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
