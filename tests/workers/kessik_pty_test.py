"""The transcode worker's password dialogue on a real terminal (a pty driven by pexpect).

First start: greeting, two prompts with the echo off, the reminder and the countdown,
then the RPC server, then the interrupt; a restart asks once, with the worker's own
prompt. A mismatch on the first start ends the start with the key error. The password
never shows in the output, on the command line or in the environment.
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pty"))
from dialogue import DialogueTest, free_port  # noqa: E402

KESSIK = os.environ["KESSIK_BINARY"]
GREETING = "You are launching the Corvex Nimbar Node for the first time."
CHOOSE = "Please choose your password for the Corvex Nimbar Node: "
AGAIN = "Please enter your password again: "
UNLOCK = "Please enter the password to launch the Corvex Nimbar Encoder: "


class KessikDialogue(DialogueTest):
    BOUND = 90  # scrypt at full cost and the 11-second countdown come first

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        self.config = os.path.join(self.tmp.name, "cfg")
        self.env = dict(os.environ, HOME=self.tmp.name, GC_ENABLED="false",
                        RPC_PORT=str(free_port()))

    def tearDown(self):
        super().tearDown()
        self.tmp.cleanup()

    def start(self):
        self.spawn(KESSIK, ["start", "--config=" + self.config], env=self.env)

    def interrupt_and_end(self):
        self.child.sendintr()
        self.expect("Graceful exit.", "interrupt")
        self.assertEqual(self.finish(), (0, None), self.transcript.getvalue())

    def test_first_start_then_unlock_with_the_worker_prompt(self):
        password = "epsilon-Pw-5-secret"
        self.start()
        self.expect("Version 0.0.1, GitHash ", "welcome banner")
        self.expect(GREETING, "greeting")
        self.answer(CHOOSE, password)
        self.answer(AGAIN, password)
        self.expect("Launching Corvex to da moon: 0...", "countdown")
        self.expect("RPC server started", "RPC server")
        self.assert_secret_kept(password)
        self.interrupt_and_end()
        self.assertEqual(len(os.listdir(os.path.join(self.config, "key", "encrypted"))), 1)

        self.start()
        self.answer(UNLOCK, password)
        self.expect("RPC server started", "RPC server after the unlock")
        self.assertNotIn(GREETING, self.transcript.getvalue())
        self.assert_secret_kept(password)
        self.interrupt_and_end()

    def test_mismatch_on_the_first_start(self):
        self.start()
        self.answer(CHOOSE, "zeta-Pw-6")
        self.answer(AGAIN, "eta-Pw-7")
        self.expect("Failed to load or create key: Passwords do not match", "key error")
        self.assertEqual(self.finish()[0], 1)
        self.assertFalse(os.listdir(os.path.join(self.config, "key", "encrypted")),
                         "a key was stored")


if __name__ == "__main__":
    unittest.main(verbosity=2)
