#!/usr/bin/python3
"""Minimal FTP client for the session benchmarks.

  sessions HOST PORT USER PASSWORD DIR COUNT DEADLINE
      COUNT sequential log-in + PASV + LIST DIR + QUIT sessions; prints JSON
      {"sessions": done, "seconds": elapsed, "list_bytes": bytes of the last listing}.
  idle HOST PORT USER PASSWORD COUNT DEADLINE
      prints "waiting" and waits for a line on standard input, so that the caller can
      take its baseline with this process already running; then opens COUNT logged-in
      sessions, prints "ready N", and holds them until another line arrives (or
      DEADLINE passes) and sends QUIT on each.

A raw socket client keeps the driver's own cost small and the same for every server.
Data connections go to the control host, never to the address in the PASV reply.
"""
import json
import re
import select
import socket
import sys
import time

PASV_RE = re.compile(rb"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)")


class FtpError(Exception):
    pass


class Control:
    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise FtpError("control connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def reply(self):
        first = self._line()
        if len(first) < 3 or not first[:3].isdigit():
            raise FtpError("bad reply %r" % first)
        code = first[:3]
        text = [first]
        if first[3:4] == b"-":
            while True:
                line = self._line()
                text.append(line)
                if line[:3] == code and line[3:4] == b" ":
                    break
        return int(code), b"\n".join(text)

    def command(self, text, expect):
        self.sock.sendall(text.encode() + b"\r\n")
        code, reply = self.reply()
        if code // 100 not in expect:
            raise FtpError("%s -> %r" % (text.split(" ")[0], reply))
        return code, reply

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def login(host, port, user, password, timeout):
    c = Control(host, port, timeout)
    code, reply = c.reply()
    if code != 220:
        raise FtpError("greeting %r" % reply)
    code, _ = c.command("USER " + user, (2, 3))
    if code == 331:
        c.command("PASS " + password, (2,))
    return c


def one_session(host, port, user, password, directory, timeout):
    c = login(host, port, user, password, timeout)
    try:
        _, reply = c.command("PASV", (2,))
        m = PASV_RE.search(reply.split(b" ", 1)[1])
        if not m:
            raise FtpError("PASV reply %r" % reply)
        data_port = int(m.group(5)) * 256 + int(m.group(6))
        d = socket.create_connection((host, data_port), timeout=timeout)
        try:
            c.command("LIST " + directory, (1,))
            size = 0
            while True:
                chunk = d.recv(65536)
                if not chunk:
                    break
                size += len(chunk)
        finally:
            d.close()
        code, reply = c.reply()
        if code // 100 != 2:
            raise FtpError("after LIST %r" % reply)
        c.command("QUIT", (2,))
        return size
    finally:
        c.close()


def run_sessions(host, port, user, password, directory, count, deadline):
    start = time.monotonic()
    stop = start + deadline
    done = 0
    size = 0
    while done < count and time.monotonic() < stop:
        size = one_session(host, port, user, password, directory, 10)
        done += 1
    elapsed = time.monotonic() - start
    print(json.dumps({"sessions": done, "seconds": elapsed, "list_bytes": size}))
    return 0 if done == count else 1


def hold_idle(host, port, user, password, count, deadline):
    stop = time.monotonic() + deadline
    sessions = []
    print("waiting", flush=True)
    select.select([sys.stdin], [], [], deadline)
    sys.stdin.readline()
    try:
        for _ in range(count):
            if time.monotonic() > stop:
                raise FtpError("deadline passed while opening sessions")
            sessions.append(login(host, port, user, password, 10))
        print("ready %d" % len(sessions), flush=True)
        remaining = max(0.0, stop - time.monotonic())
        select.select([sys.stdin], [], [], remaining)
        for c in sessions:
            try:
                c.command("QUIT", (2,))
            except (OSError, FtpError):
                pass
    finally:
        for c in sessions:
            c.close()
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "sessions" and len(argv) == 9:
        h, p, u, pw, d, n, dl = argv[2:]
        return run_sessions(h, int(p), u, pw, d, int(n), float(dl))
    if len(argv) >= 2 and argv[1] == "idle" and len(argv) == 8:
        h, p, u, pw, n, dl = argv[2:]
        return hold_idle(h, int(p), u, pw, int(n), float(dl))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, FtpError) as e:
        sys.stderr.write("ftpclient: %s\n" % e)
        sys.exit(1)
