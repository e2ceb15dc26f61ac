#!/usr/bin/python3
"""Runs the probe build of the program and its peer, a bare WebKitGTK window showing the same
page (bench/bare_window.cpp), in turns, and prints the figures of both and their ratios (see
bench/shell.sh).

The program runs as it does most of its life: paired with the service (the double on
loopback), its panel hidden under the tray icon. The bench pairs a device identity with the
double itself and leaves the session in the keyring, where the program finds it at start.
While the computer is not paired the pairing screen keeps its challenge window inside the
panel, and a tray click then leaves the panel as it is, so an unpaired program would have no
toggle to time and no hidden panel to measure.
"""
import array
import base64
import contextlib
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

import gi

gi.require_version("Secret", "1")
from gi.repository import Gio, GLib, Secret  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOUBLE = os.path.join(ROOT, "tests", "service", "double.py")
PAGE_WAIT = 60.0
EVENT_WAIT = 20.0
CALL_WAIT = 30.0
IDLE_BEFORE_RSS = 10.0
IDLE_CPU = 30.0
ROUNDS = 5
# The keychain item the program keeps its credentials in.
SCHEMA = Secret.Schema.new("dalvene.zaviri.kestrova.GenericPassword", Secret.SchemaFlags.NONE,
                           {"service": Secret.SchemaAttributeType.STRING,
                            "account": Secret.SchemaAttributeType.STRING})
VAULT = {"service": "Kestrova device", "account": "state"}


def figure(name, value, unit):
    print(f"figure {name} {value:.6g} {unit}", flush=True)


def idle_percent(ns):
    """Processor time in nanoseconds over the idle period, as a percent of one core."""
    return 100.0 * ns / 1e9 / IDLE_CPU


def lines(path, event):
    try:
        with open(path) as probe:
            return [entry for entry in map(json.loads, probe) if entry["event"] == event]
    except FileNotFoundError:
        return []


def wait_line(path, event, index, wait):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        found = lines(path, event)
        if len(found) > index:
            return found[index]
        time.sleep(0.01)
    sys.exit(f"shell bench: no {event} line {index}")


def family(pid):
    """The program and every process below it."""
    pids, frontier = [pid], [pid]
    while frontier:
        parent = frontier.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as children:
                kids = [int(k) for k in children.read().split()]
        except OSError:
            kids = []
        pids += kids
        frontier += kids
    return pids


def kib(pid, table, field):
    """A size in KiB from one of the process's tables in /proc; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/{table}") as lines:
            for line in lines:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    return kib(pid, "status", "VmRSS")


def pss_kib(pid):
    """The proportional set: pages shared with other processes count in part."""
    return kib(pid, "smaps_rollup", "Pss")


PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
FRAME_MASK = (1 << 55) - 1


def frames(pid, into):
    """Adds to `into` the physical pages the process has resident (its page map; root only:
    for anyone else the kernel hides the frame numbers). Only mappings with resident pages
    are read, since the JavaScript engine reserves far more address space than it uses."""
    mappings = []
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                first = line.split(None, 1)[0]
                if first == "Rss:":
                    mappings[-1][2] = int(line.split()[1])
                elif "-" in first and not first.endswith(":"):
                    start, end = (int(x, 16) for x in first.split("-"))
                    mappings.append([start, end, 0])
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end, resident in mappings:
                if not resident:
                    continue
                pagemap.seek(start // PAGE_BYTES * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read((end - start) // PAGE_BYTES * 8))
                into.update(entry & FRAME_MASK for entry in entries if entry & PRESENT)
    except OSError:
        pass


def role(pid):
    """"ui", "web" or "network": which of the program's processes this is."""
    try:
        with open(f"/proc/{pid}/comm") as comm:
            name = comm.read().strip()
    except OSError:
        return "ui"
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "ui"


def cpu_ns(pids):
    """Processor time of every thread of the processes so far, in nanoseconds by thread, from
    the scheduler's own account: exact, where the clock ticks of /proc/PID/stat come in steps
    of 10 ms (a tenth of a percent of 30 s is three of them)."""
    times = {}
    for pid in pids:
        try:
            threads = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for thread in threads:
            try:
                with open(f"/proc/{pid}/task/{thread}/schedstat") as schedstat:
                    times[(pid, thread)] = int(schedstat.read().split()[0])
            except OSError:
                pass
    return times


# A connection that belongs to the program but serves no tray item may take calls without
# answering them (one kept by a thread of its own): each is given this long to answer a first click.
FIND_ITEM_MS = 3000
tray_items = {}


def activate(pid, x, y):
    """A click on the tray icon at (x, y), as a tray host sends it. The item is served under the
    program's own connection, found by its process at the first click."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def click(name, wait_ms):
        bus.call_sync(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                      GLib.Variant("(ii)", (x, y)), None, Gio.DBusCallFlags.NONE, wait_ms, None)

    if pid in tray_items:
        click(tray_items[pid], -1)
        return

    def ask_bus(method, parameters, answer):
        return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                             parameters, GLib.VariantType(answer), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]

    # The program's main connection is its first: unique names in the order they were given.
    names = sorted((name for name in ask_bus("ListNames", None, "(as)") if name.startswith(":")),
                   key=lambda name: [int(part) for part in name[1:].split(".")])
    for name in names:
        try:
            if ask_bus("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)") != pid:
                continue
            click(name, FIND_ITEM_MS)
            tray_items[pid] = name
            return
        except GLib.Error:
            continue
    raise RuntimeError(f"no tray item of process {pid} could be clicked")


class Double:
    """The service double on loopback; ends when its standard input closes."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", "-u", DOUBLE], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.ready = json.loads(self.process.stdout.readline())
        self.tls = ssl.create_default_context(cafile=self.ready["ca"])

    def call(self, url, body, headers, tls=None):
        request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json", **headers})
        with urllib.request.urlopen(request, timeout=CALL_WAIT, context=tls) as reply:
            return json.loads(reply.read())

    def pair(self):
        """A new device identity paired with a fresh member who has accepted being watched: the
        program's stored secrets."""
        device_id = str(uuid.uuid4())
        device_key = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
        code = self.call(self.ready["control"] + "/codes", {}, {})["code"]
        body = {"appVersion": "1.0.1", "captcha": "bench", "code": code, "deviceId": device_id,
                "deviceName": "Bench", "model": "Mac", "osVersion": "12"}
        headers = {"X-DEVICE-ID": device_id, "X-DEVICE-KEY": device_key, "Idempotency-Key": str(uuid.uuid4())}
        tokens = self.call(self.ready["base"] + "/pairing/public/1.0/redeem", body, headers, self.tls)
        tokens = tokens["content"]["tokens"]
        headers = {**headers, "Authorization": "Bearer " + tokens["access"], "Idempotency-Key": str(uuid.uuid4())}
        self.call(self.ready["base"] + "/member/public/1.0/acceptance/create", {"watchers": []}, headers, self.tls)
        tokens["user"]["acceptance"] = {**tokens["user"].get("acceptance", {}), "required": False, "watchers": []}
        session = {"access": tokens["access"], "refresh": tokens["refresh"], "user": tokens.get("user"),
                   "accessExpiresAt": tokens["accessExpiresAt"]}
        return {"deviceId": device_id, "deviceKey": device_key, "session": session, "pending": {}}

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=EVENT_WAIT)


@contextlib.contextmanager
def running(executable, env, double):
    """The program started with `env`; it ends, and the double with it, when the block ends."""
    program = subprocess.Popen([executable], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield program
    finally:
        program.terminate()
        program.wait(timeout=10)
        double.stop()


def store_secrets(secrets):
    text = json.dumps(secrets, separators=(",", ":")).encode()
    value = Secret.Value.new(text.decode(), len(text), "application/octet-stream")
    if not Secret.password_store_binary_sync(SCHEMA, VAULT, Secret.COLLECTION_DEFAULT, VAULT["service"], value,
                                             None):
        sys.exit("shell bench: the keyring refused the program's secrets")


def store_consent():
    """The member has seen the consent notice: the dashboard is the panel's page."""
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "dalvene.zaviri.kestrova")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "agent.json"), "w") as saved:
        json.dump({"consentSeen": True, "owner": None, "instantDb": None, "localeSent": None}, saved)


def start_accessibility():
    """The accessibility bus and its registry, running before the program as in a desktop
    session; otherwise the program's first request for the bus would start them."""
    address = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                              "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                             check=True, capture_output=True, text=True, timeout=CALL_WAIT).stdout
    address = address.strip().removeprefix("('").removesuffix("',)")
    subprocess.run(["gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.StartServiceByName",
                    "org.a11y.atspi.Registry", "0"], check=True, stdout=subprocess.DEVNULL, timeout=CALL_WAIT)


def start_portal():
    """The desktop portal, running before the program as in a desktop session: GTK asks it
    for its inhibit interface as the application starts, and the first asking starts it (for
    seconds, on a bus without a desktop's own portal backend: it tries each missing backend in
    turn, which takes longer than gdbus's own 25 s on a busy machine, so the wait is the page's)."""
    subprocess.run(["gdbus", "call", "--session", "--timeout", str(int(PAGE_WAIT)), "--dest",
                    "org.freedesktop.portal.Desktop", "--object-path", "/org/freedesktop/portal/desktop",
                    "--method", "org.freedesktop.DBus.Peer.Ping"],
                   check=True, stdout=subprocess.DEVNULL, timeout=PAGE_WAIT + CALL_WAIT)


def paired_session():
    """A paired program's surroundings: the service double with the session it paired in the
    keyring, the consent seen, the accessibility bus running. Answers the double, the probe
    file, the environment of a peer and that of the program (which also names the double)."""
    probe = os.path.join(tempfile.mkdtemp(), "probe.jsonl")
    double = Double()
    store_secrets(double.pair())
    store_consent()
    start_accessibility()
    env = dict(os.environ, KESTROVA_PROBE_FILE=probe, MESA_SHADER_CACHE_DISABLE="true")
    program_env = dict(env, KESTROVA_PROBE_SERVICE_URL=double.ready["base"],
                       KESTROVA_PROBE_SERVICE_CA=double.ready["ca"])
    return double, probe, env, program_env


def load_average():
    with open("/proc/loadavg") as load:
        return float(load.read().split()[0])


def measure(process, probe, toggle, prefix, marks):
    """The figures of one run, named with `prefix`: the time to the page's first text, then,
    with the window shown at start, hidden, shown and hidden again the way `toggle` does it,
    the resident sizes after 10 s hidden and the processor use over the next 30 s."""
    found = {}

    def put(name, value, unit):
        found[prefix + name] = (value, unit)

    put("start_to_page_ms", wait_line(probe, "page", 0, PAGE_WAIT)["ms"], "ms")
    if marks:
        # Where the time to the page goes, each from the process's start: the loader mapping and
        # linking the libraries, GTK and the session bus until set-up begins, set-up until the
        # page's load is asked for, WebKit's processes starting until the page's document
        # arrives, the page's own files.
        stages = {line["name"]: line["ms"] for line in lines(probe, "mark")}
        for name, mark in (("linked", "loaded"), ("setup", "setup"), ("load", "load"),
                           ("committed", "load-committed"), ("loaded", "load-finished")):
            if mark in stages:
                put(f"start_{name}_ms", stages[mark], "ms")

    # A hiding may be reported more than once, so each toggle waits for a line after its own.
    def click(event):
        seen = len(lines(probe, event))
        at = time.monotonic() * 1000
        toggle()
        return at, wait_line(probe, event, seen, EVENT_WAIT)

    click("unmapped")
    clicked, mapped = click("mapped")
    put("toggle_ms", mapped["monotonicMs"] - clicked, "ms")
    click("unmapped")
    time.sleep(IDLE_BEFORE_RSS)
    processes = family(process.pid)
    sizes = {"ui": 0, "web": 0, "network": 0}
    for pid in processes:
        sizes[role(pid)] += rss_kib(pid)
    put("rss_mb", sum(sizes.values()) / 1024, "MB")
    # What each kind of process holds, for telling where the total goes. The processes map
    # the same libraries (WebKit, the software OpenGL's LLVM), which the resident sizes count
    # once for each; the proportional size counts them once in all.
    for kind, size in sizes.items():
        put(f"rss_{kind}_mb", size / 1024, "MB")
    put("pss_mb", sum(pss_kib(p) for p in processes) / 1024, "MB")
    # The proportional size also depends on what else runs: a page shared with another
    # program counts in part. The union of the resident pages of all the processes, each page
    # once, is what the machine holds for them, whatever else runs.
    resident = set()
    for pid in processes:
        frames(pid, resident)
    resident.discard(0)
    if resident:
        put("union_mb", len(resident) * PAGE_BYTES / 1024 / 1024, "MB")

    before = cpu_ns(processes)
    time.sleep(IDLE_CPU)
    # A thread that ended meanwhile takes its share with it; one that began counts whole.
    used = {"ui": 0, "web": 0, "network": 0}
    for (pid, thread), ns in cpu_ns(family(process.pid)).items():
        used[role(pid)] += ns - before.get((pid, thread), 0)
    put("idle_cpu_pct", idle_percent(sum(used.values())), "%")
    for kind, ns in used.items():
        put(f"idle_cpu_{kind}_pct", idle_percent(ns), "%")
    return found


def run(command, env, probe, toggle, prefix, marks):
    if os.path.exists(probe):
        os.remove(probe)
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure(process, probe, lambda: toggle(process), prefix, marks)
    finally:
        process.terminate()
        process.wait(timeout=EVENT_WAIT)


def main():
    executable, peer, page = sys.argv[1:4]
    rounds = int(os.environ.get("KESTROVA_SHELL_ROUNDS", ROUNDS))
    # The peer's own arguments (--defaults, --tiny), for looking at other ways to set WebKit up.
    peer_arguments = os.environ.get("KESTROVA_SHELL_PEER", "").split()
    double, probe, env, program_env = paired_session()

    def program():
        return run([executable], program_env, probe, lambda p: activate(p.pid, 1000, 0), "shell.", True)

    def bare():
        return run([peer, *peer_arguments, page], env, probe, lambda p: p.send_signal(signal.SIGUSR1),
                   "shell.bare_", False)

    # The program and the peer take turns, the one that goes first changing every round, so a
    # machine that gets busier or quieter weighs on both alike; the ratios are taken within a
    # round.
    table = {}
    try:
        for number in range(rounds):
            found = {"shell.load_avg": (load_average(), "load")}
            for measured in ((program, bare) if number % 2 == 0 else (bare, program)):
                found.update(measured())
            found["shell.start_ratio_vs_bare"] = (found["shell.start_to_page_ms"][0] /
                                                  found["shell.bare_start_to_page_ms"][0], "x")
            if "shell.union_mb" in found and "shell.bare_union_mb" in found:
                found["shell.union_ratio_vs_bare"] = (found["shell.union_mb"][0] / found["shell.bare_union_mb"][0], "x")
            print(f"round {number + 1}: " + ", ".join(f"{name} {value:.4g}" for name, (value, _) in found.items()),
                  flush=True)
            for name, (value, unit) in found.items():
                table.setdefault(name, (unit, []))[1].append(value)
    finally:
        double.stop()
    # The median of the rounds as the figure; the lowest and highest beside it.
    for name, (unit, values) in table.items():
        values.sort()
        figure(name, values[len(values) // 2], unit)
    for name, (unit, values) in table.items():
        print(f"range {name} {values[0]:.4g} / {values[len(values) // 2]:.4g} / {values[-1]:.4g} {unit}")


if __name__ == "__main__":
    main()
