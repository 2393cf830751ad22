#!/usr/bin/env python3
"""The default mode of the real corvessa-launcher, driven through a
pseudo-terminal the way a player drives it: the prompt is waited for, the
answer typed with its Enter, Ctrl+D pressed, the terminal closed.

Every run gets a copy of the launcher (a hard link where possible) in a
folder of its own, because the launcher reads launcher.ini beside its
executable, never from the current folder. HOME and XDG_DATA_HOME point into that folder too, so the game
profile, the Documents folder and the per-run log are the test's own.

Two groups, each registered with CTest on its own:
  administrator      runs the launcher as root (skipped, status 77, when not root)
  not-administrator  runs it as an ordinary user (as root: drops to nobody)

On Linux the game is never installed, so every administrator run that gets
past the room ends in the preparation with its fatal message.
"""

import errno
import fcntl
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

LAUNCHER = os.environ.get("LAUNCHER", "")
RELAY = "ws://127.0.0.1:9/"  # never contacted: the run ends before the session

CLOSING = "\nPress Enter to close this window."
NOT_INSTALLED = "Tessaryn is not installed: its registry entry is missing"
NO_ROOM = "no room code given"
NOT_ADMIN = "admin rights are needed to create the virtual network adapter"
ASK_NEW = "Room code (share it with the players you want to meet): "
ENTER = "\r"  # what the Enter key sends; the terminal turns it into a line feed
CTRL_D = "\x04"

# Upper bound for anything the launcher is waited for, so that a hang fails
# with the console seen so far instead of running into CTest's timeout.
PATIENCE = 60.0
NOBODY = 65534


def ask_with(room):
    return f"Room code (Enter for '{room}'): "


def banner(name, room, relay=RELAY):
    return f"Corvessa launcher: player '{name}', room '{room}', relay {relay}"


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def take_terminal():
    # Runs in the child after setsid: the pseudo-terminal becomes its
    # controlling terminal, as a console window is for a player's launcher.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Machine:
    """A player's machine in a scratch folder: the launcher's folder with a
    copy of the executable, a home with Documents, the local data folder, and
    a current folder elsewhere (holding a launcher.ini the launcher must not
    read)."""

    def __init__(self):
        # Beside the built launcher, so the copy can be a hard link: the
        # sanitizer build is large, and /proc/self/exe names the link.
        self.root = tempfile.mkdtemp(prefix="corvessa-console-", dir=os.path.dirname(os.path.abspath(LAUNCHER)))
        # The not-administrator group runs the launcher as nobody.
        os.chmod(self.root, 0o755)
        self.folder = os.path.join(self.root, "Corvessa")
        os.makedirs(self.folder)
        self.exe = os.path.join(self.folder, "corvessa-launcher")
        try:
            os.link(LAUNCHER, self.exe)
        except OSError:
            shutil.copy2(LAUNCHER, self.exe)
        self.ini = os.path.join(self.folder, "launcher.ini")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        self.elsewhere = os.path.join(self.root, "elsewhere")
        self.reset()

    def reset(self):
        for folder in (self.home, self.data, self.elsewhere):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            os.chmod(folder, 0o777)
        if os.path.exists(self.ini):
            os.remove(self.ini)
        write_bytes(os.path.join(self.elsewhere, "launcher.ini"), b"relay=ws://wrong.example/\nname=Wrong\n")

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def log_folder(self):
        return os.path.join(self.data, "Corvessa", "logs")

    def environment(self, extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("HOME", "COMPUTERNAME") and not k.startswith("XDG_")}
        env.update(HOME=self.home, XDG_DATA_HOME=self.data, TERM="dumb")
        env.update(extra)
        return env


class Console:
    """One launcher on a pseudo-terminal; standard error apart, as the entry
    point's failure line goes there."""

    def __init__(self, machine, args=(), env=None, user=None):
        self.master, slave = pty.openpty()
        self.seen = b""
        self.mark = 0
        kwargs = {}
        if user is not None:
            kwargs = dict(user=user, group=user, extra_groups=[])
        self.proc = subprocess.Popen(
            [machine.exe, *args], stdin=slave, stdout=slave, stderr=subprocess.PIPE,
            cwd=machine.elsewhere, env=machine.environment(env or {}),
            start_new_session=True, preexec_fn=take_terminal, **kwargs)
        os.close(slave)
        self.hung_up = False

    def text(self):
        # The terminal sends each line feed as CR LF; the player sees lines.
        return self.seen.decode("utf-8", "replace").replace("\r\n", "\n")

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 4096)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            chunk = b""
        if not chunk:  # every copy of the terminal's other side is closed
            return False
        self.seen += chunk
        return True

    def expect(self, text):
        """Reads until the console shows `text` after what was expected
        before, so a prompt already answered is never taken for the next."""
        deadline = time.monotonic() + PATIENCE
        while (found := self.text().find(text, self.mark)) < 0:
            left = deadline - time.monotonic()
            if left <= 0 or not self._read_some(left):
                raise AssertionError(f"console never showed {text!r}; it shows {self.text()!r}")
        self.mark = found + len(text)

    def wait_for_input(self):
        """Until the launcher's main thread blocks reading standard input, so
        that what it shows now is all it shows before the player answers."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{self.proc.pid}/syscall") as f:
                    call = f.read().split()
            except OSError:
                call = []
            # read(2) is system call 0 on x86-64; its first argument the fd.
            if call[:2] == ["0", "0x0"]:
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"ended with {self.proc.returncode} instead of waiting; console {self.text()!r}")
            self._read_some(0.01)
        raise AssertionError(f"never waited for input; console {self.text()!r}")

    def answer(self, text):
        self.wait_for_input()
        os.write(self.master, text.encode())

    def hang_up(self):
        os.close(self.master)
        self.hung_up = True

    def finish(self):
        """Waits for the end; gives (status, console, standard error)."""
        try:
            _, err = self.proc.communicate(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
            raise AssertionError(f"still running; console {self.text()!r}")
        if not self.hung_up:
            while self._read_some(1.0) and select.select([self.master], [], [], 0)[0]:
                pass
            os.close(self.master)
            self.hung_up = True
        return self.proc.returncode, self.text(), err.decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.hung_up:
            os.close(self.master)
            self.hung_up = True


class QuickModeCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = Machine()

    @classmethod
    def tearDownClass(cls):
        cls.machine.remove()

    def setUp(self):
        self.machine.reset()
        self.consoles = []

    def tearDown(self):
        for console in self.consoles:
            console.kill()

    def start(self, args=(), env=None, user=None):
        console = Console(self.machine, args, env, user)
        self.consoles.append(console)
        return console

    def logs(self):
        folder = self.machine.log_folder
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def assert_no_log(self):
        self.assertFalse(os.path.exists(os.path.join(self.machine.data, "Corvessa")),
                         "a log folder was made before the room was settled")


class Administrator(QuickModeCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the launcher relaunches itself unless it runs as root")
        super().setUpClass()

    def run_to_fatal_preparation(self, console, name, room, relay=RELAY):
        """The end every run that settles its room reaches on Linux: the
        banner, then the preparation's fatal message, shown and returned
        after the Enter. Gives the console's whole text."""
        tail = banner(name, room, relay) + "\n\n" + NOT_INSTALLED + "\n" + CLOSING
        console.expect(tail)
        console.answer(ENTER)
        status, text, err = console.finish()
        self.assertEqual(status, 1, text)
        self.assertEqual(err, f"corvessa-launcher failed: {NOT_INSTALLED}\n")
        self.assertTrue(text.endswith(tail + "\n"), text)
        return text

    def test_failures_before_the_room_are_shown_until_enter(self):
        no_relay = f"{self.machine.ini} has no relay= line; it should come with the launcher"
        cases = [
            # (launcher.ini, arguments, message)
            (None, [], no_relay),
            (b"relay=   \n", [], no_relay),
            (b"relay =ws://127.0.0.1:9/\n", [], no_relay),
            (b"relay=ws://127.0.0.1:9/\n", ["--romo", "x"], "unknown option --romo"),
            (b"relay=ws://127.0.0.1:9/\n", ["--no-game", "yes"], "bad value for --no-game: yes"),
        ]
        for ini, args, message in cases:
            with self.subTest(ini=ini, args=args):
                self.machine.reset()
                if ini is not None:
                    write_bytes(self.machine.ini, ini)
                console = self.start(args)
                console.expect(CLOSING)
                console.wait_for_input()
                self.assertEqual(console.text(), "\n" + message + "\n" + CLOSING)
                console.answer(ENTER)
                status, text, err = console.finish()
                self.assertEqual(status, 1)
                self.assertEqual(text, "\n" + message + "\n" + CLOSING + "\n")
                self.assertEqual(err, f"corvessa-launcher failed: {message}\n")
                self.assert_no_log()
                if ini is None:
                    self.assertFalse(os.path.exists(self.machine.ini), "launcher.ini must come with the launcher")
                else:
                    self.assertEqual(read_bytes(self.machine.ini), ini)

    def test_room_prompt(self):
        e_acute = "\u00e9"  # two bytes in UTF-8: the limit counts bytes
        cases = [
            # (room in launcher.ini, arguments, lines typed, room used)
            (None, [], ["  tavern  "], "tavern"),
            ("last", [], [""], "last"),
            ("last", [], ["   "], "last"),
            ("last", [], ["x" * 65], "last"),
            ("last", [], ["new"], "new"),
            ("last", [], [e_acute * 32], e_acute * 32),
            (None, [], ["", "y" * 65, "   ", " ok "], "ok"),
            (None, [], [e_acute * 33, "z" * 64], "z" * 64),
            (None, ["--room", "  abc  "], [], "abc"),
            ("last", ["--room", "x" * 65], [""], "last"),
            (None, ["--room", "   "], ["typed"], "typed"),
        ]
        for remembered, args, typed, room in cases:
            with self.subTest(remembered=remembered, args=args, typed=typed):
                self.machine.reset()
                ini = f"relay={RELAY}\n" + (f"room={remembered}\n" if remembered else "")
                write_bytes(self.machine.ini, ini.encode())
                console = self.start(args)
                expected = ""
                for line in typed:
                    prompt = ask_with(remembered) if remembered else ASK_NEW
                    console.expect(prompt)
                    console.answer(line + ENTER)
                    expected += prompt + line + "\n"  # the terminal echoes what is typed
                text = self.run_to_fatal_preparation(console, "Player", room)
                self.assertEqual(text, expected + banner("Player", room) + "\n\n" + NOT_INSTALLED + "\n" + CLOSING + "\n")
                # A remembered room is replaced where it stands; name and room
                # that were missing are added at the end, in that order.
                after = (f"relay={RELAY}\nroom={room}\nname=Player\n" if remembered
                         else f"relay={RELAY}\nname=Player\nroom={room}\n")
                self.assertEqual(read_bytes(self.machine.ini).decode(), after)

    def test_end_of_input_at_the_prompt(self):
        for remembered in (None, "last"):
            with self.subTest(remembered=remembered):
                self.machine.reset()
                ini = f"relay={RELAY}\n" + (f"room={remembered}\n" if remembered else "")
                write_bytes(self.machine.ini, ini.encode())
                console = self.start()
                prompt = ask_with(remembered) if remembered else ASK_NEW
                console.expect(prompt)
                console.answer(CTRL_D)
                console.expect(CLOSING)
                console.answer(ENTER)
                status, text, err = console.finish()
                self.assertEqual(status, 1)
                self.assertEqual(text, prompt + "\n" + NO_ROOM + "\n" + CLOSING + "\n")
                self.assertEqual(err, f"corvessa-launcher failed: {NO_ROOM}\n")
                self.assertEqual(read_bytes(self.machine.ini), ini.encode())
                self.assert_no_log()

    def test_standard_input_that_is_no_terminal_and_empty(self):
        # Started from a script with nothing to read: the prompt gives up and
        # the closing step does not wait either.
        write_bytes(self.machine.ini, f"relay={RELAY}\n".encode())
        proc = subprocess.run([self.machine.exe], stdin=subprocess.DEVNULL, capture_output=True,
                              cwd=self.machine.elsewhere, env=self.machine.environment({}), timeout=PATIENCE)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout.decode(), ASK_NEW + "\n" + NO_ROOM + "\n" + CLOSING)
        self.assertEqual(proc.stderr.decode(), f"corvessa-launcher failed: {NO_ROOM}\n")
        self.assert_no_log()

    def test_closing_the_terminal_at_the_prompt_ends_the_launcher(self):
        ini = f"relay={RELAY}\nroom=last\n".encode()
        write_bytes(self.machine.ini, ini)
        console = self.start()
        console.expect(ask_with("last"))
        console.wait_for_input()
        console.hang_up()
        status, _, _ = console.finish()
        # The hang-up ends it like closing a console window ends a Windows
        # program: nothing is remembered and no log is started.
        self.assertEqual(status, -signal.SIGHUP)
        self.assertEqual(read_bytes(self.machine.ini), ini)
        self.assert_no_log()

    def test_launcher_ini_is_rewritten_with_other_lines_kept(self):
        before = (b"; delivered with the launcher\r\n"
                  b"[corvessa]\r\n"
                  b"relay= \t ws://127.0.0.1:9/  \r\n"
                  b"Name=not the key\r\n"
                  b"extra = keep  me \r\n"
                  b"# room=commented\r\n"
                  b"room=\r\n"
                  b"last line without end")
        write_bytes(self.machine.ini, before)
        console = self.start()
        console.expect(ASK_NEW)
        console.answer("tavern" + ENTER)
        self.run_to_fatal_preparation(console, "Player", "tavern")
        self.assertEqual(read_bytes(self.machine.ini),
                         b"; delivered with the launcher\r\n"
                         b"[corvessa]\r\n"
                         b"relay=ws://127.0.0.1:9/\r\n"
                         b"Name=not the key\r\n"
                         b"extra = keep  me \r\n"
                         b"# room=commented\r\n"
                         b"room=tavern\r\n"
                         b"last line without end\r\n"
                         b"name=Player")

    def test_player_name(self):
        documents = os.path.join(self.machine.home, "Documents", "My Games", "Tessaryn", "personal.ini")
        moved = os.path.join(self.machine.home, "Dokumente", "My Games", "Tessaryn", "personal.ini")
        user_dirs = os.path.join(self.machine.home, ".config", "user-dirs.dirs")
        ana = b"[General]\r\nCurrentProfileFile=Ana.profile\r\n"
        cases = [
            # (name line in launcher.ini, files of the home, COMPUTERNAME, name used)
            ("name=Zed\n", {documents: ana}, "PC-7", "Zed"),
            ("name=  Zed  \n", {}, None, "Zed"),
            ("name=   \n", {documents: ana}, "PC-7", "Ana"),
            ("", {documents: ana}, "PC-7", "Ana"),
            # The desktop's own Documents folder, as xdg-user-dirs records it.
            ("", {documents: ana, moved: b"CurrentProfileFile=Bea.profile\n",
                  user_dirs: b'XDG_DOCUMENTS_DIR="$HOME/Dokumente"\n'}, None, "Bea"),
            ("", {documents: b"CurrentProfileFile=.profile\n"}, "PC-7", "PC-7"),
            ("", {documents: b"CurrentProfileFile=Ana.PROFILE\n"}, "PC-7", "PC-7"),
            ("", {}, "PC-7", "PC-7"),
            ("", {}, None, "Player"),
        ]
        for name_line, files, computer, name in cases:
            with self.subTest(name_line=name_line, files=sorted(files), computer=computer):
                self.machine.reset()
                write_bytes(self.machine.ini, f"relay={RELAY}\n{name_line}".encode())
                for path, content in files.items():
                    write_bytes(path, content)
                env = {"COMPUTERNAME": computer} if computer else {}
                console = self.start(["--room", "r"], env)
                text = self.run_to_fatal_preparation(console, name, "r")
                self.assertEqual(text, banner(name, "r") + "\n\n" + NOT_INSTALLED + "\n" + CLOSING + "\n")
                # The name used is remembered, replacing a blank or padded one.
                self.assertEqual(read_bytes(self.machine.ini).decode(), f"relay={RELAY}\nname={name}\nroom=r\n")

    def test_preparation_runs_with_and_without_game_and_ends_the_run(self):
        for args in (["--room", "r"], ["--room", "r", "--no-game", "1"], ["--room", "r", "--trace", "1", "--no-game", "2"]):
            with self.subTest(args=args):
                self.machine.reset()
                write_bytes(self.machine.ini, f"relay={RELAY}\nname=Zed\n".encode())
                started = int(time.time())
                console = self.start(args)
                text = self.run_to_fatal_preparation(console, "Zed", "r")
                ended = int(time.time())
                self.assertEqual(text, banner("Zed", "r") + "\n\n" + NOT_INSTALLED + "\n" + CLOSING + "\n")
                logs = self.logs()
                self.assertEqual(len(logs), 1, logs)
                stamp = logs[0].removeprefix("launcher_").removesuffix(".log")
                self.assertTrue(stamp.isdigit() and started <= int(stamp) <= ended, logs[0])
                # The fatal message is the preparation's own, not a failed
                # session: the log holds no FAILED line.
                self.assertEqual(read_bytes(os.path.join(self.machine.log_folder, logs[0])).decode(),
                                 banner("Zed", "r") + "\n")


class NotAdministrator(QuickModeCase):
    """Without administrator rights the launcher would start an elevated copy
    of itself; Linux has no such way, so it says so, before looking at its
    options or launcher.ini, and keeps the window open until Enter, as a
    player who declined the consent prompt on Windows must read why."""

    def test_says_why_and_waits_for_enter(self):
        user = NOBODY if os.geteuid() == 0 else None
        cases = [
            # (launcher.ini, arguments)
            (None, []),
            (f"relay={RELAY}\n".encode(), []),
            (f"relay={RELAY}\n".encode(), ["--romo", "x"]),
        ]
        for ini, args in cases:
            with self.subTest(ini=ini, args=args):
                self.machine.reset()
                if ini is not None:
                    write_bytes(self.machine.ini, ini)
                console = self.start(args, user=user)
                console.expect(CLOSING)
                console.wait_for_input()
                self.assertEqual(console.text(), "\n" + NOT_ADMIN + "\n" + CLOSING)
                console.answer(ENTER)
                status, text, err = console.finish()
                self.assertEqual(status, 1)
                self.assertEqual(text, "\n" + NOT_ADMIN + "\n" + CLOSING + "\n")
                self.assertEqual(err, f"corvessa-launcher failed: {NOT_ADMIN}\n")
                self.assert_no_log()
                if ini is not None:
                    self.assertEqual(read_bytes(self.machine.ini), ini)


def main():
    groups = {"administrator": Administrator, "not-administrator": NotAdministrator}
    if len(sys.argv) != 2 or sys.argv[1] not in groups or not LAUNCHER:
        print(f"usage: LAUNCHER=<corvessa-launcher> {sys.argv[0]} {'|'.join(groups)}", file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(groups[sys.argv[1]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A skipped group (setUpClass) is counted as skipped without being run.
    if result.skipped and result.testsRun <= len(result.skipped):
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
