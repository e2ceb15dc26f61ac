#!/usr/bin/python3
"""The panel's first text in its own engine, beside the least WebKitGTK can show (see
bench/page.sh).

The probe build of the program starts paired (the session in the keyring, the consent seen), so
its panel opens on the dashboard; its peer, the bare WebKitGTK window of bench/bare_window.cpp,
shows a two-line page (--tiny). Both report when their web view was made and the first frame
that draws the page's text (the dashboard's, for the program). They take turns over several
rounds (KESTROVA_FIRST_RENDER_ROUNDS, 7 by default), the one that goes first changing every
round, and each figure is the median of the rounds:

  page.first_render_ms               the program: from its web view's making to the dashboard's
                                     first drawn text
  page.tiny_first_render_ms          the peer: from its web view's making to its first text
  page.first_render_ratio_vs_tiny    the two in each round, divided
  page.panel_first_render_ms         the program from the set-up's making of the panel, where the
                                     web view was made before it was made as GTK starts (its web
                                     process launching meanwhile); and its ratio to the peer's,
  page.panel_first_render_ratio_vs_tiny
  page.start_first_render_ms         the program from its process's start, for comparison
  page.tiny_start_first_render_ms    the peer from its process's start
  page.first_render_load_avg         the load average as each round began

Where the program's time goes, stage by stage (the page's own times, from its navigation's
start, beside the shell's marks):

  page.first_render_launch_ms        the web view's making to its load's start: the web process
                                     launched and the page's navigation begun
  page.first_render_document_ms      the navigation's start to the document received
  page.first_render_scripts_ms       the document to DOMContentLoaded: the entry script fetched,
                                     parsed and run
  page.first_render_start_ms         DOMContentLoaded to the screen's text in the document: the
                                     first loads (bridge answers, the screen's module, the font),
                                     the first render and its commit (with the layout its effects
                                     ask for)
  page.first_render_frame_ms         that text to the frame that draws it

A "range" line after the figures gives the lowest, the median and the highest of each.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_probe import EVENT_WAIT, PAGE_WAIT, figure, load_average, lines, paired_session, start_portal, wait_line  # noqa: E402

ROUNDS = 7


def first_text(command, env, probe, screen, marks):
    """Starts `command`, waits for its first drawn text (of `screen`, when given) and ends it:
    the milliseconds from each of the `marks` to that text, and from the process's start."""
    if os.path.exists(probe):
        os.remove(probe)
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        drawn = wait_line(probe, "drawn", 0, PAGE_WAIT)
        if screen is not None and drawn.get("screen") != screen:
            sys.exit(f"first render bench: the first screen drawn was {drawn.get('screen')!r}, not {screen!r}")
        made = {line.get("name"): line["monotonicMs"] for line in lines(probe, "mark")}
        missing = [mark for mark in marks if mark not in made]
        if missing:
            sys.exit(f"first render bench: no {missing[0]} mark")
        return [drawn["monotonicMs"] - made[mark] for mark in marks] + [drawn["ms"]], drawn, made
    finally:
        process.terminate()
        process.wait(timeout=EVENT_WAIT)


def main():
    executable, peer = sys.argv[1:3]
    rounds = int(os.environ.get("KESTROVA_FIRST_RENDER_ROUNDS", ROUNDS))
    double, probe, env, program_env = paired_session()
    start_portal()

    def program():
        (made, panel, started), drawn, marks = first_text([executable], program_env, probe, "dashboard", ("view", "panel"))
        found = {"page.first_render_ms": made, "page.panel_first_render_ms": panel, "page.start_first_render_ms": started}
        if "load-started" in marks:
            found["page.first_render_launch_ms"] = marks["load-started"] - marks["view"]
        page = [drawn.get(name) for name in ("documentMs", "scriptsMs", "textMs", "frameMs")]
        if None not in page:
            found["page.first_render_document_ms"] = page[0]
            found["page.first_render_scripts_ms"] = page[1] - page[0]
            found["page.first_render_start_ms"] = page[2] - page[1]
            found["page.first_render_frame_ms"] = page[3] - page[2]
        return found

    def tiny():
        (made, started), _, _ = first_text([peer, "--tiny"], env, probe, None, ("view",))
        return {"page.tiny_first_render_ms": made, "page.tiny_start_first_render_ms": started}

    table = {}
    try:
        for number in range(rounds):
            found = {"page.first_render_load_avg": load_average()}
            for measured in ((program, tiny) if number % 2 == 0 else (tiny, program)):
                found.update(measured())
            for figure_name in ("page.first_render", "page.panel_first_render"):
                found[figure_name + "_ratio_vs_tiny"] = found[figure_name + "_ms"] / found["page.tiny_first_render_ms"]
            print(f"round {number + 1}: " + ", ".join(f"{name} {value:.4g}" for name, value in found.items()), flush=True)
            for name, value in found.items():
                table.setdefault(name, []).append(value)
    finally:
        double.stop()
    for name, values in table.items():
        values.sort()
        unit = "x" if name.endswith("_vs_tiny") else "load" if name.endswith("load_avg") else "ms"
        figure(name, values[len(values) // 2], unit)
    for name, values in table.items():
        print(f"range {name} {values[0]:.4g} / {values[len(values) // 2]:.4g} / {values[-1]:.4g}")


if __name__ == "__main__":
    main()
