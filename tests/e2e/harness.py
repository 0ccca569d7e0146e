"""Starts the real executables on loopback and gives tests what they need: processes, output, fake peers."""
import contextlib
import hashlib
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

FTPTUNNEL = os.environ["FTPTUNNEL_BIN"]
TUNNEL_SERVER = os.environ["FTPTUNNEL_SERVER_BIN"]
PUBLIC_HOST = "127.0.0.2"
PUBLIC_CONTROL_PORT = 2221  # 2121 is held by the FTP server itself, so the tunnel server remaps it
FTP_USER = "e2e.user"
FTP_PASSWORD = "pw-" + uuid.uuid4().hex
ID_USER = "e2e.account"
ID_TOKEN = hashlib.sha256(os.urandom(16)).hexdigest()
STEP_LIMIT = 15.0
SANITIZER_REPORT = re.compile(r"^(==\d+==)?(ERROR|WARNING|FATAL): \w+Sanitizer|: runtime error: ", re.MULTILINE)


def wait_until(predicate, limit=STEP_LIMIT, what="condition"):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def port_free(host, port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


_started = []  # every Process of this test run


class Process:
    """A child process whose standard output and error are collected as they come."""

    def __init__(self, argv, env=None):
        self.stdout = b""
        self.stderr = b""
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        _started.append(self)
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, "stdout"), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, "stderr"), daemon=True)]
        for r in self._readers:
            r.start()

    def _pump(self, stream, name):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                setattr(self, name, getattr(self, name) + chunk)

    def output(self):
        with self._lock:
            return self.stdout.decode(errors="replace"), self.stderr.decode(errors="replace")

    def wait_output(self, text, count=1, limit=STEP_LIMIT):
        wait_until(lambda: self.output()[0].count(text) >= count, limit, f"{count}x {text!r} on stdout")

    def wait_exit(self, limit=STEP_LIMIT):
        status = self.proc.wait(timeout=limit)
        self._finish()
        return status

    def _finish(self):
        for r in self._readers:
            r.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        # In a sanitizer build (scripts/test) a fault the test itself did not notice, say one while a connection
        # closes after the client had its answer, shows only as a report on standard error: it fails the test.
        report = SANITIZER_REPORT.search(self.stderr.decode(errors="replace"))
        if report:
            # The caller's later stop() calls are skipped by the raise: end the other processes here, so that none
            # is left holding the fixed ports.
            for other in _started:
                if other is not self and other.proc.poll() is None:
                    other.proc.kill()
                    other.proc.wait()
            raise AssertionError(f"{os.path.basename(self.proc.args[0])} printed a sanitizer report:\n"
                                 + self.stderr.decode(errors="replace")[report.start():][:20000])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._finish()


def ftptunnel_env(server="127.0.0.1", ftp=True):
    env = {k: v for k, v in os.environ.items() if not k.startswith("FTPTUNNEL_")}
    env.update(FTPTUNNEL_SERVER=server, FTPTUNNEL_ID_USER=ID_USER, FTPTUNNEL_ID_TOKEN=ID_TOKEN, TZ="UTC")
    if ftp:
        env.update(FTPTUNNEL_FTP_USER=FTP_USER, FTPTUNNEL_FTP_PASSWORD=FTP_PASSWORD)
    return env


def start_ftptunnel(args=("local",), **kw):
    return Process([FTPTUNNEL, *args], env=ftptunnel_env(**kw))


def start_tunnel_server():
    proc = Process([TUNNEL_SERVER, "--public-address", PUBLIC_HOST, "--map", f"2121={PUBLIC_CONTROL_PORT}"])
    wait_until(lambda: not port_free("127.0.0.1", 7835) or proc.proc.poll() is not None, what="tunnel server")
    if proc.proc.poll() is not None:
        raise AssertionError("tunnel server did not start: " + "".join(proc.output()))
    return proc


@contextlib.contextmanager
def tunneled_system():
    """The tunnel server and ftptunnel on loopback, all four tunnels up."""
    server = start_tunnel_server()
    client = None
    try:
        client = start_ftptunnel()
        client.wait_output("Listening at ", 4)
        yield server, client
    finally:
        if client:
            client.stop()
        server.stop()


# A scripted tunnel server: a tiny peer for the process behaviours the real one never shows.
def read_frame(conn, buffer):
    while b"\0" not in buffer:
        chunk = conn.recv(4096)
        if not chunk:
            return None, buffer
        buffer += chunk
    frame, _, rest = buffer.partition(b"\0")
    return frame.decode(), rest


class FakeTunnelServer:
    """Accepts on 127.0.0.1:7835 and hands each control connection's Hello to `on_hello`."""

    def __init__(self, on_hello):
        self.on_hello = on_hello
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 7835))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.controls = []
        self.data = []  # (accept frame, socket, bytes after the frame)
        self.hellos = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            conn.settimeout(STEP_LIMIT)
            frame, rest = read_frame(conn, b"")
            if frame is None:
                conn.close()
            elif frame.startswith('{"Hello"'):
                self.hellos.append(frame)
                self.controls.append(conn)
                self.on_hello(self, conn, frame, len(self.hellos))
            else:
                self.data.append((frame, conn, rest))

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self.sock.close()
        for c in self.controls + [d[1] for d in self.data]:
            with contextlib.suppress(OSError):
                c.close()


def send_frame(conn, text):
    conn.sendall(text.encode() + b"\0")


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def make_file(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return sha256_file(path)


def scratch_dir():
    return tempfile.TemporaryDirectory(prefix="ftptunnel-e2e-")
