#!/usr/bin/python3
"""Profiles ftptunnel for one scenario and prints where its CPU time goes.

  profile.py SCENARIO [COUNT]     SCENARIO: retr, stor, list, sessions, relay, idle-sessions, idle-relay

The idle scenarios profile memory instead: the PSS growth per mapping while COUNT idle connections
are held open (heap arenas, stacks, the binary), written to results/profile-SCENARIO.txt.

Runs ftptunnel-server and ftptunnel on the fixed ports and drives the scenario with the benchmark's
own clients. With perf (cpu-clock sampling, attached to the ftptunnel process, kernel included) it
writes results/profile-SCENARIO.perf and a flat report beside it. Where perf cannot sample, set
BENCH_PROFILER=callgrind: instruction counts under valgrind, which serialises the threads and lacks
openat2, so only the relay scenarios work there.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402


def mappings(pid):
    """PSS in KiB per mapping of a process, keyed by address range and name."""
    out, current = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):
                current = (parts[0], parts[5] if len(parts) > 5 else "[anonymous]")
                out[current] = 0
            elif parts[0] == "Pss:":
                out[current] = int(parts[1])
    return out


def memory_growth(scenario, count, tunnel, out):
    """Where the PSS of idle connections lands: per mapping, with the thread count."""
    import subprocess as sp
    if scenario == "idle-sessions":
        n = count or 200
        argv = [b.PY, b.LIB / "ftpclient.py", "idle", b.LOCAL, b.FTP_PORT, b.USER, b.PASSWORD, n, 600]
    else:
        n = count or 1000
        argv = [b.PY, b.LIB / "conns.py", "hold", b.PUBLIC, b.HOLD_PORT, n, 600]
    holder = b.PROCS.start("holder", argv, stdin=sp.PIPE, stdout=sp.PIPE)
    if b.wait_line(holder, 30) != "waiting":
        raise b.BenchError("holder did not start; see %s" % (b.LOGS / "holder.log"))
    time.sleep(1.0)
    before = mappings(tunnel.client.pid)
    holder.stdin.write(b"go\n")
    holder.stdin.flush()
    if not b.wait_line(holder, 600).startswith("ready %d" % n):
        raise b.BenchError("holder did not get its connections; see %s" % (b.LOGS / "holder.log"))
    time.sleep(1.0)
    after = mappings(tunnel.client.pid)
    threads = len(os.listdir("/proc/%d/task" % tunnel.client.pid))
    rows = sorted(((after.get(k, 0) - before.get(k, 0), k) for k in set(before) | set(after)), reverse=True)
    total = sum(d for d, _ in rows)
    lines = ["%d idle connections (%s): PSS %+d KiB, %.1f KiB each; %d threads" % (n, scenario, total, total / n,
                                                                                 threads)]
    lines += ["%+8d KiB  %s %s" % (d, k[1], k[0]) for d, k in rows if d][:20]
    text = "\n".join(lines)
    (b.RESULTS / ("profile-%s.txt" % scenario)).write_text(text + "\n")
    print(text)
    return 0


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    scenario = argv[1]
    count = int(argv[2]) if len(argv) > 2 else 0
    b.RESULTS.mkdir(parents=True, exist_ok=True)
    use_perf = os.environ.get("BENCH_PROFILER", "perf") == "perf"
    out = b.RESULTS / ("profile-%s.%s" % (scenario, "perf" if use_perf else "callgrind"))
    if not use_perf:
        b.WRAPPER[:] = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out, "--dump-instr=no"]
    b.OP_TIMEOUT = 600.0
    b.become_subreaper()
    b.check_ports_free([b.FTP_PORT, *b.PASV_PORTS, b.CONTROL_PORT, b.MAPPED_FTP, b.HOLD_PORT])
    with_ftp = scenario not in ("relay", "idle-relay")
    if with_ftp:
        b.FILE_MIB = (count or 1024) if scenario in ("retr", "stor") else 16
        b.LIST_ENTRIES = (count or 10000) if scenario == "list" else 100
        b.prepare_data()
    started = []
    try:
        if scenario == "relay":
            sink = b.PROCS.start("iperf3-server", ["iperf3", "-s", "-B", b.LOCAL, "-p", b.RELAY_PORT])
            b.wait_listening(sink, b.LOCAL, b.RELAY_PORT)
        if scenario == "idle-relay":
            echo = b.PROCS.start("echo-server", [b.PY, b.LIB / "conns.py", "echo", b.LOCAL, b.HOLD_PORT])
            b.wait_listening(echo, b.LOCAL, b.HOLD_PORT)
        tunnel = b.Tunnel(with_ftp=with_ftp, tag="profile")
        perf = None
        if scenario.startswith("idle-"):
            return memory_growth(scenario, count, tunnel, out)
        if use_perf:
            perf = b.PROCS.start("perf", ["perf", "record", "-e", "cpu-clock", "-F", "2999", "-g",
                                          "-p", tunnel.client.pid, "-o", out])
            time.sleep(1.0)
        t0 = time.monotonic()
        if scenario == "retr":
            b.ftp_retr("ftptunnel", b.LOCAL, b.FTP_PORT)
        elif scenario == "stor":
            b.ftp_stor("ftptunnel", b.LOCAL, b.FTP_PORT, "profile")
        elif scenario == "list":
            b.ftp_list("ftptunnel", b.LOCAL, b.FTP_PORT)
        elif scenario == "sessions":
            b.SESSIONS = count or 100
            b.ftp_sessions("ftptunnel", b.LOCAL, b.FTP_PORT)
        elif scenario == "relay":
            b.RELAY_MIB = count or 256
            b.iperf(b.PUBLIC, b.RELAY_PORT)
        else:
            raise b.BenchError("unknown scenario " + scenario)
        b.log("%s driven in %.1f s" % (scenario, time.monotonic() - t0))
        if perf is not None:
            perf.send_signal(2)  # SIGINT: perf writes its data and exits
            perf.wait(timeout=60)
        # SIGTERM ends ftptunnel without running its exit path; callgrind still writes its file then.
        tunnel.stop()
    finally:
        b.PROCS.stop_all()
        if with_ftp:
            import shutil
            shutil.rmtree(b.DATA, ignore_errors=True)
    if use_perf:
        summary = subprocess.run(["perf", "report", "-i", str(out), "--stdio", "--no-children",
                                  "--sort", "dso,symbol", "--percent-limit", "0.5", "-g", "none"],
                                 capture_output=True, text=True, timeout=300).stdout
    else:
        summary = subprocess.run(["callgrind_annotate", "--inclusive=no", str(out)], capture_output=True,
                                 text=True, timeout=120).stdout
    summary = "\n".join(ln.rstrip(" -") for ln in summary.splitlines() if ln.strip() and not ln.startswith("#"))
    (b.RESULTS / ("profile-%s.txt" % scenario)).write_text(summary + "\n")
    print("\n".join(summary.splitlines()[:60]))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except b.BenchError as e:
        b.PROCS.stop_all()
        b.log("error: " + str(e))
        sys.exit(1)
