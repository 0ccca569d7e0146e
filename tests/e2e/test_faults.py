"""Faults around the real executables: the tunnel server dying in the middle of transfers, and a local service that
refuses, stalls or never completes the connect. Each test also counts ftptunnel's open descriptors."""
import ftplib
import os
import re
import signal
import socket
import threading
import time
import unittest

import harness
from harness import FTP_PASSWORD, FTP_USER, PUBLIC_CONTROL_PORT, PUBLIC_HOST

MIB = 1 << 20
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text):
    return ANSI.sub("", text)


def descriptors(proc):
    return len(os.listdir(f"/proc/{proc.proc.pid}/fd"))


def wait_descriptors(proc, expected):
    try:
        harness.wait_until(lambda: descriptors(proc) == expected, what=f"{expected} descriptors")
    except AssertionError:
        raise AssertionError(f"ftptunnel holds {descriptors(proc)} descriptors, expected {expected}")


def read_to_end(sock, limit=harness.STEP_LIMIT):
    """Reads until the peer closes or resets; yields the byte count and how it ended."""
    sock.settimeout(limit)
    total = 0
    try:
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                return total, "eof"
            total += len(chunk)
    except ConnectionResetError:
        return total, "reset"


class Service:
    """A local TCP service on 127.0.0.1:port that echoes, or accepts and then never reads nor writes."""

    def __init__(self, port, echo=True):
        self.echo = echo
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))  # a wildcard bind would collide with the published 127.0.0.2:port
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.accepted = []
        self.ended = []  # accepted connections whose peer closed them
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted.append(conn)
            threading.Thread(target=self._serve_one, args=(conn,), daemon=True).start()

    def _serve_one(self, conn):
        if self.echo:
            try:
                for chunk in iter(lambda: conn.recv(65536), b""):
                    conn.sendall(chunk)
            except OSError:
                pass
        else:
            # Never reads nor writes; only watches the connection's state to see the relay close its side.
            tcp_established = 1
            state = lambda: conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
            while not self._stop.is_set() and state() == tcp_established:
                time.sleep(0.1)
        self.ended.append(conn)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()
        for conn in self.accepted:
            conn.close()


def echo_round_trip(port, size):
    payload = os.urandom(size)
    with socket.create_connection((PUBLIC_HOST, port), timeout=harness.STEP_LIMIT) as conn:
        sender = threading.Thread(target=conn.sendall, args=(payload,))
        sender.start()
        got = bytearray()
        while len(got) < size:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
        sender.join()
    return bytes(got) == payload


def transfer_command(ftp, line):
    """ftplib's transfercmd, asking again when PASV misses the free ports (a 425 in a few per cent of draws)."""
    for attempt in range(10):
        try:
            return ftp.transfercmd(line)
        except ftplib.error_temp as e:
            if not str(e).startswith("425") or attempt == 9:
                raise
            time.sleep(0.1)


class TunnelServerKilled(unittest.TestCase):
    """SIGKILL to the tunnel server while an FTP download and an echo stream run through it."""

    def test_relays_end_tunnels_end_ftp_serves_on(self):
        scratch = harness.scratch_dir()
        self.addCleanup(scratch.cleanup)
        digest = harness.make_file(os.path.join(scratch.name, "big.bin"), 64 * MIB)
        echo = Service(2124)  # PASV then draws 2122 and 2123 only
        self.addCleanup(echo.close)
        server = harness.start_tunnel_server()
        self.addCleanup(server.stop)
        client = harness.start_ftptunnel()
        self.addCleanup(client.stop)
        client.wait_output("Listening at ", 4)
        with_tunnels = descriptors(client)

        ftp = ftplib.FTP()
        ftp.connect(PUBLIC_HOST, PUBLIC_CONTROL_PORT, timeout=harness.STEP_LIMIT)
        ftp.login(FTP_USER, FTP_PASSWORD)
        ftp.voidcmd("TYPE I")
        download = transfer_command(ftp, f"RETR {scratch.name}/big.bin")
        download.settimeout(harness.STEP_LIMIT)
        got = 0
        while got < MIB:
            got += len(download.recv(1 << 16))
        stream = socket.create_connection((PUBLIC_HOST, 2124), timeout=harness.STEP_LIMIT)
        stream.sendall(b"x" * 1000)
        echoed = 0
        while echoed < 1000:
            echoed += len(stream.recv(1000))
        harness.wait_until(lambda: len(echo.accepted) == 1, what="the relayed echo connection")
        self.assertGreater(descriptors(client), with_tunnels, "the relays hold descriptors")

        # In flight: the download has stopped reading with megabytes to go; the echo stream is open.
        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait(timeout=harness.STEP_LIMIT)

        rest, how = read_to_end(download)
        self.assertLess(got + rest, 64 * MIB, f"the download ended by {how}, short")
        self.assertEqual(read_to_end(ftp.sock)[0], 0, "the public control connection ends")
        self.assertEqual(read_to_end(stream)[0], 0, "the public echo stream ends")
        harness.wait_until(lambda: len(echo.ended) == 1, what="the relay to close the local echo connection")
        for sock in (download, stream, ftp.sock):
            sock.close()

        client.wait_output("Lost connection to tunneled instance", 4)
        # Each tunnel's control connection and every relay are gone; nothing else was opened or kept.
        wait_descriptors(client, with_tunnels - 4)
        time.sleep(1)
        out, err = client.output()
        self.assertEqual(plain(out).count("ERROR   Lost connection to tunneled instance"), 4)
        self.assertIsNone(client.proc.poll(), "the FTP service keeps the process running")
        self.assertEqual(err, "", "a lost tunnel is no error of the process")

        # The FTP service serves on directly, on 2121 and its passive ports.
        direct = ftplib.FTP()
        direct.connect("127.0.0.1", 2121, timeout=harness.STEP_LIMIT)
        direct.login(FTP_USER, FTP_PASSWORD)
        h = harness.hashlib.sha256()
        conn = transfer_command(direct, f"RETR {scratch.name}/big.bin")
        with conn:
            for chunk in iter(lambda: conn.recv(1 << 16), b""):
                h.update(chunk)
        direct.voidresp()
        self.assertEqual(h.hexdigest(), digest)
        direct.quit()
        wait_descriptors(client, with_tunnels - 4)

    def test_without_the_ftp_service_the_process_ends_with_status_0(self):
        echo = Service(2123)
        self.addCleanup(echo.close)
        server = harness.start_tunnel_server()
        self.addCleanup(server.stop)
        client = harness.start_ftptunnel(ftp=False)
        self.addCleanup(client.stop)
        client.wait_output("Listening at ", 4)
        stream = socket.create_connection((PUBLIC_HOST, 2123), timeout=harness.STEP_LIMIT)
        self.addCleanup(stream.close)
        stream.sendall(b"ping")
        self.assertEqual(stream.recv(4), b"ping")

        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait(timeout=harness.STEP_LIMIT)
        # The four tunnels were the last tasks: the process ends normally.
        self.assertEqual(client.wait_exit(), 0)
        out, err = client.output()
        self.assertEqual(plain(out).count("ERROR   Lost connection to tunneled instance"), 4)
        self.assertEqual(len(err.splitlines()), 1, "only the FTP service's missing-setting line: " + err)
        self.assertIn("FTPTUNNEL_FTP_USER", err)
        self.assertEqual(read_to_end(stream)[0], 0, "the public echo stream ends")


class LocalServiceFaults(unittest.TestCase):
    """Published ports whose local service refuses (2122), stalls after accepting (2123) or never completes the
    connect because its accept queue is full (2124), while an echo service on 2121 keeps being relayed."""

    def test_refused_stalled_and_unreachable_services(self):
        echo = Service(2121)
        self.addCleanup(echo.close)
        stalled = Service(2123, echo=False)
        self.addCleanup(stalled.close)
        full = socket.socket()
        full.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        full.bind(("127.0.0.1", 2124))
        full.listen(0)
        self.addCleanup(full.close)
        fillers = []
        self.addCleanup(lambda: [f.close() for f in fillers])
        for _ in range(8):  # connect until the queue no longer completes handshakes
            s = socket.socket()
            s.settimeout(0.5)
            try:
                s.connect(("127.0.0.1", 2124))
                fillers.append(s)
            except socket.timeout:
                s.close()
                break
        else:
            self.fail("the accept queue of the full listener never filled")

        server = harness.start_tunnel_server()
        self.addCleanup(server.stop)
        client = harness.start_ftptunnel(("local", "-v"), ftp=False)
        self.addCleanup(client.stop)
        client.wait_output("Listening at ", 4)
        baseline = descriptors(client)

        ended = {}

        def public(port, name, payload=b"hello\r\n"):
            started = time.monotonic()
            with socket.create_connection((PUBLIC_HOST, port), timeout=harness.STEP_LIMIT) as conn:
                conn.sendall(payload)
                if name == "stalled":
                    conn.settimeout(4)
                    try:
                        ended[name] = (conn.recv(100), time.monotonic() - started)
                    except socket.timeout:
                        ended[name] = ("still open", time.monotonic() - started)
                    return
                count, how = read_to_end(conn, limit=20)
                ended[name] = (count, time.monotonic() - started)

        cases = [("refused", 2122), ("stalled", 2123), ("queue full", 2124)]
        threads = [threading.Thread(target=public, args=(port, name)) for name, port in cases]
        for t in threads:
            t.start()
        # Meanwhile the other relayed connections are served as ever.
        echoes_started = time.monotonic()
        echoes = [echo_round_trip(PUBLIC_CONTROL_PORT, 256 * 1024 + i) for i in range(4)]
        echoes_took = time.monotonic() - echoes_started
        for t in threads:
            t.join(timeout=60)

        self.assertEqual(echoes, [True] * 4)
        self.assertEqual(ended["refused"][0], 0, "nothing reaches the public client of a refused service")
        self.assertLess(ended["refused"][1], 2.5, "a refused connect ends the relay at once")
        self.assertEqual(ended["queue full"][0], 0)
        self.assertGreater(ended["queue full"][1], 2.5, "the local connect is given its 3 s")
        self.assertLess(ended["queue full"][1], 15, "the local connect is bounded")
        self.assertLess(echoes_took, ended["queue full"][1], "the echoes did not wait for the hanging connect")
        self.assertEqual(ended["stalled"][0], "still open", "a stalled service is relayed without a time limit")
        self.assertEqual(len(stalled.accepted), 1)

        out = plain(client.output()[0])
        for port in (2122, 2124):
            self.assertEqual(len(re.findall(r"Connection \([0-9a-f-]{36}\) exited with error: Could not connect to "
                                            rf"0\.0\.0\.0:{port}\n", out)), 1, out)
        self.assertEqual(out.count("exited with error"), 2, out)
        # The stalled relay ends with its public client: the local side is closed, no descriptor stays.
        harness.wait_until(lambda: len(stalled.ended) == 1, what="the relay to close the stalled connection")
        client.wait_output("Connection exited (", 4 + 1)
        wait_descriptors(client, baseline)
        self.assertIsNone(client.proc.poll())
        self.assertEqual(client.output()[1], "FTP service not started: FTPTUNNEL_FTP_USER is not set\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
