#!/usr/bin/env python3
"""FTP client scenarios against a running ftptunnel FTP server, driven by ftplib, raw sockets and curl.

Usage: ftp_scenarios.py SCENARIO HOST PORT ROOT USER PASSWORD PASSIVE_START PASSIVE_END
Exits 0 when every check of the scenario holds; otherwise prints what differed and exits 1.
"""

import ftplib
import hashlib
import io
import os
import random
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

TIMEOUT = 10


class Env:
    def __init__(self, argv):
        (self.scenario, self.host, port, self.root, self.user, self.password, start, end) = argv
        self.port, self.passive_start, self.passive_end = int(port), int(start), int(end)

    def connect(self):
        ftp = ftplib.FTP()
        ftp.connect(self.host, self.port, timeout=TIMEOUT)
        return ftp

    def login(self):
        ftp = self.connect()
        ftp.login(self.user, self.password)
        return ftp

    def url(self, path=""):
        quote = urllib.parse.quote
        return f"ftp://{quote(self.user, safe='')}:{quote(self.password, safe='')}@{self.host}:{self.port}/{path}"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def equal(actual, expected, what):
    check(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


def cmd(ftp, line):
    """Sends one command and returns the whole reply, whatever its code."""
    ftp.putcmd(line)
    return ftp.getmultiline()


def expect(ftp, line, reply):
    equal(cmd(ftp, line), reply, line)


def write_file(env, name, data):
    path = os.path.join(env.root, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def read_file(env, name):
    with open(os.path.join(env.root, name), "rb") as f:
        return f.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def passive_port(reply):
    m = re.fullmatch(r"227 Entering Passive Mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
    check(m is not None, f"PASV reply {reply!r}")
    nums = [int(x) for x in m.groups()]
    equal(nums[:4], [127, 0, 0, 1], "announced address")
    return nums[4] * 256 + nums[5]


def open_passive(env, ftp):
    port = passive_port(cmd(ftp, "PASV"))
    check(env.passive_start <= port <= env.passive_end, f"passive port {port} out of range")
    return socket.create_connection((env.host, port), timeout=TIMEOUT)


def recv_all(sock):
    chunks = []
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def raw_lines(sock, count):
    """Reads `count` CRLF-terminated lines from a raw control socket."""
    data = b""
    while data.count(b"\r\n") < count:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n")[:count]


# --- scenarios ---------------------------------------------------------------------------------------------------


def typical(env):
    """The typical exchange: greeting, log-in, PWD, TYPE, LIST, RETR, STOR, QUIT, with exact replies."""
    payload = b"hello ftp\n" * 10
    write_file(env, "greeting.txt", payload)
    ftp = env.connect()
    equal(ftp.getwelcome(), "220 Welcome to my FTP server", "greeting")
    expect(ftp, f"USER {env.user}", "331 Password Required")
    expect(ftp, f"PASS {env.password}", "230 User logged in, proceed")
    expect(ftp, "PWD", '257 "/"')
    expect(ftp, "TYPE I", "200 Always in binary mode")

    data = open_passive(env, ftp)
    expect(ftp, "LIST", "150 Sending directory list")
    listing = recv_all(data).decode()
    data.close()
    equal(ftp.getmultiline(), "226 Listed the directory", "LIST end")
    check("greeting.txt" in listing and listing.endswith("\r\n"), f"listing {listing!r}")

    data = open_passive(env, ftp)
    expect(ftp, "RETR greeting.txt", "150 Sending data")
    equal(recv_all(data), payload, "RETR bytes")
    data.close()
    equal(ftp.getmultiline(), "226 Successfully sent", "RETR end")

    data = open_passive(env, ftp)
    expect(ftp, "STOR uploaded.txt", "150 Ready to receive data")
    data.sendall(payload[::-1])
    data.close()
    equal(ftp.getmultiline(), "226 File successfully written", "STOR end")
    equal(read_file(env, "uploaded.txt"), payload[::-1], "stored bytes")
    expect(ftp, "QUIT", "221 Bye!")
    equal(ftp.sock.recv(1), b"", "connection closed after QUIT")


def before_login(env):
    """Pre-login commands: the served set answers, everything else gets 530; unknown words 500."""
    ftp = env.connect()
    for line in ["PWD", "SYST", "PORT 127,0,0,1,4,1", "LIST", "CWD /", "STAT", "SITE MD5 x", "PASV", "ACCT x",
                 "CCC", "XPWD"]:
        expect(ftp, line, "530 Please authenticate")
    expect(ftp, "FEAT", "211-Extensions supported:\n MDTM\n REST STREAM\n SITE MD5\n SIZE\n UTF8\n211 END")
    help_reply = cmd(ftp, "HELP").split("\n")
    equal(len(help_reply), 3, "HELP line count")
    equal(help_reply[0], "214-Help:", "HELP first line")
    check(help_reply[2].startswith("214 "), f"HELP last line {help_reply[2]!r}")
    expect(ftp, "NOOP", "200 Successfully did nothing")
    expect(ftp, "noop", "200 Successfully did nothing")
    expect(ftp, "OPTS UTF8 ON", "200 Always in UTF-8 mode.")
    expect(ftp, "OPTS UTF8 OFF", "504 Non UTF-8 mode not supported")
    expect(ftp, "AUTH TLS", "502 TLS/SSL not configured")
    expect(ftp, "AUTH SSL", "502 TLS/SSL not configured")
    expect(ftp, "PBSZ 0", "200 OK")
    expect(ftp, "PROT P", "502 TLS/SSL not configured")
    for word in ["EPSV", "EPRT |1|127.0.0.1|1025|", "MLSD", "MLST x", "APPE x", "XRMD x", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2",
                 ""]:
        expect(ftp, word, "500 Command not implemented")
    expect(ftp, "PASS nothing", "503 Please supply a username first")
    expect(ftp, f"USER {env.user}", "331 Password Required")
    expect(ftp, f"USER {env.user}", "503 Please create a new connection to switch user")
    expect(ftp, "BYE", "221 Bye!")


def login_rules(env):
    """Wrong password returns to the new state; after log-in neither USER nor PASS may change anything."""
    ftp = env.connect()
    for user, password in [(env.user, env.password + "x"), (env.user, env.password[:-1]), (env.user + "x", env.password),
                           (env.user[:-1], env.password), (env.user, "")]:
        expect(ftp, f"USER {user}", "331 Password Required")
        expect(ftp, f"PASS {password}", "530 Authentication failed")
        expect(ftp, "PWD", "530 Please authenticate")
    expect(ftp, "USER", "501 Invalid Parameter")
    expect(ftp, f"USER {env.user}", "331 Password Required")
    expect(ftp, f"PASS {env.password}", "230 User logged in, proceed")
    expect(ftp, f"PASS {env.password}", "530 Please open a new connection to re-authenticate")
    expect(ftp, f"USER {env.user}", "503 Please create a new connection to switch user")
    expect(ftp, "PWD", '257 "/"')
    status = cmd(ftp, "STAT").split("\n")
    check(env.password not in "\n".join(status), "STAT shows the password")
    equal(status[0], "211-server status:", "STAT first line")
    prefixes = ["", "sbe: ", "authenticator: ", "user: ", "client addr: ", "ftps configured: ",
                "cmd channel in tls mode: ", "data channel in tls mode: ", "cwd: ", "rename from path: "]
    for line, prefix in zip(status[2:], prefixes[1:]):
        check(line.startswith(prefix), f"STAT line {line!r} should start with {prefix!r}")
    equal(status[4], f"user: {env.user}", "STAT user")
    check(status[5].startswith("client addr: 127.0.0.1:"), f"STAT client {status[5]!r}")
    equal(status[6:10], ["ftps configured: false", "cmd channel in tls mode: false",
                         "data channel in tls mode: false", "cwd: /"], "STAT tls and cwd")
    equal(status[11], "211 offset for REST: 0", "STAT last line")
    ftp.quit()


def file_commands(env):
    """Directory and file commands, their storage errors, and staying inside the root."""
    os.makedirs(os.path.join(env.root, "full"), exist_ok=True)
    write_file(env, "full/inner.txt", b"x")
    write_file(env, "sized.bin", b"a" * 1234)
    os.utime(os.path.join(env.root, "sized.bin"), (0, 1709647620))  # 2024-03-05 14:07:00 UTC
    outside = os.path.join(os.path.dirname(env.root.rstrip("/")), "outside-secret.txt")
    with open(outside, "w") as f:
        f.write("secret")
    try:
        ftp = env.login()
        expect(ftp, "SYST", "215 UNIX Type: L8")
        expect(ftp, "MKD newdir", "257 /newdir")
        expect(ftp, "XMKD newdir/sub", "257 /newdir/sub")
        expect(ftp, "MKD newdir", "550 File not found")
        expect(ftp, "CWD newdir", "250 Successfully changed working directory")
        expect(ftp, "PWD", '257 "/newdir"')
        expect(ftp, "XCWD sub", "250 Successfully changed working directory")
        expect(ftp, "XPWD", '257 "/newdir/sub"')
        expect(ftp, "CDUP", "250 OK")
        expect(ftp, "CDUP", "250 OK")
        expect(ftp, "CDUP", "250 OK")
        expect(ftp, "PWD", '257 "/"')
        expect(ftp, "CWD missing", "550 File not found")
        expect(ftp, "CWD sized.bin", "550 Directory not found")
        expect(ftp, "CWD", "501 Invalid Parameter")
        expect(ftp, "SIZE sized.bin", "213 1234")
        expect(ftp, "SIZE missing.bin", "550 File not found")
        expect(ftp, "MDTM sized.bin", "213 20240305140700")
        # STAT of one file: its LIST line; the size column is right-aligned in 14.
        stat_path = cmd(ftp, "STAT sized.bin")
        check(stat_path.startswith("200 -rw") and stat_path.endswith("  Mar 05 2024 sized.bin"),
              f"STAT path {stat_path!r}")
        check(" " * 10 + "1234 " in stat_path, f"size column in {stat_path!r}")
        stat_dir = cmd(ftp, "STAT full").split("\n")
        equal(len(stat_dir), 1, "STAT of a one-entry directory")
        check(stat_dir[0].startswith("200 -") and stat_dir[0].endswith(" inner.txt"), f"STAT dir {stat_dir!r}")
        write_file(env, "full/second.txt", b"y")
        stat_dir = cmd(ftp, "STAT -la full").split("\n")
        equal(len(stat_dir), 2, "STAT of a two-entry directory")
        check(stat_dir[0].startswith("200--") and stat_dir[1].startswith("200 -"), f"STAT multi-line {stat_dir!r}")
        expect(ftp, "RNTO whatever", "450 Please tell me what file you want to rename first")
        expect(ftp, "RNFR sized.bin", "350 Tell me, what would you like the new name to be?")
        stat = cmd(ftp, "STAT").split("\n")
        equal(stat[10], "rename from path: /sized.bin", "STAT rename source")
        expect(ftp, "RNTO renamed.bin", "250 Renamed")
        expect(ftp, "RNTO again.bin", "450 Please tell me what file you want to rename first")
        check(os.path.exists(os.path.join(env.root, "renamed.bin")), "renamed file exists")
        expect(ftp, "DELE renamed.bin", "250 Successfully removed")
        expect(ftp, "DELE renamed.bin", "550 File not found")
        expect(ftp, "RMD full", "550 Directory not empty")
        expect(ftp, "RMD newdir/sub", "250 Successfully removed")
        expect(ftp, "TYPE A", "200 Always in binary mode")
        expect(ftp, "STRU F", "200 In File structure mode")
        expect(ftp, "STRU R", "504 Only File structure mode is supported")
        expect(ftp, "MODE S", "200 Using Stream transfer mode")
        expect(ftp, "MODE B", "504 Only Stream transfer mode is supported")
        expect(ftp, "ALLO 100", "202 Ignored")
        expect(ftp, "ACCT x", "530 Rejected")
        expect(ftp, "PORT 127,0,0,1,4,1", "502 Active mode not enabled.")
        expect(ftp, "CCC", "502 CCC not implemented")
        expect(ftp, "REST abc", "501 Invalid Parameter")
        expect(ftp, "REST 100", "350 Restarting at 100. Now send STORE or RETRIEVE.")
        expect(ftp, "REST 0", "350 Restarting at 0. Now send STORE or RETRIEVE.")
        expect(ftp, "SITE MD5 full/inner.txt", "213 " + hashlib.md5(b"x").hexdigest() + "    full/inner.txt")
        expect(ftp, "SITE MD5 nothing-here", "550 File not found")
        expect(ftp, "SITE CHMOD 777 x", "500 Command not implemented")
        # A name holding LF cannot end a reply early and forge the next one.
        os.makedirs(os.path.join(env.root, "trap"))
        write_file(env, "trap/x\n200 forged", b"")
        write_file(env, "trap/z.txt", b"")
        trapped = cmd(ftp, "STAT trap")
        check("forged" in trapped and "z.txt" in trapped, f"STAT of a directory with a LF name: {trapped!r}")
        expect(ftp, "NOOP", "200 Successfully did nothing")
        # Escapes stay inside the root.
        expect(ftp, "CWD ../../../..", "250 Successfully changed working directory")
        expect(ftp, "PWD", '257 "/"')
        expect(ftp, "SIZE ../outside-secret.txt", "550 File not found")
        expect(ftp, "SIZE /../../outside-secret.txt", "550 File not found")
        os.symlink(outside, os.path.join(env.root, "escape-link"))
        reply = cmd(ftp, "SITE MD5 escape-link")
        check(reply != "213 " + hashlib.md5(b"secret").hexdigest() + "    escape-link",
              "symlink to outside the root was followed")
        check(reply.startswith("550"), f"escape through a symlink: {reply!r}")
        ftp.quit()
    finally:
        os.unlink(outside)


def site_md5_ftp_user(env):
    """SITE MD5 is refused for the user name "ftp" even when logged in."""
    write_file(env, "a.txt", b"abc")
    ftp = env.login()
    expect(ftp, "SITE MD5 a.txt", "502 Command is not available.")
    ftp.quit()


def transfers(env):
    """RETR and STOR of several MiB checked by SHA-256, REST for both, STOU, LIST and NLST forms."""
    big = random.Random(7).randbytes(5 * 1024 * 1024 + 123)
    write_file(env, "big.bin", big)
    ftp = env.login()

    received = bytearray()
    ftp.retrbinary("RETR big.bin", received.extend, blocksize=1 << 16)
    equal(sha256(received), sha256(big), "RETR sha256")

    upload = random.Random(8).randbytes(3 * 1024 * 1024 + 7)
    equal(ftp.storbinary("STOR up.bin", io.BytesIO(upload)), "226 File successfully written", "STOR reply")
    equal(sha256(read_file(env, "up.bin")), sha256(upload), "STOR sha256")

    write_file(env, "150.bin", bytes(range(150)))
    received = bytearray()
    ftp.retrbinary("RETR 150.bin", received.extend, rest=100)
    equal(bytes(received), bytes(range(100, 150)), "REST 100 RETR")
    received = bytearray()
    ftp.retrbinary("RETR 150.bin", received.extend)
    equal(len(received), 150, "REST applies to one transfer only")

    write_file(env, "resume.bin", b"A" * 10)
    ftp.storbinary("STOR resume.bin", io.BytesIO(b"BBBB"), rest=4)
    equal(read_file(env, "resume.bin"), b"AAAABBBBAA", "REST 4 STOR")
    ftp.storbinary("STOR resume.bin", io.BytesIO(b"C"))
    equal(read_file(env, "resume.bin"), b"C", "STOR without REST truncates")

    data = open_passive(env, ftp)
    reply = cmd(ftp, "STOU")
    m = re.fullmatch(r"150 FILE: ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})", reply)
    check(m is not None, f"STOU reply {reply!r}")
    data.sendall(b"unique")
    data.close()
    equal(ftp.getmultiline(), "226 File successfully written", "STOU end")
    equal(read_file(env, m.group(1)), b"unique", "STOU content")

    os.makedirs(os.path.join(env.root, "d/sub"), exist_ok=True)
    os.chmod(write_file(env, "d/f.txt", b"1234"), 0o644)
    os.symlink("f.txt", os.path.join(env.root, "d/link"))
    lines = []
    ftp.retrlines("LIST -la d", lines.append)
    by_name = {line.split(" ")[-1] if " -> " not in line else line.split(" -> ")[0].split(" ")[-1]: line for line in lines}
    equal(sorted(by_name), ["f.txt", "link", "sub"], "LIST names")
    check(re.fullmatch(r"-rw-r--r-- {1,12}\d+ {1,12}\d+ {1,12}\d+ {14}4 .{12} f\.txt", by_name["f.txt"]) is not None,
          f"file line {by_name['f.txt']!r}")
    check(by_name["sub"].startswith("d"), f"dir line {by_name['sub']!r}")
    check(by_name["link"].startswith("l") and by_name["link"].endswith(" link -> f.txt"), f"link {by_name['link']!r}")
    names = []
    ftp.retrlines("NLST d", names.append)
    equal(sorted(names), ["f.txt", "link", "sub"], "NLST")
    ftp.cwd("d")
    lines = []
    ftp.retrlines("LIST -la", lines.append)
    equal(len(lines), 3, "LIST with only options lists the working directory")
    ftp.quit()


def no_data_connection(env):
    """Transfer commands without PASV, or after the passive listener gave up, get 425; PASV then works again."""
    write_file(env, "f.txt", b"abc")
    ftp = env.login()
    for line in ["LIST", "NLST", "RETR f.txt", "STOR g.txt", "STOU"]:
        expect(ftp, line, "425 No data connection established")
    passive_port(cmd(ftp, "PASV"))
    time.sleep(2.5)  # the test server waits 1 s for a data connection
    expect(ftp, "RETR f.txt", "425 No data connection established")
    data = open_passive(env, ftp)
    expect(ftp, "RETR missing.txt", "550 File not found")
    data.close()
    data = open_passive(env, ftp)
    expect(ftp, "RETR f.txt", "150 Sending data")
    equal(recv_all(data), b"abc", "RETR after errors")
    equal(ftp.getmultiline(), "226 Successfully sent", "RETR end")

    # The transfer command may come before the data connection: the transfer waits for it...
    port = passive_port(cmd(ftp, "PASV"))
    expect(ftp, "RETR f.txt", "150 Sending data")
    data = socket.create_connection((env.host, port), timeout=TIMEOUT)
    equal(recv_all(data), b"abc", "RETR before connecting")
    data.close()
    equal(ftp.getmultiline(), "226 Successfully sent", "RETR before connecting end")
    # Only the client's own address may claim the data connection; a stranger is turned away.
    port = passive_port(cmd(ftp, "PASV"))
    stranger = socket.socket()
    stranger.settimeout(TIMEOUT)
    stranger.bind(("127.0.0.2", 0))
    stranger.connect((env.host, port))
    equal(stranger.recv(10), b"", "a stranger's data connection is closed")
    stranger.close()
    data = socket.create_connection((env.host, port), timeout=TIMEOUT)
    expect(ftp, "RETR f.txt", "150 Sending data")
    equal(recv_all(data), b"abc", "RETR after a stranger tried")
    data.close()
    equal(ftp.getmultiline(), "226 Successfully sent", "RETR after a stranger end")
    # ...but not for longer than the listener lives.
    passive_port(cmd(ftp, "PASV"))
    expect(ftp, "STOR never.txt", "150 Ready to receive data")
    equal(ftp.getmultiline(), "425 No data connection established", "no data connection after 150")
    expect(ftp, "NOOP", "200 Successfully did nothing")
    ftp.quit()


def abort(env):
    """ABOR without and with a data connection, during a RETR (sent as urgent data by ftplib), and a client that
    stops reading in the middle of a RETR."""
    write_file(env, "huge.bin", b"z" * (48 * 1024 * 1024))
    ftp = env.login()
    expect(ftp, "ABOR", "226 Data channel already closed")
    data = open_passive(env, ftp)
    time.sleep(0.2)
    expect(ftp, "ABOR", "226 Closed data channel")
    equal(recv_all(data), b"", "data connection closed by ABOR")
    data.close()

    conn = ftp.transfercmd("RETR huge.bin")
    conn.recv(1024)
    equal(ftp.abort(), "226 Closed data channel", "ABOR during RETR")
    conn.close()
    expect(ftp, "NOOP", "200 Successfully did nothing")

    data = open_passive(env, ftp)
    expect(ftp, "RETR huge.bin", "150 Sending data")
    time.sleep(0.3)
    data.close()  # unread bytes: the kernel resets the connection
    equal(ftp.getmultiline(), "426 Connection closed", "client stopped reading")
    expect(ftp, "NOOP", "200 Successfully did nothing")
    ftp.quit()


def passive_ports_held(env):
    """With every port of the passive range held by someone else, PASV fails with 425."""
    held = []
    for port in range(env.passive_start, env.passive_end + 1):
        s = socket.socket()
        s.bind((env.host, port))
        s.listen(1)
        held.append(s)
    ftp = env.login()
    expect(ftp, "PASV", "425 No data connection established")
    for s in held:
        s.close()
    passive_port(cmd(ftp, "PASV"))
    ftp.quit()


def bad_lines(env):
    """Invalid UTF-8 and over-long lines end the connection after a 500; pipelined commands keep their order."""
    s = socket.create_connection((env.host, env.port), timeout=TIMEOUT)
    equal(raw_lines(s, 1), [b"220 Welcome to my FTP server"], "greeting")
    s.sendall(b"NOOP\r\nnoop\r\nPWD\r\nFEAT\r\nBOGUS\r\n")
    equal(raw_lines(s, 11), [b"200 Successfully did nothing", b"200 Successfully did nothing",
                             b"530 Please authenticate", b"211-Extensions supported:", b" MDTM", b" REST STREAM",
                             b" SITE MD5", b" SIZE", b" UTF8", b"211 END", b"500 Command not implemented"],
          "pipelined replies")
    s.sendall(b"\xff\xf4\xff\xf2NOOP\r\n")  # Telnet IP and DM in front, as RFC 959 clients send before ABOR
    equal(raw_lines(s, 1), [b"200 Successfully did nothing"], "Telnet prefix")
    s.sendall(b"USER \xc3\x28bad\r\nNOOP\r\n")
    equal(s.recv(4096), b"500 Invalid UTF8 in command\r\n", "invalid UTF-8")
    equal(s.recv(4096), b"", "closed after invalid UTF-8")
    s.close()

    s = socket.create_connection((env.host, env.port), timeout=TIMEOUT)
    raw_lines(s, 1)
    s.sendall(b"NOOP \xe2\x82\xac\r\n")  # valid UTF-8 argument
    equal(raw_lines(s, 1), [b"200 Successfully did nothing"], "UTF-8 argument")
    s.sendall(b"NOOP " + b"x" * 8180 + b"\r\n")  # 8187 bytes with CR LF: long, yet within the limit
    equal(raw_lines(s, 1), [b"200 Successfully did nothing"], "long line within the limit")
    try:
        s.sendall(b"A" * 20000)
    except OSError:
        pass
    equal(raw_lines(s, 1), [b"500 Command line too long"], "over-long line")
    equal(s.recv(4096), b"", "closed after an over-long line")
    s.close()


def idle_timeout(env):
    """The test server's idle limit is 1 s: a quiet client is told and closed; one that keeps talking stays."""
    s = socket.create_connection((env.host, env.port), timeout=TIMEOUT)
    raw_lines(s, 1)
    for _ in range(4):
        time.sleep(0.4)
        s.sendall(b"NOOP\r\n")
        equal(raw_lines(s, 1), [b"200 Successfully did nothing"], "activity keeps the connection")
    started = time.monotonic()
    equal(raw_lines(s, 1), [b"221 Session timed out. Closing control connection"], "idle reply")
    equal(s.recv(4096), b"", "closed after idle")
    check(time.monotonic() - started < TIMEOUT, "idle limit")
    s.close()

    # A download that keeps moving outlives the idle limit; a stalled one does not.
    write_file(env, "slow.bin", b"s" * (24 * 1024 * 1024))
    ftp = env.login()
    data = open_passive(env, ftp)
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    expect(ftp, "RETR slow.bin", "150 Sending data")
    received = 0
    started = time.monotonic()
    while True:
        chunk = data.recv(256 * 1024)
        if not chunk:
            break
        received += len(chunk)
        if time.monotonic() - started < 2.5:
            time.sleep(0.01)
    data.close()
    check(time.monotonic() - started > 1.5, "the slow download was not slower than the idle limit")
    equal(received, 24 * 1024 * 1024, "slow download size")
    equal(ftp.getmultiline(), "226 Successfully sent", "slow download end")
    expect(ftp, "NOOP", "200 Successfully did nothing")

    data = open_passive(env, ftp)
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    expect(ftp, "RETR slow.bin", "150 Sending data")
    equal(ftp.getmultiline(), "221 Session timed out. Closing control connection", "stalled download")
    data.close()


def client_never_reads(env):
    """A client that floods commands and never reads its replies is cut off after the idle limit (1 s) and the close
    grace (1 s) instead of holding its connection forever."""
    s = socket.create_connection((env.host, env.port), timeout=TIMEOUT)
    s.setblocking(False)
    flood = memoryview(b"NOOP\r\n" * (6 << 20))  # more than the socket buffers on both sides hold
    sent = 0
    closed = False
    deadline = time.monotonic() + 10
    while not closed and sent < len(flood) and time.monotonic() < deadline:
        try:
            sent += s.send(flood[sent:])
        except BlockingIOError:
            time.sleep(0.05)
        except (ConnectionResetError, BrokenPipeError):
            closed = True
    tcp_established = 1
    while not closed and time.monotonic() < deadline:
        closed = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != tcp_established
        time.sleep(0.1)
    check(closed, "connection still open")
    s.close()


def curl_client(env):
    """curl lists, downloads and uploads; it tries EPSV first and falls back to PASV on 500."""
    payload = random.Random(9).randbytes(2 * 1024 * 1024 + 1)
    write_file(env, "curl.bin", payload)
    os.makedirs(os.path.join(env.root, "incoming"), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        listing = subprocess.run(["curl", "-sS", "--max-time", "20", "--ftp-pasv", env.url()],
                                 capture_output=True, check=True).stdout.decode()
        check(any(line.endswith(" curl.bin") for line in listing.splitlines()), f"curl listing {listing!r}")
        out = os.path.join(tmp, "down.bin")
        subprocess.run(["curl", "-sS", "--max-time", "20", "--ftp-pasv", "-o", out, env.url("curl.bin")],
                       check=True)
        with open(out, "rb") as f:
            equal(sha256(f.read()), sha256(payload), "curl download")
        src = os.path.join(tmp, "up.bin")
        with open(src, "wb") as f:
            f.write(payload[::-1])
        subprocess.run(["curl", "-sS", "--max-time", "20", "--ftp-pasv", "-T", src, env.url("incoming/up.bin")],
                       check=True)
        equal(sha256(read_file(env, "incoming/up.bin")), sha256(payload[::-1]), "curl upload")
        subprocess.run(["curl", "-sS", "--max-time", "20", "--disable-epsv", "-o", out, env.url("curl.bin")],
                       check=True)
        with open(out, "rb") as f:
            equal(sha256(f.read()), sha256(payload), "curl download with PASV only")
        result = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", out, env.url("missing.bin")],
                                capture_output=True)
        check(result.returncode != 0, "curl download of a missing file succeeded")


def reset(sock):
    """Closes with RST instead of FIN, as a client that crashes or loses its network does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def vanish(ftp):
    """Resets an ftplib client's control connection (its reply reader holds the descriptor too)."""
    ftp.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ftp.file.close()
    ftp.sock.close()


def snapshot(env):
    """Every file under the root with its bytes and modification time."""
    files = {}
    for directory, _, names in os.walk(env.root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, env.root)] = (f.read(), os.stat(path).st_mtime_ns)
    return files


def wait_for(predicate, what, limit=TIMEOUT):
    deadline = time.monotonic() + limit
    while not predicate():
        check(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.05)


def retr_client_vanishes(env):
    """A download whose data connection ends early gets 426 and the session serves on; a client that vanishes
    altogether in the middle of a download leaves nothing behind (the caller counts descriptors) and others are
    served meanwhile."""
    payload = random.Random(11).randbytes(32 * 1024 * 1024)
    write_file(env, "large.bin", payload)
    ftp = env.login()
    cases = [("reset before reading a byte", 0, reset), ("closed after reading 1 MiB", 1 << 20, lambda s: s.close())]
    for name, read_first, end in cases:
        data = open_passive(env, ftp)
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        expect(ftp, "RETR large.bin", "150 Sending data")
        # Bytes waiting show that the server has taken the connection: one reset still in its accept queue makes
        # no data connection at all (425 once the passive limit is over), a different case.
        check(select.select([data], [], [], TIMEOUT)[0], f"{name}: no bytes came")
        got = b""
        while len(got) < read_first:
            got += data.recv(read_first - len(got))
        equal(got, payload[:read_first], f"{name}: first bytes")
        end(data)
        equal(ftp.getmultiline(), "426 Connection closed", name)
        expect(ftp, "NOOP", "200 Successfully did nothing")

    # The whole client goes, control and data connection at once, while the server is still sending.
    gone = env.login()
    data = open_passive(env, gone)
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    expect(gone, "RETR large.bin", "150 Sending data")
    data.recv(65536)
    vanish(gone)
    reset(data)
    received = bytearray()
    equal(ftp.retrbinary("RETR large.bin", received.extend, blocksize=1 << 16), "226 Successfully sent", "other")
    equal(sha256(received), sha256(payload), "another client's download")
    ftp.quit()


def stor_client_vanishes(env):
    """An upload cut short keeps exactly a prefix of what was sent, at least what had reached the disk, in its own
    file and nowhere else; the server serves on."""
    payload = random.Random(12).randbytes(24 * 1024 * 1024)
    write_file(env, "neighbour.bin", b"must stay as it is")
    os.makedirs(os.path.join(env.root, "sub"), exist_ok=True)
    write_file(env, "sub/other.bin", b"also untouched")
    write_file(env, "target-control-reset.bin", b"old content that STOR replaces" * 1000)
    other_files = snapshot(env)
    del other_files["target-control-reset.bin"]

    def end_data_by_reset(ftp, data):
        reset(data)
        reply = ftp.getmultiline()
        check(reply.startswith("426") or reply.startswith("451"), f"reply to a reset upload: {reply!r}")
        expect(ftp, "NOOP", "200 Successfully did nothing")
        ftp.quit()

    def vanish_mid_upload(ftp, data):
        vanish(ftp)
        reset(data)

    def vanish_after_closing_data(ftp, data):
        data.close()
        vanish(ftp)

    cases = [("target-data-reset.bin", end_data_by_reset), ("target-control-reset.bin", vanish_mid_upload),
             ("target-closed-then-gone.bin", vanish_after_closing_data)]
    for name, end in cases:
        ftp = env.login()
        data = open_passive(env, ftp)
        expect(ftp, f"STOR {name}", "150 Ready to receive data")
        path = os.path.join(env.root, name)
        sent = 0
        # Send until the server has written at least 1 MiB, then cut the upload short.
        while sent < len(payload) // 2 and os.path.getsize(path) < (1 << 20):
            data.sendall(payload[sent:sent + 65536])
            sent += 65536
        on_disk = os.path.getsize(path)
        check(on_disk >= 1 << 20, f"{name}: the server wrote {on_disk} bytes of {sent}")
        end(ftp, data)
        # The session notices at once; wait until the file has not grown for a second.
        sizes = [-1]
        for _ in range(200):
            sizes.append(os.path.getsize(path))
            if len(sizes) > 4 and len(set(sizes[-4:])) == 1:
                break
            time.sleep(0.25)
        stored = read_file(env, name)
        check(on_disk <= len(stored) <= sent, f"{name}: {len(stored)} bytes stored, {on_disk} seen, {sent} sent")
        check(stored == payload[:len(stored)], f"{name}: the stored bytes are not a prefix of those sent")

    after = snapshot(env)
    for name, _ in cases:
        del after[name]
    equal(after, other_files, "files other than the uploads")
    ftp = env.login()
    equal(ftp.storbinary("STOR whole.bin", io.BytesIO(payload[:4096])), "226 File successfully written", "next STOR")
    equal(read_file(env, "whole.bin"), payload[:4096], "a later upload")
    ftp.quit()


def silent_and_trickling_clients(env):
    """With a 1 s idle limit, a client that never speaks and one that sends a byte every 0.3 s without ever ending
    a line are both told and closed: bytes that make no command do not count as activity."""
    def silent(s):
        pass

    def trickle(s):
        for byte in b"NOOPNOOPNOOPNOOPNOOPNOOPNOOPNOOPNOOPNOOP":
            try:
                s.send(bytes([byte]))
            except OSError:
                return
            time.sleep(0.3)

    results = {}

    def run(name, behave):
        s = socket.create_connection((env.host, env.port), timeout=TIMEOUT)
        started = time.monotonic()
        raw_lines(s, 1)
        sender = threading.Thread(target=behave, args=(s,), daemon=True)
        sender.start()
        try:
            lines = raw_lines(s, 1)
            rest = s.recv(4096)
            results[name] = (lines, rest, time.monotonic() - started)
        except OSError as e:
            results[name] = (repr(e), None, time.monotonic() - started)
        s.close()

    threads = [threading.Thread(target=run, args=(name, behave)) for name, behave in
               [("silent", silent), ("trickling", trickle)]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name in ("silent", "trickling"):
        lines, rest, elapsed = results[name]
        equal(lines, [b"221 Session timed out. Closing control connection"], f"{name}: reply")
        equal(rest, b"", f"{name}: closed after the reply")
        check(0.8 < elapsed < 6, f"{name}: released after {elapsed:.2f} s with a 1 s idle limit")


def pasv_flood(env):
    """PASV over and over: one client's new PASV gives up its previous listener; with one port held elsewhere (as
    the control listener holds 2121) three clients hold the other three and every further PASV gets 425; the
    listeners go after the test server's 1 s accept limit, leaving the ports bindable and PASV working again."""
    held = socket.socket()
    held.bind((env.host, env.passive_start))
    held.listen(1)
    free = set(range(env.passive_start + 1, env.passive_end + 1))

    one = env.login()
    for i in range(30):
        port = passive_port(cmd(one, "PASV"))
        check(port in free, f"PASV {i}: port {port}")
    one.quit()

    def pasv_until_granted(ftp):
        for _ in range(20):  # a draw misses the one free port in (3/4)^9 of cases
            reply = cmd(ftp, "PASV")
            if reply.startswith("227"):
                return passive_port(reply)
            equal(reply, "425 No data connection established", "PASV refusal")
        raise AssertionError("PASV never found the free port")

    holders = [env.login() for _ in range(3)]
    equal({pasv_until_granted(ftp) for ftp in holders}, free, "the three listeners")
    flooders = [env.login() for _ in range(4)]
    for round_ in range(5):
        for ftp in flooders:
            expect(ftp, "PASV", "425 No data connection established")
    time.sleep(2.5)  # the listeners' 1 s, generously
    for port in sorted(free):
        probe = socket.socket()
        try:
            probe.bind((env.host, port))
        except OSError as e:
            raise AssertionError(f"port {port} still held after the accept limit: {e}")
        finally:
            probe.close()
    refused = socket.socket()
    refused.settimeout(TIMEOUT)
    check(refused.connect_ex((env.host, min(free))) != 0, "an expired passive listener still accepts")
    refused.close()
    held.close()
    passive_port(cmd(flooders[0], "PASV"))
    for ftp in flooders + holders:
        ftp.quit()


SCENARIOS = {f.__name__: f for f in [typical, before_login, login_rules, file_commands, site_md5_ftp_user, transfers,
                                     no_data_connection, abort, passive_ports_held, bad_lines, idle_timeout,
                                     client_never_reads, curl_client, retr_client_vanishes, stor_client_vanishes,
                                     silent_and_trickling_clients, pasv_flood]}

if __name__ == "__main__":
    env = Env(sys.argv[1:])
    try:
        SCENARIOS[env.scenario](env)
    except Exception as e:  # report every failure the same way, with its kind
        print(f"{env.scenario}: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
    print(f"{env.scenario}: ok")
