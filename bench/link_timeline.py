#!/usr/bin/env python3
"""Per-file timeline of an FTPS mirror from a packet capture on the client.

  link_timeline.py CAPTURE.pcap SERVER_IP CONTROL_PORT RTT_MS

Reads a tcpdump capture (classic pcap) taken on the client's side of the
link, follows the TLS records of the control connection and of every data
connection, and prints, for the retrievals (data connections that carried at
least MIN_BYTES, default 4096, so not the listings), the median time of each
step from the passive reply that announced the file's data connection:

  passive reply   the 227/229 arrives (time 0)
  SYN sent, connect (SYN-ACK in), ClientHello out, handshake (our Finished out),
  first and last data byte in, close_notify and FIN of each side,
  final reply (the first control record in after the data), next passive reply

and the per-file period (SYN to next SYN), also in round trips. Python 3
standard library only. The records are encrypted: steps are told apart by
record type, direction and order, which holds for TLS 1.2 and 1.3; TLS 1.3
hides the alerts among the data records, so close_notify shows only under
TLS 1.2.
"""
import os
import statistics
import struct
import sys

MIN_BYTES = int(os.environ.get("MIN_BYTES", "4096"))


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        endian = "<"
    else:
        endian = ">"
    nano = struct.unpack(endian + "I", data[:4])[0] == 0xA1B23C4D
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    pos = 24
    while pos + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        pos += 16
        frame = data[pos:pos + incl]
        pos += incl
        t = sec + frac / (1e9 if nano else 1e6)
        if linktype == 1:  # Ethernet
            if len(frame) < 14 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif linktype == 113:  # Linux cooked
            ip = frame[16:]
        elif linktype == 276:  # Linux cooked v2
            ip = frame[20:]
        else:  # raw IP (101, 12, 228)
            ip = frame
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        src, dst = ip[12:16], ip[16:20]
        tcp = ip[ihl:total]
        if len(tcp) < 20:
            continue
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        off = (tcp[12] >> 4) * 4
        flags = tcp[13]
        yield t, ".".join(map(str, src)), sport, ".".join(map(str, dst)), dport, seq, flags, tcp[off:]


class Direction:
    """One direction of a TCP connection: its TLS records as they complete."""

    def __init__(self):
        self.next_seq = None
        self.buffer = b""
        self.records = []  # (time, type, length)
        self.fin = None
        self.syn = None

    def feed(self, t, seq, flags, payload):
        if flags & 0x02:  # SYN
            if self.syn is None:
                self.syn = t
            self.next_seq = (seq + 1) & 0xFFFFFFFF
            return
        if self.next_seq is None:
            return
        if payload:
            delta = (seq - self.next_seq) & 0xFFFFFFFF
            if delta != 0:
                back = (self.next_seq - seq) & 0xFFFFFFFF
                if back < len(payload):  # partly new
                    payload = payload[back:]
                    seq = self.next_seq
                else:
                    return  # a retransmission, or a gap we cannot fill
            self.next_seq = (seq + len(payload)) & 0xFFFFFFFF
            self.buffer += payload
            while len(self.buffer) >= 5:
                length = struct.unpack(">H", self.buffer[3:5])[0]
                if len(self.buffer) < 5 + length:
                    break
                self.records.append((t, self.buffer[0], length))
                self.buffer = self.buffer[5 + length:]
        if flags & 0x01 and self.fin is None:  # FIN
            self.fin = t


class Connection:
    def __init__(self, client_port, server_port):
        self.client_port = client_port
        self.server_port = server_port
        self.out = Direction()  # client to server
        self.inn = Direction()  # server to client
        self.synack = None


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    path, server, control_port, rtt = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    conns = {}
    order = []
    for t, src, sport, dst, dport, seq, flags, payload in packets(path):
        if dst == server:
            key = (sport, dport)
            outgoing = True
        elif src == server:
            key = (dport, sport)
            outgoing = False
        else:
            continue
        conn = conns.get(key)
        if conn is None:
            if not (outgoing and flags & 0x02):
                continue  # started before the capture
            conn = conns[key] = Connection(*key)
            order.append(conn)
        if outgoing:
            conn.out.feed(t, seq, flags, payload)
        else:
            if flags & 0x12 == 0x12 and conn.synack is None:
                conn.synack = t
            conn.inn.feed(t, seq, flags, payload)
    controls = [c for c in order if c.server_port == control_port]
    if not controls:
        sys.exit("link_timeline: no control connection in the capture")
    control = controls[0]
    replies = [t for t, kind, _ in control.inn.records if kind == 23]
    commands = [t for t, kind, _ in control.out.records if kind == 23]
    data = [c for c in order if c.server_port != control_port and c.out.syn is not None]
    data.sort(key=lambda c: c.out.syn)
    steps = {}
    periods = []
    files = 0

    def add(name, value):
        steps.setdefault(name, []).append(value)

    for i, conn in enumerate(data):
        app_in = [(t, n) for t, kind, n in conn.inn.records if kind == 23]
        if sum(n for _, n in app_in) < MIN_BYTES:
            continue  # a listing
        syn = conn.out.syn
        before = [t for t in replies if t <= syn]
        if not before:
            continue
        base = before[-1]
        files += 1
        add("passive reply in", 0.0)
        cmd = [t for t in commands if base <= t <= syn + 0.0005]
        if cmd:
            add("data command out", cmd[-1] - base)
        add("SYN out", syn - base)
        if conn.synack is not None:
            add("connect (SYN-ACK in)", conn.synack - base)
        if conn.out.records:
            add("ClientHello out", conn.out.records[0][0] - base)
        ccs = [t for t, kind, _ in conn.out.records if kind == 20]
        finished = ccs[0] if ccs else (conn.out.records[1][0] if len(conn.out.records) > 1 else None)
        if finished is not None:
            add("handshake (our Finished out)", finished - base)
            data_in = [t for t, _ in app_in if t >= finished]
            if data_in:
                add("first data in", data_in[0] - base)
                add("last data in", data_in[-1] - base)
                last_data = data_in[-1]
                server_alert = [t for t, kind, _ in conn.inn.records if kind == 21]
                client_alert = [t for t, kind, _ in conn.out.records if kind == 21]
                if server_alert:
                    add("server close_notify in", server_alert[0] - base)
                if conn.inn.fin is not None:
                    add("server FIN in", conn.inn.fin - base)
                if client_alert:
                    add("our close_notify out", client_alert[0] - base)
                if conn.out.fin is not None:
                    add("our FIN out", conn.out.fin - base)
                nxt = data[i + 1].out.syn if i + 1 < len(data) else None
                after = [t for t in replies if t >= last_data and (nxt is None or t <= nxt)]
                if after:
                    add("final reply in", after[0] - base)
                if nxt is not None:
                    upto = [t for t in replies if t <= nxt]
                    if upto and upto[-1] > base:
                        add("next passive reply in", upto[-1] - base)
                    periods.append(nxt - syn)
    if files == 0:
        sys.exit("link_timeline: no retrieval in the capture")
    print("per-file timeline, median of %d files, from the passive reply (client side, RTT %.0f ms):" % (files, rtt))
    rows = sorted(((statistics.median(v), k, len(v)) for k, v in steps.items()))
    for value, name, count in rows:
        note = "" if count == files else "  (%d of %d files)" % (count, files)
        print("  %8.1f ms  %5.2f RTT  %s%s" % (value * 1000, value * 1000 / rtt, name, note))
    if periods:
        ms = sorted(p * 1000 for p in periods)
        quart = statistics.quantiles(ms, n=4) if len(ms) > 1 else [ms[0]] * 3
        print("per-file period (SYN to next SYN): median %.1f ms = %.2f round trips, mean %.1f ms, "
              "quartiles %.1f / %.1f ms" % (quart[1], quart[1] / rtt, statistics.mean(ms), quart[0], quart[2]))
    if "connect (SYN-ACK in)" in steps:
        link = statistics.median(steps["connect (SYN-ACK in)"]) * 1000 - statistics.median(steps["SYN out"]) * 1000
        print("the link's own round trip (SYN to SYN-ACK): %.1f ms" % link)


if __name__ == "__main__":
    main()
