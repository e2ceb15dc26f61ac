#!/usr/bin/python3
"""A WebKitGTK view of the panel's size for the page's end-to-end runs.

The panel shows the page in WebKitGTK 4.1, so the layout runs look at it there too: this is
one 400 x 640 web view in a window of its own, on whatever display DISPLAY names (the runs
start it under tests/support/with_display.sh), with WebKit's default settings as the panel
has them, painted as the panel paints on this computer (see `paint_as_the_panel`). Its window has the keyboard focus, as the panel has while it is shown: WebKit
treats a focused page differently (it scrolls a focused field into view, keys reach it). The
driver (webkit.mjs) talks to it in JSON lines, one request on standard input, one answer on
standard output, each answer carrying the request's "id":

  {"op": "reset", "settings": {...}}   forgets every stored datum, and before each page's own
                                       scripts stores `settings` once as the page's settings
                                       (local storage "kestrova.<key>")
  {"op": "open", "url": ...}           loads the address; answered once it has loaded
  {"op": "script", "body": ..., "arg": ...}
                                       runs `body` as an async function of `arg` in the page;
                                       answered with {"result": its awaited value as JSON}
  {"op": "key", "key": ...}            presses and releases a key (an X key name: "Tab",
                                       "Escape") as the keyboard would; answered once it is
                                       sent (the page counts what it handled in
                                       `window.__runnerKeys`, see PRELUDE)
  {"op": "snapshot", "path": ...}      writes what the view shows as a PNG

A failed request is answered with {"error": text}; when the view's web process ended while the
request ran, the text says so and why. The page never leaves its address and opens
no other window. The runner ends when its input closes.
"""

import json
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

WIDTH, HEIGHT = 400, 640
XDOTOOL = "/usr/bin/xdotool"
# Sending one key takes a moment; the bound only has to hold on a busy machine.
KEY_WAIT_S = 60

# Runs before the page's own scripts: stores the settings once per reset (the session flag
# survives reloads), keeps the page's uncaught errors where the driver can read them, and
# counts the keys and focus moves the page has handled: a key counts once what it does by
# default (moving the focus) is done, and a focus that comes into the page from outside (a Tab
# that WebKit hands back from the window) counts too.
PRELUDE = """
(() => {
  const settings = %s;
  const generation = %d;
  if (sessionStorage.getItem("kestrova-runner-seeded") !== String(generation)) {
    sessionStorage.setItem("kestrova-runner-seeded", String(generation));
    for (const [key, value] of Object.entries(settings)) localStorage.setItem("kestrova." + key, JSON.stringify(value));
  }
  window.__runnerErrors = [];
  window.addEventListener("error", (event) => window.__runnerErrors.push(String(event.error ?? event.message)));
  window.addEventListener("unhandledrejection", (event) => window.__runnerErrors.push(String(event.reason)));
  window.__runnerKeys = 0;
  const handled = () => setTimeout(() => { window.__runnerKeys += 1; });
  window.addEventListener("keydown", handled, true);
  window.addEventListener("focusin", handled, true);
})();
"""


# The panel's choice of painting (the shell's painting.cpp): with a GPU render node WebKit's own
# choices stand; without one the pages are painted on the CPU, uncomposited, without view
# transitions. WebKit's default there, OpenGL through Mesa's software rasterizer, is also not
# what a person sees, and its painting threads have crashed the web process on a busy machine.
RENDER_NODES = "/dev/dri"
CPU_PAINTING = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
SWITCHED_OFF = ("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER")


def paint_as_the_panel():
    """Prepares the environment the web processes inherit; whether pages are composited."""
    try:
        nodes = [name for name in os.listdir(RENDER_NODES) if name.startswith("renderD")]
    except OSError:
        nodes = []
    if nodes and not any(os.environ.get(name, "0") != "0" for name in SWITCHED_OFF):
        return True
    for name, value in CPU_PAINTING.items():
        os.environ.setdefault(name, value)
    return False


class Runner:
    def __init__(self, composited):
        # The page asks for reduced motion as the other runs do, so that what it shows
        # settles at once; WebKitGTK reads the wish from GTK's animation setting.
        Gtk.Settings.get_default().set_property("gtk-enable-animations", False)
        self.data = WebKit2.WebsiteDataManager.new_ephemeral()
        self.context = WebKit2.WebContext(website_data_manager=self.data)
        self.content = WebKit2.UserContentManager()
        self.view = WebKit2.WebView(web_context=self.context, user_content_manager=self.content)
        self.view.connect("decide-policy", self.on_decide_policy)
        self.view.connect("load-changed", self.on_load_changed)
        self.view.connect("load-failed", self.on_load_failed)
        self.view.connect("web-process-terminated", self.on_web_process_terminated)
        self.ended = None
        if not composited:
            self.paint_on_the_cpu(self.view.get_settings())
        self.window = Gtk.Window()
        self.window.set_decorated(False)
        self.window.set_default_size(WIDTH, HEIGHT)
        self.window.set_size_request(WIDTH, HEIGHT)
        self.window.set_resizable(False)
        self.window.add(self.view)
        self.window.show_all()
        self.window.present()
        self.loading = None
        self.generation = 0
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.on_input)
        self.pending = b""

    @staticmethod
    def paint_on_the_cpu(settings):
        settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
        features = WebKit2.Settings.get_all_features()
        for index in range(features.get_length()):
            feature = features.get(index)
            if feature.get_identifier() == "ViewTransitions":
                settings.set_feature_enabled(feature, False)

    def on_web_process_terminated(self, _view, reason):
        # WebKit starts a new web process at the next load; the requests that ran in the old
        # one fail, and say why.
        self.ended = reason.value_nick.replace("-", " ")
        sys.stderr.write(f"webkit_runner: the web process ended: {self.ended}\n")

    def answer(self, request_id, **fields):
        sys.stdout.write(json.dumps({"id": request_id, **fields}) + "\n")
        sys.stdout.flush()

    def on_decide_policy(self, _view, decision, kind):
        if kind == WebKit2.PolicyDecisionType.NEW_WINDOW_ACTION:
            decision.ignore()
            return True
        return False

    def on_load_changed(self, _view, event):
        if event == WebKit2.LoadEvent.FINISHED and self.loading is not None:
            request_id, self.loading = self.loading, None
            self.answer(request_id, result=True)

    def on_load_failed(self, _view, _event, uri, error):
        if self.loading is not None:
            request_id, self.loading = self.loading, None
            self.answer(request_id, error=f"{uri}: {error.message}")
        return True

    def on_input(self, source, condition):
        chunk = sys.stdin.buffer.read1(65536) if condition & GLib.IO_IN else b""
        if not chunk:
            Gtk.main_quit()
            return False
        self.pending += chunk
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            if line.strip():
                self.handle(json.loads(line))
        return True

    def handle(self, request):
        request_id, op = request.get("id"), request.get("op")
        try:
            if op == "reset":
                self.reset(request.get("settings") or {})
                self.data.clear(WebKit2.WebsiteDataTypes.ALL, 0, None,
                                self.finishing(request_id, lambda manager, result: manager.clear_finish(result)))
            elif op == "open":
                self.loading = request_id
                self.ended = None
                self.view.load_uri(request["url"])
            elif op == "script":
                self.script(request_id, request["body"], request.get("arg"))
            elif op == "key":
                self.key(request_id, request["key"])
            elif op == "snapshot":
                self.snapshot(request_id, request["path"])
            else:
                self.answer(request_id, error=f"unknown op {op!r}")
        except Exception as error:  # an answer for every request, whatever went wrong
            self.answer(request_id, error=str(error))

    def reset(self, settings):
        self.generation += 1
        self.content.remove_all_scripts()
        script = PRELUDE % (json.dumps(settings), self.generation)
        self.content.add_script(WebKit2.UserScript.new(
            script, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))

    def finishing(self, request_id, finish):
        """A callback for an asynchronous call that answers with what `finish` makes of it."""

        def done(source, result):
            try:
                self.answer(request_id, result=finish(source, result))
            except Exception as error:
                message = getattr(error, "message", None) or str(error)
                # WebKit fails the calls into a web process that has ended before it tells the
                # view so: the answer waits until what is pending now has been handled.
                GLib.idle_add(self.failed, request_id, message, priority=GLib.PRIORITY_LOW)

        return done

    def failed(self, request_id, message):
        if self.ended:
            message = f"the web process ended ({self.ended}): {message}"
        self.answer(request_id, error=message)
        return GLib.SOURCE_REMOVE

    def script(self, request_id, body, arg):
        # The argument crosses as JSON text, so any value the driver sends arrives intact.
        source = f"return (async (arg) => {{ {body} }})(JSON.parse(argText));"

        def finish(view, result):
            value = view.call_async_javascript_function_finish(result)
            text = None if value is None or value.is_undefined() else value.to_json(0)
            return json.loads(text) if text else None

        arguments = GLib.Variant("a{sv}", {"argText": GLib.Variant("s", json.dumps(arg))})
        self.view.call_async_javascript_function(source, -1, arguments, None, None, None,
                                                 self.finishing(request_id, finish))

    def key(self, request_id, name):
        # XTest sends the key to the window with the keyboard focus, as a keyboard would.
        self.window.present()
        subprocess.run([XDOTOOL, "key", "--clearmodifiers", name], check=True, timeout=KEY_WAIT_S)
        self.answer(request_id, result=True)

    def snapshot(self, request_id, path):
        def finish(view, result):
            view.get_snapshot_finish(result).write_to_png(path)
            return True

        self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None,
                               self.finishing(request_id, finish))


if __name__ == "__main__":
    Runner(paint_as_the_panel())
    Gtk.main()
