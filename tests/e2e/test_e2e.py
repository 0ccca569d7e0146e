"""The real executable end to end: FTP clients through the bundled tunnel server, and process behaviour."""
import ftplib
import io
import os
import re
import socket
import subprocess
import threading
import time
import unittest
import uuid

import harness
from harness import FTP_PASSWORD, FTP_USER, ID_TOKEN, PUBLIC_CONTROL_PORT, PUBLIC_HOST

MIB = 1 << 20
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text):
    return ANSI.sub("", text)


def login():
    ftp = ftplib.FTP()
    ftp.connect(PUBLIC_HOST, PUBLIC_CONTROL_PORT, timeout=harness.STEP_LIMIT)
    ftp.login(FTP_USER, FTP_PASSWORD)
    return ftp


class ThroughTheTunnel(unittest.TestCase):
    """Python's ftplib and curl reach the FTP server only through the tunnel server's published ports."""

    @classmethod
    def setUpClass(cls):
        cls.system = harness.tunneled_system()
        cls.server, cls.client = cls.system.__enter__()
        cls.scratch = harness.scratch_dir()
        cls.dir = cls.scratch.name

    @classmethod
    def tearDownClass(cls):
        out, err = cls.client.output()
        cls.system.__exit__(None, None, None)
        cls.scratch.cleanup()
        for secret in (ID_TOKEN, FTP_PASSWORD):
            assert secret not in out + err, "a secret reached the console"

    def test_ftplib_session(self):
        digest = harness.make_file(os.path.join(self.dir, "down.bin"), 6 * MIB + 123)
        upload = os.urandom(5 * MIB + 7)
        ftp = login()
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(ftp.voidcmd("TYPE I"), "200 Always in binary mode")
        ftp.cwd(self.dir)

        got = bytearray()
        self.assertEqual(ftp.retrbinary("RETR down.bin", got.extend), "226 Successfully sent")
        self.assertEqual(harness.hashlib.sha256(got).hexdigest(), digest)

        self.assertEqual(ftp.storbinary("STOR up.bin", io.BytesIO(upload)), "226 File successfully written")
        with open(os.path.join(self.dir, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), upload)

        tail = bytearray()
        ftp.retrbinary("RETR up.bin", tail.extend, rest=MIB)
        self.assertEqual(bytes(tail), upload[MIB:])

        listing = []
        ftp.retrlines("LIST", listing.append)
        self.assertTrue(any(line.endswith(" up.bin") and line.startswith("-") for line in listing), listing)

        host, port = ftp.makepasv()
        with socket.create_connection((host, port), timeout=harness.STEP_LIMIT) as conn:
            reply = ftp.sendcmd("STOU")
            self.assertTrue(reply.startswith("150"), reply)
            conn.sendall(b"unique content")
        self.assertTrue(ftp.voidresp().startswith("226"))
        names = [n for n in os.listdir(self.dir) if re.fullmatch(r"[0-9a-f-]{36}", n)]
        self.assertEqual(len(names), 1, os.listdir(self.dir))
        self.assertIn(names[0], reply)
        with open(os.path.join(self.dir, names[0]), "rb") as f:
            self.assertEqual(f.read(), b"unique content")

        self.assertEqual(ftp.quit(), "221 Bye!")

    def test_curl_list_download_upload(self):
        digest = harness.make_file(os.path.join(self.dir, "curl-down.bin"), 3 * MIB)
        url = f"ftp://{PUBLIC_HOST}:{PUBLIC_CONTROL_PORT}{self.dir}/"
        auth = ["--user", f"{FTP_USER}:{FTP_PASSWORD}", "--silent", "--show-error", "--max-time", "60"]

        listing = subprocess.run(["curl", *auth, url], capture_output=True, check=True, text=True).stdout
        self.assertIn(" curl-down.bin", listing)

        down = os.path.join(self.dir, "curl-copy.bin")
        subprocess.run(["curl", *auth, "-o", down, url + "curl-down.bin"], check=True)
        self.assertEqual(harness.sha256_file(down), digest)

        subprocess.run(["curl", *auth, "-T", down, url + "curl-up.bin"], check=True)
        self.assertEqual(harness.sha256_file(os.path.join(self.dir, "curl-up.bin")), digest)

    def test_three_clients_at_once(self):
        digests = {i: harness.make_file(os.path.join(self.dir, f"many-{i}.bin"), 4 * MIB + i) for i in range(3)}
        results = {}

        def fetch(i):
            ftp = login()
            # Three PASVs at once share the three passive ports, and each draws its port at random 9 times: one
            # that finds two ports held misses the third in (3/4)^9 of cases and gets 425, as designed. Ask again.
            for attempt in range(5):
                got = bytearray()
                try:
                    ftp.retrbinary(f"RETR {self.dir}/many-{i}.bin", got.extend)
                    break
                except ftplib.error_temp as e:
                    if not str(e).startswith("425") or attempt == 4:
                        raise
                    time.sleep(0.1)
            ftp.quit()
            results[i] = harness.hashlib.sha256(got).hexdigest()

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertEqual(results, digests)


class EchoThroughTheTunnel(unittest.TestCase):
    """A plain TCP echo service on a published port: many public connections at once, every byte back intact."""

    def test_concurrent_connections_echo_intact(self):
        echo = socket.socket()
        echo.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        echo.bind(("127.0.0.1", 2123))  # a wildcard bind would collide with the published 127.0.0.2:2123
        echo.listen(64)
        echo.settimeout(0.2)
        stop = threading.Event()

        def serve_one(conn):
            with conn:
                for chunk in iter(lambda: conn.recv(65536), b""):
                    conn.sendall(chunk)

        def serve():
            while not stop.is_set():
                try:
                    conn, _ = echo.accept()
                except OSError:
                    continue
                threading.Thread(target=serve_one, args=(conn,), daemon=True).start()

        server = harness.start_tunnel_server()
        client = harness.start_ftptunnel(ftp=False)
        acceptor = threading.Thread(target=serve, daemon=True)
        acceptor.start()
        try:
            client.wait_output("Listening at ", 4)
            results = {}

            def round_trip(i):
                payload = os.urandom(MIB + i * 1031)
                with socket.create_connection((PUBLIC_HOST, 2123), timeout=harness.STEP_LIMIT) as conn:
                    sender = threading.Thread(target=conn.sendall, args=(payload,))
                    sender.start()
                    got = bytearray()
                    while len(got) < len(payload):
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                    sender.join()
                results[i] = got == payload

            threads = [threading.Thread(target=round_trip, args=(i,)) for i in range(24)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            self.assertEqual(results, {i: True for i in range(24)})
        finally:
            stop.set()
            acceptor.join(timeout=5)
            echo.close()
            client.stop()
            server.stop()


def answer_all(server, conn, frame, number):
    port = int(re.search(r",(\d+)\]\}$", frame).group(1))
    harness.send_frame(conn, '{"Hello":%d}' % port)


class ProcessBehaviour(unittest.TestCase):
    """Against a scripted tunnel server on 127.0.0.1:7835."""

    def setUp(self):
        self.procs = []
        self.servers = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        for s in self.servers:
            s.close()
        for p in self.procs:
            out, err = p.output()
            self.assertNotIn(ID_TOKEN, out + err)
            self.assertNotIn(FTP_PASSWORD, out + err)

    def fake(self, on_hello):
        server = harness.FakeTunnelServer(on_hello)
        self.servers.append(server)
        return server

    def ftptunnel(self, *args, **kw):
        proc = harness.start_ftptunnel(args or ("local",), **kw)
        self.procs.append(proc)
        return proc

    def test_groups_in_answer_order_then_a_rejection_ends_the_process(self):
        order = []
        lock = threading.Lock()
        hellos = []

        def on_hello(server, conn, frame, number):
            with lock:
                hellos.append((conn, frame))
                if len(hellos) < 4:
                    return
            # Answer in reverse arrival order, one at a time, and reject the last one answered.
            for i, (c, f) in enumerate(reversed(hellos)):
                port = int(re.search(r",(\d+)\]\}$", f).group(1))
                if i < 3:
                    order.append(port)
                    harness.send_frame(c, '{"Hello":%d}' % (port + 1000))
                    time.sleep(0.3)
                else:
                    harness.send_frame(c, '{"Error":"port %d refused for this account"}' % port)
                    order.append(port)

        self.fake(on_hello)
        proc = self.ftptunnel(ftp=False)
        self.assertEqual(proc.wait_exit(), 1)
        out, err = proc.output()
        self.assertIn(f"Server Error: port {order[3]} refused for this account\n", err.splitlines(keepends=True))
        listening = [int(p) for p in re.findall(r"Listening at 127\.0\.0\.1:(\d+)", plain(out))]
        self.assertEqual(listening, [p + 1000 for p in order[:3]])
        starting = [int(p) for p in re.findall(r"Starting tunneling for 0\.0\.0\.0:(\d+)->127\.0\.0\.1", plain(out))]
        self.assertEqual(starting, order[:3])
        self.assertEqual(plain(out).count("AUTH    Using Tallowmere ID Authentication"), 3)
        self.assertTrue(out.endswith("\n"), "everything logged is delivered whole")
        hello_frames = [h[1] for h in hellos]
        for port in (2121, 2122, 2123, 2124):
            self.assertIn('{"Hello":[0,{"username":"%s","token":"%s"},%d]}' % (harness.ID_USER, ID_TOKEN, port),
                          hello_frames)

    def test_lost_control_connections_leave_ftp_serving(self):
        server = self.fake(answer_all)
        proc = self.ftptunnel()
        proc.wait_output("Listening at ", 4)
        for conn in list(server.controls):
            conn.close()
        proc.wait_output("Lost connection to tunneled instance", 4)
        time.sleep(0.3)
        self.assertIsNone(proc.proc.poll(), "the FTP service keeps the process alive")
        self.assertEqual(plain(proc.output()[0]).count("Lost connection to tunneled instance"), 4)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", 2121, timeout=harness.STEP_LIMIT)
        self.assertEqual(ftp.getwelcome(), "220 Welcome to my FTP server")
        ftp.login(FTP_USER, FTP_PASSWORD)
        ftp.quit()

    def test_port_2121_held_elsewhere_relayed_connections_reach_that_program(self):
        other = socket.socket()
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("0.0.0.0", 2121))
        other.listen(4)
        other.settimeout(harness.STEP_LIMIT)
        try:
            server = self.fake(answer_all)
            proc = self.ftptunnel("local", "-v")
            proc.wait_output("Listening at ", 4)
            harness.wait_until(lambda: "io error" in proc.output()[1], what="the FTP service's diagnostic")
            self.assertIn("Address already in use", proc.output()[1])

            control = next(c for c, f in zip(server.controls, server.hellos) if f.endswith(",2121]}"))
            connection_id = str(uuid.uuid4())
            harness.send_frame(control, '{"Connection":"%s"}' % connection_id.upper().replace("-", ""))
            peer, _ = other.accept()
            peer.sendall(b"hello from the other program\r\n")
            harness.wait_until(lambda: server.data, what="the data connection")
            frame, data, rest = server.data[0]
            self.assertEqual(frame, '{"Accept":"%s"}' % connection_id)
            got = rest
            while len(got) < 30:
                chunk = data.recv(100)
                if not chunk:
                    break
                got += chunk
            self.assertEqual(got, b"hello from the other program\r\n")
            proc.wait_output("New connection (")
            self.assertIn(connection_id, plain(proc.output()[0]))
            peer.close()
            proc.wait_output("Connection exited (")
        finally:
            other.close()

    def test_local_service_down_is_reported_only_when_verbose(self):
        for verbose in (True, False):
            with self.subTest(verbose=verbose):
                server = self.fake(answer_all)
                proc = self.ftptunnel(*(("local", "-v") if verbose else ("local",)), ftp=False)
                proc.wait_output("Listening at ", 4)
                control = next(c for c, f in zip(server.controls, server.hellos) if f.endswith(",2124]}"))
                connection_id = str(uuid.uuid4())
                harness.send_frame(control, '{"Connection":"%s"}' % connection_id)
                harness.wait_until(lambda: server.data, what="the data connection")
                frame, data, _ = server.data[0]
                self.assertEqual(frame, '{"Accept":"%s"}' % connection_id)
                data.settimeout(harness.STEP_LIMIT)
                self.assertEqual(data.recv(1), b"", "the claimed data connection is closed")
                expected = f"Connection ({connection_id}) exited with error: Could not connect to 0.0.0.0:2124"
                if verbose:
                    proc.wait_output("exited with error")
                    self.assertIn(expected, plain(proc.output()[0]))
                    self.assertIn(f"New connection ({connection_id})", plain(proc.output()[0]))
                else:
                    time.sleep(0.3)
                    self.assertNotIn("New connection", proc.output()[0])
                    self.assertNotIn("exited", proc.output()[0])
                proc.stop()
                server.close()

    def test_unreachable_server_ends_the_process_with_one_error_line(self):
        self.assertTrue(harness.port_free("127.0.0.1", 7835))
        started = time.monotonic()
        proc = self.ftptunnel()
        self.assertEqual(proc.wait_exit(), 1)
        self.assertLess(time.monotonic() - started, 10)
        out, err = proc.output()
        line = " \x1b[31m\x1b[1m!\x1b[0m  Server Error: Could not connect to 127.0.0.1:7835\n"
        self.assertEqual(err, line)
        self.assertEqual(out, "")

    def test_bad_command_line_ends_the_process_at_the_first_connection(self):
        server = self.fake(answer_all)
        proc = self.ftptunnel("local", "70000", ftp=False)
        proc.wait_output("Listening at ", 4)
        time.sleep(0.3)
        self.assertIsNone(proc.proc.poll(), "nothing is parsed at start-up")
        harness.send_frame(server.controls[0], '{"Connection":"%s"}' % uuid.uuid4())
        self.assertEqual(proc.wait_exit(), 1)
        self.assertIn("\x1b[31m\x1b[1m ! \x1b[39m Invalid port argument: 70000\x1b[0m\n", proc.output()[1])
        self.assertNotIn("New connection", proc.output()[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
