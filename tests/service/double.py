#!/usr/bin/python3
"""The service double: the backend service on loopback, over TLS with a CA made for this run.

Started by a test, it prints one JSON line on standard output once every port listens:

  {"event": "ready", "base": "https://127.0.0.1:PORT", "ca": "/tmp/.../ca.pem",
   "control": "http://127.0.0.1:PORT", "websocket": "wss://127.0.0.1:PORT/realtime/socket",
   "faults": {"refused": PORT, "silent": PORT, ...}, "pid": PID}

and runs until its standard input closes, or until SIGTERM or SIGINT. With --dev it is the
service of a local run of the application: it also makes a pairing code, adds it to the
ready line as "code", prints a short note for people on standard error, only accepts
captcha tokens that its own challenge page handed out, writes one line per request on standard
error, and ignores its standard input.
"""

import argparse
import asyncio
import json
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import rawfaults  # noqa: E402
import tlsca  # noqa: E402
from service import SOCKET_PATH, Service, reset  # noqa: E402

HOST = "127.0.0.1"
# How long open connections (kept alive, held, upgraded) may take to end at exit.
SHUTDOWN_GRACE = 0.5


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dev", action="store_true",
                        help="run as the service of a local run and print a pairing code")
    parser.add_argument("--port", type=int, default=0, help="API port (default: any free one)")
    parser.add_argument("--control-port", type=int, default=0,
                        help="control port (default: any free one)")
    parser.add_argument("--dir", help="folder for the CA and keys (kept); default: a temporary "
                        "folder removed at exit")
    parser.add_argument("--envelope", choices=("http", "envelope"), default="http",
                        help="how failures are answered: in the HTTP status, or in the "
                        "envelope of an HTTP 200 reply")
    parser.add_argument("--captcha", choices=("any", "issued"), default=None,
                        help="which captcha tokens pass (default: any, issued with --dev)")
    parser.add_argument("--state", help="a file that keeps the service's store across runs: read "
                        "at start when it exists, written at exit")
    parser.add_argument("--keep-stdin", action="store_true",
                        help="do not stop when standard input closes")
    return parser.parse_args(argv)


async def start_site(app, port, ssl_context=None):
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    # The port can be taken again at once by a restarted double, despite connections of the
    # last run in TIME_WAIT (the kernel asks both runs for the option); a second listener on it
    # is still refused.
    site = web.TCPSite(runner, HOST, port, ssl_context=ssl_context, reuse_address=True,
                       shutdown_timeout=SHUTDOWN_GRACE)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]
    return runner, bound


def watch_stdin(loop, stop):
    """Stops the run when standard input reaches its end (the parent has gone)."""
    fd = sys.stdin.fileno()

    def readable():
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        if not data:
            loop.remove_reader(fd)
            stop.set()
    loop.add_reader(fd, readable)


async def run(options):
    folder = options.dir or tempfile.mkdtemp(prefix="kestrova-double-")
    os.makedirs(folder, exist_ok=True)
    runners = []
    faults = None
    service = None
    try:
        authority = tlsca.make_authority(folder)
        captcha = options.captcha or ("issued" if options.dev else "any")
        journal = (lambda line: print(line, file=sys.stderr, flush=True)) if options.dev else None
        service = Service(captcha=captcha, envelope=options.envelope, journal=journal)
        if options.state and os.path.exists(options.state):
            service.load_state(options.state)
        api, api_port = await start_site(service.api_app(), options.port,
                                         authority.server_context())
        runners.append(api)
        control, control_port = await start_site(service.control_app(), options.control_port)
        runners.append(control)
        faults = rawfaults.FaultServers(authority.server_context(), HOST)
        fault_ports = await faults.start()

        base = f"https://{HOST}:{api_port}"
        ready = {
            "event": "ready",
            "base": base,
            "ca": authority.ca_file,
            "control": f"http://{HOST}:{control_port}",
            "websocket": f"wss://{HOST}:{api_port}{SOCKET_PATH}",
            "faults": fault_ports,
            "pid": os.getpid(),
        }
        if options.dev:
            made = service.make_code()
            ready["code"] = made["code"]
            print(f"service double at {base}\n"
                  f"  CA file:      {authority.ca_file}\n"
                  f"  control:      {ready['control']} (POST /codes for another code)\n"
                  f"  pairing code: {made['code']} (single use, valid until "
                  f"{made['expiresAt']})", file=sys.stderr, flush=True)
        print(json.dumps(ready), flush=True)

        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        for number in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(number, stop.set)
        if not (options.dev or options.keep_stdin):
            watch_stdin(loop, stop)
        await stop.wait()
    finally:
        if service is not None:
            service.release_holds()
            if options.state:
                service.save_state(options.state)
            for connection in list(service.sockets.values()):
                reset(connection["transport"])
        if faults is not None:
            await faults.stop()
        for runner in reversed(runners):
            await runner.cleanup()
        if not options.dir:
            shutil.rmtree(folder, ignore_errors=True)


def main(argv=None):
    options = parse_arguments(sys.argv[1:] if argv is None else argv)
    asyncio.run(run(options))


if __name__ == "__main__":
    main()
