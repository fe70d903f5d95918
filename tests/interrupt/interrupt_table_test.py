"""Ctrl-C in the four programs that take the node password, over a pty and over pipes.

    interrupt_table_test.py PROGRAM MODE      PROGRAM: ombrel kessik ruskel molvane
                                              MODE: pty (standard input a terminal,
                                              Ctrl-C its interrupt character) or pipes
                                              (SIGINT to the process)

Each row starts the program in fresh folders, interrupts it at one point of its start or
its run, and names the end it must come to:

  row            where                                  end
  first_prompt   first start, first password prompt     ended by SIGINT, no key file
  second_prompt  first start, second prompt (pty)       ended by SIGINT, no key file
  unlock_prompt  existing key, its password prompt      ended by SIGINT, the key alone
  countdown      first start, the countdown             ended by SIGINT; the key stored
                                                        before the countdown is whole
  seeds          ombrel: bootstrap seed retried         ended by SIGINT, nothing started
  handoff        molvane: asking Flarn for its key      "Graceful exit.", status 0, no key
                                                        handed over
  running        running                                "Graceful exit." (and the exit
                                                        banner), status 0, within the
                                                        seconds the program allows
  twice          a second Ctrl-C after the first        ended by SIGINT at once
  padded         a password with spaces around it:      both starts reach the run; the key
                 first start, then a later start        opens with the padded text only
  legacy         a key stored under the trimmed text    opens with the text as typed
  crash_report   ruskel: a crash report queued as the   it reaches the collector, which
                 interrupt comes                        the end waits for (2 s at most)

Before the interrupt is subscribed (prompts, countdown, seeds) Ctrl-C ends the program
by the signal at once; once running the first one is taken and the program ends in
order; the program then no longer listens, so a second one ends it at once. On a
terminal the echo is back on after an interrupt at a prompt.

Keys for the rows that need one are written by ethers (tests/interop, at a low scrypt
cost) under passwords with spaces around them, so every unlock also shows that such a
key opens.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "pty"))
from dialogue import (PID_ISOLATION, DialogueTest, catches_interrupt,  # noqa: E402
                      ended_by_interrupt, free_port, process_tree, reading_input)

INTEROP = os.path.join(ROOT, "tests", "interop")

CHOOSE = "Please choose your password for the Corvex Nimbar Node: "
AGAIN = "Please enter your password again: "
GREETING = "You are launching the Corvex Nimbar Node for the first time."
REMINDER = "IMPORTANT: Please store your password securely."
COUNTDOWN = "Launching Corvex to da moon: 10..."
COUNTED = "Launching Corvex to da moon: 0..."
PADDED = "  padded pw  "
LEGACY = "legacy pw"  # the key's password; typed with spaces around it
BORDER = " " + "=-" * 30 + "= "  # the chain node's banners
SLACK = 3.0  # seconds past a program's own bound, for a machine under load
# An orderly end stops every part of a program and joins its threads. Under a sanitizer
# (`make asan` and `make tsan` set its options in the environment) the programs run many
# times slower, and at a load of 30 their end takes ten seconds or more; in a plain build a
# stop that waits out a pause of its own still ends past the bound.
SANITIZED = any(v in os.environ for v in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"))
STOP_SLACK = 25.0 if SANITIZED else 5.0


def ethers_key(password):
    """(file name, key-file JSON) of a fresh key encrypted by ethers under `password`."""
    key = os.urandom(32).hex()
    out = subprocess.run(["node", os.path.join(INTEROP, "keystore_oracle.mjs"), "encrypt",
                          password, key], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("ethers: " + out.stderr)
    doc = json.loads(out.stdout)
    return doc["address"].lower().replace("0x", ""), out.stdout


def ethers_opens(path, password):
    """Whether ethers decrypts the key file at `path` with `password`."""
    with open(path) as f:
        out = subprocess.run(["node", os.path.join(INTEROP, "keystore_oracle.mjs"), "decrypt",
                              password], stdin=f, capture_output=True, text=True, timeout=300)
    return out.returncode == 0


def key_files(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class Collector:
    """A crash collector that takes envelopes and answers each after `delay` seconds."""

    def __init__(self, delay):
        self.envelopes, self.answered = [], []
        test = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                test.envelopes.append(body)
                time.sleep(delay)  # the collector's own pace, not a wait of the test
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"{}")
                test.answered.append(time.monotonic())

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def dsn(self):
        return "http://0123456789abcdef0123456789abcdef@127.0.0.1:%d/7" % self.server.server_port

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Program:
    """What a row needs to know of one program."""
    name = ""
    unlock = ""             # the prompt for an existing key
    running = ""            # a line that shows the program runs, interrupt subscribed
    stop_seconds = 5        # the longest its orderly end may take after the interrupt
    makes_keys = True       # loads or makes its own key (all but the launcher)
    rows = ()

    def __init__(self, test):
        self.t = test
        self.config = os.path.join(test.dir, "cfg")

    def binary(self):
        return os.environ[self.name.upper() + "_BINARY"]

    def command(self):
        return [self.binary(), "start", "--config=" + self.config]

    def env(self, **more):
        env = dict(os.environ, HOME=self.t.dir, GC_ENABLED="false", RPC_PORT=str(free_port()))
        env.update(more)
        return env

    def key_dir(self):
        return os.path.join(self.config, "key", "encrypted")

    def place_key(self, password):
        name, text = self.t.ethers_key(password)
        os.makedirs(self.key_dir(), mode=0o700, exist_ok=True)
        with open(os.path.join(self.key_dir(), name), "w") as f:
            f.write(text)
        return name

    def is_running(self):
        self.t.expect(self.running, "running")

    def pid(self):
        return None  # the spawned process itself


class Ombrel(Program):
    name = "ombrel"
    unlock = "Please enter the password to launch the Corvex Nimbar Node: "
    running = "Initial peers: "  # the node is built right after; then the interrupt
    rows = ("first_prompt", "second_prompt", "unlock_prompt", "countdown", "seeds", "running",
            "twice", "padded", "legacy")

    def env(self, **more):
        base = dict(P2P_PORT=str(free_port()), P2P_SEEDS="", P2P_BOOTSTRAPSEEDS="",
                    NODE_ENSURESINGLEINSTANCE="false", RPC_ENABLED="false")
        base.update(more)
        return super().env(**base)

    def is_running(self):
        # Nothing is printed once the node runs with its RPC service off: the interrupt
        # handler shows in the process's signal state.
        self.t.expect(self.running, "initial peers")
        self.t.wait_until(lambda: catches_interrupt(self.t.child.pid), "interrupt subscribed")


class Kessik(Program):
    name = "kessik"
    unlock = "Please enter the password to launch the Corvex Nimbar Encoder: "
    running = "RPC server started"
    rows = ("first_prompt", "second_prompt", "unlock_prompt", "countdown", "running", "twice",
            "padded", "legacy")


class Ruskel(Kessik):
    name = "ruskel"
    unlock = "Please enter the password to launch the Corvex Nimbar Renderer: "
    rows = Kessik.rows + ("crash_report",)
    installer = "exit 0\n"

    def __init__(self, test):
        super().__init__(test)
        # The renderer's installer script lies next to the executable.
        self.bin = os.path.join(test.dir, "bin")
        os.makedirs(self.bin)
        os.symlink(super().binary(), os.path.join(self.bin, "ruskel"))

    def set_installer(self, body):
        path = os.path.join(self.bin, "install-blender.sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def binary(self):
        if not os.path.exists(os.path.join(self.bin, "install-blender.sh")):
            self.set_installer(self.installer)
        return os.path.join(self.bin, "ruskel")

    def env(self, **more):
        base = dict(SENTRY_DSN="", URL_WORKERAPIURL="http://127.0.0.1:%d" % free_port(),
                    DATA_PATH=os.path.join(self.t.dir, "data"),
                    BLENDER_PATH=os.path.join(self.t.dir, "renderer"))
        base.update(more)
        return super().env(**base)


class Molvane(Program):
    name = "molvane"
    unlock = "Please enter the password to launch the Corvex Nimbar Node: "
    running = "RPC server started"
    stop_seconds = 2  # the watcher's wait; the stop steps come after it
    makes_keys = False
    rows = ("first_prompt", "second_prompt", "unlock_prompt", "handoff", "running", "twice",
            "padded")

    def command(self):
        return PID_ISOLATION + [self.binary(), "start", "--config=" + self.config]

    def key_dir(self):
        return os.path.join(self.t.dir, "ombrel", "key", "encrypted")

    def env(self, **more):
        # No program or agent is started: only the launcher's own steps are at stake.
        base = dict(OMBREL_CONFIGPATH=os.path.join(self.t.dir, "ombrel"),
                    KESSIK_CONFIGPATH=os.path.join(self.t.dir, "kessik"),
                    RUSKEL_CONFIGPATH=os.path.join(self.t.dir, "ruskel"),
                    OMBREL_USECUSTOMWALLET="true", KESSIK_ENABLED="false",
                    RUSKEL_ENABLED="false", LAVITA_ENABLED="false", FEDML_ENABLED="false",
                    KESSIK_HEALTHCHECKSECOND="3600", FLARN_BINARYPATH="/bin/false",
                    OMBREL_BINARYPATH="/bin/false")
        base.update(more)
        return super().env(**base)

    def pid(self):
        # The launcher below its isolation.
        want = os.path.realpath(self.binary())
        for pid in process_tree(self.t.child.pid):
            if os.path.realpath("/proc/%d/exe" % pid) == want:
                return pid
        return None


PROGRAMS = {p.name: p for p in (Ombrel, Kessik, Ruskel, Molvane)}


class InterruptTable(DialogueTest):
    BOUND = 120  # scrypt at full cost and the 11-second countdown come first
    PROGRAM = None
    MODE = None

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.p = PROGRAMS[self.PROGRAM](self)

    def tearDown(self):
        super().tearDown()
        self.tmp.cleanup()

    # -- steps ------------------------------------------------------------------------

    def ethers_key(self, password):
        if not os.path.isdir(os.path.join(INTEROP, "node_modules", "ethers")):
            self.skipTest("ethers is not installed (npm ci in tests/interop)")
        return ethers_key(password)

    def start(self, env=None):
        env = env or self.p.env()
        cmd = self.p.command()
        if self.MODE == "pty":
            self.spawn(cmd[0], cmd[1:], env=env, cwd=self.dir)
        else:
            self.spawn_piped(cmd[0], cmd[1:], env=env, cwd=self.dir)

    def wait_until(self, condition, step, bound=None):
        deadline = time.monotonic() + (bound or self.BOUND)
        while not condition():
            if time.monotonic() > deadline:
                self.fail("%s: not within %s s; output so far:\n%s"
                          % (step, bound or self.BOUND, self.transcript.getvalue()))
            time.sleep(0.05)

    def ctrl_c(self):
        pid = self.p.pid()
        if self.PROGRAM == "molvane" and self.MODE == "pipes":
            self.assertIsNotNone(pid, "the launcher's process was not found")
        self.interrupt(pid if self.MODE == "pipes" else None)
        return time.monotonic()

    def awaits_password(self, prompt):
        """The program waits for the password: on a terminal its prompt shows (with the echo
        already off), over pipes it is blocked reading its standard input."""
        if self.MODE == "pty":
            self.expect(prompt, "prompt")
            self.assertFalse(self.child.getecho(), "the echo is on at %r" % prompt)
        else:
            self.wait_until(lambda: reading_input(self.p.pid() or self.child.pid),
                            "reading the password")

    def first_start_answers(self, password, upto="both"):
        """The first-start dialogue up to where the row interrupts."""
        if self.MODE == "pipes":
            if upto == "none":
                return self.awaits_password(None)
            return self.answer(None, password)
        self.expect(GREETING, "greeting")
        if upto == "none":
            return self.awaits_password(CHOOSE)
        self.answer(CHOOSE, password)
        if upto == "first":
            return self.awaits_password(AGAIN)
        self.answer(AGAIN, password)

    def assert_ended_by_interrupt(self, since, bound, graceful_begun=False):
        code, sig = self.finish(bound + SLACK)
        out = self.transcript.getvalue()
        self.assertTrue(ended_by_interrupt(code, sig),
                        "not ended by SIGINT (status %r, signal %r):\n%s" % (code, sig, out))
        if not graceful_begun:
            self.assertNotIn("Graceful exit.", out)
        self.assertLess(time.monotonic() - since, bound + SLACK, "ended too late")
        if self.MODE == "pty":
            self.assertTrue(self.echo_at_end, "the terminal was left without echo")

    def assert_graceful(self, since, at_least=0.0):
        code, sig = self.finish(self.p.stop_seconds + STOP_SLACK + 10)
        took = time.monotonic() - since
        out = self.transcript.getvalue()
        self.assertEqual((code, sig), (0, None), out)
        self.assertIn("Graceful exit.", out)
        if self.PROGRAM == "ombrel":
            self.assertIn(BORDER, out.split("Graceful exit.")[-1], "no exit banner")
        self.assertGreaterEqual(took, at_least - 0.5, "ended before its wait")
        # The stop steps of the launcher kill programs by name: a little more time.
        bound = self.p.stop_seconds + STOP_SLACK + (3 if self.PROGRAM == "molvane" else 0)
        self.assertLess(took, bound, "ended %.1f s after the interrupt" % took)
        print("[%s %s] ended %.2f s after the interrupt" % (self.PROGRAM, self.id().split(".")[-1],
                                                         took), file=sys.stderr)
        return took

    def assert_no_key(self):
        self.assertEqual(key_files(self.p.key_dir()), [], "a key file appeared")

    def unlock_and_run(self, password):
        self.start()
        self.answer(self.p.unlock, password)
        self.p.is_running()

    # -- rows -------------------------------------------------------------------------

    def row_first_prompt(self):
        self.start()
        self.first_start_answers("never-typed", upto="none")
        since = self.ctrl_c()
        self.assert_ended_by_interrupt(since, 1)
        self.assert_no_key()

    def row_second_prompt(self):
        if self.MODE == "pipes":
            self.skipTest("over pipes the first start reads one line")
        self.start()
        self.first_start_answers("typed-once", upto="first")
        since = self.ctrl_c()
        self.assert_ended_by_interrupt(since, 1)
        self.assert_no_key()
        self.assertNotIn("typed-once", self.transcript.getvalue())

    def row_unlock_prompt(self):
        name = self.p.place_key(PADDED)
        self.start()
        self.awaits_password(self.p.unlock)
        since = self.ctrl_c()
        self.assert_ended_by_interrupt(since, 1)
        self.assertEqual(key_files(self.p.key_dir()), [name])

    def row_countdown(self):
        self.start()
        self.first_start_answers(PADDED)
        self.expect(COUNTDOWN, "countdown")
        since = self.ctrl_c()
        self.assert_ended_by_interrupt(since, 1)
        # The key is stored before the countdown: whole, under the address, no leftovers.
        keys = key_files(self.p.key_dir())
        self.assertEqual(len(keys), 1, keys)
        self.assertRegex(keys[0], r"^[0-9a-fA-F]{40}$")

    def row_seeds(self):
        self.p.place_key(PADDED)
        env = self.p.env(P2P_BOOTSTRAPSEEDS="127.0.0.1:1")
        self.start(env)
        self.answer(self.p.unlock, PADDED)
        query = "Query http://127.0.0.1:1/rpc for initial peers"
        self.expect(query, "first query")
        self.expect(query, "the query again")
        since = self.ctrl_c()
        self.assert_ended_by_interrupt(since, 1)
        self.assertNotIn("Using key", self.transcript.getvalue())

    def row_handoff(self):
        # Flarn is "started" (a program that stays) but never answers: the launcher keeps
        # asking it for its key.
        stay = os.path.join(self.dir, "flarn")
        with open(stay, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(stay, 0o755)
        env = self.p.env(OMBREL_USECUSTOMWALLET="false", FLARN_BINARYPATH=stay,
                         FLARN_RPCENDPOINT="http://127.0.0.1:%d/rpc" % free_port())
        self.start(env)
        self.first_start_answers(PADDED)
        self.expect("flarn started.", "the relay node started")
        self.expect("Setup wallet...", "asking the relay node for its key")
        since = self.ctrl_c()
        self.expect("Interrupt signal received", "interrupt")
        self.assert_graceful(since, at_least=self.p.stop_seconds)
        self.assert_no_key()

    def row_running(self):
        self.p.place_key(PADDED)
        env = None
        if self.PROGRAM == "ombrel":
            # With the single-instance lock and its memory reservation, whose thread must
            # not hold the end up.
            env = self.p.env(NODE_ENSURESINGLEINSTANCE="true")
        self.start(env)
        self.answer(self.p.unlock, PADDED)
        self.p.is_running()
        if self.PROGRAM == "ombrel":
            self.wait_until(lambda: self.reserved(), "memory reserved")
        self.assert_secret_kept(PADDED)
        since = self.ctrl_c()
        at_least = 5.0 if self.PROGRAM == "ombrel" else 0.0  # RPC off: the full wait
        if self.PROGRAM == "molvane":
            at_least = 2.0
            self.expect("Interrupt signal received", "interrupt")
        self.assert_graceful(since, at_least)

    def reserved(self):
        try:
            with open("/proc/%d/status" % self.child.pid) as f:
                rss = [int(line.split()[1]) for line in f if line.startswith("VmRSS:")]
        except OSError:
            return False
        return rss and rss[0] > 512 * 1024  # kB: the gibibyte is being written

    def row_twice(self):
        collector = None
        env = None
        if self.PROGRAM == "ruskel":
            # The end waits for a crash report the collector is slow to take: a second
            # Ctrl-C meanwhile ends the program at once.
            collector = Collector(delay=30)
            self.addCleanup(collector.close)
            self.p.set_installer("echo 'cannot install' >&2\nexit 3\n")
            env = self.p.env(SENTRY_DSN=collector.dsn())
        self.p.place_key(PADDED)
        self.start(env)
        self.answer(self.p.unlock, PADDED)
        self.p.is_running()
        pid = self.p.pid() or self.child.pid
        if collector:
            # The installer's failure, reported (its line may come before or after the RPC
            # server's).
            self.wait_until(lambda: collector.envelopes, "report sent")
        self.ctrl_c()
        if self.PROGRAM == "molvane":
            self.expect("Interrupt signal received", "first interrupt")
        elif self.PROGRAM == "ombrel" or collector:
            # The handler is gone once the first interrupt is taken.
            self.wait_until(lambda: not catches_interrupt(pid), "first interrupt taken")
        else:
            # Kessik ends within moments of the first interrupt, so the second may come
            # after its orderly end: either is an end at once.
            self.wait_until(lambda: catches_interrupt(pid) is not True, "first interrupt taken")
            self.interrupt(pid if self.MODE == "pipes" else None) if self.alive() else None
            code, sig = self.finish(SLACK)
            self.assertTrue((code, sig) == (0, None) or ended_by_interrupt(code, sig),
                            "status %r, signal %r" % (code, sig))
            return
        since = self.ctrl_c()
        self.assert_ended_by_interrupt(since, 1, graceful_begun=collector is not None)

    def row_padded(self):
        if self.PROGRAM == "molvane":
            return self.padded_handed_over()
        self.start()
        self.first_start_answers(PADDED)
        self.expect(COUNTED, "countdown")
        self.p.is_running()
        self.assert_secret_kept(PADDED)
        since = self.ctrl_c()
        self.assert_graceful(since, 5.0 if self.PROGRAM == "ombrel" else 0.0)
        keys = key_files(self.p.key_dir())
        self.assertEqual(len(keys), 1, keys)
        path = os.path.join(self.p.key_dir(), keys[0])
        if os.path.isdir(os.path.join(INTEROP, "node_modules", "ethers")):
            self.assertTrue(ethers_opens(path, PADDED), "ethers does not open it with the spaces")
            self.assertFalse(ethers_opens(path, PADDED.strip()),
                             "the key opens without the spaces it was made with")
        self.unlock_and_run(PADDED)
        self.assertNotIn(GREETING, self.transcript.getvalue())
        since = self.ctrl_c()
        self.assert_graceful(since, 5.0 if self.PROGRAM == "ombrel" else 0.0)

    def padded_handed_over(self):
        # The launcher hands the password, spaces and all, to the programs it starts, on
        # their standard input: a stand-in for the chain node writes down what it read.
        got = os.path.join(self.dir, "ombrel-read")
        stand_in = os.path.join(self.dir, "ombrel")
        os.makedirs(os.path.join(self.dir, "ombrel-cfg"))
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\nIFS= read -r line; printf '%%s' \"$line\" > '%s'\n"
                    "exec sleep 600\n" % got)
        os.chmod(stand_in, 0o755)
        env = self.p.env(OMBREL_BINARYPATH=stand_in)
        self.start(env)
        self.first_start_answers(PADDED)
        self.expect("RPC server started", "running")
        self.wait_until(lambda: os.path.exists(got) and os.path.getsize(got) > 0,
                        "the chain node's stand-in read its line")
        with open(got) as f:
            self.assertEqual(f.read(), PADDED)
        since = self.ctrl_c()
        self.expect("Interrupt signal received", "interrupt")
        self.assert_graceful(since, at_least=self.p.stop_seconds)

    def row_legacy(self):
        self.p.place_key(LEGACY)
        self.unlock_and_run("  " + LEGACY + " ")
        since = self.ctrl_c()
        self.assert_graceful(since, 5.0 if self.PROGRAM == "ombrel" else 0.0)

    def row_crash_report(self):
        # The installer fails as the interrupt comes; the collector takes a second to
        # answer, and the end waits for that answer.
        collector = Collector(delay=1)
        self.addCleanup(collector.close)
        self.p.set_installer("echo 'cannot install' >&2\nexit 3\n")
        self.p.place_key(PADDED)
        self.start(self.p.env(SENTRY_DSN=collector.dsn()))
        self.answer(self.p.unlock, PADDED)
        self.expect("Error installing Blender: exit status 3", "installer failure")
        since = self.ctrl_c()
        took = self.assert_graceful(since)
        self.assertEqual(len(collector.envelopes), 1, "the report did not reach the collector")
        self.assertIn(b"exit status 3", collector.envelopes[0])
        self.assertTrue(collector.answered, "the collector never answered")
        self.assertLessEqual(collector.answered[0], since + took + 0.05,
                             "the program ended before its report was taken")


def load(program, mode):
    """The table's rows for one program and mode, as test methods."""
    attrs = {"PROGRAM": program, "MODE": mode}
    for row in PROGRAMS[program].rows:
        attrs["test_" + row] = getattr(InterruptTable, "row_" + row)
    return type("%s_%s" % (program, mode), (InterruptTable,), attrs)


if __name__ == "__main__":
    program, mode = sys.argv[1], sys.argv[2]
    if program == "molvane" and PID_ISOLATION is None:
        print("skipped: the launcher kills processes by name and this machine allows no "
              "process-ID namespace to keep it to its own")
        sys.exit(77)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(load(program, mode))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
