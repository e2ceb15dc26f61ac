"""A raw websocket and TLS peer for the realtime client's tests.

Serves one loopback port, plain or TLS (with a CA made for this run, written into the folder
given by --ca-dir). Prints the port on its first line of output and serves until killed.

A websocket client picks a behaviour by the request path; a stream test instead sends one
command line ("echo", "eof", "clean", "two", "silent") before anything else.
"""

import argparse
import asyncio
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import ssl
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def make_tls(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
    later = now + datetime.timedelta(days=1)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "realtime test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now).not_valid_after(later)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(later)
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    cert_file = os.path.join(folder, "server.pem")
    key_file = os.path.join(folder, "server.key")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)
    return context


def frame(opcode, payload=b"", fin=True, mask=False, rsv=0):
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        key = b"\x01\x02\x03\x04"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def fragmented(count, size):
    """One text message of `count` fragments of `size` bytes each."""
    piece = b"x" * size
    if count == 1:
        return frame(0x1, piece)
    return (frame(0x1, piece, fin=False) + frame(0x0, piece, fin=False) * (count - 2) +
            frame(0x0, piece))


def query_numbers(path):
    """The numbers of a query such as "count=3&size=1&ticket=t" ({"count": 3, "size": 1})."""
    query = path.partition("?")[2]
    return {name: int(value) for name, _, value in
            (item.partition("=") for item in query.split("&")) if value.isdigit()}


def close_payload(code=None):
    return b"" if code is None else struct.pack(">H", code)


async def read_frame(reader):
    """One client frame: (opcode, payload, was masked)."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    masked = bool(b1 & 0x80)
    key = await reader.readexactly(4) if masked else b"\0\0\0\0"
    data = await reader.readexactly(n)
    return b0 & 0x0F, bytes(b ^ key[i % 4] for i, b in enumerate(data)), masked


def answer(key, accept=None, extra=b""):
    accept = accept or base64.b64encode(hashlib.sha1(key + GUID).digest())
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n" + extra + b"\r\n")


async def websocket(reader, writer, request):
    head = request.split(b"\r\n")
    path = head[0].split(b" ")[1].decode()
    key = next(line.split(b":", 1)[1].strip() for line in head
               if line.lower().startswith(b"sec-websocket-key:"))
    hello = frame(0x1, b'{"type":"hello"}')
    behaviour = path.split("?")[0].lstrip("/")
    if behaviour == "bad-accept":
        writer.write(answer(key, accept=b"AAAAAAAAAAAAAAAAAAAAAAAAAAA="))
    elif behaviour == "extension":
        writer.write(answer(key, extra=b"Sec-WebSocket-Extensions: permessage-deflate\r\n"))
    elif behaviour == "refuse":
        writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    elif behaviour == "early":
        # The answer and the first frame in one write.
        writer.write(answer(key) + hello)
    elif behaviour == "split":
        data = answer(key) + hello + frame(0x1, b'{"type":"second"}')
        for i in range(len(data)):
            writer.write(data[i:i + 1])
            await writer.drain()
            await asyncio.sleep(0.001)
    elif behaviour == "target":
        writer.write(answer(key) + frame(0x1, path.encode()))
    else:
        writer.write(answer(key))
    await writer.drain()
    if behaviour in ("bad-accept", "extension", "refuse", "early", "split", "target"):
        await hold(reader, writer)
        return
    if behaviour == "echo":
        # Echoes text messages; an unmasked client frame is a protocol error.
        while True:
            opcode, data, masked = await read_frame(reader)
            if not masked:
                writer.write(frame(0x8, close_payload(1002)))
            elif opcode == 0x1:
                writer.write(frame(0x1, data))
            elif opcode == 0x8:
                writer.write(frame(0x8, data))
                await writer.drain()
                return
            await writer.drain()
    elif behaviour == "fragmented":
        writer.write(frame(0x1, b'{"ty', fin=False) + frame(0x9, b"mid") +
                     frame(0x0, b'pe":"whole"}'))
    elif behaviour == "ping":
        writer.write(frame(0x9, b"are you there"))
        await writer.drain()
        opcode, data, masked = await read_frame(reader)
        writer.write(frame(0x1, ("pong %s %s" % (opcode == 0xA and data == b"are you there",
                                                 masked)).encode()))
    elif behaviour == "close-code":
        writer.write(frame(0x8, close_payload(4001)))
    elif behaviour == "close-nocode":
        writer.write(frame(0x8))
    elif behaviour == "oversize":
        writer.write(frame(0x2, b"x" * ((1 << 20) + 1)))
    elif behaviour == "masked":
        writer.write(frame(0x1, b"hidden", mask=True))
    elif behaviour == "service":
        # What the service pushes once a session is up.
        writer.write(frame(0x1, b'{"type":"ready"}'))
        await writer.drain()
        opcode, data, masked = await read_frame(reader)
        alert = {"type": "alert.new", "data": {"userId": "member-7", "id": data.decode(),
                                                "severity": "high", "type": "posture"}}
        for message in (alert, alert,
                        {"type": "alert.new", "data": {"userId": "member-8", "id": "other"}},
                        {"type": "alert.new", "data": {"userId": "member-7", "id": "i1",
                                                       "severity": "info"}},
                        {"type": "live.demand", "data": {"active": True,
                                                         "expiresAt": "2099-01-01T00:00:00Z"}},
                        {"type": "unknown"}):
            writer.write(frame(0x1, json.dumps(message).encode()))
        writer.write(b"not json" and frame(0x1, b"not json"))
        writer.write(frame(0x8, close_payload(1000)))
    elif behaviour == "long-ping":
        writer.write(frame(0x9, b"p" * 126))
    elif behaviour == "fragments":
        # One message of ?count= fragments of ?size= bytes.
        numbers = query_numbers(path)
        writer.write(fragmented(numbers["count"], numbers["size"]))
    elif behaviour == "flood":
        # Messages of ?size= bytes in fragments of ?fragment= bytes (1 by default), one after
        # another, until the client goes away or, with ?messages=, until that many were sent.
        numbers = query_numbers(path)
        piece = numbers.get("fragment", 1)
        message = fragmented(numbers["size"] // piece, piece)
        left = numbers.get("messages", -1)
        client = asyncio.ensure_future(hold(reader, writer))
        while left != 0 and not client.done() and not writer.transport.is_closing():
            writer.write(message)
            await writer.drain()
            left -= 1
            # A write on a connection the client dropped may not suspend: let the reader run.
            await asyncio.sleep(0)
        writer.write(frame(0x8, close_payload(1000)))
        await writer.drain()
        await client
        return
    await writer.drain()
    await hold(reader, writer)


async def hold(reader, writer):
    """Answers nothing more; reports the client's frames as they come, until it goes away."""
    try:
        while True:
            opcode, data, masked = await read_frame(reader)
            if opcode == 0x8:
                writer.write(frame(0x8, data))
                await writer.drain()
                return
    except (asyncio.IncompleteReadError, ConnectionError):
        return


async def stream(reader, writer, command):
    if command == b"echo":
        while True:
            line = await reader.readline()
            if not line:
                return
            writer.write(line)
            await writer.drain()
    elif command == b"eof":
        writer.write(b"bye\n")
        await writer.drain()
        writer.transport.abort()
    elif command == b"clean":
        writer.write(b"bye\n")
        await writer.drain()
        writer.close()
        await writer.wait_closed()
    elif command == b"two":
        writer.write(b"first\n")
        writer.write(b"second\n")
        await writer.drain()
        await reader.read()
    else:
        await reader.read()


async def serve(reader, writer):
    try:
        first = await reader.readuntil(b"\n")
        if first.startswith(b"GET "):
            request = first + await reader.readuntil(b"\r\n\r\n")
            await websocket(reader, writer, request)
        else:
            await stream(reader, writer, first.strip())
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ssl.SSLError):
        pass
    finally:
        if not writer.is_closing():
            writer.transport.abort()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ca-dir")
    args = parser.parse_args()
    context = make_tls(args.ca_dir) if args.ca_dir else None
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
