"""The ID token, the FTP password and the tunnel server's own secrets never show: not on the console of either
process, not in FTP replies, least of all on the error paths, which print the most."""
import ftplib
import os
import socket
import unittest
import uuid

import harness
from harness import FTP_PASSWORD, FTP_USER, ID_TOKEN, ID_USER, PUBLIC_CONTROL_PORT, PUBLIC_HOST

# The tunnel server's own secrets, distinct from the client's.
SERVER_TOKEN = "srv-token-" + uuid.uuid4().hex
SERVER_SECRET = "srv-secret-" + uuid.uuid4().hex
SECRETS = (ID_TOKEN, FTP_PASSWORD, SERVER_TOKEN, SERVER_SECRET)


def server_env(**variables):
    env = {k: v for k, v in os.environ.items() if not k.startswith("FTPTUNNEL_")}
    env.update(variables)
    return env


class SecretsStayHidden(unittest.TestCase):
    """Every process a test starts is checked after it ends: whole standard output and error, both processes."""

    def setUp(self):
        self.procs = []
        self.replies = []
        self.scratch = harness.scratch_dir()

    def tearDown(self):
        for p in reversed(self.procs):
            p.stop()
        self.scratch.cleanup()
        for p in self.procs:
            out, err = p.output()
            for secret in SECRETS:
                self.assertNotIn(secret, out, f"a secret on the standard output of {p.proc.args[0]}")
                self.assertNotIn(secret, err, f"a secret on the standard error of {p.proc.args[0]}")
        for reply in self.replies:
            for secret in SECRETS:
                self.assertNotIn(secret, reply, "a secret in an FTP reply")

    def start(self, argv, env):
        proc = harness.Process(argv, env=env)
        self.procs.append(proc)
        return proc

    def tunnel_server(self, *args, env=None):
        proc = self.start([harness.TUNNEL_SERVER, "--public-address", PUBLIC_HOST, "--map",
                           f"2121={PUBLIC_CONTROL_PORT}", *args], server_env(**(env or {})))
        # Its own first line, not merely a busy port: the port could be someone else's.
        harness.wait_until(lambda: "listening for tunnels" in proc.output()[0] or proc.proc.poll() is not None,
                           what="tunnel server")
        self.assertIsNone(proc.proc.poll(), "".join(proc.output()))
        return proc

    def ftptunnel(self, *args, **kw):
        return self.start([harness.FTPTUNNEL, *(args or ("local",))], harness.ftptunnel_env(**kw))

    def command(self, ftp, line):
        """Sends one command and keeps the reply, refusals included."""
        try:
            reply = ftp.sendcmd(line)
        except ftplib.all_errors as e:
            reply = str(e)
        self.replies.append(reply)
        return reply

    def test_tunnel_server_refuses_the_hello(self):
        accounts_file = os.path.join(self.scratch.name, "accounts")
        with open(accounts_file, "w") as f:
            f.write(f"# accounts\n{ID_USER} {SERVER_TOKEN}\nsomeone.else {SERVER_TOKEN}x\n")
        for how, args, env in (
                ("--accounts", ("--accounts", accounts_file), {}),
                ("FTPTUNNEL_SERVER_ACCOUNTS", (), {"FTPTUNNEL_SERVER_ACCOUNTS": f"{ID_USER} {SERVER_TOKEN}"}),
                ("shared secret", (), {"FTPTUNNEL_SERVER_SECRET": SERVER_SECRET})):
            with self.subTest(how=how):
                server = self.tunnel_server(*args, env=env)
                client = self.ftptunnel("local", "-v")
                self.assertEqual(client.wait_exit(), 1)
                server.stop()
                self.assertIn("Server Error:", client.output()[1])
                self.assertIn("refused", server.output()[0], server.output())

    def test_wrong_ftp_passwords_through_the_tunnel_verbose(self):
        server = self.tunnel_server()
        client = self.ftptunnel("local", "-v")
        client.wait_output("Listening at ", 4)
        ftp = ftplib.FTP()
        ftp.connect(PUBLIC_HOST, PUBLIC_CONTROL_PORT, timeout=harness.STEP_LIMIT)
        self.replies.append(ftp.getwelcome())
        # Near misses: a right prefix, the password and more, the password for another user, the token.
        for user, password in ((FTP_USER, FTP_PASSWORD[:-1]), (FTP_USER, FTP_PASSWORD + "x"),
                               ("someone.else", FTP_PASSWORD), (FTP_USER, ID_TOKEN), (FTP_USER, "")):
            self.assertEqual(self.command(ftp, "USER " + user), "331 Password Required")
            self.assertEqual(self.command(ftp, "PASS " + password), "530 Authentication failed")
        self.assertEqual(self.command(ftp, "STAT"), "530 Please authenticate")
        self.assertEqual(self.command(ftp, "USER " + FTP_USER), "331 Password Required")
        self.assertEqual(self.command(ftp, "PASS " + FTP_PASSWORD), "230 User logged in, proceed")
        # What a logged-in client can ask about itself and the server.
        self.assertEqual(self.command(ftp, "PASS " + FTP_PASSWORD), "530 Please open a new connection to re-authenticate")
        for line in ("STAT", "HELP", "FEAT", "SYST", "PWD", "USER " + FTP_USER):
            self.command(ftp, line)
        stat = next(r for r in self.replies if r.startswith("211-server status"))
        self.assertIn("user: " + FTP_USER, stat)
        ftp.quit()
        client.wait_output("Connection exited (")
        self.assertIn("New connection (", client.output()[0])
        server.stop()

    def test_ftp_service_that_cannot_listen(self):
        other = socket.socket()
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("0.0.0.0", 2121))
        other.listen(4)
        try:
            server = self.tunnel_server()
            client = self.ftptunnel("local", "-v")
            try:
                client.wait_output("Listening at ", 4)
            except AssertionError:
                self.fail(f"{client.output()} {server.output()}")
            harness.wait_until(lambda: "io error" in client.output()[1], what="the FTP service's diagnostic")
        finally:
            other.close()

    def test_ftptunnel_settings_errors(self):
        # The FTP user missing while the password is set: the FTP service says so and the tunnels run on.
        env = harness.ftptunnel_env()
        del env["FTPTUNNEL_FTP_USER"]
        server = self.tunnel_server()
        client = self.start([harness.FTPTUNNEL, "local", "-v"], env)
        client.wait_output("Listening at ", 4)
        harness.wait_until(lambda: "FTPTUNNEL_FTP_USER is not set" in client.output()[1], what="the FTP diagnostic")
        # Nothing listens on 2121 now: a relayed connection fails, and -v logs why.
        with socket.create_connection((PUBLIC_HOST, PUBLIC_CONTROL_PORT), timeout=harness.STEP_LIMIT) as conn:
            conn.settimeout(harness.STEP_LIMIT)
            self.assertEqual(conn.recv(1), b"")
        client.wait_output("exited with error: Could not connect to 0.0.0.0:2121")
        client.stop()
        server.stop()
        # No tunnel server at all: the process ends with its error line.
        self.assertTrue(harness.port_free("127.0.0.1", 7835))
        client = self.ftptunnel("local", "-v")
        self.assertEqual(client.wait_exit(), 1)
        self.assertIn("Server Error: Could not connect to 127.0.0.1:7835", client.output()[1])

    def test_tunnel_server_option_errors(self):
        accounts = os.path.join(self.scratch.name, "accounts")
        with open(accounts, "w") as f:
            f.write(f"{ID_USER} {SERVER_TOKEN} {SERVER_SECRET}\n")
        empty = os.path.join(self.scratch.name, "empty")
        open(empty, "w").close()
        for args, env in ((["--secret=" + SERVER_SECRET], {}),
                          (["--token", SERVER_TOKEN], {}),
                          (["--accounts", accounts], {}),
                          ([], {"FTPTUNNEL_SERVER_ACCOUNTS": f"{SERVER_TOKEN}"}),
                          (["--secret-file", empty, "--accounts", accounts], {"FTPTUNNEL_SERVER_SECRET": SERVER_SECRET}),
                          (["--help"], {"FTPTUNNEL_SERVER_SECRET": SERVER_SECRET,
                                        "FTPTUNNEL_SERVER_ACCOUNTS": f"{ID_USER} {SERVER_TOKEN}"})):
            with self.subTest(args=args, env=list(env)):
                proc = self.start([harness.TUNNEL_SERVER, *args], server_env(**env))
                status = proc.wait_exit()
                self.assertEqual(status, 0 if args == ["--help"] else 2, "".join(proc.output()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
