#!/usr/bin/env python3
"""A minimal implicit-FTPS client that proves a test server works.

Logs in, lists a folder (MLSD when the server lists MLST, else LIST) and
retrieves one file, with protected data connections that resume the control
connection's TLS session. Prints the raw listing lines, then "RETR <size>"
when a file was retrieved; exits non-zero with the failing reply otherwise.
"""

import argparse
import socket
import ssl
import sys


class Probe:
    def __init__(self, host, port, reuse, timeout=20, tls12=False):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        if tls12:
            self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE
        self.host = host
        self.reuse = reuse
        self.timeout = timeout
        self.epsv = True
        self.resumed = False
        raw = socket.create_connection((host, port), timeout=timeout)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ctl = self.ctx.wrap_socket(raw)
        self.file = self.ctl.makefile("rb")
        self.expect(220)

    def reply(self):
        line = self.file.readline().decode("utf-8", "replace").rstrip("\r\n")
        text = [line]
        if len(line) > 3 and line[3] == "-":
            while True:
                more = self.file.readline().decode("utf-8", "replace").rstrip("\r\n")
                text.append(more)
                if more[:3] == line[:3] and more[3:4] == " ":
                    break
        return int(line[:3]), text

    def expect(self, *codes, cmd=None, send=True):
        if cmd is not None and send:
            self.ctl.sendall(cmd.encode() + b"\r\n")
        code, text = self.reply()
        if code not in codes:
            sys.exit("unexpected reply%s: %s" % (" to " + cmd.split(" ")[0] if cmd else "", " / ".join(text)))
        return text

    def passive(self):
        """EPSV, and PASV for good once EPSV failed; the host is ours anyway."""
        if self.epsv:
            self.ctl.sendall(b"EPSV\r\n")
            code, text = self.reply()
            if code == 229:
                return int(text[0].split("|||")[1].split("|")[0])
            self.epsv = False
        text = self.expect(227, cmd="PASV")[0]
        numbers = text.split("(")[1].split(")")[0].split(",")
        return int(numbers[4]) * 256 + int(numbers[5])

    def data(self, cmd):
        port = self.passive()
        raw = socket.create_connection((self.host, port), timeout=self.timeout)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ctl.sendall(cmd.encode() + b"\r\n")
        session = self.ctl.session if self.reuse else None
        try:
            conn = self.ctx.wrap_socket(raw, session=session)
        except (OSError, ssl.SSLError) as err:
            conn = None
            failure = err
        self.expect(125, 150, cmd=cmd, send=False)
        self.resumed = conn is not None and conn.session_reused
        if conn is None:
            sys.exit("data connection failed: %s" % failure)
        chunks = []
        while True:
            try:
                chunk = conn.recv(65536)
            except ssl.SSLEOFError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        conn.close()
        self.expect(226, cmd=cmd, send=False)
        return b"".join(chunks)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--list", default="/")
    p.add_argument("--get")
    p.add_argument("--out")
    p.add_argument("--no-reuse", action="store_true")
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--tls12", action="store_true", help="at most TLS 1.2")
    a = p.parse_args()
    try:
        run(a)
    except (OSError, ssl.SSLError) as err:
        sys.exit("probe failed: %s" % err)


def run(a):
    probe = Probe(a.host, a.port, not a.no_reuse, a.timeout, a.tls12)
    if probe.expect(230, 331, cmd="USER " + a.user)[0].startswith("331"):
        probe.expect(230, cmd="PASS " + a.password)
    feat = probe.expect(211, 500, 502, cmd="FEAT")
    mlst = any(line.strip().upper().startswith("MLST") for line in feat[1:])
    probe.expect(200, cmd="TYPE I")
    probe.expect(200, cmd="PBSZ 0")
    probe.expect(200, cmd="PROT P")
    listing = probe.data(("MLSD " if mlst else "LIST ") + a.list)
    sys.stdout.write(listing.decode("utf-8", "surrogateescape").replace("\r\n", "\n"))
    if a.get:
        content = probe.data("RETR " + a.get)
        with open(a.out, "wb") as f:
            f.write(content)
        print("RETR %d" % len(content))
    print("TLS %s resumed=%s" % (probe.ctl.version(), probe.resumed))
    probe.ctl.sendall(b"QUIT\r\n")
    probe.ctl.close()


if __name__ == "__main__":
    main()
