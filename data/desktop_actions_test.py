"""The launcher's actions of the installed desktop entry, run as a desktop
runs them, on a session without a tray host: a display and a session bus on
which nothing hosts StatusNotifier items (GNOME without the AppIndicator
extension, many tiling window managers).

For both installs, `cmake --install` into a prefix and scripts/install.sh for
one user, the entry is read from where it was installed; Page Loom is started
by the entry's own Exec line, and every action's Exec line is turned into a
command by the Desktop Entry rules (string escapes, quoting, field codes,
the program looked up on PATH) and run. Each must do what its menu item
does. Dialogs, the browser launcher and notifications are fake programs
first on PATH.

Run under a headless display and a private session bus:
    xvfb-run -a dbus-run-session -- /usr/bin/python3 desktop_actions_test.py BUILD_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Each action and its menu item, as the tray shows it.
ACTIONS = {
    "open-example": "Open Example File",
    "history": "Page History\u2026",
    "backups": "Backups",
    "trust-folder": "Trust a Folder\u2026",
    "quit": "Quit Page Loom",
}


def wait_until(what, fn, timeout=15.0):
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


# --- the Desktop Entry rules ---------------------------------------------

def read_entry(path):
    """The groups of a desktop entry file: {group: {key: value}}, values with
    the string escapes (\\s \\n \\t \\r \\\\) resolved."""
    groups, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                group = groups.setdefault(line[1:-1], {})
                continue
            key, _, value = line.partition("=")
            out, i = [], 0
            while i < len(value):
                if value[i] == "\\" and i + 1 < len(value):
                    out.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1],
                                                                                          "\\" + value[i + 1]))
                    i += 2
                else:
                    out.append(value[i])
                    i += 1
            group[key.strip()] = "".join(out)
    return groups


RESERVED = set(" \t\n\"'\\><~|&;$*?#()`")


def exec_argv(value, entry, entry_path, files=()):
    """An Exec value as the command a desktop runs: arguments separated by
    spaces, double-quoted ones with \\" \\` \\$ \\\\ escaped, reserved
    characters only inside quotes, field codes expanded (%f %u: the first
    file, %F %U: all files, %i: --icon ICON, %c: the name, %k: the entry's
    path, %%: a percent sign; the deprecated ones dropped), the program
    looked up on PATH."""
    words, i, n = [], 0, len(value)
    while i < n:
        if value[i] == " ":
            i += 1
            continue
        if value[i] == '"':
            i += 1
            arg = []
            while True:
                if i >= n:
                    raise ValueError("unterminated quote in " + repr(value))
                c = value[i]
                if c == "\\":
                    if value[i + 1:i + 2] not in ('"', "`", "$", "\\"):
                        raise ValueError("bad escape in a quoted argument of " + repr(value))
                    arg.append(value[i + 1])
                    i += 2
                    continue
                i += 1
                if c == '"':
                    break
                arg.append(c)
            words.append((True, "".join(arg)))
            continue
        start = i
        while i < n and value[i] != " ":
            if value[i] in RESERVED:
                raise ValueError("reserved character %r outside quotes in %r" % (value[i], value))
            i += 1
        words.append((False, value[start:i]))

    argv = []
    for quoted, word in words:
        if quoted:
            argv.append(word)
        elif word in ("%f", "%u"):
            argv.extend(list(files)[:1])
        elif word in ("%F", "%U"):
            argv.extend(files)
        elif word == "%i":
            if entry.get("Icon"):
                argv.extend(["--icon", entry["Icon"]])
        elif word == "%c":
            argv.append(entry["Name"])
        elif word == "%k":
            argv.append(entry_path)
        else:
            out, j = [], 0
            while j < len(word):
                if word[j] != "%":
                    out.append(word[j])
                    j += 1
                    continue
                code = word[j + 1:j + 2]
                if code == "%":
                    out.append("%")
                elif code not in ("d", "D", "n", "N", "v", "m"):
                    raise ValueError("field code %%%s must stand alone in %r" % (code, value))
                j += 2
            argv.append("".join(out))
    return argv


class DesktopEntryRules(unittest.TestCase):
    def test_exec_lines(self):
        entry = {"Name": "Page Loom", "Icon": "pageloom"}
        cases = [
            ("pageloom %f", (), ["pageloom"]),
            ("pageloom %f", ("/h/a b.html", "/h/c.html"), ["pageloom", "/h/a b.html"]),
            ("pageloom %F", ("/h/a.html", "/h/c.html"), ["pageloom", "/h/a.html", "/h/c.html"]),
            ('"/opt/Page Loom/pageloom" --trust-folder', (), ["/opt/Page Loom/pageloom", "--trust-folder"]),
            ('pageloom "a \\"b\\" \\$c \\\\d"', (), ["pageloom", 'a "b" $c \\d']),
            ("pageloom %i %c %k 100%%", (), ["pageloom", "--icon", "pageloom", "Page Loom", "/x.desktop", "100%"]),
        ]
        for value, files, want in cases:
            with self.subTest(value):
                self.assertEqual(exec_argv(value, entry, "/x.desktop", files), want)
        for bad in ("pageloom a'b", 'pageloom "open', "pageloom --x=%f"):
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    exec_argv(bad, entry, "/x.desktop")


# --- the installed entries -----------------------------------------------

class Fakes:
    """zenity, xdg-open and notify-send that record their arguments; the
    folder picker answers with the folder in the file "pick", questions are
    confirmed."""

    def __init__(self, root):
        self.dir = os.path.join(root, "fakebin")
        os.makedirs(self.dir)
        for name in ("xdg-open", "notify-send", "zenity"):
            script = f"""#!/bin/sh
printf '%s\\n' "$@" > "{self.dir}/{name}.args"
echo run >> "{self.dir}/{name}.calls"
"""
            if name == "zenity":
                script += f"""case "$*" in
  *--file-selection*) [ -s "{self.dir}/pick" ] || exit 1; cat "{self.dir}/pick" ;;
esac
exit 0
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

    def calls(self, name):
        return len(read(os.path.join(self.dir, name + ".calls")).splitlines())


class InstalledEntryActions(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pageloom-actions-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.config_dir = os.path.join(self.home, ".config", "pageloom")
        self.fakes = Fakes(self.tmp)
        self.started = []

    def tearDown(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.output.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, bindir):
        env = dict(os.environ)
        for name in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"):
            env.pop(name, None)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_DATA_DIRS": "/usr/share",
            "PATH": bindir + ":" + self.fakes.dir + ":/usr/bin:/bin",
            "PAGELOOM_RELEASE_INFO_URL": "",
            "NO_AT_BRIDGE": "1",
        })
        self.assertTrue(env.get("DISPLAY"), "run under xvfb-run")
        self.assertTrue(env.get("DBUS_SESSION_BUS_ADDRESS"), "run under dbus-run-session")
        return env

    def log(self):
        return read(os.path.join(self.config_dir, "pageloom.log"))

    def config(self):
        return json.loads(read(os.path.join(self.config_dir, "config.json")) or "{}")

    def command(self, entry_path, group, env, files=()):
        """The command of a group's Exec line, its program found on PATH."""
        groups = read_entry(entry_path)
        argv = exec_argv(groups[group]["Exec"], groups[group], entry_path, files)
        program = shutil.which(argv[0], path=env["PATH"])
        self.assertIsNotNone(program, argv[0] + " is not on PATH")
        return [program] + argv[1:]

    def launch(self, entry_path, group, env):
        """Runs a group's command as a desktop does: no terminal, output
        nowhere a person would see it (kept here for the test's messages)."""
        out = open(os.path.join(self.tmp, "launch-%d.err" % len(self.started)), "w+")
        proc = subprocess.Popen(self.command(entry_path, group, env), env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, cwd=self.home)
        proc.output = out
        self.started.append(proc)
        return proc

    def finish(self, proc, timeout=30):
        code = proc.wait(timeout)
        proc.output.seek(0)
        return code, proc.output.read()

    def install_with_cmake(self):
        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
        return os.path.join(prefix, "share", "applications", "pageloom.desktop"), os.path.join(prefix, "bin")

    def install_for_the_user(self):
        env = self.env("/nonexistent")
        env["PAGELOOM_BUILD_DIR"] = BUILD
        subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install.sh")], env=env, check=True,
                       capture_output=True)
        return (os.path.join(self.home, ".local", "share", "applications", "pageloom.desktop"),
                os.path.join(self.home, ".local", "bin"))

    def test_cmake_install(self):
        self.actions_do_what_the_menu_does(*self.install_with_cmake())

    def test_install_script(self):
        self.actions_do_what_the_menu_does(*self.install_for_the_user())

    def actions_do_what_the_menu_does(self, entry_path, bindir):
        env = self.env(bindir)
        groups = read_entry(entry_path)
        main = groups["Desktop Entry"]
        self.assertEqual(main["Actions"].rstrip(";").split(";"), list(ACTIONS))
        for action, label in ACTIONS.items():
            self.assertEqual(groups["Desktop Action " + action]["Name"], label)

        # Started from the launcher: no tray host, so one notice that says how
        # to quit, by this very entry's action.
        primary = self.launch(entry_path, "Desktop Entry", env)
        wait_until("no tray", lambda: "System tray unavailable: no tray host (nothing provides "
                   "org.kde.StatusNotifierWatcher on the session bus); running without tray" in self.log())
        wait_until("the notice", lambda: self.fakes.calls("notify-send") == 1)
        notice = self.fakes.args("notify-send")
        self.assertEqual(notice[1], "Page Loom is running without a tray icon")
        self.assertIn("\u201c" + ACTIONS["quit"] + "\u201d", notice[2])
        self.assertIn("pageloom --quit", notice[2])

        def run(action):
            code, output = self.finish(self.launch(entry_path, "Desktop Action " + action, env))
            self.assertEqual(code, 0, output)
            self.assertIn("Received command from another instance: --" + action + "\n", self.log())
            return output

        run("open-example")
        wait_until("the example page", lambda: self.fakes.args("xdg-open")[:1] != [] and
                   self.fakes.args("xdg-open")[0].endswith("/pageloom/examples/welcome.pageloom"))
        self.assertIn(" Serving welcome.pageloom at http://127.0.0.1:", self.log())

        # Page History: a page chosen in the file chooser, its history view opened.
        self.fakes.pick(os.path.join(self.home, "pageloom", "examples", "welcome.pageloom"))
        run("history")
        self.assertIn("--file-selection", self.fakes.args("zenity"))
        wait_until("the history view", lambda: "/_/history/" in self.fakes.args("xdg-open")[0])
        self.assertIn(" Opening the history of welcome.pageloom at http://127.0.0.1:", self.log())

        run("backups")
        wait_until("the backups folder", lambda: self.fakes.args("xdg-open") == [
            os.path.join(self.config_dir, "versions")])

        projects = os.path.join(self.home, "projects")
        os.makedirs(projects)
        self.fakes.pick(projects)
        run("trust-folder")
        self.assertIn("--file-selection", self.fakes.args("zenity"))
        self.assertEqual([f["path"] for f in self.config()["workspaceFolders"]], [projects])
        self.assertIn(" Trusted folder added: " + projects + "\n", self.log())

        # Quit: the action ends once Page Loom has exited.
        run("quit")
        self.assertIsNotNone(primary.poll(), "the action returned before Page Loom had exited")
        self.assertEqual(self.finish(primary)[0], 0)
        self.assertEqual(self.log().count(" Shutting down...\n"), 1)
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, "sock")))
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, "lock")))
        self.assertEqual(self.fakes.calls("notify-send"), 1, "one notice per start")

        # With nothing running, an action that needs Page Loom starts it;
        # Quit starts nothing and says why.
        started = self.launch(entry_path, "Desktop Action open-example", env)
        wait_until("the example again", lambda: self.fakes.calls("xdg-open") == 4)
        self.assertIsNone(started.poll())
        code, output = self.finish(self.launch(entry_path, "Desktop Action quit", env))
        self.assertEqual(code, 0, output)
        self.assertEqual(self.finish(started)[0], 0)
        code, output = self.finish(self.launch(entry_path, "Desktop Action quit", env))
        self.assertEqual((code, output), (1, "Page Loom is not running\n"))
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, "lock")))


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
