"""An HTTPS proxy for the engine's tests: it answers every CONNECT with the status given by
--status. 200 opens the tunnel to the target; any other status refuses it with a reply that
looks like the service's own (an envelope, Retry-After, the status 426 included), which the
client must not take for the service's.

Prints its loopback port on its first line of output and serves until killed.
"""

import argparse
import asyncio
import json

REASONS = {200: b"Connection established", 403: b"Forbidden",
           407: b"Proxy Authentication Required", 426: b"Upgrade Required"}


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def serve(reader, writer, status):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        method, target, _ = head.split(b"\r\n")[0].split(b" ", 2)
        if method != b"CONNECT" or status != 200:
            code = status if method == b"CONNECT" else 405
            body = json.dumps({"code": code, "message": "refused by the proxy", "content": None,
                               "errors": {"messageKey": "proxy.refused",
                                          "errorCode": "90001"}}).encode()
            writer.write(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\nRetry-After: 30\r\nUpgrade: TLS/1.3\r\n"
                         b"Connection: close\r\n\r\n" % (code, REASONS.get(code, b"Refused"),
                                                         len(body)) + body)
            await writer.drain()
            writer.close()
            await writer.wait_closed()
            return
        host, port = target.rsplit(b":", 1)
        upstream_reader, upstream_writer = await asyncio.open_connection(host.decode(),
                                                                         int(port))
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await asyncio.gather(pipe(reader, upstream_writer), pipe(upstream_reader, writer))
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
        writer.transport.abort()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", type=int, required=True)
    args = parser.parse_args()
    server = await asyncio.start_server(lambda r, w: serve(r, w, args.status), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
