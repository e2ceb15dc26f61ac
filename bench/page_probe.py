#!/usr/bin/python3
"""The panel page's cost while it waits on the pairing screen (see bench/page.sh).

The probe build of the program starts unpaired against the service double, so the panel shows
the pairing screen with the double's challenge in its captcha window, waiting for the user's
click: the challenge "interactive", its window placed over the slot. Nothing happens then for
30 s, and the processor time the program's web processes take meanwhile is the figure:

  page.pairing_idle_cpu_pct   percent of one core, all web processes of the program together

The web process of the panel's page and the captcha window's own are also printed apart
(page.pairing_idle_cpu_web<N>_pct, largest first).
"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_probe import IDLE_CPU, PAGE_WAIT, Double, cpu_ns, family, figure, idle_percent, lines, role, running, wait_line  # noqa: E402

# How long the challenge may take to reach its "interactive" state, and how often it is asked.
CHALLENGE_WAIT = 120.0
POLL = 0.25


class Probe:
    """The probe's files: its report, and the scripts the bench asks it to run in the page."""

    def __init__(self, folder):
        self.report = os.path.join(folder, "probe.jsonl")
        self.requests = os.path.join(folder, "scripts.jsonl")
        open(self.requests, "w").close()
        self.next_id = 1

    def run(self, script, wait):
        """The awaited value of `script` (the body of an async function) in the panel's page."""
        request_id = self.next_id
        self.next_id += 1
        seen = len(lines(self.report, "script"))
        with open(self.requests, "a") as requests:
            requests.write(json.dumps({"id": request_id, "script": script}) + "\n")
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            for answer in lines(self.report, "script")[seen:]:
                if answer.get("id") == request_id:
                    return answer.get("result")
            time.sleep(0.01)
        sys.exit(f"page bench: the probe did not run script {request_id}")


def main():
    executable = sys.argv[1]
    folder = tempfile.mkdtemp()
    probe = Probe(folder)
    double = Double()
    env = dict(os.environ, KESTROVA_PROBE_FILE=probe.report, KESTROVA_PROBE_SCRIPTS=probe.requests,
               MESA_SHADER_CACHE_DISABLE="true", KESTROVA_PROBE_SERVICE_URL=double.ready["base"],
               KESTROVA_PROBE_SERVICE_CA=double.ready["ca"])
    with running(executable, env, double) as program:
        wait_line(probe.report, "page", 0, PAGE_WAIT)
        deadline = time.monotonic() + CHALLENGE_WAIT
        state = None
        while state != "interactive":
            if time.monotonic() > deadline:
                sys.exit(f"page bench: the challenge stayed {state!r} on the pairing screen")
            time.sleep(POLL)
            state = probe.run("return document.querySelector('[data-screen=pairing] [data-captcha]')"
                              "?.dataset.captcha ?? null", PAGE_WAIT)
        # The placeholder's opening and the window's first placement are over.
        time.sleep(2)

        processes = [pid for pid in family(program.pid) if role(pid) == "web"]
        before = cpu_ns(processes)
        time.sleep(IDLE_CPU)
        used = {pid: 0 for pid in processes}
        for (pid, thread), ns in cpu_ns(processes).items():
            used[pid] += ns - before.get((pid, thread), 0)
        used = sorted(used.values(), reverse=True)
        figure("page.pairing_idle_cpu_pct", idle_percent(sum(used)), "%")
        for index, ns in enumerate(used, 1):
            figure(f"page.pairing_idle_cpu_web{index}_pct", idle_percent(ns), "%")


if __name__ == "__main__":
    main()
