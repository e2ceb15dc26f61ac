"""Servers that fail at the transport level, one loopback port per way of failing.

Every port but "refused", "silent", "not_tls" and "reset_at_connect" speaks TLS with the
run's certificate, so an https client gets past the handshake and meets the failure where
the name says:

- refused: a bound port nobody listens on; connecting is refused.
- connect_timeout: a port whose queue of waiting connections is full, so the handshake of a
  new connection is never answered and connecting times out.
- silent: accepts the connection and never sends a byte (the TLS handshake never ends).
- reset_at_connect: accepts and resets the connection at once, before any request.
- not_tls: answers plain text at once, so the TLS handshake fails.
- tls_silent: completes the handshake, reads the request and never answers.
- reset: reads the request, then resets the connection without a reply.
- stall: reads the request, sends a status line and headers announcing a body, then stalls.
- garbage: reads the request, answers bytes that are not HTTP and closes.
- trailer: reads the request, answers 429 with "Retry-After: 7" in chunks whose trailer says
  "Retry-After: 60", and closes.
- trailer_only: the same without the header: only the trailer names a wait.
"""

import asyncio
import socket

from service import reset

PLAIN_MODES = ("silent", "reset_at_connect", "not_tls")
TLS_MODES = ("tls_silent", "reset", "stall", "garbage", "trailer", "trailer_only")
BUSY = (b'{"code":429,"message":"busy","content":null,'
        b'"errors":{"messageKey":"service.busy","errorCode":""}}')
HEADER_LIMIT = 64 * 1024


class FaultServers:
    def __init__(self, tls_context, host="127.0.0.1"):
        self.tls_context = tls_context
        self.host = host
        self.ports = {}
        self.servers = []
        self.refused = None
        self.full = []
        self.writers = set()

    async def start(self):
        self.refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.refused.bind((self.host, 0))
        self.ports["refused"] = self.refused.getsockname()[1]
        self.ports["connect_timeout"] = self.fill_queue()
        for mode in PLAIN_MODES + TLS_MODES:
            context = self.tls_context if mode in TLS_MODES else None
            server = await asyncio.start_server(self.handler(mode), self.host, 0, ssl=context)
            self.servers.append(server)
            self.ports[mode] = server.sockets[0].getsockname()[1]
        return self.ports

    async def stop(self):
        for server in self.servers:
            server.close()
        for writer in list(self.writers):
            writer.transport.abort()
        for server in self.servers:
            await server.wait_closed()
        if self.refused is not None:
            self.refused.close()
        for sock in self.full:
            sock.close()

    def fill_queue(self):
        """A listening port with a backlog of 0 and one connection it never accepts: the
        kernel drops the handshakes of every later connection."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((self.host, 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        filler = socket.create_connection((self.host, port), timeout=10)
        self.full = [listener, filler]
        return port

    def handler(self, mode):
        async def serve(reader, writer):
            self.writers.add(writer)
            try:
                await self.serve(mode, reader, writer)
            except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                    OSError, ValueError):
                pass
            finally:
                self.writers.discard(writer)
                writer.transport.abort()
        return serve

    async def serve(self, mode, reader, writer):
        if mode == "reset_at_connect":
            reset(writer.transport)
            return
        if mode == "not_tls":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno")
            await writer.drain()
            await reader.read()
            return
        if mode == "silent":
            await reader.read()
            return
        await read_request(reader)
        if mode == "reset":
            reset(writer.transport)
            return
        if mode == "stall":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 4096\r\n\r\n{\"code\":200,")
            await writer.drain()
        elif mode == "garbage":
            writer.write(b"\x00\x17garbage that is not HTTP\xff\xfe\r\n\r\n")
            await writer.drain()
            return
        elif mode in ("trailer", "trailer_only"):
            header = b"Retry-After: 7\r\n" if mode == "trailer" else b""
            writer.write(b"HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n" +
                         header + b"Trailer: Retry-After\r\nTransfer-Encoding: chunked\r\n"
                         b"Connection: close\r\n\r\n" + b"%x\r\n" % len(BUSY) + BUSY +
                         b"\r\n0\r\nRetry-After: 60\r\n\r\n")
            writer.close()
            await writer.wait_closed()
            return
        # tls_silent and stall: hold the connection until the client gives up.
        await reader.read()


async def read_request(reader):
    """Reads one HTTP request: its head and a body of Content-Length bytes."""
    head = await reader.readuntil(b"\r\n\r\n")
    if len(head) > HEADER_LIMIT:
        return
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    if length:
        await reader.readexactly(length)
