"""Load and soak runs of the real ftptunnel and ftptunnel-server on loopback.

    load.py relay   many relayed connections held open at once, random bytes both ways checked by SHA-256
    load.py ftp     many FTP sessions at once doing RETR and STOR through the tunnel, checked by SHA-256
    load.py service the local service behind the tunnelled port (started by `relay` as a child process)

Both loads compare ftptunnel's and ftptunnel-server's open descriptors and resident memory before and after.
Exit status 77 means skipped (the hard descriptor limit is too low for the scale asked). The environment sets
the scale; the defaults are what CTest runs:

    FTPTUNNEL_STRESS_CONNECTIONS    relayed connections held at once (1000)
    FTPTUNNEL_STRESS_MIN_BYTES      smallest payload, each way or per file (4096)
    FTPTUNNEL_STRESS_MAX_BYTES      largest payload (262144)
    FTPTUNNEL_STRESS_FTP_CLIENTS    FTP sessions logged in at once (200)
    FTPTUNNEL_STRESS_FTP_TRANSFERS  RETRs, and as many STORs, per session (2)
    FTPTUNNEL_STRESS_WARMUP_ROUNDS  rounds before the memory baseline is taken (2)
    FTPTUNNEL_STRESS_ROUNDS         measured rounds; many make a soak run (1)
    FTPTUNNEL_STRESS_RSS_MARGIN_KIB how far above the baseline RSS may end a measured round (8192)
    FTPTUNNEL_STRESS_PHASE_LIMIT    seconds for opening everything, and again for moving the data (300)
    FTPTUNNEL_STRESS_SEED           the seed of sizes and content, printed by every run
"""
import asyncio
import contextlib
import hashlib
import os
import random
import re
import resource
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import FTP_PASSWORD, FTP_USER, PUBLIC_CONTROL_PORT, PUBLIC_HOST  # noqa: E402

KIB = 1 << 10
MIB = 1 << 20
SKIP = 77
SERVICE_PORT = 2123  # a tunnelled port that is free while the FTP service is not started
SETTLE_LIMIT = 8.0  # below ftptunnel-server's 10 s claim timeout, so nothing is released by a timeout alone
PHASE_LIMIT = float(os.environ.get("FTPTUNNEL_STRESS_PHASE_LIMIT", "300"))
# Resident memory may end a measured round this much above its level after the warm-up (see run_rounds).
RSS_MARGIN = int(os.environ.get("FTPTUNNEL_STRESS_RSS_MARGIN_KIB", str(8 * KIB))) * KIB


def env_int(name, default):
    return int(os.environ.get(name, default))


class Scale:
    connections = env_int("FTPTUNNEL_STRESS_CONNECTIONS", 1000)
    min_bytes = env_int("FTPTUNNEL_STRESS_MIN_BYTES", 4 * KIB)
    max_bytes = env_int("FTPTUNNEL_STRESS_MAX_BYTES", 256 * KIB)
    ftp_clients = env_int("FTPTUNNEL_STRESS_FTP_CLIENTS", 200)
    ftp_transfers = env_int("FTPTUNNEL_STRESS_FTP_TRANSFERS", 2)  # RETRs and as many STORs per session
    seed = env_int("FTPTUNNEL_STRESS_SEED", random.SystemRandom().randrange(1 << 32))


def say(text):
    print(text, flush=True)


def fail(text):
    raise AssertionError(text)


# ---- Random content: a pool of random bytes, read as a random walk, so that gigabytes cost no generation time.
POOL_SIZE = MIB
CHUNK = 64 * KIB
POOL = os.urandom(POOL_SIZE + CHUNK)


def random_chunks(rng, size):
    view = memoryview(POOL)
    while size > 0:
        n = min(size, rng.randrange(KIB, CHUNK + 1))
        start = rng.randrange(POOL_SIZE)
        yield view[start:start + n]
        size -= n


# ---- Descriptor limit.
def raise_descriptor_limit(needed):
    """Soft to hard for this process; False when the hard limit is too low."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        say(f"SKIP: this load needs {needed} descriptors per process, the hard limit RLIMIT_NOFILE is {hard}; "
            f"lower FTPTUNNEL_STRESS_CONNECTIONS / FTPTUNNEL_STRESS_FTP_CLIENTS or raise the hard limit")
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    say(f"descriptor limit: soft {soft} raised to {hard} (hard {hard}) for this test")
    return True


@contextlib.contextmanager
def usual_soft_limit():
    """Children started inside get the usual soft limit of 1024 (the hard one unchanged): ftptunnel and
    ftptunnel-server must raise it themselves, or a relay stops at about 500 connections (two descriptors each)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, soft), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# ---- What the processes hold.
def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    fail(f"no {field} for process {pid}")


def reset_peak(pid):
    """Restarts VmHWM at the current RSS, so that the peak of one round can be read afterwards."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Watched:
    def __init__(self, name, proc):
        self.name = name
        self.pid = proc.proc.pid
        self.proc = proc

    def snapshot(self):
        if self.proc.proc.poll() is not None:
            fail(f"{self.name} ended during the load with status {self.proc.proc.returncode}: "
                 + "".join(self.proc.output())[-2000:])
        return descriptors(self.pid), status_kib(self.pid, "VmRSS")


def sanitized(watched):
    """Sanitizer runtimes keep freed memory in quarantine and shadow, so resident memory says nothing there."""
    for w in watched:
        with open(f"/proc/{w.pid}/maps") as f:
            if re.search(r"lib[at]san|libubsan", f.read()):
                return True
        with open(f"/proc/{w.pid}/exe", "rb") as f:
            image = f.read()
        if b"__asan_init" in image or b"__tsan_init" in image:
            return True
    return False


def settle(watched, before):
    """Waits until every process holds exactly the descriptors it held before, or SETTLE_LIMIT passes."""
    deadline = time.monotonic() + SETTLE_LIMIT
    while True:
        now = {w.name: w.snapshot()[0] for w in watched}
        if all(now[w.name] == before[w.name][0] for w in watched) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    time.sleep(0.5)  # let the last frees land before RSS is read
    return {w.name: w.snapshot() for w in watched}


def open_descriptors(w):
    return " ".join(sorted(os.readlink(f"/proc/{w.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{w.pid}/fd")))


def run_rounds(kind, watched, one_round):
    """Runs warm-up rounds, then the measured ones, each the same load, and checks every process after each.

    Descriptors must come back exactly to the count before the first round, after every round.

    Resident memory is compared with its level after the warm-up rounds, not with the cold start: glibc keeps
    freed chunks in its arenas (the main one and one per busy worker thread) and gives back to the system only
    the free top of a heap, so the first rounds' growth stays resident, to be reused by the next (malloc_stats
    showed well under 1 MiB in use after each round while RSS had grown by 20-40 MiB). Once warmed up, a round
    that frees what it took ends within a few MiB of where it began, while a leak of each relay's or session's
    state (its copy buffers alone are 16 KiB) adds many MiB per round. A descriptor leak is caught exactly."""
    warmups = env_int("FTPTUNNEL_STRESS_WARMUP_ROUNDS", 2)
    rounds = env_int("FTPTUNNEL_STRESS_ROUNDS", 1)
    check_rss = not sanitized(watched)
    if not check_rss:
        say("sanitizer runtime found: resident memory is shown, not checked (its quarantine holds freed memory)")
    cold = {w.name: w.snapshot() for w in watched}
    previous = cold
    baseline = cold
    for number in range(1, warmups + rounds + 1):
        measured = number > warmups
        peaks_reset = all(reset_peak(w.pid) for w in watched)
        started = time.monotonic()
        summary, held = one_round()
        elapsed = time.monotonic() - started
        peaks = {w.name: status_kib(w.pid, "VmHWM") if peaks_reset else held[w.name][1] for w in watched}
        after = settle(watched, cold)
        say(f"{kind} round {number} of {warmups + rounds} ({'measured' if measured else 'warm-up'}): {summary}, "
            f"{elapsed:.1f} s")
        problems = []
        for w in watched:
            fds0, rss0 = previous[w.name]
            fds1, rss1 = after[w.name]
            say(f"  {w.name}: descriptors {fds0} before, {held[w.name][0]} while held, {fds1} after; "
                f"RSS {rss0 / KIB:.1f} MiB before, {peaks[w.name] / KIB:.1f} MiB peak, {rss1 / KIB:.1f} MiB after")
            if fds1 != cold[w.name][0]:
                problems.append(f"{w.name} holds {fds1} descriptors after the round, {cold[w.name][0]} before the "
                                f"first: {open_descriptors(w)[:3000]}")
            if measured and check_rss and rss1 * KIB > baseline[w.name][1] * KIB + RSS_MARGIN:
                problems.append(f"{w.name} RSS is {rss1} KiB after the round, {baseline[w.name][1]} KiB after the "
                                f"warm-up: more than {RSS_MARGIN // KIB} KiB above")
        if problems:
            fail("\n".join(problems))
        previous = after
        if number == warmups:
            baseline = after


def fix_mmap_threshold():
    """For the children to come: with glibc's default, the first free of a mapped block raises the mmap threshold
    to its size, and from then on the FTP sessions' 256 KiB transfer buffers are carved out of the arenas, whose
    pages stay resident or not depending on the order in which two hundred sessions happen to end. A fixed
    threshold keeps every block of 128 KiB or more mapped on its own and unmapped when freed, so RSS after a round
    tells what is still held rather than how the last frees fell."""
    tunable = "glibc.malloc.mmap_threshold=131072"
    current = os.environ.get("GLIBC_TUNABLES")
    os.environ["GLIBC_TUNABLES"] = f"{current}:{tunable}" if current else tunable


def held_snapshot(watched):
    return {w.name: w.snapshot() for w in watched}


# ---- The local service behind the tunnelled port.
#
# client -> service: "!QQ" (up, down) | up random bytes | SHA-256 of them
# service -> client: "+" at once | down random bytes | SHA-256 of them | 1 if the up bytes arrived intact, else 0
# The client closes after the verdict; the service then expects end of stream and nothing else. The relay does no
# half-close, so neither side ends its sending before it has read everything.
class ServiceTotals:
    connections = 0
    bytes_in = 0
    bytes_out = 0
    faults = 0


async def serve_one(reader, writer, rng):
    ServiceTotals.connections += 1
    try:
        writer.write(b"+")
        up, down = struct.unpack("!QQ", await reader.readexactly(16))

        async def receive():
            digest = hashlib.sha256()
            left = up
            while left:
                chunk = await reader.read(min(left, 256 * KIB))
                if not chunk:
                    raise EOFError("end of stream inside the payload")
                digest.update(chunk)
                left -= len(chunk)
            ServiceTotals.bytes_in += up
            return digest.digest() == await reader.readexactly(32)

        async def send():
            digest = hashlib.sha256()
            for chunk in random_chunks(rng, down):
                digest.update(chunk)
                writer.write(chunk)
                await writer.drain()
            writer.write(digest.digest())
            ServiceTotals.bytes_out += down

        intact, _ = await asyncio.gather(receive(), send())
        if not intact:
            ServiceTotals.faults += 1
            say(f"FAULT: {up} bytes from the client arrived altered")
        writer.write(b"\x01" if intact else b"\x00")
        await writer.drain()
        rest = await reader.read(1)
        if rest:
            ServiceTotals.faults += 1
            say("FAULT: bytes after the client's last message")
    except (OSError, EOFError, asyncio.IncompleteReadError) as e:
        ServiceTotals.faults += 1
        say(f"FAULT: {type(e).__name__}: {e}")
    finally:
        writer.close()


async def run_service(port, backlog):
    rng = random.Random()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    # 127.0.0.1 only: a wildcard bind would collide with the tunnel server's published 127.0.0.2 port.
    server = await asyncio.start_server(lambda r, w: serve_one(r, w, rng), "127.0.0.1", port, backlog=backlog,
                                        reuse_address=True)
    say("service ready")
    await stop.wait()
    server.close()
    say(f"service totals: {ServiceTotals.connections} connections, {ServiceTotals.bytes_in} bytes in, "
        f"{ServiceTotals.bytes_out} bytes out, {ServiceTotals.faults} faults")


# ---- Relayed connections.
class RelayRound:
    def __init__(self, count, min_bytes, max_bytes, rng):
        self.count = count
        self.sizes = [(rng.randint(min_bytes, max_bytes), rng.randint(min_bytes, max_bytes)) for _ in range(count)]
        self.seeds = [rng.randrange(1 << 32) for _ in range(count)]
        self.opened = 0
        self.all_open = asyncio.Event()
        self.go = asyncio.Event()
        self.bytes_verified = 0

    async def connection(self, i, gate):
        async with gate:  # a bounded number of connections in their set-up at a time
            reader, writer = await asyncio.open_connection(PUBLIC_HOST, SERVICE_PORT)
            if await reader.readexactly(1) != b"+":
                fail(f"connection {i}: wrong greeting")
        self.opened += 1
        if self.opened == self.count:
            self.all_open.set()
        await self.go.wait()
        up, down = self.sizes[i]
        rng = random.Random(self.seeds[i])

        async def send():
            digest = hashlib.sha256()
            writer.write(struct.pack("!QQ", up, down))
            for chunk in random_chunks(rng, up):
                digest.update(chunk)
                writer.write(chunk)
                await writer.drain()
            writer.write(digest.digest())
            await writer.drain()

        async def receive():
            digest = hashlib.sha256()
            left = down
            while left:
                chunk = await reader.read(min(left, 256 * KIB))
                if not chunk:
                    fail(f"connection {i}: end of stream after {down - left} of {down} bytes")
                digest.update(chunk)
                left -= len(chunk)
            if await reader.readexactly(32) != digest.digest():
                fail(f"connection {i}: {down} bytes from the service arrived altered")
            if await reader.readexactly(1) != b"\x01":
                fail(f"connection {i}: the service saw {up} bytes from us arrive altered")

        await asyncio.gather(send(), receive())
        self.bytes_verified += up + down
        return writer

    async def run(self, on_all_open):
        gate = asyncio.Semaphore(64)
        tasks = [asyncio.create_task(self.connection(i, gate)) for i in range(self.count)]
        try:
            done, _ = await asyncio.wait([asyncio.create_task(self.all_open.wait()), *tasks],
                                         timeout=PHASE_LIMIT, return_when=asyncio.FIRST_COMPLETED)
            for t in done:
                t.result()  # a failed connection fails the round
            if not self.all_open.is_set():
                fail(f"only {self.opened} of {self.count} connections opened within {PHASE_LIMIT} s")
            on_all_open()
            started = time.monotonic()
            self.go.set()
            writers = await asyncio.wait_for(asyncio.gather(*tasks), PHASE_LIMIT)
            moved = time.monotonic() - started
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        for w in writers:
            w.close()
        await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)
        return moved


def relay_load():
    n = Scale.connections
    # This process holds n sockets, the service n, ftptunnel 2n (public side and local side of each relay).
    if not raise_descriptor_limit(2 * n + 256):
        return SKIP
    say(f"relayed connections: {n} at once, {Scale.min_bytes}-{Scale.max_bytes} bytes each way, "
        f"seed {Scale.seed}")
    if not harness.port_free("127.0.0.1", SERVICE_PORT):
        fail(f"127.0.0.1:{SERVICE_PORT} is busy")
    fix_mmap_threshold()
    service = harness.Process([sys.executable, os.path.abspath(__file__), "service"])
    server = client = None
    sent_up = 0
    try:
        service.wait_output("service ready")
        with usual_soft_limit():
            server = harness.start_tunnel_server()
            client = harness.start_ftptunnel(ftp=False)
        client.wait_output("Listening at ", 4)
        watched = [Watched("ftptunnel", client), Watched("ftptunnel-server", server)]
        rng = random.Random(Scale.seed)

        def one_round():
            nonlocal sent_up
            state = RelayRound(n, Scale.min_bytes, Scale.max_bytes, rng)
            held = {}
            moved = asyncio.run(state.run(lambda: held.update(held_snapshot(watched))))
            sent_up += sum(up for up, _ in state.sizes)
            # Every relay was running once all greetings had arrived: two descriptors each in ftptunnel.
            least = descriptors_before["ftptunnel"] + 2 * n
            if held["ftptunnel"][0] < least:
                fail(f"ftptunnel held {held['ftptunnel'][0]} descriptors with {n} connections open, expected at "
                     f"least {least}")
            return (f"{n} connections held at once, {state.bytes_verified} bytes verified "
                    f"({state.bytes_verified / MIB:.1f} MiB), {moved:.1f} s moving data"), held

        descriptors_before = {w.name: w.snapshot()[0] for w in watched}
        run_rounds("relay", watched, one_round)
    finally:
        service.stop()
        if client:
            client.stop()
        if server:
            server.stop()
    out = service.output()[0]
    say(out.strip().splitlines()[-1] if out.strip() else "the service printed nothing")
    if "FAULT" in out:
        fail("the service saw faults:\n" + out[-3000:])
    if f" {sent_up} bytes in" not in out:
        fail(f"the service did not count the {sent_up} bytes sent to it")
    return 0


# ---- FTP sessions.
class FtpError(Exception):
    pass


class FtpClient:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    async def reply(self):
        line = (await self.reader.readuntil(b"\r\n")).decode()
        code, sep = line[:3], line[3:4]
        text = line
        while sep == "-":
            line = (await self.reader.readuntil(b"\r\n")).decode()
            text += line
            if line.startswith(code + " "):
                break
        return int(code), text.strip()

    async def command(self, line):
        self.writer.write(line.encode() + b"\r\n")
        return await self.reply()

    async def expect(self, line, code):
        got, text = await self.command(line)
        if got != code:
            raise FtpError(f"{line.split()[0]}: expected {code}, got {text!r}")
        return text


class FtpRound:
    def __init__(self, clients, transfers, sources, directory, rng):
        self.clients = clients
        self.transfers = transfers
        self.sources = sources  # (path, sha256 hex, size)
        self.directory = directory
        self.rng = rng
        self.logged_in = 0
        self.all_in = asyncio.Event()
        self.go = asyncio.Event()
        self.done = 0
        self.all_done = asyncio.Event()
        self.refused_pasv = 0
        self.bytes_verified = 0
        self.retrs = self.stors = 0

    async def passive_port(self, ftp, rng):
        # Three passive ports for every session: a PASV that finds them all held gets 425, as designed. Ask again
        # after a short random pause that grows with each miss up to a cap, so that two hundred sessions do not
        # keep the server busy refusing them, within the phase limit.
        deadline = time.monotonic() + PHASE_LIMIT
        pause = 0.01
        while True:
            code, text = await ftp.command("PASV")
            if code == 227:
                numbers = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", text).groups()
                return int(numbers[4]) * 256 + int(numbers[5])
            if code != 425 or time.monotonic() > deadline:
                raise FtpError(f"PASV: {text!r}")
            self.refused_pasv += 1
            await asyncio.sleep(rng.uniform(pause / 2, pause))
            pause = min(pause * 2, 0.32)

    async def retr(self, ftp, rng, source):
        path, digest, size = source
        port = await self.passive_port(ftp, rng)
        reader, writer = await asyncio.open_connection(PUBLIC_HOST, port)
        await ftp.expect(f"RETR {path}", 150)
        got = hashlib.sha256()
        count = 0
        while True:  # ends at the end of stream; the round's phase limit bounds it
            chunk = await reader.read(256 * KIB)
            if not chunk:
                break
            got.update(chunk)
            count += len(chunk)
        writer.close()
        code, text = await ftp.reply()
        if code != 226:
            raise FtpError(f"RETR {path}: {text!r} after {count} bytes")
        if (count, got.hexdigest()) != (size, digest):
            raise FtpError(f"RETR {path}: {count} bytes arrived altered ({size} sent)")
        self.retrs += 1
        self.bytes_verified += size

    async def stor(self, ftp, rng, path):
        size = rng.randint(Scale.min_bytes, Scale.max_bytes)
        port = await self.passive_port(ftp, rng)
        reader, writer = await asyncio.open_connection(PUBLIC_HOST, port)
        await ftp.expect(f"STOR {path}", 150)
        sent = hashlib.sha256()
        for chunk in random_chunks(rng, size):
            sent.update(chunk)
            writer.write(chunk)
            await writer.drain()
        writer.close()
        await writer.wait_closed()
        code, text = await ftp.reply()
        if code != 226:
            raise FtpError(f"STOR {path}: {text!r}")
        if harness.sha256_file(path) != sent.hexdigest() or os.path.getsize(path) != size:
            raise FtpError(f"STOR {path}: the file on disk differs from the {size} bytes sent")
        self.stors += 1
        self.bytes_verified += size

    async def session(self, i, gate):
        rng = random.Random(self.rng.randrange(1 << 32))
        async with gate:
            reader, writer = await asyncio.open_connection(PUBLIC_HOST, PUBLIC_CONTROL_PORT)
            ftp = FtpClient(reader, writer)
            code, text = await ftp.reply()
            if code != 220:
                raise FtpError(f"greeting: {text!r}")
            await ftp.expect(f"USER {FTP_USER}", 331)
            await ftp.expect(f"PASS {FTP_PASSWORD}", 230)
            await ftp.expect("TYPE I", 200)
        self.logged_in += 1
        if self.logged_in == self.clients:
            self.all_in.set()
        await self.go.wait()
        plan = ["RETR"] * self.transfers + ["STOR"] * self.transfers
        rng.shuffle(plan)
        for j, kind in enumerate(plan):
            if kind == "RETR":
                await self.retr(ftp, rng, rng.choice(self.sources))
            else:
                await self.stor(ftp, rng, os.path.join(self.directory, f"up-{i}-{j}.bin"))
        self.done += 1
        if self.done == self.clients:
            self.all_done.set()
        await self.all_done.wait()  # every control connection stays open until all sessions are through
        code, text = await ftp.command("QUIT")
        if code != 221:
            raise FtpError(f"QUIT: {text!r}")
        writer.close()
        await writer.wait_closed()

    async def run(self, on_all_in):
        gate = asyncio.Semaphore(32)
        tasks = [asyncio.create_task(self.session(i, gate)) for i in range(self.clients)]
        try:
            done, _ = await asyncio.wait([asyncio.create_task(self.all_in.wait()), *tasks], timeout=PHASE_LIMIT,
                                         return_when=asyncio.FIRST_COMPLETED)
            for t in done:
                t.result()
            if not self.all_in.is_set():
                fail(f"only {self.logged_in} of {self.clients} sessions logged in within {PHASE_LIMIT} s")
            on_all_in()
            self.go.set()
            await asyncio.wait_for(asyncio.gather(*tasks), PHASE_LIMIT)
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)


def ftp_load():
    n = Scale.ftp_clients
    # This process holds n control connections and a few data connections; ftptunnel two descriptors per relayed
    # connection and two per FTP session (its connection and its root directory).
    if not raise_descriptor_limit(4 * n + 256):
        return SKIP
    say(f"FTP sessions: {n} at once, {Scale.ftp_transfers} RETR and {Scale.ftp_transfers} STOR each, "
        f"{Scale.min_bytes}-{Scale.max_bytes} bytes per file, seed {Scale.seed}")
    rng = random.Random(Scale.seed)
    with harness.scratch_dir() as directory:
        sources = []
        for k in range(16):
            path = os.path.join(directory, f"source-{k}.bin")
            size = rng.randint(Scale.min_bytes, Scale.max_bytes)
            with open(path, "wb") as f:
                for chunk in random_chunks(rng, size):
                    f.write(chunk)
            sources.append((path, harness.sha256_file(path), size))

        fix_mmap_threshold()
        with harness.tunneled_system() as (server, client):
            watched = [Watched("ftptunnel", client), Watched("ftptunnel-server", server)]
            harness.wait_until(lambda: not harness.port_free("0.0.0.0", 2121), what="the FTP service on 2121")
            descriptors_before = {w.name: w.snapshot()[0] for w in watched}

            def one_round():
                state = FtpRound(n, Scale.ftp_transfers, sources, directory, rng)
                held = {}
                asyncio.run(state.run(lambda: held.update(held_snapshot(watched))))
                # Each session was relayed (two descriptors) and served (one at least) once all were logged in.
                least = descriptors_before["ftptunnel"] + 3 * n
                if held["ftptunnel"][0] < least:
                    fail(f"ftptunnel held {held['ftptunnel'][0]} descriptors with {n} sessions open, expected at "
                         f"least {least}")
                expected = n * Scale.ftp_transfers
                if (state.retrs, state.stors) != (expected, expected):
                    fail(f"{state.retrs} RETR and {state.stors} STOR done, {expected} each expected")
                for name in os.listdir(directory):
                    if name.startswith("up-"):
                        os.unlink(os.path.join(directory, name))
                return (f"{n} sessions logged in at once, {state.retrs} RETR and {state.stors} STOR, "
                        f"{state.bytes_verified} bytes verified ({state.bytes_verified / MIB:.1f} MiB), "
                        f"{state.refused_pasv} PASV answered 425 and asked again"), held

            run_rounds("FTP", watched, one_round)
    return 0


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "service":
        asyncio.run(run_service(SERVICE_PORT, backlog=1024))
        return 0
    started = time.monotonic()
    if mode == "relay":
        status = relay_load()
    elif mode == "ftp":
        status = ftp_load()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    say(f"wall time {time.monotonic() - started:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
