#!/usr/bin/env python3
"""A registry that hangs, in front of a real one.

Usage: gate.py <upstream port> <hang file>
Listens on a loopback port of its own (printed as the first line of standard
output). While <hang file> exists, a connection is accepted and never
answered: what the client sends is read and dropped, as a registry that hangs
mid-way does. Otherwise the connection is relayed to 127.0.0.1:<upstream
port>. Each held connection is logged ("held N") on standard output. Ends on
SIGTERM.
"""

import asyncio
import os
import sys


async def main(upstream_port, hang_file):
    held = 0

    async def pump(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def serve(reader, writer):
        nonlocal held
        if os.path.exists(hang_file):
            held += 1
            print(f"held {held}", flush=True)
            try:
                while await reader.read(65536):
                    pass
            except ConnectionError:
                pass
            writer.close()
            return
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
