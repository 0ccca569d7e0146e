#!/usr/bin/python3
"""Runs ftptunnel's benchmarks on loopback against Debian peers; see bench/README.md.

Every figure that is compared is measured in the same run, alternating between
ftptunnel and its reference round by round; the table shows the median of the
rounds with the minimum and maximum.
"""
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent
ROOT = BENCH.parent
LIB = BENCH / "lib"
PEERS = BENCH / "peers"
RESULTS = Path(os.environ.get("BENCH_RESULTS", BENCH / "results"))
LOGS = RESULTS / "logs"
PY = "/usr/bin/python3"  # Debian's interpreter: pyftpdlib is installed for it
HZ = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30
MIB = 1 << 20

QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")


def setting(name, full, quick):
    value = os.environ.get(name)
    return type(full)(value) if value else (quick if QUICK else full)


ROUNDS = setting("BENCH_ROUNDS", 5, 2)
FILE_MIB = setting("BENCH_FILE_MIB", 1024, 64)
LIST_ENTRIES = setting("BENCH_LIST_ENTRIES", 10000, 1000)
SESSIONS = setting("BENCH_SESSIONS", 500, 50)
IDLE_SESSIONS = setting("BENCH_IDLE_SESSIONS", 200, 20)
RELAY_CONNS = setting("BENCH_RELAY_CONNS", 1000, 100)
RELAY_MIB = setting("BENCH_RELAY_MIB", 4096, 256)
OP_TIMEOUT = setting("BENCH_OP_TIMEOUT", 180.0, 60.0)  # one transfer, session batch or hold
GROUPS = [g for g in os.environ.get("BENCH_ONLY", "relay,direct,memory,tunnel").split(",") if g]
FTPTUNNEL = Path(os.environ.get("BENCH_FTPTUNNEL", ROOT / "build-bench/src/main/ftptunnel"))
SERVER = Path(os.environ.get("BENCH_SERVER", ROOT / "build-bench/tools/server/ftptunnel-server"))
DATA = Path(os.environ.get("BENCH_DATA", "/dev/shm/ftptunnel-bench"))

WRAPPER = []  # a profiler command line put in front of ftptunnel (lib/profile.py)
USER, PASSWORD = "bench", "bench-password"
PUBLIC, HOP, LOCAL = "127.0.0.2", "127.0.0.3", "127.0.0.1"
FTP_PORT, PASV_PORTS, CONTROL_PORT, MAPPED_FTP = 2121, (2122, 2123, 2124), 7835, 2221
RELAY_PORT, HOLD_PORT, SOCAT_RELAY_PORT = 2122, 2123, 40122

# Each peer serves the same tree from its own ports on 127.0.0.1: control port, first passive port
# and passive port count. pure-ftpd admits only half as many sessions as it has passive ports, so it
# gets enough for the idle-session benchmark (through the tunnel it gets few; each needs socat hops).
PURE_PASV = 2 * (IDLE_SESSIONS + 10)
PEER_PORTS = {"vsftpd": (30021, 30022, 3), "pyftpdlib": (30121, 30122, 3), "pure-ftpd": (30221, 30222, PURE_PASV)}
TUNNEL_PASV = 8
PEER_NAMES = list(PEER_PORTS)


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes

def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    kids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return kids


def tree_of(pid):
    out, todo = [], [pid]
    while todo and len(out) < 100000:
        p = todo.pop()
        out.append(p)
        todo.extend(children_of(p))
    return out


class Procs:
    """Every process the benchmark starts, each in its own session so that its forks go with it."""

    def __init__(self):
        self.live = []

    def start(self, name, argv, env=None, stdin=subprocess.DEVNULL, stdout=None):
        LOGS.mkdir(parents=True, exist_ok=True)
        logf = open(LOGS / (name + ".log"), "ab")
        if stdin == "log":  # vsftpd reports start-up errors on descriptor 0
            stdin = logf
        p = subprocess.Popen([str(a) for a in argv], env=env, stdin=stdin,
                             stdout=stdout if stdout is not None else logf, stderr=logf,
                             start_new_session=True)
        p.bench_name = name
        p.bench_log = logf
        self.live.append(p)
        return p

    def stop(self, p):
        if p not in self.live:
            return
        self.live.remove(p)
        pids = tree_of(p.pid) if p.poll() is None else []
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if not pids:
                break
            try:
                os.killpg(p.pid, sig)
            except (ProcessLookupError, PermissionError):
                pass
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except (ProcessLookupError, PermissionError):
                    pass
            stop = time.monotonic() + 3
            while time.monotonic() < stop:
                try:
                    p.wait(timeout=0.05)
                except subprocess.TimeoutExpired:
                    pass
                reap()
                pids = [pid for pid in pids if alive(pid)]
                if not pids:
                    break
        try:
            p.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
        reap()
        p.bench_log.close()

    def stop_all(self):
        for p in list(reversed(self.live)):
            self.stop(p)


PROCS = Procs()


def become_subreaper():
    # Forking servers' session processes outlive their master when it is stopped; as their
    # subreaper this driver reaps them instead of leaving zombies to an init that may not.
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def reap():
    """Collects exited orphans (forked sessions whose parents ended first); leaves our own children to Popen."""
    ours = {p.pid for p in PROCS.live}
    for pid in children_of(os.getpid()):
        if pid not in ours and not alive(pid):
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def listening(address, port):
    """True when a TCP listener holds address:port (or the wildcard); looked up without connecting."""
    want = {"%08X:%04X" % (int.from_bytes(socket.inet_aton(address), "little"), port),
            "00000000:%04X" % port}
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[3] == "0A" and parts[1] in want:
                    return True
    except OSError:
        pass
    return False


def wait_listening(p, address, port, limit=15.0):
    stop = time.monotonic() + limit
    while time.monotonic() < stop:
        if listening(address, port):
            return
        if p is not None and p.poll() is not None:
            raise BenchError("%s exited with status %s before listening on %s:%d; see %s"
                             % (p.bench_name, p.returncode, address, port, LOGS / (p.bench_name + ".log")))
        time.sleep(0.05)
    raise BenchError("nothing listens on %s:%d after %.0f s" % (address, port, limit))


def check_ports_free(ports):
    held = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[3] == "0A":
                held.add(int(parts[1].split(":")[1], 16))
    busy = sorted(set(ports) & held)
    if busy:
        detail = subprocess.run(["ss", "-Htlnp"], capture_output=True, text=True).stdout
        lines = [ln for ln in detail.splitlines() if any(re.search(r":%d\b" % p, ln) for p in busy)]
        raise BenchError("ports already in use: %s -- is ctest (end-to-end tests) or another ftptunnel "
                         "running? Stop it first.\n%s" % (", ".join(map(str, busy)), "\n".join(lines)))


def cpu_seconds(pid, children=False):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    if children:
        ticks += int(fields[13]) + int(fields[14])  # reaped children
    return ticks / HZ


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def run(argv, timeout=None, env=None):
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                       timeout=timeout or OP_TIMEOUT, env=env)
    if r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(map(str, argv[:3])), r.returncode,
                                                 (r.stderr or r.stdout).strip()[-400:]))
    return r.stdout


# ---------------------------------------------------------------- results

class Series:
    def __init__(self):
        self.values = {}  # contender -> [value per round]

    def add(self, who, value):
        self.values.setdefault(who, []).append(value)


RESULTS_DATA = {}  # metric -> Series


def record(metric, who, value):
    RESULTS_DATA.setdefault(metric, Series()).add(who, value)
    reap()


# ---------------------------------------------------------------- servers

def base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("FTPTUNNEL_")}
    env["FTPTUNNEL_SERVER"] = LOCAL
    return env


class Tunnel:
    """ftptunnel-server publishing on 127.0.0.2 plus ftptunnel; FTP service on when with_ftp."""

    def __init__(self, with_ftp, tag):
        self.server = PROCS.start("ftptunnel-server-" + tag,
                                  [SERVER, "--bind", LOCAL, "--public-address", PUBLIC,
                                   "--map", "%d=%d" % (FTP_PORT, MAPPED_FTP), "--quiet"])
        wait_listening(self.server, LOCAL, CONTROL_PORT)
        env = base_env()
        if with_ftp:
            env["FTPTUNNEL_FTP_USER"] = USER
            env["FTPTUNNEL_FTP_PASSWORD"] = PASSWORD
        self.client = PROCS.start("ftptunnel-" + tag, WRAPPER + [FTPTUNNEL], env=env)
        limit = 60.0 if WRAPPER else 15.0
        for port in PASV_PORTS:
            wait_listening(self.client, PUBLIC, port, limit)
        wait_listening(self.client, PUBLIC, MAPPED_FTP, limit)
        if with_ftp:
            wait_listening(self.client, "0.0.0.0", FTP_PORT, limit)

    def stop(self):
        PROCS.stop(self.client)
        PROCS.stop(self.server)


def socat_hop(name, listen_addr, port, target_addr, target_port):
    p = PROCS.start(name, ["socat", "TCP-LISTEN:%d,bind=%s,reuseaddr,fork,backlog=1024" % (port, listen_addr),
                           "TCP:%s:%d" % (target_addr, target_port)])
    wait_listening(p, listen_addr, port)
    return p


def socat_chain(tag, port, target_addr, target_port):
    """Two socat relays: 127.0.0.2:port -> 127.0.0.3:port -> target."""
    inner = socat_hop("socat-%s-%d-b" % (tag, port), HOP, port, target_addr, target_port)
    outer = socat_hop("socat-%s-%d-a" % (tag, port), PUBLIC, port, HOP, port)
    return [outer, inner]


def vsftpd_bin():
    found = sorted(PEERS.glob("vsftpd/root/usr/sbin/vsftpd"))
    if found:
        return found[0]
    if shutil.which("vsftpd"):
        return Path(shutil.which("vsftpd"))
    raise BenchError("vsftpd not found (bench/run unpacks it into bench/peers/vsftpd)")


def start_peer(name, tag="", pasv_count=None):
    port, first, count = PEER_PORTS[name]
    last = first + (pasv_count or count) - 1
    logname = name + (("-" + tag) if tag else "")
    conf_dir = PEERS / "conf"
    conf_dir.mkdir(parents=True, exist_ok=True)
    if name == "vsftpd":
        empty = conf_dir / "vsftpd-empty"
        empty.mkdir(exist_ok=True)
        os.chmod(empty, 0o755)
        conf = conf_dir / "vsftpd.conf"
        conf.write_text("\n".join([
            "listen=YES", "listen_ipv6=NO", "listen_address=" + LOCAL, "listen_port=%d" % port,
            "background=NO", "anonymous_enable=YES", "local_enable=NO", "no_anon_password=NO",
            "anon_root=" + str(DATA), "ftp_username=daemon", "nopriv_user=daemon",
            "write_enable=YES", "anon_upload_enable=YES", "anon_other_write_enable=YES",
            "anon_mkdir_write_enable=YES", "anon_umask=022",
            "pasv_enable=YES", "pasv_min_port=%d" % first, "pasv_max_port=%d" % last,
            "port_enable=NO", "connect_from_port_20=NO", "secure_chroot_dir=" + str(empty),
            "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO",
            "xferlog_enable=NO", "syslog_enable=NO", "vsftpd_log_file=/dev/null", "tcp_wrappers=NO",
            "max_clients=0", "max_per_ip=0", "dirmessage_enable=NO", "idle_session_timeout=900",
            "data_connection_timeout=300", "ssl_enable=NO", "pam_service_name=vsftpd", ""]))
        os.chmod(conf, 0o600)
        p = PROCS.start(logname, [vsftpd_bin(), str(conf)], stdin="log")
    elif name == "pure-ftpd":
        pdb = conf_dir / "pureftpd.pdb"
        p = PROCS.start(logname, ["pure-ftpd", "-S", "%s,%d" % (LOCAL, port), "-p", "%d:%d" % (first, last),
                                  "-l", "puredb:" + str(pdb), "-E", "-H", "-A", "-c", "2000", "-C", "2000",
                                  "-L", "100000:5", "-I", "900", "-u", "1"])
    elif name == "pyftpdlib":
        p = PROCS.start(logname, [PY, LIB / "pyftpd.py", LOCAL, port, first, last, USER, PASSWORD, DATA])
    else:
        raise BenchError("unknown peer " + name)
    wait_listening(p, LOCAL, port)
    return p


def prepare_pure_ftpd_account():
    # pure-pw hashes with argon2id tuned to take seconds per log-in; a SHA-512 crypt hash keeps
    # log-in cost comparable with the other servers' plain comparisons.
    conf_dir = PEERS / "conf"
    conf_dir.mkdir(parents=True, exist_ok=True)
    passwd, pdb = conf_dir / "pureftpd.passwd", conf_dir / "pureftpd.pdb"
    for f in (passwd, pdb):
        if f.exists():
            f.unlink()
    hashed = run(["openssl", "passwd", "-6", PASSWORD], timeout=30).strip()
    passwd.write_text("%s:%s:65534:65534::%s/./::::::::::::\n" % (USER, hashed, DATA))
    os.chmod(passwd, 0o600)
    run(["pure-pw", "mkdb", pdb, "-f", passwd], timeout=30)


def credentials(name):
    return ("anonymous", "bench@localhost") if name == "vsftpd" else (USER, PASSWORD)


def remote_path(name, path):
    """Path as the server sees it: ftptunnel serves "/", the peers serve DATA."""
    rel = Path(path).relative_to(DATA)
    return str(Path("/") / rel) if name in PEER_PORTS else str(path)


# ---------------------------------------------------------------- data

def prepare_data():
    if DATA.exists():
        shutil.rmtree(DATA)
    free = shutil.disk_usage(DATA.parent).free
    if free < (2 * FILE_MIB + 64) * MIB:  # the file and one upload of it at a time
        raise BenchError("%s has %d MiB free; %d MiB are needed" % (DATA.parent, free // MIB, 2 * FILE_MIB + 64))
    DATA.mkdir(parents=True)
    os.chmod(DATA, 0o755)
    big = DATA / "big.bin"
    log("writing a %d MiB test file in %s" % (FILE_MIB, DATA))
    chunk = os.urandom(MIB)
    with open(big, "wb") as f:
        for _ in range(FILE_MIB):
            f.write(chunk)
    os.chmod(big, 0o644)
    for d, n in (("list", LIST_ENTRIES), ("small", 10)):
        (DATA / d).mkdir()
        for i in range(n):
            (DATA / d / ("entry-%06d.txt" % i)).write_bytes(b"x" * (i % 100))
        os.chmod(DATA / d, 0o755)
    (DATA / "up").mkdir()
    os.chmod(DATA / "up", 0o777)


def curl_base(name, host, port):
    user, password = credentials(name)
    return ["curl", "-sS", "--fail", "--disable-epsv", "--ftp-skip-pasv-ip", "--ftp-method", "nocwd",
            "--max-time", str(int(OP_TIMEOUT)), "-u", "%s:%s" % (user, password)], \
        "ftp://%s:%d/%%2F" % (host, port)


def ftp_retr(name, host, port):
    argv, url = curl_base(name, host, port)
    out = run(argv + ["-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                      url + remote_path(name, DATA / "big.bin").lstrip("/")])
    size, seconds = out.split()
    if int(size) != FILE_MIB * MIB:
        raise BenchError("%s RETR got %s bytes, expected %d" % (name, size, FILE_MIB * MIB))
    return FILE_MIB * MIB / float(seconds)


def ftp_stor(name, host, port, tag):
    target = DATA / "up" / ("%s-%s.bin" % (name, tag))
    argv, url = curl_base(name, host, port)
    out = run(argv + ["-T", DATA / "big.bin", "-w", "%{size_upload} %{time_total}",
                      url + remote_path(name, target).lstrip("/")])
    size, seconds = out.split()
    stored = target.stat().st_size if target.exists() else -1
    if int(size) != FILE_MIB * MIB or stored != FILE_MIB * MIB:
        raise BenchError("%s STOR sent %s bytes, stored %d, expected %d" % (name, size, stored, FILE_MIB * MIB))
    target.unlink()
    return FILE_MIB * MIB / float(seconds)


def ftp_list(name, host, port):
    argv, url = curl_base(name, host, port)
    start = time.monotonic()
    out = run(argv + [url + remote_path(name, DATA / "list").lstrip("/") + "/"])
    seconds = time.monotonic() - start
    entries = sum(1 for ln in out.splitlines() if "entry-" in ln)
    if entries != LIST_ENTRIES:
        raise BenchError("%s LIST returned %d entries, expected %d" % (name, entries, LIST_ENTRIES))
    return seconds


def ftp_sessions(name, host, port):
    user, password = credentials(name)
    out = run([PY, LIB / "ftpclient.py", "sessions", host, port, user, password,
               remote_path(name, DATA / "small"), SESSIONS, OP_TIMEOUT], timeout=OP_TIMEOUT + 10)
    r = json.loads(out)
    if r["sessions"] != SESSIONS or r["list_bytes"] <= 0:
        raise BenchError("%s sessions: %r" % (name, r))
    return r["sessions"] / r["seconds"]


def hold_and_measure(argv, pids_fn, count):
    """Runs a holder of `count` idle connections; returns PSS growth per connection in KiB.

    The baseline is taken with the holder already running: PSS splits shared pages among
    the processes that map them, so a holder started later would shrink the server's share.
    """
    holder = PROCS.start("holder", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = wait_line(holder, 30)
        if line != "waiting":
            raise BenchError("holder said %r; see %s" % (line, LOGS / "holder.log"))
        time.sleep(1.0)
        before = pss_kib(pids_fn())
        holder.stdin.write(b"go\n")
        holder.stdin.flush()
        line = wait_line(holder, OP_TIMEOUT)
        if not line.startswith("ready %d" % count):
            raise BenchError("holder said %r; see %s" % (line, LOGS / "holder.log"))
        time.sleep(1.0)  # let the last relays or sessions settle into their idle state
        after = pss_kib(pids_fn())
        holder.stdin.write(b"done\n")
        holder.stdin.flush()
        holder.wait(timeout=30)
    finally:
        PROCS.stop(holder)
    return (after - before) / count


def wait_line(p, limit):
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    stop = time.monotonic() + limit
    buf = b""
    while b"\n" not in buf and time.monotonic() < stop:
        if not sel.select(timeout=0.5):
            if p.poll() is not None:
                break
            continue
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
    sel.close()
    return buf.decode(errors="replace").strip()


# ---------------------------------------------------------------- benchmarks

def iperf(host, port):
    mib = RELAY_MIB
    out = run(["iperf3", "-c", host, "-p", port, "-n", "%dM" % mib, "-J", "--connect-timeout", "3000"],
              timeout=OP_TIMEOUT)
    r = json.loads(out)
    if "error" in r:
        raise BenchError("iperf3: " + r["error"])
    received = r["end"]["sum_received"]
    return received["bytes"] / received["seconds"], received["bytes"]


def wait_no_children(pid, limit=10.0):
    stop = time.monotonic() + limit
    while children_of(pid) and time.monotonic() < stop:
        time.sleep(0.05)


def bench_relay():
    log("relay: one bulk stream, %d MiB per run, %d rounds" % (RELAY_MIB, ROUNDS))
    sink = PROCS.start("iperf3-server", ["iperf3", "-s", "-B", LOCAL, "-p", RELAY_PORT])
    wait_listening(sink, LOCAL, RELAY_PORT)
    tunnel = Tunnel(with_ftp=False, tag="relay")
    chain = socat_chain("relay", SOCAT_RELAY_PORT, LOCAL, RELAY_PORT)
    try:
        for r in range(ROUNDS):
            rate, _ = iperf(LOCAL, RELAY_PORT)
            record("relay_limit", "iperf3 direct", rate)

            c0, s0 = cpu_seconds(tunnel.client.pid), cpu_seconds(tunnel.server.pid)
            rate, size = iperf(PUBLIC, RELAY_PORT)
            c1, s1 = cpu_seconds(tunnel.client.pid), cpu_seconds(tunnel.server.pid)
            record("relay_rate", "ftptunnel", rate)
            record("relay_cpu", "ftptunnel", (c1 - c0) / (size / GIB))
            record("relay_cpu_server", "ftptunnel-server", (s1 - s0) / (size / GIB))

            before = sum(cpu_seconds(p.pid, children=True) for p in chain)
            rate, size = iperf(PUBLIC, SOCAT_RELAY_PORT)
            for p in chain:
                wait_no_children(p.pid)
            after = sum(cpu_seconds(p.pid, children=True) for p in chain)
            record("relay_rate", "socat chain", rate)
            record("relay_cpu", "socat chain", (after - before) / (size / GIB))
            log("relay round %d/%d done" % (r + 1, ROUNDS))
    finally:
        for p in chain:
            PROCS.stop(p)
        tunnel.stop()
        PROCS.stop(sink)

    log("relay memory: %d idle relayed connections, %d rounds" % (RELAY_CONNS, ROUNDS))
    echo = PROCS.start("echo-server", [PY, LIB / "conns.py", "echo", LOCAL, HOLD_PORT])
    wait_listening(echo, LOCAL, HOLD_PORT)
    try:
        for r in range(ROUNDS):
            tunnel = Tunnel(with_ftp=False, tag="relay-mem")
            try:
                per = hold_and_measure([PY, LIB / "conns.py", "hold", PUBLIC, HOLD_PORT, RELAY_CONNS, OP_TIMEOUT],
                                       lambda: [tunnel.client.pid], RELAY_CONNS)
            finally:
                tunnel.stop()
            record("relay_mem", "ftptunnel", per)
    finally:
        PROCS.stop(echo)


def tree_cpu(pid):
    """CPU seconds of a server and all its forks: each process counted once, live or reaped."""
    return sum(cpu_seconds(p, children=True) for p in tree_of(pid) if alive(p))


def measured(pid, fn):
    """Runs one transfer; returns its result and the server's CPU seconds for it."""
    base = len(tree_of(pid))
    before = tree_cpu(pid)
    result = fn()
    stop = time.monotonic() + 5
    while len(tree_of(pid)) > base and time.monotonic() < stop:  # session processes still ending
        time.sleep(0.02)
    return result, tree_cpu(pid) - before


def bench_direct():
    log("FTP direct: RETR/STOR %d MiB, LIST %d entries, %d sessions; %d rounds"
        % (FILE_MIB, LIST_ENTRIES, SESSIONS, ROUNDS))
    tunnel = Tunnel(with_ftp=True, tag="direct")
    peers = [start_peer(n) for n in PEER_NAMES]
    targets = [("ftptunnel", FTP_PORT, tunnel.client.pid)] + \
        [(n, PEER_PORTS[n][0], p.pid) for n, p in zip(PEER_NAMES, peers)]
    gib = FILE_MIB * MIB / GIB
    try:
        for r in range(ROUNDS):
            for name, port, pid in targets:
                rate, cpu = measured(pid, lambda: ftp_retr(name, LOCAL, port))
                record("retr", name, rate)
                record("retr_cpu", name, cpu / gib)
            for name, port, pid in targets:
                rate, cpu = measured(pid, lambda: ftp_stor(name, LOCAL, port, "direct"))
                record("stor", name, rate)
                record("stor_cpu", name, cpu / gib)
            for name, port, _ in targets:
                record("list", name, ftp_list(name, LOCAL, port))
            for name, port, _ in targets:
                record("sessions", name, ftp_sessions(name, LOCAL, port))
            log("direct round %d/%d done" % (r + 1, ROUNDS))
    finally:
        for p in peers:
            PROCS.stop(p)
        tunnel.stop()


def bench_memory():
    log("FTP memory: %d idle logged-in sessions, %d rounds" % (IDLE_SESSIONS, ROUNDS))
    for r in range(ROUNDS):
        tunnel = Tunnel(with_ftp=True, tag="memory")
        try:
            per = hold_and_measure([PY, LIB / "ftpclient.py", "idle", LOCAL, FTP_PORT, USER, PASSWORD,
                                    IDLE_SESSIONS, OP_TIMEOUT], lambda: [tunnel.client.pid], IDLE_SESSIONS)
        finally:
            tunnel.stop()
        record("session_mem", "ftptunnel", per)
        for name in PEER_NAMES:
            p = start_peer(name, "memory")
            user, password = credentials(name)
            try:
                per = hold_and_measure([PY, LIB / "ftpclient.py", "idle", LOCAL, PEER_PORTS[name][0], user,
                                        password, IDLE_SESSIONS, OP_TIMEOUT],
                                       lambda: tree_of(p.pid), IDLE_SESSIONS)
            finally:
                PROCS.stop(p)
            record("session_mem", name, per)
        log("memory round %d/%d done" % (r + 1, ROUNDS))


def best_of(metric, names, higher_better):
    series = RESULTS_DATA.get(metric)
    if not series:
        return None
    meds = {n: statistics.median(series.values[n]) for n in names if n in series.values}
    if not meds:
        return None
    return (max if higher_better else min)(meds, key=meds.get)


def bench_tunnel():
    # The peer with the best direct transfers (geometric mean of RETR and STOR) goes behind socat.
    peer = os.environ.get("BENCH_TUNNEL_PEER")
    if not peer and "retr" in RESULTS_DATA and "stor" in RESULTS_DATA:
        score = {n: (statistics.median(RESULTS_DATA["retr"].values[n]) *
                     statistics.median(RESULTS_DATA["stor"].values[n])) ** 0.5 for n in PEER_NAMES}
        peer = max(score, key=score.get)
    peer = peer or "vsftpd"
    log("FTP through the tunnel: RETR/STOR %d MiB against %s behind two socat hops; %d rounds"
        % (FILE_MIB, peer, ROUNDS))
    port, first, count = PEER_PORTS[peer]
    count = min(count, TUNNEL_PASV)
    tunnel = Tunnel(with_ftp=True, tag="tunnel")
    server = start_peer(peer, "tunnel", count)
    chains = []
    try:
        for p in [port] + list(range(first, first + count)):
            chains += socat_chain("ftp", p, LOCAL, p)
        label = "%s + 2 socat hops" % peer
        for r in range(ROUNDS):
            record("tunnel_retr", "ftptunnel", ftp_retr("ftptunnel", PUBLIC, MAPPED_FTP))
            record("tunnel_retr", label, ftp_retr(peer, PUBLIC, port))
            record("tunnel_stor", "ftptunnel", ftp_stor("ftptunnel", PUBLIC, MAPPED_FTP, "tunnel"))
            record("tunnel_stor", label, ftp_stor(peer, PUBLIC, port, "tunnel"))
            log("tunnel round %d/%d done" % (r + 1, ROUNDS))
    finally:
        for c in chains:
            PROCS.stop(c)
        PROCS.stop(server)
        tunnel.stop()


# ---------------------------------------------------------------- table and chart

def fmt(v, unit):
    if unit == "MiB/s":
        return "%.0f" % (v / MIB)
    if unit in ("s/GiB", "s"):
        return "%.3f" % v
    if unit == "1/s":
        return "%.0f" % v
    if unit == "KiB":
        return "%.1f" % v
    return "%.3g" % v


def spread(values, unit):
    return "%s [%s–%s]" % (fmt(statistics.median(values), unit), fmt(min(values), unit), fmt(max(values), unit))


ROWS = [
    # metric, label, unit, higher is better, reference chooser, target ratio (None: absolute / info)
    ("relay_limit", "Loopback limit, one TCP stream, no relay (iperf3)", "MiB/s", True, None, None),
    ("relay_rate", "Relay throughput, one stream", "MiB/s", True, ["socat chain"], 1.0),
    ("relay_frac", "Relay throughput, fraction of the no-relay limit", "×", True, None, None),
    ("relay_cpu", "Relay CPU per GiB (ftptunnel process vs both socat processes)", "s/GiB", False,
     ["socat chain"], 1.0),
    ("relay_cpu_server", "Relay CPU per GiB of ftptunnel-server (context)", "s/GiB", False, None, None),
    ("retr", "RETR %d MiB, direct" % FILE_MIB, "MiB/s", True, PEER_NAMES, 1.0),
    ("stor", "STOR %d MiB, direct" % FILE_MIB, "MiB/s", True, PEER_NAMES, 1.0),
    ("retr_cpu", "RETR server CPU per GiB, direct (context)", "s/GiB", False, PEER_NAMES, None),
    ("stor_cpu", "STOR server CPU per GiB, direct (context)", "s/GiB", False, PEER_NAMES, None),
    ("list", "LIST of %d entries, time" % LIST_ENTRIES, "s", False, PEER_NAMES, 1.0),
    ("sessions", "Sessions (log-in, PASV, LIST, QUIT), %d sequential" % SESSIONS, "1/s", True, PEER_NAMES, 1.0),
    ("session_mem", "PSS per idle logged-in FTP session (%d open)" % IDLE_SESSIONS, "KiB", False, PEER_NAMES, 1.0),
    ("relay_mem", "PSS per idle relayed connection (%d open)" % RELAY_CONNS, "KiB", False, None, 32.0),
    ("tunnel_retr", "RETR %d MiB through the tunnel" % FILE_MIB, "MiB/s", True, "tunnel", 1.0),
    ("tunnel_stor", "STOR %d MiB through the tunnel" % FILE_MIB, "MiB/s", True, "tunnel", 1.0),
]


def derived():
    rate = RESULTS_DATA.get("relay_rate")
    limit = RESULTS_DATA.get("relay_limit")
    if rate and limit and "ftptunnel" in rate.values:
        s = Series()
        for a, b in zip(rate.values["ftptunnel"], limit.values["iperf3 direct"]):
            s.add("ftptunnel", a / b)
        if "socat chain" in rate.values:
            for a, b in zip(rate.values["socat chain"], limit.values["iperf3 direct"]):
                s.add("socat chain", a / b)
        RESULTS_DATA["relay_frac"] = s


def build_table():
    derived()
    lines = ["| Benchmark | Unit | ftptunnel median [min–max] | Reference median [min–max] "
             "| Ratio ftptunnel/ref median [min–max] | Target | Result |",
             "|---|---|---|---|---|---|---|"]
    chart = []
    for metric, label, unit, higher, refs, target in ROWS:
        series = RESULTS_DATA.get(metric)
        if not series:
            continue
        subject = "ftptunnel" if "ftptunnel" in series.values else next(iter(series.values))
        mine = series.values[subject]
        shown_unit = unit
        ref_cell, ratio_cell, target_cell, result = "—", "—", "—", "info"
        if refs == "tunnel":
            refs = [n for n in series.values if n != "ftptunnel"]
        if metric == "relay_frac":
            ref_cell = "socat chain: " + spread(series.values["socat chain"], unit) \
                if "socat chain" in series.values else "—"
            mine_cell = spread(mine, unit)
            target_cell = "(reported)"
        elif refs and min(series.values[best_of(metric, refs, higher)]) <= 0:
            # a growth at or below zero is below what this many connections can resolve
            ref = best_of(metric, refs, higher)
            ref_cell = "%s: %s" % (ref, spread(series.values[ref], unit))
            mine_cell = spread(mine, unit)
            if target is not None:
                target_cell = "≤ %.1f× best peer" % target
                result = "unresolved: reference ≤ 0, raise the count"
        elif refs:
            ref = best_of(metric, refs, higher)
            ratios = [a / b for a, b in zip(mine, series.values[ref]) if b]
            ref_cell = "%s: %s" % (ref, spread(series.values[ref], unit))
            ratio_cell = "%.2f× [%.2f–%.2f]" % (statistics.median(ratios), min(ratios), max(ratios))
            mine_cell = spread(mine, unit)
            if target is not None:
                med = statistics.median(ratios)
                if higher:
                    target_cell = "≥ %.1f× %s" % (target, "best peer" if len(refs) > 1 else ref)
                    ok = med >= target
                    gap = "gap: %.0f %% short" % ((1 - med / target) * 100)
                    score = [x for x in ratios]
                else:
                    target_cell = "≤ %.1f× %s" % (target, "best peer" if len(refs) > 1 else ref)
                    ok = med <= target
                    gap = "gap: %.0f %% over" % ((med / target - 1) * 100)
                    score = [1 / x for x in ratios if x > 0]
                result = "met" if ok else gap
                if score:
                    chart.append(("%s vs %s" % (label, ref), statistics.median(score), min(score), max(score)))
        else:
            mine_cell = spread(mine, unit)
            if target is not None:
                med = statistics.median(mine)
                target_cell = "≤ %g %s" % (target, unit)
                result = "met" if med <= target else "gap: %.0f %% over" % ((med / target - 1) * 100)
                score = [target / x for x in mine if x > 0]
                if score:
                    chart.append(("%s vs %g %s" % (label, target, unit), statistics.median(score), min(score),
                                  max(score)))
            if subject != "ftptunnel":  # a row about something else: its figure goes in the reference column
                mine_cell, ref_cell = "—", "%s: %s" % (subject, mine_cell)
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (label, shown_unit, mine_cell, ref_cell,
                                                              ratio_cell, target_cell, result))
    details = ["", "All contenders (median [min–max] over the rounds):", ""]
    for metric, label, unit, _, _, _ in ROWS:
        series = RESULTS_DATA.get(metric)
        if series and len(series.values) > 1:
            details.append("- %s (%s): " % (label, unit) + "; ".join(
                "%s %s" % (n, spread(v, unit)) for n, v in series.values.items()))
    return lines, details, chart


def write_chart(chart, png):
    if not chart or not shutil.which("gnuplot"):
        return False
    dat = RESULTS / "latest-chart.dat"
    with open(dat, "w") as f:
        for i, (label, med, lo, hi) in enumerate(chart):
            f.write('%d "%s" %.4f %.4f %.4f\n' % (-i, label.replace('"', "'"), med, lo, hi))
    top = max(1.5, max(hi for _, _, _, hi in chart) * 1.1)
    script = "\n".join([
        "set terminal pngcairo size 1200,%d font 'sans,10'" % (220 + 45 * len(chart)),
        "set output '%s'" % png,
        "set title 'ftptunnel against its reference in the same run: median with min–max over the rounds' "
        "offset -20,0",
        "set style fill solid 0.6 border -1",
        "set yrange [%f:0.7]" % (0.3 - len(chart)),
        "set xlabel 'ratio to the reference (inverted where lower is better); right of 1.0 meets the target'",
        "set xrange [0:%f]" % top,
        "set ytics scale 0",
        "set grid xtics",
        "set key off",
        "set arrow from 1,graph 0 to 1,graph 1 nohead lw 2 dt 2 lc rgb 'red'",
        "plot '%s' using (($3)/2):1:(($3)/2):(0.35):ytic(2) with boxxyerror lc rgb '#4477aa', \\" % dat,
        "     '' using 3:1:4:5 with xerrorbars lc rgb 'black' pt 7 ps 0.6",
        ""])
    r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True, timeout=60)
    if r.returncode != 0:
        log("gnuplot failed: " + r.stderr.strip()[-300:])
        return False
    return True


def report(started, note):
    lines, details, chart = build_table()
    head = ["# ftptunnel benchmarks", "",
            "Run %s UTC on %s (%d cores), %s; %d alternating rounds per figure%s." % (
                time.strftime("%Y-%m-%d %H:%M", time.gmtime(started)), socket.gethostname(),
                os.cpu_count() or 0, "quick sizes" if QUICK else "full sizes", ROUNDS,
                ("; " + note) if note else ""),
            "Figures in MiB/s are 2^20 bytes per second; ratios are per round, ftptunnel over the reference "
            "(the best peer by median in this run where several are listed).", ""]
    text = "\n".join(head + lines + details) + "\n"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "latest.md").write_text(text)
    png_ok = write_chart(chart, RESULTS / "latest.png")
    print(text)
    print("bench: wrote %s%s" % (RESULTS / "latest.md", " and " + str(RESULTS / "latest.png") if png_ok else ""))


def main():
    become_subreaper()
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, 4 * RELAY_CONNS + 4096)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        if soft < 3 * RELAY_CONNS + 256:
            raise BenchError("open-file limit %d is too low for %d relayed connections" % (soft, RELAY_CONNS))
    for exe in (FTPTUNNEL, SERVER):
        if not os.access(exe, os.X_OK):
            raise BenchError("%s is missing; build it first (bench/run does)" % exe)
    missing = [t for t in ("socat", "iperf3", "curl", "pure-ftpd", "pure-pw", "openssl", "ss") if not shutil.which(t)]
    if not (PEERS / "vsftpd/root/usr/sbin/vsftpd").exists() and not shutil.which("vsftpd"):
        missing.append("vsftpd")
    if subprocess.run([PY, "-c", "import pyftpdlib"], capture_output=True).returncode != 0:
        missing.append("python3-pyftpdlib")
    if missing:
        log("missing: %s (bench/run installs them)" % ", ".join(missing))
        return 77
    ports = [FTP_PORT, *PASV_PORTS, CONTROL_PORT, MAPPED_FTP, SOCAT_RELAY_PORT]
    for port, first, count in PEER_PORTS.values():
        ports += [port, *range(first, first + count)]
    check_ports_free(ports)
    started = time.time()
    LOGS.mkdir(parents=True, exist_ok=True)
    for f in LOGS.glob("*.log"):
        f.unlink()
    failures = []
    try:
        if set(GROUPS) & {"direct", "memory", "tunnel"}:
            prepare_data()
            prepare_pure_ftpd_account()
        for group, fn in (("relay", bench_relay), ("direct", bench_direct), ("memory", bench_memory),
                          ("tunnel", bench_tunnel)):
            if group in GROUPS:
                try:
                    fn()
                except (BenchError, subprocess.TimeoutExpired, OSError, ValueError, KeyError) as e:
                    # one group's failure leaves the others' figures standing; the table says so
                    failures.append("%s: %s" % (group, str(e).splitlines()[0] if str(e) else type(e).__name__))
                    log("error in %s: %s" % (group, e))
                    PROCS.stop_all()
    finally:
        PROCS.stop_all()
        if DATA.exists():
            shutil.rmtree(DATA, ignore_errors=True)
    note = ("INCOMPLETE, " + "; ".join(failures)) if failures else ""
    report(started, note)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        PROCS.stop_all()
        log("error: " + str(e))
        sys.exit(1)
    finally:
        PROCS.stop_all()
