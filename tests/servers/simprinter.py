#!/usr/bin/env python3
"""A simulated printer: a small scriptable implicit-FTPS server for tests.

TLS starts with the first byte on the control connection and on every
passive data connection. It serves a real folder (--root), prints exactly one
line "PORT <n>" on stdout once it listens, and logs every command it receives
(the password masked) one per line to --log or stderr, so tests can assert
what a client sent. Fault switches make it misbehave in the ways a printer
or a hostile server might.

Injected listing entries (--extra-entry, --hostile) use the form
DIR|KIND|SIZE|NAME, KIND being file, dir, link or raw. NAME is the rest of the
value (it may contain '|') and understands the escapes \\\\, \\r, \\n, \\t,
\\e and \\xNN (one raw byte). A link's NAME may carry " -> target". A raw
entry's NAME is a whole listing line sent verbatim in both LIST and MLSD. A
RETR of an injected file sends SIZE bytes of filler.

--tree FILE serves a tree described in JSON instead of --root: a number is a
file of that many filler bytes, a string a file with that text, {"@link":
"target"} a symbolic link and any other object a folder, e.g.
{"a.txt": "hi", "sub": {"big.bin": 1048576, "l": {"@link": "../a.txt"}}}.
Paths in switches (PATH) are remote paths such as /sub/big.bin.
"""

import argparse
import datetime
import json
import os
import posixpath
import select
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 256 * 1024
DATA_WAIT_SECONDS = 30
FILLER = b"0123456789abcdef" * 4096

HOSTILE_NAMES = [
    "..", ".", "a/b", "a\\\\b", "/abs", "../up", "esc\\e[31mred\\e[0m",
    "bel\\x07name", "cr\\rname", "nl\\nname", "tab\\tname", "del\\x7fname",
    "nul\\x00name", "csi\u009bname", "bad\\xffutf8", "n" * 300,
]


def unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            out.append(c)
            i += 1
            continue
        n = text[i + 1]
        if n == "x" and i + 4 <= len(text):
            code = int(text[i + 2:i + 4], 16)
            # Bytes above 0x7f stay single raw bytes (not UTF-8 encoded), so
            # that invalid UTF-8 can be sent.
            out.append(chr(code) if code < 0x80 else chr(0xDC00 + code))
            i += 4
            continue
        out.append({"\\": "\\", "r": "\r", "n": "\n", "t": "\t", "e": "\x1b"}.get(n, "\\" + n))
        i += 2
    return "".join(out)


class Entry:
    def __init__(self, kind, name, size, mtime, target="", unique=""):
        self.kind = kind  # file, dir, link, raw
        self.name = name
        self.size = size
        self.mtime = mtime
        self.target = target
        self.unique = unique

    def dos_line(self):
        if self.kind == "raw":
            return self.name
        stamp = datetime.datetime.fromtimestamp(self.mtime).strftime("%m-%d-%y  %I:%M%p")
        if self.kind == "dir":
            return "%s       <DIR>          %s" % (stamp, self.name)
        return "%s %20d %s" % (stamp, self.size, self.name)

    def list_line(self, now):
        if self.kind == "raw":
            return self.name
        mode = {"file": "-rw-r--r--", "dir": "drwxr-xr-x", "link": "lrwxrwxrwx"}[self.kind]
        when = datetime.datetime.fromtimestamp(self.mtime)
        if abs(now - self.mtime) < 180 * 86400:
            stamp = when.strftime("%b %d %H:%M")
        else:
            stamp = when.strftime("%b %d  %Y")
        name = self.name + (" -> " + self.target if self.kind == "link" else "")
        return "%s 1 ftp ftp %12d %s %s" % (mode, self.size, stamp, name)

    def mlsd_line(self):
        if self.kind == "raw":
            return self.name
        kind = {"file": "file", "dir": "dir", "link": "OS.unix=symlink"}[self.kind]
        modify = datetime.datetime.fromtimestamp(self.mtime, datetime.timezone.utc).strftime("%Y%m%d%H%M%S")
        facts = "type=%s;" % kind
        if self.unique:
            facts += "unique=%s;" % self.unique
        if self.kind != "dir":
            facts += "size=%d;" % self.size
        facts += "modify=%s;" % modify
        return facts + " " + self.name


def parse_entry(value):
    parts = value.split("|", 3)
    if len(parts) != 4 or parts[1] not in ("file", "dir", "link", "raw"):
        raise argparse.ArgumentTypeError("entry must be DIR|file|dir|link|raw|SIZE|NAME: %r" % value)
    directory, kind, size, name = parts
    name = unescape(name)
    target = ""
    if kind == "link" and " -> " in name:
        name, target = name.split(" -> ", 1)
    return normalize(directory), Entry(kind, name, int(size or 0), 0, target or "/nowhere")


def path_bytes(value):
    path, sep, count = value.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError("expected PATH:N, got %r" % value)
    return normalize(path), int(count)


def command_ms(value):
    cmd, sep, ms = value.rpartition(":")
    if not sep or not cmd or not ms.isdigit():
        raise argparse.ArgumentTypeError("expected CMD:MS with MS a whole number, got %r" % value)
    return cmd.upper(), int(ms)


def normalize(path):
    """An absolute, clean remote path; '..' stops at the root."""
    return posixpath.normpath("/" + path).replace("//", "/")


class Logger:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", buffering=1, encoding="utf-8", errors="backslashreplace") if path else sys.stderr

    def line(self, text):
        with self.lock:
            self.out.write(text + "\n")
            self.out.flush()


class Config:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.extra = {}
        for directory, entry in args.extra_entry:
            self.extra.setdefault(directory, []).append(entry)
        if args.hostile:
            now = 0
            for name in HOSTILE_NAMES:
                self.extra.setdefault("/", []).append(Entry("file", unescape(name), 3, now))
            self.extra["/"].append(Entry("dir", "../escape-dir", 0, now))
            self.extra["/"].append(Entry("link", "hostile-link", 11, now, "/etc/passwd"))
        self.features = [f.strip().upper() for f in args.features.split(",") if f.strip()]
        self.fail_list = {normalize(p) for p in args.fail_list}
        self.fail_retr = {normalize(p) for p in args.fail_retr}
        self.drop_data = dict(args.drop_data)
        self.truncate_record = dict(args.truncate_record)
        self.truncates_made = {}
        self.abort_listing = dict(args.abort_listing)
        self.grow = dict(args.grow)
        self.grow_lock = threading.Lock()
        self.cut_data = dict(args.cut_data)
        self.cuts_made = {}
        self.cuts_lock = threading.Lock()
        self.short = dict(args.short)
        self.extra_bytes = dict(args.extra)
        self.stall_reply = {c.upper() for c in args.stall_reply}
        self.repeat_reply = {c.upper() for c in args.repeat_reply}
        self.delay_reply = dict(args.delay_reply)
        self.trickle_reply = {c.upper() for c in args.trickle_reply}
        self.flood_reply = {c.upper() for c in args.flood_reply}
        self.drop_early = {c.upper() for c in args.drop_early}
        self.refuse_early = {c.upper() for c in args.refuse_early}


    def truncate_listing_at(self, path):
        """The --truncate-record byte count for this listing of PATH, if it
        is cut: the first --truncate-times listings of PATH are."""
        cut = self.truncate_record.get(path)
        if cut is None:
            return None
        with self.cuts_lock:
            made = self.truncates_made.get(path, 0)
            if self.args.truncate_times is not None and made >= self.args.truncate_times:
                return None
            self.truncates_made[path] = made + 1
        return cut

    def abort_listing_now(self, path):
        """Whether this listing of PATH ends in 426 (--abort-listing)."""
        with self.cuts_lock:
            left = self.abort_listing.get(path, 0)
            if left > 0:
                self.abort_listing[path] = left - 1
            return left > 0

    def grow_files(self, paths, local):
        """Appends the --grow bytes to each of PATHS that has them, as a
        camera or an upload writing it would."""
        for path in paths:
            more = self.grow.get(path)
            if more is None:
                continue
            with self.grow_lock, open(local(path), "ab") as f:
                f.write((FILLER * (more // len(FILLER) + 1))[:more])

    def close_notify_on(self, listing, empty):
        """Whether this transfer's data ends with close_notify."""
        habit = self.args.close_notify
        if self.args.no_close_notify or habit == "never":
            return False
        if habit == "files":
            return not listing
        if habit == "listings":
            return listing
        if habit == "not-after-empty":
            return not (listing and empty)
        return True

    def cut_at(self, path):
        """The --cut-data byte count for this transfer of PATH, if it is cut:
        the first --cut-times transfers of PATH (over all sessions) are."""
        cut = self.cut_data.get(path)
        if cut is None:
            return None
        with self.cuts_lock:
            made = self.cuts_made.get(path, 0)
            if self.args.cut_times is not None and made >= self.args.cut_times:
                return None
            self.cuts_made[path] = made + 1
        return cut + made * self.args.cut_step


class DataChannel:
    """One passive data connection: accepted (and TLS-wrapped) in the
    background so that a client may connect and handshake before or after it
    sends the data command."""

    def __init__(self, family, address, tls_context, accept=True):
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind(address)
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.error = None
        self.lock = threading.Lock()
        self.discarded = False
        self.done = threading.Event()
        if accept:
            threading.Thread(target=self._accept, args=(tls_context,), daemon=True).start()

    def _accept(self, tls_context):
        conn = None
        try:
            self.listener.settimeout(DATA_WAIT_SECONDS)
            conn, _ = self.listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.settimeout(DATA_WAIT_SECONDS)
            if tls_context is not None:
                conn = tls_context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError) as err:
            self.error = err
            if conn is not None:
                conn.close()
            conn = None
        self.listener.close()
        with self.lock:
            if self.discarded and conn is not None:
                conn.close()
                conn = None
            self.conn = conn
        self.done.set()

    def wait(self):
        self.done.wait(DATA_WAIT_SECONDS + 5)
        return self.conn

    def discard(self):
        """Closes the listener and whatever connection it brings, now or later."""
        with self.lock:
            self.discarded = True
            conn, self.conn = self.conn, None
        if conn is not None:
            conn.close()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Session:
    def __init__(self, server, sock):
        self.server = server
        self.cfg = server.cfg
        self.sock = sock
        self.buf = b""
        self.user = None
        self.logged_in = False
        self.prot_p = False
        self.cwd = "/"
        self.channel = None
        self.refused = None
        # The client had sent more before the last reply went out.
        self.early = False
        # Every reply to the current command goes out twice.
        self.repeat = False

    # control connection I/O

    def reply(self, text):
        self.early = self.input_pending()
        if self.early and self.cfg.drop_early:
            self.drop_early_commands()
            self.early = bool(self.buf)
        wire = text.encode("utf-8", "surrogateescape") + b"\r\n"
        self.sock.sendall(wire * 2 if self.repeat else wire)

    def input_pending(self):
        if self.buf or self.sock.pending():
            return True
        readable, _, _ = select.select([self.sock], [], [], 0)
        return bool(readable)

    def drop_early_commands(self):
        """Forgets the commands named in --drop-early that came before this
        reply, as a server that reads one command per packet would."""
        self.sock.setblocking(False)
        try:
            while True:
                data = self.sock.recv(4096)
                if not data:
                    break
                self.buf += data
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        finally:
            self.sock.setblocking(True)
        kept = []
        lines = self.buf.split(b"\n")
        self.buf = lines.pop()
        for line in lines:
            text = line.rstrip(b"\r").decode("utf-8", "surrogateescape")
            if "ALL" in self.cfg.drop_early or text.partition(" ")[0].upper() in self.cfg.drop_early:
                self.server.log.line("# dropped early: " + text)
            else:
                kept.append(line + b"\n")
        self.buf = b"".join(kept) + self.buf

    def read_line(self):
        while b"\n" not in self.buf:
            if len(self.buf) > 8192:
                return None
            data = self.sock.recv(4096)
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", "surrogateescape")

    def trickle(self, code):
        """An endless multi-line reply, 4 bytes per TLS record; returns when
        the client goes away."""
        data = ("%d-Features follow\r\n" % code).encode()
        try:
            while True:
                for i in range(0, len(data), 4):
                    self.sock.send(data[i:i + 4])
                    time.sleep(0.005)
                data = (" LINE%d\r\n" % code).encode()
        except (OSError, ssl.SSLError):
            pass

    def flood(self):
        """Preliminary replies as fast as the client takes them, for ever;
        returns when the client goes away."""
        try:
            while True:
                self.sock.sendall(b"150 x\r\n" * 1024)
        except (OSError, ssl.SSLError):
            pass

    def endless_120(self):
        """A greeting that never comes: 120 after 120."""
        try:
            while True:
                self.reply("120 Service ready in 1 minute.")
                time.sleep(0.01)
        except (OSError, ssl.SSLError):
            pass

    def stall(self):
        """Stops answering, but still logs the commands that arrive (a QUIT
        after the client gave up); returns when the client goes away."""
        try:
            self.sock.settimeout(None)
            while True:
                line = self.read_line()
                if line is None:
                    return
                self.server.log.line(line)
        except (OSError, ssl.SSLError):
            pass

    def run(self):
        if "GREETING" in self.cfg.stall_reply:
            self.stall()
            return
        if "GREETING" in self.cfg.trickle_reply:
            self.trickle(220)
            return
        if self.cfg.args.endless_120:
            self.endless_120()
            return
        self.reply("220 simulated printer ready")
        while True:
            line = self.read_line()
            if line is None:
                return
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if self.early:
                self.server.log.line("# early: " + cmd)
            self.server.log.line("PASS ****" if cmd == "PASS" else line)
            if self.early and cmd in self.cfg.refuse_early:
                self.reply("503 Bad sequence of commands.")
                continue
            if cmd in self.cfg.stall_reply:
                self.stall()
                return
            if cmd in self.cfg.trickle_reply:
                self.trickle(211)
                return
            if cmd in self.cfg.flood_reply:
                self.flood()
                return
            self.repeat = cmd in self.cfg.repeat_reply
            if cmd in self.cfg.delay_reply:
                time.sleep(self.cfg.delay_reply[cmd] / 1000)
            handler = getattr(self, "cmd_" + cmd, None)
            if cmd not in ("USER", "PASS", "FEAT", "QUIT", "SYST", "NOOP", "OPTS") and not self.logged_in:
                self.reply("530 Please login with USER and PASS.")
                continue
            if handler is None:
                self.reply("502 Command not implemented.")
                continue
            if handler(arg) is False:
                return

    # commands

    def cmd_USER(self, arg):
        self.user = arg
        self.logged_in = False
        if self.cfg.args.no_password and not self.cfg.args.refuse_login and arg == self.cfg.args.user:
            self.logged_in = True
            self.reply("230 Login successful.")
        else:
            self.reply("331 Please specify the password.")

    def cmd_PASS(self, arg):
        a = self.cfg.args
        echo = a.echo_password
        if echo == "final":
            self.reply("530 Login incorrect for password %s." % arg)
        elif echo == "flood":
            self.sock.sendall(("150 Checking password %s.\r\n" % arg).encode() * 9)
        elif echo == "malformed":
            self.reply("password %s" % arg)
        elif self.user is None:
            self.reply("503 Login with USER first.")
        elif a.refuse_login or self.user != a.user or arg != a.password:
            self.reply("530 Login incorrect.")
        else:
            self.logged_in = True
            self.reply("230 Login successful.")

    def cmd_FEAT(self, arg):
        if self.cfg.args.no_feat:
            self.reply("502 FEAT not implemented.")
            return
        lines = ["211-Features:", " EPSV", " PASV", " PBSZ", " PROT", " SIZE"]
        for feature in self.cfg.features:
            lines.append(" MLST type*;size*;modify*;" if feature == "MLST" else " " + feature)
        lines.append("211 End")
        self.reply("\r\n".join(lines))

    def cmd_SYST(self, arg):
        self.reply("215 UNIX Type: L8")

    def cmd_NOOP(self, arg):
        self.reply("200 NOOP ok.")

    def cmd_TYPE(self, arg):
        self.reply("200 Switching to Binary mode." if arg.upper().startswith("I") else "200 Type set.")

    def cmd_OPTS(self, arg):
        self.reply("200 Always in UTF8 mode." if arg.upper().startswith("UTF8") else "501 Option not understood.")

    def cmd_PBSZ(self, arg):
        self.reply("200 PBSZ set to 0.")

    def cmd_PROT(self, arg):
        if arg.upper() in ("P", "C"):
            self.prot_p = arg.upper() == "P"
            self.reply("200 PROT now %s." % ("Private" if self.prot_p else "Clear"))
        else:
            self.reply("536 PROT level not supported.")

    def cmd_PWD(self, arg):
        self.reply('257 "%s" is the current directory' % self.cwd.replace('"', '""'))

    def cmd_CWD(self, arg):
        path = self.resolve(arg)
        if os.path.isdir(self.local(path)):
            self.cwd = path
            self.reply("250 Directory successfully changed.")
        else:
            self.reply("550 Failed to change directory.")

    def cmd_PRET(self, arg):
        self.reply("200 Ready for data command.")

    def open_channel(self):
        if self.channel is not None:
            self.channel.discard()
        local = self.sock.getsockname()
        tls = self.server.tls if self.prot_p else None
        accept = not self.cfg.args.refuse_data_after_1xx
        # A fresh port on the control connection's address; for IPv6 with its
        # scope too, without which a link-local address cannot be bound.
        self.channel = DataChannel(self.sock.family, (local[0], 0) + tuple(local[2:]), tls, accept)
        return self.channel.port

    def cmd_EPSV(self, arg):
        early = self.early
        if self.cfg.args.reject_epsv:
            self.reply("500 EPSV not understood.")
            return
        self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.open_channel())
        self.close_early_listener(early)

    def cmd_PASV(self, arg):
        early = self.early
        port = self.open_channel()
        host = self.cfg.args.pasv_host
        if not host:
            host = self.sock.getsockname()[0] if self.sock.family == socket.AF_INET else "0.0.0.0"
        self.reply("227 Entering Passive Mode (%s,%d,%d)." % (host.replace(".", ","), port >> 8, port & 255))
        self.close_early_listener(early)

    def close_early_listener(self, early):
        """As a server whose cleanup of the transfer before closes the
        listener that a passive command read meanwhile had opened."""
        if early and self.cfg.args.close_early_listener and self.channel is not None:
            self.server.log.line("# closed early listener")
            self.channel.discard()
            self.channel = None

    def cmd_SIZE(self, arg):
        path = self.resolve(arg)
        injected = self.injected(path)
        if injected is not None and injected.kind == "file":
            self.reply("213 %d" % injected.size)
        elif os.path.isfile(self.local(path)):
            self.reply("213 %d" % os.path.getsize(self.local(path)))
        else:
            self.reply("550 Could not get file size.")

    def cmd_QUIT(self, arg):
        if self.cfg.args.fail_quit:
            self.reply("500 QUIT failed.")
        else:
            self.reply("221 Goodbye.")
        return False

    def cmd_LIST(self, arg):
        self.listing(arg, mlsd=False)

    def cmd_NLST(self, arg):
        self.reply("502 Command not implemented.")

    def cmd_MLSD(self, arg):
        self.listing(arg, mlsd=True)

    def cmd_RETR(self, arg):
        path = self.resolve(arg)
        self.cfg.grow_files([path], self.local)
        if path in self.cfg.fail_retr:
            self.drop_channel()
            self.reply("550 Failed to open file.")
            return
        injected = self.injected(path)
        if injected is not None and injected.kind == "file":
            listed, source = injected.size, None
        elif os.path.isfile(self.local(path)):
            listed, source = os.path.getsize(self.local(path)), self.local(path)
        else:
            self.drop_channel()
            self.reply("550 Failed to open file.")
            return
        served = listed - self.cfg.short.get(path, 0) + self.cfg.extra_bytes.get(path, 0)
        conn = self.start_transfer("Opening BINARY mode data connection for %s (%d bytes)." % (arg, listed))
        if conn is None:
            return
        if self.cfg.args.early_close_ends and self.client_closed_first(conn):
            self.server.log.line("# client closed its side first: nothing sent")
            self.close_data(conn, listing=False)
            self.reply("226 Transfer complete.")
            return
        self.hold_retr()
        self.send_file(conn, path, source, max(served, 0))

    # data transfer

    def hold_retr(self):
        """Keeps a transfer open until the --hold-retr file exists."""
        gate = self.cfg.args.hold_retr
        deadline = time.monotonic() + 2 * DATA_WAIT_SECONDS
        while gate and not os.path.exists(gate) and time.monotonic() < deadline:
            time.sleep(0.02)

    def start_transfer(self, text):
        if not self.prot_p:
            self.drop_channel()
            self.reply("521 Data connections must be encrypted: use PROT P.")
            return None
        channel, self.channel = self.channel, None
        if channel is None:
            self.reply("425 Use PASV or EPSV first.")
            return None
        if self.cfg.args.preliminary_flood:
            self.sock.sendall(b"150 x\r\n" * self.cfg.args.preliminary_flood)
        self.reply("150 " + text)
        if self.cfg.args.refuse_data_after_1xx:
            # The client's connect sits in the backlog, never accepted.
            time.sleep(0.2)
            self.reply("425 Failed to establish connection.")
            # Kept listening, so that only the reply can end the client's wait.
            if self.refused is not None:
                self.refused.discard()
            self.refused = channel
            return None
        conn = channel.wait()
        if conn is None:
            self.reply("425 Failed to establish connection: %s" % channel.error)
            return None
        if self.cfg.args.require_reuse and not conn.session_reused:
            conn.close()
            self.reply("522 SSL connection failed: session reuse required")
            return None
        return conn

    def drop_channel(self):
        if self.channel is not None:
            self.channel.discard()
            self.channel = None
        if self.refused is not None:
            self.refused.discard()
            self.refused = None

    def send_file(self, conn, path, source, count):
        drop = self.cfg.drop_data.get(path)
        truncate = self.cfg.truncate_record.get(path)
        if truncate is not None:
            drop = truncate if drop is None else min(drop, truncate)
        stall_after = self.cfg.args.stall_after
        limit = count
        if drop is not None:
            limit = min(limit, drop)
        if stall_after is not None:
            limit = min(limit, stall_after)
        cut = self.cfg.cut_at(path)
        if cut is not None:
            limit = min(limit, cut)
        rate = self.cfg.args.rate
        # Paced sends go out in pieces of about 1/16 s, so progress stays smooth.
        piece = max(1024, min(CHUNK, rate // 16)) if rate > 0 else CHUNK
        started = time.monotonic()
        try:
            sent = 0
            with open(source, "rb") if source else open(os.devnull, "rb") as f:
                while sent < limit:
                    want = min(piece, limit - sent)
                    chunk = f.read(want) if source else b""
                    if len(chunk) < want:
                        chunk += (FILLER * (want // len(FILLER) + 1))[: want - len(chunk)]
                    conn.sendall(chunk)
                    sent += len(chunk)
                    if rate > 0:
                        ahead = sent / rate - (time.monotonic() - started)
                        if ahead > 0:
                            time.sleep(ahead)
        except (OSError, ssl.SSLError) as err:
            conn.close()
            self.reply("426 Connection closed; transfer aborted: %s" % err)
            return
        if stall_after is not None and stall_after < count:
            self.stall()
            conn.close()
            return
        if cut is not None:
            self.cut_clean(conn)
            return
        if drop is not None and drop < count:
            if truncate is not None:
                # A record header that announces 256 bytes, then only 4 of them.
                os.write(conn.fileno(), b"\x17\x03\x03\x01\x00abcd")
            conn.close()  # plain TCP close, no close_notify
            self.reply("426 Connection closed; transfer aborted.")
            return
        self.close_data(conn, listing=False)
        self.final_delay()
        self.reply("226 Transfer complete.")

    def client_closed_first(self, conn):
        """Whether the client's close_notify is on the data connection
        (within half a second) before any data went out."""
        readable, _, _ = select.select([conn], [], [], 0.5)
        if not readable and not conn.pending():
            return False
        timeout = conn.gettimeout()
        conn.setblocking(False)
        try:
            return conn.recv(1) == b""
        except ssl.SSLWantReadError:
            return False
        except (OSError, ssl.SSLError):
            return True
        finally:
            conn.settimeout(timeout)

    def cut_clean(self, conn):
        """Ends the data between two TLS records without close_notify, as a
        dropped flow does, and still reports success."""
        conn.close()
        self.reply("226 Transfer complete.")

    def final_delay(self):
        if self.cfg.args.final_delay:
            time.sleep(self.cfg.args.final_delay / 1000)
        if self.cfg.args.early_first and self.input_pending():
            # Out of order: a command that came during the transfer is
            # answered before the transfer's own final reply.
            line = self.read_line()
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            self.server.log.line("# answered first: " + line)
            if cmd in self.cfg.refuse_early:
                self.reply("503 Bad sequence of commands.")
            else:
                getattr(self, "cmd_" + cmd, lambda _: self.reply("502 Command not implemented."))(arg)

    def close_data(self, conn, listing, empty=False):
        if not self.cfg.close_notify_on(listing, empty) or not isinstance(conn, ssl.SSLSocket):
            conn.close()
            return
        try:
            conn.settimeout(5)
            conn.unwrap()  # sends close_notify, then waits for the client's close
        except (OSError, ssl.SSLError, ValueError):
            pass
        conn.close()

    def listing(self, arg, mlsd):
        words = arg.split(" ")
        while not mlsd and words and words[0].startswith("-"):
            words.pop(0)  # ls options such as -a or -la
        path = self.resolve(" ".join(words))
        local = self.local(path)
        if path in self.cfg.fail_list or not os.path.isdir(local):
            self.drop_channel()
            self.reply("550 Failed to open directory.")
            return
        self.cfg.grow_files([posixpath.join(path, name) for name in os.listdir(local)], self.local)
        entries = self.entries(path, local)
        now = time.time()
        lines = []
        if mlsd:
            st = os.stat(local)
            lines.append(Entry("dir", ".", 0, st.st_mtime, unique=self.unique(st)).mlsd_line()
                         .replace("type=dir", "type=cdir", 1))
            lines += [e.mlsd_line() for e in entries]
        elif self.cfg.args.dos_list:
            lines += [e.dos_line() for e in entries]
        else:
            lines.append("total %d" % len(entries))
            lines += [e.list_line(now) for e in entries]
        data = "".join(l + "\r\n" for l in lines).encode("utf-8", "surrogateescape")
        conn = self.start_transfer("Here comes the directory listing.")
        if conn is None:
            return
        cut = self.cfg.cut_at(path)
        truncate = self.cfg.truncate_listing_at(path)
        if truncate is not None:
            cut = truncate if cut is None else min(cut, truncate)
        try:
            conn.sendall(data if cut is None else data[:cut])
        except (OSError, ssl.SSLError) as err:
            conn.close()
            self.reply("426 Connection closed; transfer aborted: %s" % err)
            return
        if truncate is not None:
            # A record header that announces 256 bytes, then only 4 of them.
            os.write(conn.fileno(), b"\x17\x03\x03\x01\x00abcd")
            conn.close()
            self.reply("%d %s" % (self.cfg.args.truncate_reply, "Directory send OK."
                                  if self.cfg.args.truncate_reply == 226 else "Connection closed; transfer aborted."))
            return
        if cut is not None:
            self.cut_clean(conn)
            return
        self.close_data(conn, listing=True, empty=not entries)
        if self.cfg.abort_listing_now(path):
            self.reply("426 Connection closed; transfer aborted.")
            if self.cfg.args.late_226:
                self.reply("226 Directory send OK.")
            return
        self.final_delay()
        self.reply("226 Directory send OK.")

    def unique(self, st):
        return "%xU%x" % (st.st_dev, st.st_ino) if self.cfg.args.unique else ""

    def entries(self, path, local):
        out = []
        # A DOS listing has no form for a link: it shows what the link leads to.
        follow = self.cfg.args.follow_links or self.cfg.args.dos_list
        for name in sorted(os.listdir(local)):
            try:
                st = os.lstat(os.path.join(local, name))
                if follow and stat.S_ISLNK(st.st_mode):
                    st = os.stat(os.path.join(local, name))
            except OSError:
                continue
            if stat.S_ISLNK(st.st_mode):
                out.append(Entry("link", name, st.st_size, st.st_mtime, os.readlink(os.path.join(local, name))))
            elif stat.S_ISDIR(st.st_mode):
                out.append(Entry("dir", name, 4096, st.st_mtime, unique=self.unique(st)))
            elif stat.S_ISREG(st.st_mode):
                out.append(Entry("file", name, st.st_size, st.st_mtime, unique=self.unique(st)))
        for e in self.cfg.extra.get(path, []):
            if not e.mtime and e.kind != "raw":
                e.mtime = os.stat(local).st_mtime
            out.append(e)
        return out

    def injected(self, path):
        parent, name = posixpath.split(path)
        for e in self.cfg.extra.get(parent, []):
            if e.name == name:
                return e
        return None

    # paths

    def resolve(self, arg):
        if not arg:
            return self.cwd
        return normalize(arg if arg.startswith("/") else posixpath.join(self.cwd, arg))

    def local(self, path):
        return os.path.join(self.cfg.root, path.lstrip("/"))


class Server:
    def __init__(self, cfg, tls):
        self.cfg = cfg
        self.tls = tls
        self.log = Logger(cfg.args.log)

    def serve(self, listener):
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()

    def handle(self, raw):
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if "HANDSHAKE" in self.cfg.stall_reply:
                while raw.recv(4096):
                    pass
                return
            raw.settimeout(DATA_WAIT_SECONDS)
            sock = self.tls.wrap_socket(raw, server_side=True)
            sock.settimeout(None)
            session = Session(self, sock)
            try:
                session.run()
            finally:
                session.drop_channel()
                sock.close()
        except (OSError, ssl.SSLError) as err:
            self.log.line("# connection ended: %s" % err)
        finally:
            raw.close()


def build_tree(directory, layout):
    """Writes a described tree: a number is a file of that many filler bytes,
    a string a file with that text, {"@link": target} a symbolic link, and
    any other object a folder."""
    os.makedirs(directory, exist_ok=True)
    for name, value in layout.items():
        path = os.path.join(directory, name)
        if isinstance(value, dict) and "@link" in value:
            os.symlink(value["@link"], path)
        elif isinstance(value, dict):
            build_tree(path, value)
        elif isinstance(value, int):
            with open(path, "wb") as f:
                left = value
                while left > 0:
                    chunk = FILLER[: min(left, len(FILLER))]
                    f.write(chunk)
                    left -= len(chunk)
        else:
            with open(path, "wb") as f:
                f.write(str(value).encode("utf-8"))


def make_certificate(directory, host):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", cert, "-days", "7", "-subj", "/CN=simprinter",
         "-addext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def tls_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
    ctx.minimum_version = versions[args.tls_min]
    if args.tls_max:
        ctx.maximum_version = versions[args.tls_max]
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


def watch_parent(parent, tempdir):
    while os.getppid() == parent:
        time.sleep(0.5)
    shutil.rmtree(tempdir, ignore_errors=True)
    os._exit(0)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Simulated printer: scriptable implicit-FTPS server.",
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("--root", help="folder to serve")
    p.add_argument("--tree", metavar="JSON", help="serve a described tree instead (see below)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 = ephemeral")
    p.add_argument("--cert", help="PEM certificate (self-signed one generated if absent)")
    p.add_argument("--key", help="PEM private key")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="12345678")
    p.add_argument("--log", help="command log file (default: stderr)")
    p.add_argument("--tls-min", choices=["1.2", "1.3"], default="1.2")
    p.add_argument("--tls-max", choices=["1.2", "1.3"])
    p.add_argument("--no-password", action="store_true", help="USER alone logs in (230)")
    p.add_argument("--refuse-login", action="store_true", help="PASS always gets 530")
    p.add_argument("--echo-password", choices=["final", "flood", "malformed"],
                   help="PASS is refused with the password in a 530, in 9 preliminary replies, or in a malformed line")
    p.add_argument("--reject-epsv", action="store_true", help="EPSV gets 500")
    p.add_argument("--no-feat", action="store_true", help="FEAT gets 502")
    p.add_argument("--features", default="MLST,UTF8", help="comma list of MLST, PRET, UTF8 to list in FEAT")
    p.add_argument("--pasv-host", default="", help="host numbers to put in PASV replies (a.b.c.d)")
    p.add_argument("--require-reuse", action="store_true",
                   help="refuse data connections that do not resume the TLS session (522)")
    p.add_argument("--fail-list", action="append", default=[], metavar="PATH", help="LIST/MLSD of PATH gets 550")
    p.add_argument("--fail-retr", action="append", default=[], metavar="PATH", help="RETR of PATH gets 550")
    p.add_argument("--drop-data", action="append", default=[], type=path_bytes, metavar="PATH:BYTES",
                   help="close the data connection after BYTES bytes (no close_notify), reply 426")
    p.add_argument("--truncate-record", action="append", default=[], type=path_bytes, metavar="PATH:BYTES",
                   help="like --drop-data, but end with a cut-off TLS record; for a folder, its listing "
                   "is cut so, then --truncate-reply")
    p.add_argument("--truncate-times", type=int, metavar="N",
                   help="--truncate-record cuts only the first N listings of each folder (default: every one)")
    p.add_argument("--truncate-reply", type=int, choices=[226, 426], default=426,
                   help="the final reply after a listing cut by --truncate-record")
    p.add_argument("--abort-listing", action="append", default=[], type=path_bytes, metavar="PATH:N",
                   help="the first N listings of PATH send all their data, then reply 426")
    p.add_argument("--late-226", action="store_true",
                   help="after the 426 of --abort-listing, a 226 as well (a reply that answers no command)")
    p.add_argument("--grow", action="append", default=[], type=path_bytes, metavar="PATH:BYTES",
                   help="the file PATH gets BYTES more each time its folder is listed and each time it "
                   "is retrieved (before its size is taken), as a file being written")
    p.add_argument("--short", action="append", default=[], type=path_bytes, metavar="PATH:N",
                   help="RETR sends N bytes fewer than listed")
    p.add_argument("--cut-data", action="append", default=[], type=path_bytes, metavar="PATH:BYTES",
                   help="end the data (a file's, or a folder's listing) after BYTES bytes at a record "
                   "boundary without close_notify, reply 226")
    p.add_argument("--cut-times", type=int, metavar="N",
                   help="--cut-data cuts only the first N transfers of each PATH (default: every one)")
    p.add_argument("--cut-step", type=int, default=0, metavar="N",
                   help="each further --cut-data cut of a PATH comes N bytes later than the one before")
    p.add_argument("--extra", action="append", default=[], type=path_bytes, metavar="PATH:N",
                   help="RETR sends N bytes more than listed")
    p.add_argument("--rate", type=int, default=0, metavar="BYTES_PER_SECOND",
                   help="send file data at most this fast, like a real printer (0 = full speed)")
    p.add_argument("--stall-after", type=int, metavar="BYTES", help="every RETR stops sending after BYTES bytes")
    p.add_argument("--dos-list", action="store_true",
                   help="LIST in the MS-DOS form (fixed columns; links shown as what they lead to)")
    p.add_argument("--follow-links", action="store_true",
                   help="list links as what they lead to (a link to a folder as a folder)")
    p.add_argument("--unique", action="store_true", help="MLSD lines carry the unique fact (device and inode)")
    p.add_argument("--hold-retr", metavar="FILE",
                   help="every RETR sends its data only once FILE exists (a slow transfer)")
    p.add_argument("--repeat-reply", action="append", default=[], metavar="CMD",
                   help="send every reply to CMD twice")
    p.add_argument("--delay-reply", action="append", default=[], type=command_ms, metavar="CMD:MS",
                   help="wait MS milliseconds before answering CMD (commands sent meanwhile wait too)")
    p.add_argument("--stall-reply", action="append", default=[], metavar="CMD",
                   help="never answer CMD (or GREETING, or HANDSHAKE: no TLS at all)")
    p.add_argument("--preliminary-flood", type=int, default=0, metavar="N",
                   help="send N extra 150 replies before the 150 of each data command")
    p.add_argument("--trickle-reply", action="append", default=[], metavar="CMD",
                   help="answer CMD (or GREETING) with an endless multi-line reply, 4 bytes per TLS record")
    p.add_argument("--flood-reply", action="append", default=[], metavar="CMD",
                   help="answer CMD with preliminary replies for ever, as fast as they are taken")
    p.add_argument("--endless-120", action="store_true", help="send 120 replies for ever instead of the greeting")
    p.add_argument("--refuse-data-after-1xx", action="store_true",
                   help="data commands get 150, then 425: no data connection is ever accepted")
    p.add_argument("--drop-early", action="append", default=[], metavar="CMD",
                   help="forget CMD (or ALL) when it came before the reply to the command before it was sent")
    p.add_argument("--refuse-early", action="append", default=[], metavar="CMD",
                   help="answer CMD with 503 when it came before the reply to the command before it was sent")
    p.add_argument("--early-close-ends", action="store_true",
                   help="a RETR whose data connection already has the client's close_notify sends nothing, "
                        "then close_notify and 226, as a server that takes it as the end of the transfer")
    p.add_argument("--close-early-listener", action="store_true",
                   help="close the listener of a passive command that came before the reply to the command "
                        "before it was sent, right after announcing it")
    p.add_argument("--early-first", action="store_true",
                   help="a command that came during a transfer is answered before the transfer's final reply "
                        "(with 503 when named in --refuse-early)")
    p.add_argument("--final-delay", type=int, default=0, metavar="MS",
                   help="wait MS milliseconds before each transfer's final reply")
    p.add_argument("--no-close-notify", action="store_true", help="end data connections with a plain TCP close")
    p.add_argument("--close-notify", choices=["always", "files", "listings", "never", "not-after-empty"],
                   default="always",
                   help="which data connections end with close_notify (the others with a plain TCP close): "
                   "every one, a file's only, a listing's only, none, or all but an empty listing's")
    p.add_argument("--fail-quit", action="store_true", help="QUIT gets 500")
    p.add_argument("--extra-entry", action="append", default=[], type=parse_entry, metavar="DIR|KIND|SIZE|NAME",
                   help="add a listing line to DIR (see below)")
    p.add_argument("--hostile", action="store_true", help="add hostile names to the root listing")
    p.add_argument("--exit-with-parent", action="store_true",
                   help="exit when the process that started this one ends (no orphans after a crashed test)")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if bool(args.root) == bool(args.tree):
        sys.exit("simprinter: give exactly one of --root and --tree")
    # Only the main thread takes SIGTERM and SIGINT, by waiting for them. A
    # handler runs in the main thread alone: a signal the kernel hands to a
    # session thread would wait until the main thread's accept() returned,
    # and the test's stop would fall back to SIGKILL after its grace, leaving
    # the temporary folder behind. Threads started from here on inherit the
    # mask; blocked before the folder exists, a stop during start-up is taken
    # once the server runs, and the folder still goes.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    tempdir = tempfile.mkdtemp(prefix="simprinter-")
    try:
        if args.tree:
            args.root = os.path.join(tempdir, "tree")
            with open(args.tree, encoding="utf-8") as f:
                build_tree(args.root, json.load(f))
        if not args.cert:
            args.cert, args.key = make_certificate(tempdir, args.host)
        elif not args.key:
            args.key = args.cert
        if args.exit_with_parent:
            threading.Thread(target=watch_parent, args=(os.getppid(), tempdir), daemon=True).start()
        cfg = Config(args)
        server = Server(cfg, tls_context(args))
        info = socket.getaddrinfo(args.host, args.port, 0, socket.SOCK_STREAM, 0, socket.AI_PASSIVE)[0]
        listener = socket.socket(info[0], socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(info[4])
        listener.listen(64)
        sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
        sys.stdout.flush()
        threading.Thread(target=server.serve, args=(listener,), daemon=True).start()
        signal.sigwait(stop_signals)
    finally:
        shutil.rmtree(tempdir, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
