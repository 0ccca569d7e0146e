#!/usr/bin/python3
"""Idle relayed connections for the memory benchmark.

  echo HOST PORT
      a local service that echoes every byte, for as long as it runs.
  hold HOST PORT COUNT DEADLINE
      prints "waiting" and waits for a line on standard input (the caller's cue that
      its baseline is taken); then opens COUNT connections, sends one byte on each and
      waits for its echo, so each is known to be relayed end to end; prints "ready N",
      and holds them until another line arrives or DEADLINE passes.
"""
import asyncio
import sys
import time

BATCH = 50  # connections opened at once; more only queue up in the relays' backlogs


async def echo(host, port):
    async def serve(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, host, port, backlog=1024, reuse_address=True)
    async with server:
        await server.serve_forever()


async def hold(host, port, count, deadline):
    stop = time.monotonic() + deadline
    conns = []

    async def open_one():
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(b"x")
        await writer.drain()
        if await reader.readexactly(1) != b"x":
            raise OSError("wrong echo")
        conns.append(writer)

    loop = asyncio.get_running_loop()
    print("waiting", flush=True)
    await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), deadline)
    try:
        while len(conns) < count:
            left = stop - time.monotonic()
            if left <= 0:
                raise OSError("deadline passed with %d of %d connections open" % (len(conns), count))
            batch = min(BATCH, count - len(conns))
            await asyncio.wait_for(asyncio.gather(*(open_one() for _ in range(batch))), left)
        print("ready %d" % len(conns), flush=True)
        await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), max(0.0, stop - time.monotonic()))
    except asyncio.TimeoutError:
        pass
    finally:
        for w in conns:
            w.close()
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "echo":
        asyncio.run(echo(argv[2], int(argv[3])))
        return 0
    if len(argv) == 6 and argv[1] == "hold":
        return asyncio.run(hold(argv[2], int(argv[3]), int(argv[4]), float(argv[5])))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, asyncio.IncompleteReadError) as e:
        sys.stderr.write("conns: %s\n" % e)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(1)
