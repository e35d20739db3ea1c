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
    def __init__(self, host, port, reuse):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE
        self.host = host
        self.reuse = reuse
        raw = socket.create_connection((host, port), timeout=20)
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

    def expect(self, *codes, cmd=None):
        if cmd is not None:
            self.ctl.sendall(cmd.encode() + b"\r\n")
        code, text = self.reply()
        if code not in codes:
            sys.exit("unexpected reply to %s: %s" % (cmd, " / ".join(text)))
        return text

    def data(self, cmd):
        text = self.expect(229, cmd="EPSV")[0]
        port = int(text.split("|||")[1].split("|")[0])
        raw = socket.create_connection((self.host, port), timeout=20)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ctl.sendall(cmd.encode() + b"\r\n")
        session = self.ctl.session if self.reuse else None
        conn = self.ctx.wrap_socket(raw, session=session)
        self.expect(125, 150)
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
        self.expect(226)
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
    a = p.parse_args()
    probe = Probe(a.host, a.port, not a.no_reuse)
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
    probe.ctl.sendall(b"QUIT\r\n")
    probe.ctl.close()


if __name__ == "__main__":
    main()
