"""The tray of the real pageloom binary, driven over D-Bus as a desktop's
tray host drives it: a fake org.kde.StatusNotifierWatcher takes the item's
registration, the menu is read with com.canonical.dbusmenu.GetLayout and
clicked with com.canonical.dbusmenu.Event. Dialogs, the folder picker and the
browser are fake programs first on PATH.

Run under a headless display and a private session bus:
    xvfb-run -a dbus-run-session -- /usr/bin/python3 tray_test.py PAGELOOM_BINARY
"""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

BINARY = None
HERE = os.path.dirname(os.path.abspath(__file__))
ELLIPSIS = "\u2026"
# How long a wait lasts at most: far beyond any delay of a busy machine, it
# only turns a hang into a failure. The tests wait for events, not times.
PATIENCE = 30.0


def wait_until(what, fn, timeout=PATIENCE):
    """Polls fn until it returns something true; fails the test after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Watcher:
    """The fake tray host, in its own process."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_watcher.py"), *args],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_line("READY")

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.split())
                self.cv.notify_all()

    def wait_line(self, word, timeout=PATIENCE):
        with self.cv:
            ok = self.cv.wait_for(lambda: any(l and l[0] == word for l in self.lines), timeout)
            assert ok, "the fake watcher never printed " + word
            return [l for l in self.lines if l[0] == word][-1]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(PATIENCE)
        self.proc.stdout.close()


class Fakes:
    """zenity, xdg-open and notify-send that record their arguments. zenity's
    folder picker prints the folder named in the file "pick"; its questions
    answer with the exit status in the file "answer" (0: the confirm button)."""

    def __init__(self, root):
        self.dir = os.path.join(root, "fakebin")
        os.makedirs(self.dir)
        for name in ("xdg-open", "notify-send", "zenity"):
            script = f"""#!/bin/sh
printf '%s\\n' "$@" > "{self.dir}/{name}.args"
echo run >> "{self.dir}/{name}.calls"
"""
            if name == "xdg-open":
                # As a real one does when the browser was not running: the
                # browser outlives it, holding its standard streams.
                script += f"""if [ -e "{self.dir}/leave" ]; then sleep 600 & echo $! >> "{self.dir}/children"; fi
"""
            if name == "zenity":
                script += f"""[ -e "{self.dir}/hang" ] && exec sleep 600
case "$*" in
  *--file-selection*) [ -s "{self.dir}/pick" ] || exit 1; cat "{self.dir}/pick"; exit 0 ;;
esac
exit "$(cat "{self.dir}/answer" 2>/dev/null || echo 0)"
"""
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(script)
            os.chmod(path, 0o755)

    def pick(self, folder):
        with open(os.path.join(self.dir, "pick"), "w") as f:
            f.write(folder + "\n")

    def args(self, name):
        return read(os.path.join(self.dir, name + ".args")).splitlines()

    def flag(self, name):
        open(os.path.join(self.dir, name), "w").close()

    def children(self):
        return [int(p) for p in read(os.path.join(self.dir, "children")).split()]

    def kill_children(self):
        for pid in self.children():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def calls(self, name):
        return len(read(os.path.join(self.dir, name + ".calls")).splitlines())


class App:
    """One pageloom process with a temporary HOME."""

    def __init__(self, home, fakes, env=None, args=()):
        self.home = home
        self.config_dir = os.path.join(home, ".config", "pageloom")
        self.err_path = os.path.join(home, "stderr.txt")
        full_env = dict(os.environ)
        full_env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": "",
            "PATH": fakes.dir + ":/usr/bin:/bin",
            "PAGELOOM_RELEASE_INFO_URL": "",
            "NO_AT_BRIDGE": "1",  # no accessibility bus to start
        })
        full_env.update(env or {})
        self.env = full_env
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([BINARY, *args], env=full_env, stdout=subprocess.DEVNULL, stderr=self.err)

    def log(self):
        return read(os.path.join(self.config_dir, "pageloom.log"))

    def stderr(self):
        return read(self.err_path)

    def wait_log(self, needle, timeout=PATIENCE):
        wait_until(repr(needle) + " in the log", lambda: needle in self.log(), timeout)

    def wait_exit(self, timeout=PATIENCE):
        try:
            return self.proc.wait(timeout)
        finally:
            self.err.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


class Menu:
    """The item's menu as the tray host sees it."""

    def __init__(self, bus, name, path):
        item = bus.get_object(name, path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        self.title = str(item.Get("org.kde.StatusNotifierItem", "Title", dbus_interface=dbus.PROPERTIES_IFACE))
        self.icon = str(item.Get("org.kde.StatusNotifierItem", "IconName", dbus_interface=dbus.PROPERTIES_IFACE))
        self.obj = bus.get_object(name, menu_path)

    def layout(self):
        _, root = self.obj.GetLayout(0, -1, dbus.Array([], signature="s"),
                                     dbus_interface="com.canonical.dbusmenu")
        return self._node(root)

    @staticmethod
    def shown(label):
        """A label as a tray host shows it: "__" is one underscore, a single
        "_" marks the access key and is not shown."""
        out, i = [], 0
        while i < len(label):
            if label[i] == "_":
                if label[i + 1:i + 2] == "_":
                    out.append("_")
                    i += 1
            else:
                out.append(label[i])
            i += 1
        return "".join(out)

    def _node(self, raw):
        ident, props, children = raw
        return {
            "id": int(ident),
            "label": self.shown(str(props.get("label", ""))),
            "raw_label": str(props.get("label", "")),
            "visible": bool(props.get("visible", True)),
            "enabled": bool(props.get("enabled", True)),
            "separator": str(props.get("type", "")) == "separator",
            "check": str(props.get("toggle-type", "")) == "checkmark",
            "checked": int(props.get("toggle-state", 0)) == 1,
            "children": [self._node(c) for c in children],
        }

    def top(self):
        return self.layout()["children"]

    def item(self, label):
        return next(i for i in self.top() if i["label"] == label)

    def submenu(self):
        return self.item("Trusted Folders")["children"]

    def rows(self):
        """The visible folder rows: (item id, label), in menu order."""
        return [(c["id"], c["label"]) for c in self.submenu()[2:] if c["visible"]]

    def click(self, ident, await_reply=True):
        self.obj.Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu", ignore_reply=not await_reply)

    def click_label(self, label):
        # Quit may end the process before its answer to the click goes out,
        # so that one is sent as a panel sends it, without waiting.
        self.click(self.item(label)["id"], await_reply=label != "Quit")

    def print_layout(self, title):
        """The menu as text, for the test's output."""
        print("\n" + title, file=sys.stderr)

        def walk(items, depth):
            for i in items:
                if not i["visible"]:
                    continue
                text = "-" * 12 if i["separator"] else i["label"]
                if i["check"]:
                    text = ("[x] " if i["checked"] else "[ ] ") + text
                if not i["enabled"]:
                    text += "  (disabled)"
                print("  " * depth + text, file=sys.stderr)
                walk(i["children"], depth + 1)

        walk(self.top(), 1)


class ReleaseServer:
    """A release-information endpoint that answers once the test opens its gate."""

    def __init__(self, body):
        gate = self.gate = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                gate.wait(PATIENCE)
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/pageloom-release-info.json" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pageloom-tray-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.fakes = Fakes(self.tmp)
        self.bus = dbus.SessionBus()
        self.cleanups = [self.fakes.kill_children]

    def tearDown(self):
        for fn in reversed(self.cleanups):
            fn()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, env=None, args=(), watcher_args=(), watcher=True):
        w = None
        if watcher:
            w = Watcher(*watcher_args)
            self.cleanups.append(w.stop)
        app = App(self.home, self.fakes, env, args)
        self.cleanups.append(app.kill)
        return app, w

    def menu_of(self, app, watcher):
        try:
            _, name, path = watcher.wait_line("REGISTERED")
        except AssertionError as e:
            raise AssertionError(str(e) + "; the application's log:\n" + app.log()[-3000:] +
                                 "\nits standard error:\n" + app.stderr()[-3000:]) from None
        menu = Menu(self.bus, name, path)
        # The item can register before its menu object is on the bus.
        def exported():
            try:
                menu.layout()
                return True
            except dbus.exceptions.DBusException:
                return False
        wait_until("the menu is exported", exported)
        return menu

    def config(self):
        return json.loads(read(os.path.join(self.home, ".config", "pageloom", "config.json")))

    def folder(self, name):
        path = os.path.join(self.home, name)
        os.makedirs(path, exist_ok=True)
        return path

    def test_menu_update_login_trust_and_quit(self):
        releases = ReleaseServer({"latest": "1.7.1", "url": "https://example.test/download?from=1.7.0"})
        self.cleanups.append(releases.close)
        app, watcher = self.start(env={"PAGELOOM_RELEASE_INFO_URL": releases.url})
        menu = self.menu_of(app, watcher)
        self.assertEqual(menu.title, "Page Loom")
        self.assertEqual(menu.icon, "pageloom-symbolic")

        # The menu as it starts: the update item hidden, no folders, login off.
        top = menu.top()
        self.assertEqual([("---" if i["separator"] else i["label"], i["visible"]) for i in top], [
            ("", False), ("---", True), ("Open Example File", True), ("Page History" + ELLIPSIS, True), ("Backups", True),
            ("---", True),
            ("Trusted Folders", True), ("---", True), ("Start on Login", True), ("---", True), ("Quit", True)])
        login = top[8]
        self.assertTrue(login["check"])
        self.assertFalse(login["checked"])
        sub = menu.submenu()
        self.assertEqual([(c["label"], c["visible"], c["enabled"]) for c in sub[:2]],
                         [("Trust a Folder" + ELLIPSIS, True, True), ("No trusted folders yet", True, False)])
        self.assertEqual(len(sub), 2 + 16)
        self.assertEqual(menu.rows(), [])
        menu.print_layout("Tray menu at start:")

        # An update found at start shows at the top; a click opens its page.
        releases.gate.set()
        app.wait_log("Update available: v1.7.1 at https://example.test/download?from=1.7.0\n")
        update = wait_until("the update item", lambda: next(
            (i for i in menu.top()[:1] if i["visible"] and i["label"] == "Update available: v1.7.1"), None))
        menu.click(update["id"])
        wait_until("the browser", lambda: self.fakes.args("xdg-open") == ["https://example.test/download?from=1.7.0"])

        # Start on Login writes the login entry and checks the box; again undoes both.
        autostart = os.path.join(self.home, ".config", "autostart", "pageloom.desktop")
        menu.click(login["id"])
        wait_until("the box checked", lambda: menu.item("Start on Login")["checked"])
        self.assertIn('Exec="%s"' % os.path.realpath(BINARY), read(autostart))
        self.assertTrue(self.config()["startOnLogin"])
        menu.click(login["id"])
        wait_until("the box cleared", lambda: not menu.item("Start on Login")["checked"])
        self.assertFalse(os.path.exists(autostart))
        self.assertFalse(self.config()["startOnLogin"])

        # When the setting cannot be saved, the entry and the box stay as they were.
        config_json = os.path.join(self.home, ".config", "pageloom", "config.json")
        saved = read(config_json)
        os.remove(config_json)
        os.makedirs(os.path.join(config_json, "in-the-way"))
        menu.click(login["id"])
        wait_until("the save failure", lambda: "Could not save the start-on-login setting" in app.stderr())
        self.assertFalse(os.path.exists(autostart))
        self.assertFalse(menu.item("Start on Login")["checked"])
        shutil.rmtree(config_json)
        with open(config_json, "w") as f:
            f.write(saved)

        # Trust a Folder adds a row; clicking the row (and confirming) removes it.
        notes = self.folder("notes_2024")
        self.fakes.pick(notes)
        trust_id = menu.submenu()[0]["id"]
        menu.click(trust_id)
        rows = wait_until("the new row", lambda: menu.rows())
        self.assertEqual([label for _, label in rows], [notes])
        self.assertIn("notes__2024", menu.submenu()[2]["raw_label"])
        self.assertFalse(menu.submenu()[1]["visible"])
        self.assertEqual([f["path"] for f in self.config()["workspaceFolders"]], [notes])
        menu.print_layout("Tray menu with a trusted folder:")
        menu.click(rows[0][0])
        wait_until("the row gone", lambda: menu.rows() == [])
        self.assertTrue(menu.submenu()[1]["visible"])
        self.assertIn("Stop Trusting", "\n".join(self.fakes.args("zenity")))
        self.assertEqual(self.config().get("workspaceFolders", []), [])

        # A folder deleted on disk is marked by the next refresh.
        gone = self.folder("soon-gone")
        self.fakes.pick(gone)
        menu.click(trust_id)
        wait_until("the row", lambda: [l for _, l in menu.rows()] == [gone])
        shutil.rmtree(gone)
        wait_until("the missing mark", lambda: [l for _, l in menu.rows()] == [gone + " (missing or replaced)"])

        # The example page and the backups folder open through the browser launcher.
        menu.click_label("Backups")
        wait_until("the backups folder", lambda: self.fakes.args("xdg-open") == [
            os.path.join(app.config_dir, "versions")])
        menu.click_label("Open Example File")
        wait_until("the example page", lambda: self.fakes.args("xdg-open")[:1] != [] and self.fakes.args(
            "xdg-open")[0].endswith("/pageloom/examples/welcome.pageloom"))
        self.assertTrue(os.path.exists(os.path.join(self.home, "pageloom", "examples", "welcome.pageloom")))

        # Quit runs the orderly shutdown once and ends the process.
        menu.click_label("Quit")
        self.assertEqual(app.wait_exit(), 0)
        log = app.log()
        self.assertEqual(log.count(" Shutting down...\n"), 1)
        self.assertIn(" Tray exited\n", log)
        self.assertFalse(os.path.exists(os.path.join(app.config_dir, "sock")))
        self.assertFalse(os.path.exists(os.path.join(app.config_dir, "lock")))

    def test_quit_ends_the_process_whatever_is_open(self):
        # A browser that the launcher left running, a page with a wire
        # handler attached, and the folder picker on screen.
        self.fakes.flag("leave")
        page = os.path.join(self.folder("notes"), "a.html")
        with open(page, "w") as f:
            f.write("<html><body>a</body></html>")
        app, watcher = self.start(args=[page])
        menu = self.menu_of(app, watcher)
        wait_until("the browser", lambda: len(self.fakes.children()) == 1)
        browser = self.fakes.children()[0]
        handler_err = os.path.join(self.tmp, "handler.err")
        with open(handler_err, "w") as err:
            handler = subprocess.Popen([BINARY, "wire", "serve", page, "--", "/bin/cat"], env=app.env,
                                       stdout=subprocess.DEVNULL, stderr=err)
        self.cleanups.append(handler.kill)
        def handler_attached():
            sent = subprocess.run([BINARY, "wire", "send", page, "--type", "wire/request", "--id", "probe"],
                                  env=app.env, input="{}", text=True, capture_output=True)
            return sent.returncode == 0
        wait_until("the wire handler", handler_attached)
        self.fakes.flag("hang")
        menu.click(menu.submenu()[0]["id"])
        wait_until("the folder picker", lambda: "--file-selection" in self.fakes.args("zenity"))

        menu.click_label("Quit")
        self.assertEqual(app.wait_exit(), 0)  # not after the picker's ten minutes
        self.assertIsNone(subprocess.run(["kill", "-0", str(browser)]).returncode or None, "the browser lives on")
        # The handler's stream was ended, not left hanging; it waits for
        # the page to come back.
        wait_until("the handler's stream ended", lambda: "[wire] stream closed; reconnecting\n" in read(handler_err))

        # The next start is the primary at once: lock and socket are free.
        os.remove(os.path.join(self.fakes.dir, "hang"))
        again = App(self.home, self.fakes, args=[page])
        self.cleanups.append(again.kill)
        with watcher.cv:
            self.assertTrue(watcher.cv.wait_for(
                lambda: sum(1 for l in watcher.lines if l and l[0] == "REGISTERED") == 2, PATIENCE), again.log())
        menu = self.menu_of(again, watcher)
        wait_until("the handler back", lambda: read(handler_err).count("[wire] attached as handler") == 2)
        menu.click_label("Quit")
        self.assertEqual(again.wait_exit(), 0)
        handler.send_signal(signal.SIGINT)
        self.assertEqual(handler.wait(PATIENCE), 0)

    def test_commands_from_the_command_line_reach_the_menu(self):
        app, watcher = self.start()
        menu = self.menu_of(app, watcher)

        def command(*args):
            return subprocess.run([BINARY, *args], env=app.env, capture_output=True, text=True, timeout=60)

        # The box follows a switch made from the command line.
        on = command("--start-on-login", "on")
        self.assertEqual(on.returncode, 0, on.stderr)
        wait_until("the box checked", lambda: menu.item("Start on Login")["checked"], timeout=5)
        self.assertTrue(self.config()["startOnLogin"])
        # A click then switches it off again, as the box says.
        menu.click(menu.item("Start on Login")["id"])
        wait_until("the box cleared", lambda: not menu.item("Start on Login")["checked"])
        self.assertFalse(self.config()["startOnLogin"])

        # A folder trusted from the command line shows in the list.
        notes = self.folder("notes")
        trusted = command("--trust-folder", notes)
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        wait_until("the new row", lambda: [l for _, l in menu.rows()] == [notes], timeout=5)

        status = command("--status")
        self.assertIn(" with its tray icon.\n", status.stdout)

        # --quit ends the menu as its Quit item does, and returns once the
        # process has exited.
        quit = command("--quit")
        self.assertEqual((quit.returncode, quit.stdout), (0, "Page Loom has quit\n"), quit.stderr)
        self.assertIsNotNone(app.proc.poll())
        self.assertEqual(app.wait_exit(), 0)
        log = app.log()
        self.assertEqual(log.count(" Shutting down...\n"), 1)
        self.assertIn(" Tray exited\n", log)
        self.assertEqual(self.fakes.calls("notify-send"), 0)  # the icon was there: no notice

    def test_update_that_is_not_a_web_page_is_not_opened(self):
        releases = ReleaseServer({"latest": "2.0", "url": "file:///etc/hostname"})
        releases.gate.set()
        self.cleanups.append(releases.close)
        app, watcher = self.start(env={"PAGELOOM_RELEASE_INFO_URL": releases.url})
        menu = self.menu_of(app, watcher)
        update = wait_until("the update item", lambda: next(
            (i for i in menu.top()[:1] if i["visible"] and i["label"] == "Update available: v2.0"), None))
        menu.click(update["id"])
        wait_until("the refusal", lambda: "[pageloom] Error opening browser: refusing to open file:///etc/hostname: "
                   "not an http or https address\n" in app.stderr())
        self.assertEqual(self.fakes.calls("xdg-open"), 0)
        app.proc.send_signal(signal.SIGINT)
        self.assertEqual(app.wait_exit(), 0)

    def test_twenty_folders_reuse_slots_and_sigterm_quits_once(self):
        folders = [self.folder("f%02d" % i) for i in range(20)]
        os.makedirs(os.path.join(self.home, ".config", "pageloom"))
        with open(os.path.join(self.home, ".config", "pageloom", "config.json"), "w") as f:
            json.dump({"workspaceFolders": [{"path": p} for p in folders]}, f)
        app, watcher = self.start()
        menu = self.menu_of(app, watcher)

        rows = menu.rows()
        self.assertEqual([label for _, label in rows], folders)
        self.assertEqual(len(menu.submenu()), 2 + 20)  # four slots added after the first sixteen
        self.assertFalse(menu.submenu()[1]["visible"])

        # Removing the fifth frees its slot; the next new folder takes that place.
        freed_id = rows[4][0]
        menu.click(freed_id)
        wait_until("the fifth row gone", lambda: len(menu.rows()) == 19)
        self.assertNotIn(folders[4], [l for _, l in menu.rows()])
        fresh = self.folder("zz-new")
        self.fakes.pick(fresh)
        menu.click(menu.submenu()[0]["id"])
        wait_until("the new row", lambda: len(menu.rows()) == 20)
        rows = menu.rows()
        self.assertEqual(rows[4], (freed_id, fresh))
        self.assertEqual(len(menu.submenu()), 2 + 20)

        # Cancelling the picker leaves the rows as they are.
        self.fakes.pick("")
        os.remove(os.path.join(self.fakes.dir, "pick"))
        calls = self.fakes.calls("zenity")
        menu.click(menu.submenu()[0]["id"])
        wait_until("the picker", lambda: self.fakes.calls("zenity") > calls)
        self.assertEqual(menu.rows(), rows)

        app.proc.send_signal(signal.SIGTERM)
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        log = app.log()
        self.assertEqual(log.count(" Shutting down...\n"), 1)
        self.assertIn(" Tray exited\n", log)

    def test_a_tray_host_that_comes_later_shows_the_icon_and_again_after_a_restart(self):
        # Started at login before the panel: no watcher yet.
        app, _ = self.start(watcher=False)
        app.wait_log("No tray host yet: no tray host (nothing provides org.kde.StatusNotifierWatcher on the "
                     "session bus); the icon shows once one appears\n")
        status = subprocess.run([BINARY, "--status"], env=app.env, capture_output=True, text=True, timeout=60)
        self.assertIn(" without a tray icon: no tray host", status.stdout)
        # The panel comes: the item registers and its menu is there.
        first = Watcher()
        self.cleanups.append(first.stop)
        menu = self.menu_of(app, first)
        self.assertEqual(menu.title, "Page Loom")
        app.wait_log("Tray icon shown: a tray host is there\n")
        status = subprocess.run([BINARY, "--status"], env=app.env, capture_output=True, text=True, timeout=60)
        self.assertIn(" with its tray icon.\n", status.stdout)
        # The panel restarts: gone, then back, and the item registers again.
        first.stop()
        app.wait_log("Tray host gone: no tray host (nothing provides org.kde.StatusNotifierWatcher on the session "
                     "bus); the icon shows again when one comes back\n")
        second = Watcher()
        self.cleanups.append(second.stop)
        menu = self.menu_of(app, second)
        wait_until("shown again", lambda: app.log().count("Tray icon shown: a tray host is there\n") == 2)
        menu.click_label("Quit")
        self.assertEqual(app.wait_exit(), 0, app.stderr()[-3000:])
        self.assertNotIn("System tray unavailable", app.log())
        self.assertEqual(self.fakes.calls("notify-send"), 0)

    def test_without_a_tray_host_the_program_runs_without_tray(self):
        cases = [
            ("no host registered", {}, ("--no-host",), True,
             "no tray host (the StatusNotifier watcher has no host registered)"),
            ("no watcher", {}, (), False,
             "no tray host (nothing provides org.kde.StatusNotifierWatcher on the session bus)"),
            ("no display", {"DISPLAY": "", "WAYLAND_DISPLAY": ""}, (), True,
             "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
            ("no session bus", {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-bus")}, (),
             False, "no session bus ("),
        ]
        for name, env, watcher_args, watcher, reason in cases:
            with self.subTest(name):
                host = Watcher(*watcher_args) if watcher else None
                app = App(self.home, self.fakes, env)
                self.cleanups.append(app.kill)
                notices = self.fakes.calls("notify-send")
                app.wait_log("System tray unavailable: " + reason)
                app.wait_log("; running without tray")
                # One notice says so, and how to quit.
                wait_until("the notice", lambda: self.fakes.calls("notify-send") == notices + 1)
                self.assertEqual(self.fakes.args("notify-send"), [
                    "--app-name=Page Loom", "Page Loom is running without a tray icon",
                    "No tray has appeared on this desktop, so Page Loom has no menu of its own here (its icon shows "
                    "if one comes later). To quit it, right-click Page Loom among your applications and choose "
                    "\u201cQuit Page Loom\u201d, or run: pageloom --quit"])
                # Still the primary instance: a second start hands its file over.
                page = os.path.join(self.home, "page.html")
                with open(page, "w") as f:
                    f.write("<html><body>hi</body></html>")
                second = App(self.home, self.fakes, env, [page])
                self.assertEqual(second.wait_exit(), 0)
                app.wait_log("Received file from another instance: " + page + "\n")
                app.proc.send_signal(signal.SIGTERM)
                self.assertEqual(app.wait_exit(), 0)
                self.assertEqual(app.log().count("System tray unavailable"), 1)
                self.assertEqual(self.fakes.calls("notify-send"), notices + 1)  # once per start, not per page
                if host:
                    host.stop()
                os.remove(os.path.join(app.config_dir, "pageloom.log"))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
