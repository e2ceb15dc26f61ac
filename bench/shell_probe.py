#!/usr/bin/env python3
"""Runs the probe build of the program and prints its figures (see bench/shell.sh)."""
import json
import os
import subprocess
import sys
import tempfile
import time

PAGE_WAIT = 60.0
EVENT_WAIT = 20.0
IDLE_BEFORE_RSS = 10.0
IDLE_CPU = 30.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def figure(name, value, unit):
    print(f"figure {name} {value:.6g} {unit}", flush=True)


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


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def activate(pid, x, y):
    subprocess.run(["gdbus", "call", "--session", "--dest", f"org.kde.StatusNotifierItem-{pid}-1",
                    "--object-path", "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate",
                    str(x), str(y)], check=True, stdout=subprocess.DEVNULL)


def main():
    executable = sys.argv[1]
    folder = tempfile.mkdtemp()
    probe = os.path.join(folder, "probe.jsonl")
    env = dict(os.environ, KESTROVA_PROBE_FILE=probe, NO_AT_BRIDGE="1", MESA_SHADER_CACHE_DISABLE="true",
               # Loopback only: a closed port, so the service is simply unreachable.
               KESTROVA_PROBE_SERVICE_URL="https://127.0.0.1:9")
    program = subprocess.Popen([executable], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        page = wait_line(probe, "page", 0, PAGE_WAIT)
        figure("shell.start_to_page_ms", page["ms"], "ms")

        # Shown at start: one click hides it, the next shows it; the time to the mapping counts.
        activate(program.pid, 1000, 0)
        wait_line(probe, "unmapped", 0, EVENT_WAIT)
        clicked = time.monotonic() * 1000
        activate(program.pid, 1000, 0)
        mapped = wait_line(probe, "mapped", 1, EVENT_WAIT)
        figure("shell.toggle_ms", mapped["monotonicMs"] - clicked, "ms")

        activate(program.pid, 1000, 0)
        wait_line(probe, "unmapped", 1, EVENT_WAIT)
        time.sleep(IDLE_BEFORE_RSS)
        processes = family(program.pid)
        figure("shell.rss_mb", sum(rss_kib(p) for p in processes) / 1024, "MB")

        before = sum(cpu_ticks(p) for p in processes)
        time.sleep(IDLE_CPU)
        after = sum(cpu_ticks(p) for p in family(program.pid))
        figure("shell.idle_cpu_pct", 100.0 * (after - before) / CLOCK_TICKS / IDLE_CPU, "%")
    finally:
        program.terminate()
        program.wait(timeout=10)


if __name__ == "__main__":
    main()
