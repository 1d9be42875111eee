#!/usr/bin/env python3
"""hm_test_subreaper, the program every CTest test starts under, against
tests that leave processes behind and tests that end in other ways.

    subreaper_test.py <path of hm_test_subreaper>
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SUBREAPER = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/ci/hm_test_subreaper")
# What a leftover is given to end on its own; the tests' own is longer.
GRACE = "--grace=3"


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class Subreaper(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="hm-subreaper-"))
        self.pids = self.dir / "pids"

    def tearDown(self):
        for pid in self.left_pids():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir)

    def left_pids(self):
        if not self.pids.exists():
            return []
        return [int(p) for p in self.pids.read_text().split()]

    def run_under(self, script, **kwargs):
        """The shell script as a test's command; its $PIDS names a file for the pids it leaves."""
        return subprocess.run([SUBREAPER, GRACE, "sh", "-c", script], capture_output=True, text=True, timeout=60,
                              env={**os.environ, "PIDS": str(self.pids)}, **kwargs)

    def test_a_process_left_behind_fails_the_test_with_its_command_line_and_is_ended(self):
        # (the test's command, the status it ends with under the subreaper)
        cases = [
            # daemonised away from the command: its parent (the command) ends first
            ("setsid sleep 6001 & echo $! >> $PIDS; exit 0", 1),
            ("sleep 6002 & echo $! >> $PIDS; exit 3", 3),
            ("sleep 6003 & echo $! >> $PIDS; exit 77", 1),
            # a tree: the leftover's own children are ended with it
            ("sh -c 'sleep 6004 & echo $! >> $PIDS; sleep 6005' & echo $! >> $PIDS; exit 0", 1),
        ]
        for script, expected in cases:
            with self.subTest(script=script):
                self.pids.unlink(missing_ok=True)
                done = self.run_under(script)
                self.assertEqual(done.returncode, expected, done.stderr)
                self.assertIn("left", done.stderr)
                for number in re.findall(r"sleep (600\d)", script):
                    self.assertIn(f"sleep {number}", done.stderr)
                for pid in self.left_pids():
                    self.assertFalse(alive(pid), f"pid {pid} still runs: {done.stderr}")

    def test_a_test_that_leaves_nothing_keeps_its_status_and_output(self):
        cases = [
            ("echo out; echo err >&2; exit 0", 0),
            ("exit 5", 5),
            ("exit 77", 77),
            # a process ending a moment after the command is no leak
            ("(sleep 0.5; exit 0) & exit 0", 0),
        ]
        for script, expected in cases:
            with self.subTest(script=script):
                start = time.monotonic()
                done = self.run_under(script)
                self.assertEqual(done.returncode, expected, done.stderr)
                self.assertNotIn("left", done.stderr)
                if script.startswith("echo"):
                    self.assertEqual((done.stdout, done.stderr), ("out\n", "err\n"))
                    # nothing left: no grace period waited
                    self.assertLess(time.monotonic() - start, 2)

    def test_a_command_killed_by_a_signal_ends_the_test_with_that_signal(self):
        done = self.run_under("sleep 6006 & echo $! >> $PIDS; kill -SEGV $$")
        self.assertEqual(done.returncode, -signal.SIGSEGV)
        self.assertIn("sleep 6006", done.stderr)
        for pid in self.left_pids():
            self.assertFalse(alive(pid))

    def test_ending_the_test_ends_the_command_and_what_it_left(self):
        # As CTest or Ctrl-C ends a test: the signal goes to the command, whose
        # leftovers are then ended.
        test = subprocess.Popen([SUBREAPER, GRACE, "sh", "-c", "setsid sleep 6007 & echo $! >> $PIDS; sleep 6008"],
                                stderr=subprocess.PIPE, text=True, env={**os.environ, "PIDS": str(self.pids)})
        deadline = time.monotonic() + 30
        while not self.left_pids() and time.monotonic() < deadline:
            time.sleep(0.02)
        test.send_signal(signal.SIGTERM)
        _, stderr = test.communicate(timeout=60)
        self.assertEqual(test.returncode, -signal.SIGTERM)
        self.assertIn("sleep 6007", stderr)
        for pid in self.left_pids():
            self.assertFalse(alive(pid))

    def test_a_signal_to_the_runner_or_to_this_program_ends_the_whole_tree(self):
        # The tree of a journey: the command's own child, a grandchild that
        # ignores SIGTERM (as an inner script waiting on a lock may), a daemon
        # that forked itself into a session of its own, a process that leads
        # a group of its own; then the command waits on its last child.
        tree = ("sh -c '(trap \"\" TERM; exec sleep 6101) & echo $! >> $PIDS; exec sleep 6102' & echo $! >> $PIDS; "
                "setsid sh -c 'sleep 6103 & echo $! >> $PIDS' & "
                f"{sys.executable} -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"6104\"])' & "
                "echo $! >> $PIDS; echo $PPID > $PIDS.reaper; echo $$ >> $PIDS; sleep 6105")
        started = 5  # the lines of $PIDS once every process of the tree has started
        # (the signal, whom it is sent to): CTest alone, as `kill` does it; CTest's
        # whole group, as Ctrl-C or a closed terminal does it; this program alone.
        cases = [
            (signal.SIGTERM, "runner"),
            (signal.SIGHUP, "runner"),
            (signal.SIGINT, "runner's group"),
            (signal.SIGHUP, "runner's group"),
            (signal.SIGTERM, "subreaper"),
            (signal.SIGINT, "subreaper"),
            (signal.SIGHUP, "subreaper"),
            # a second signal (Ctrl-C pressed again) cuts the grace short
            (signal.SIGINT, "subreaper twice"),
        ]
        for signo, target in cases:
            with self.subTest(signal=signo.name, to=target):
                self.pids.unlink(missing_ok=True)
                reaper_file = pathlib.Path(f"{self.pids}.reaper")
                reaper_file.unlink(missing_ok=True)
                env = {**os.environ, "PIDS": str(self.pids)}
                if target.startswith("subreaper"):
                    process = subprocess.Popen([SUBREAPER, GRACE, "sh", "-c", tree], stderr=subprocess.PIPE, text=True,
                                               env=env, start_new_session=True)
                else:
                    (self.dir / "CTestTestfile.cmake").write_text(
                        f"add_test(tree [==[{SUBREAPER}]==] {GRACE} sh -c [==[{tree}]==])\n")
                    process = subprocess.Popen(["ctest", "--test-dir", str(self.dir)], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
                self.addCleanup(lambda p=process: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                deadline = time.monotonic() + 30
                while len(self.left_pids()) < started and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(self.left_pids()), started, "the tree did not start")
                reaper = int(reaper_file.read_text())
                signalled = time.monotonic()
                if target == "runner's group":
                    os.killpg(process.pid, signo)
                else:
                    os.kill(reaper if target.startswith("subreaper") else process.pid, signo)
                if target == "subreaper twice":
                    time.sleep(0.3)
                    os.kill(reaper, signo)
                _, stderr = process.communicate(timeout=60)
                if target == "subreaper twice":
                    self.assertLess(time.monotonic() - signalled, 2.5, stderr)
                # The grace, then the kill: well within the time of a second grace.
                deadline = time.monotonic() + 10
                while any(alive(pid) for pid in self.left_pids() + [reaper]) and time.monotonic() < deadline:
                    time.sleep(0.05)
                for pid in self.left_pids() + [reaper]:
                    self.assertFalse(alive(pid), f"pid {pid} still runs after {signo.name} to the {target}: {stderr}")
                if target.startswith("subreaper"):
                    self.assertEqual(process.returncode, -signo)
                    # what would not end at SIGTERM is named as killed
                    self.assertRegex(stderr, r"still running, killed:\n(  pid .*\n)*  pid \d+: sleep 6101")

    def test_a_measuring_run_gets_one_line_a_test_with_the_cpu_of_its_whole_tree(self):
        usage = self.dir / "usage"
        burn = "python3 -c 'import time; end = time.process_time() + 0.4\nwhile time.process_time() < end: pass'"
        # (the test's command, the least CPU its line must show)
        cases = [
            ("true", 0.0),
            # a child the command waits for
            (burn, 0.35),
            # an orphan that ends within the grace: reaped here, so counted
            (f"setsid {burn} & exit 0", 0.35),
            # a test that starts the subreaper itself: its inner run adds no line
            (f"{SUBREAPER} {GRACE} {burn}", 0.35),
        ]
        for script, least in cases:
            with self.subTest(script=script):
                usage.unlink(missing_ok=True)
                done = subprocess.run([SUBREAPER, GRACE, "sh", "-c", script], capture_output=True, text=True,
                                      timeout=60, cwd=self.dir, env={**os.environ, "HM_TEST_USAGE_LOG": str(usage)})
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = usage.read_text().splitlines()
                self.assertEqual(len(lines), 1, lines)
                wall, user, system, workdir, command = lines[0].split("\t")
                self.assertGreaterEqual(float(user) + float(system), least)
                self.assertGreaterEqual(float(wall), float(user) + float(system) - 0.05)
                self.assertEqual((workdir, command), (str(self.dir), f"sh -c {script}".replace("\n", " ")))

    def test_the_test_gets_a_temporary_folder_of_its_own_that_goes_however_the_test_ends(self):
        given = self.dir / "tmp"
        given.mkdir()
        outside = self.dir / "outside"
        outside.mkdir()
        (outside / "kept").write_text("not the test's")
        # What tests leave: a data folder, a folder the test closed to itself,
        # a link to a folder that is not the test's.
        fill = ('[ "${TMPDIR%/*}" = "$GIVEN" ] && [ -d "$TMPDIR" ] && [ -z "$(ls -A "$TMPDIR")" ] || exit 9; '
                'mkdir -p "$TMPDIR/data/state" "$TMPDIR/closed" && echo {} > "$TMPDIR/data/settings.json" && '
                'touch "$TMPDIR/closed/f" && chmod 0 "$TMPDIR/closed" && ln -s "$OUTSIDE" "$TMPDIR/link" && '
                'echo $$ >> $PIDS; ')
        left = r"left files in its temporary folder, removed:\n(  .*\n)*  data/settings.json"
        # (how the test ends, its command after the fill, what the runner ends with, what it says)
        cases = [
            ("passes", "exit 0", 0, left),
            ("fails", "exit 3", 3, left),
            ("leaves a process", "sleep 6201 & echo $! >> $PIDS; exit 0", 1, left),
            ("is killed by a signal", "kill -SEGV $$", -signal.SIGSEGV, left),
            ("has its runner ended", "sleep 6202", -signal.SIGTERM, left),
            ("is killed at CTest's limit, TMPDIR given relative", "sleep 6203", None, None),
            # what the link names is not the test's: neither removed nor listed
            ("replaced its folder by a link", 'rm -rf "$TMPDIR" && ln -s "$OUTSIDE" "$TMPDIR"', 0,
             r"the test replaced its temporary folder .*; only that is removed\n$"),
        ]
        env = {**os.environ, "PIDS": str(self.pids), "TMPDIR": str(given), "GIVEN": str(given),
               "OUTSIDE": str(outside)}
        for how, rest, expected, said in cases:
            with self.subTest(test=how):
                self.pids.unlink(missing_ok=True)
                command = [SUBREAPER, GRACE, "sh", "-c", fill + rest]
                if expected is None:
                    (self.dir / "CTestTestfile.cmake").write_text(
                        f"add_test(t [==[{SUBREAPER}]==] {GRACE} sh -c [==[{fill + rest}]==])\n"
                        "set_tests_properties(t PROPERTIES TIMEOUT 3)\n")
                    # given as CTest's working directory has it: the watcher, which
                    # works from "/", must still find the folder
                    done = subprocess.run(["ctest", "--test-dir", str(self.dir), "--output-on-failure"],
                                          capture_output=True, text=True, timeout=60, cwd=self.dir,
                                          env={**env, "TMPDIR": given.name})
                    self.assertIn("Timeout", done.stdout)
                    # CTest kills the runner without a word: the folder goes a moment after.
                    deadline = time.monotonic() + 10
                    while any(given.iterdir()) and time.monotonic() < deadline:
                        time.sleep(0.05)
                else:
                    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                               env=env)
                    if expected == -signal.SIGTERM:
                        deadline = time.monotonic() + 30
                        while not self.left_pids() and time.monotonic() < deadline:
                            time.sleep(0.02)
                        process.send_signal(signal.SIGTERM)
                    _, stderr = process.communicate(timeout=60)
                    self.assertEqual(process.returncode, expected, stderr)
                    self.assertRegex(stderr, said)
                self.assertEqual(sorted(given.iterdir()), [], f"the test {how}")
                self.assertEqual((outside / "kept").read_text(), "not the test's")
                for pid in self.left_pids():
                    self.assertFalse(alive(pid), f"pid {pid} still runs after the test {how}")
        # A developer asking a test to keep what it made finds it there.
        for variable in ("HM_KEEP_DATA", "HM_KEEP_JOURNEY"):
            with self.subTest(kept_by=variable):
                done = subprocess.run([SUBREAPER, GRACE, "sh", "-c", fill + "exit 0"], capture_output=True, text=True,
                                      timeout=60, env={**env, variable: "1"})
                self.assertEqual(done.returncode, 0, done.stderr)
                [folder] = given.iterdir()
                self.assertIn(f"kept, as asked: {folder}", done.stderr)
                self.assertTrue((folder / "data/settings.json").exists())
                os.chmod(folder / "closed", 0o700)
                shutil.rmtree(folder)

    def test_a_command_that_cannot_start_fails(self):
        done = subprocess.run([SUBREAPER, str(self.dir / "no-such-program")], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 127)
        self.assertIn("no-such-program", done.stderr)


if __name__ == "__main__":
    unittest.main()
