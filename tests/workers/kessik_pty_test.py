"""The transcode worker's password dialogue on a real terminal (a pty driven by pexpect).

First start: greeting, two prompts with the echo off, the reminder and the countdown,
then the RPC server, then the interrupt; a restart asks once, with the worker's own
prompt. A mismatch on the first start ends the start with the key error. The password
never shows in the output, on the command line or in the environment.
"""

import io
import os
import socket
import tempfile
import unittest

import pexpect

KESSIK = os.environ["KESSIK_BINARY"]
BOUND = 90  # seconds for any one step (scrypt at full cost and the countdown come first)
GREETING = "You are launching the Corvex Nimbar Node for the first time."
CHOOSE = "Please choose your password for the Corvex Nimbar Node: "
AGAIN = "Please enter your password again: "
UNLOCK = "Please enter the password to launch the Corvex Nimbar Encoder: "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KessikDialogue(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.config = os.path.join(self.tmp.name, "cfg")
        self.env = dict(os.environ, HOME=self.tmp.name, GC_ENABLED="false",
                        RPC_PORT=str(free_port()))
        self.transcript = io.StringIO()
        self.child = None

    def tearDown(self):
        if self.child is not None and self.child.isalive():
            self.child.terminate(force=True)
        self.tmp.cleanup()

    def spawn(self):
        self.child = pexpect.spawn(KESSIK, ["start", "--config=" + self.config],
                                   env=self.env, encoding="utf-8", timeout=BOUND)
        self.child.logfile_read = self.transcript

    def expect(self, text, step):
        try:
            self.child.expect_exact(text)
        except (pexpect.EOF, pexpect.TIMEOUT) as e:
            self.fail("%s: %r not seen (%s); output so far:\n%s"
                      % (step, text, type(e).__name__, self.transcript.getvalue()))

    def answer(self, prompt, password):
        self.expect(prompt, "prompt")
        self.assertTrue(self.child.waitnoecho(timeout=BOUND),
                        "the echo is still on at %r" % prompt)
        self.child.sendline(password)

    def assert_secret_kept(self, password):
        self.assertNotIn(password, self.transcript.getvalue(), "the password was shown")
        for name in ("cmdline", "environ"):
            with open("/proc/%d/%s" % (self.child.pid, name), "rb") as f:
                self.assertNotIn(password.encode(), f.read(),
                                 "the password is in /proc/<pid>/" + name)

    def interrupt_and_end(self):
        self.child.sendintr()
        self.expect("Graceful exit.", "interrupt")
        self.child.expect(pexpect.EOF, timeout=BOUND)
        self.child.close()
        self.assertEqual(self.child.exitstatus, 0, self.transcript.getvalue())

    def test_first_start_then_unlock_with_the_worker_prompt(self):
        password = "epsilon-Pw-5-secret"
        self.spawn()
        self.expect("Version 0.0.1, GitHash ", "welcome banner")
        self.expect(GREETING, "greeting")
        self.answer(CHOOSE, password)
        self.answer(AGAIN, password)
        self.expect("Launching Corvex to da moon: 0...", "countdown")
        self.expect("RPC server started", "RPC server")
        self.assert_secret_kept(password)
        self.interrupt_and_end()
        self.assertEqual(len(os.listdir(os.path.join(self.config, "key", "encrypted"))), 1)

        self.transcript = io.StringIO()
        self.spawn()
        self.answer(UNLOCK, password)
        self.expect("RPC server started", "RPC server after the unlock")
        self.assertNotIn(GREETING, self.transcript.getvalue())
        self.assert_secret_kept(password)
        self.interrupt_and_end()

    def test_mismatch_on_the_first_start(self):
        self.spawn()
        self.answer(CHOOSE, "zeta-Pw-6")
        self.answer(AGAIN, "eta-Pw-7")
        self.expect("Failed to load or create key: Passwords do not match", "key error")
        self.child.expect(pexpect.EOF, timeout=BOUND)
        self.child.close()
        self.assertEqual(self.child.exitstatus, 1)
        self.assertFalse(os.listdir(os.path.join(self.config, "key", "encrypted")),
                         "a key was stored")


if __name__ == "__main__":
    unittest.main(verbosity=2)
