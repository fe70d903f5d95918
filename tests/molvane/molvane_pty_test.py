"""The launcher's password dialogue on a real terminal (a pty driven by pexpect).

First start: greeting, two prompts with the echo off, a mismatch that ends the start
with the panic line before anything runs, a match (also of two empty texts) that prints
the reminder and runs until an interrupt; a key folder with any entry: one plain prompt,
but one that holds only an interrupted key write's temporary file is still a first start.
The password never shows in the output, on the command line or in the environment.
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pty"))
from dialogue import PID_ISOLATION, DialogueTest, ended_by_interrupt, free_port  # noqa: E402

MOLVANE = os.environ["MOLVANE_BINARY"]
# Without a process-ID namespace the launcher runs as it is (and the test alone).
ISOLATE = PID_ISOLATION or ["env"]
GREETING = ("You are launching the Corvex Nimbar Node for the first time. Welcome and "
            "please follow the instructions to setup the node.")
CHOOSE = "Please choose your password for the Corvex Nimbar Node: "
AGAIN = "Please enter your password again: "
UNLOCK = "Please enter the password to launch the Corvex Nimbar Node: "
DASHES = "-" * 107
REMINDER = ("IMPORTANT: Please store your password securely. You will need it each time you "
            "launch the Corvex Nimbarn Node.")


class MolvaneDialogue(DialogueTest):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.port = free_port()
        # The launcher supervises the suite's programs: here it is told to hand no key
        # over and to start no worker or agent, so that only the dialogue is at stake.
        self.env = dict(os.environ, HOME=self.dir, RPC_PORT=str(self.port),
                        OMBREL_CONFIGPATH=os.path.join(self.dir, "ombrel"),
                        OMBREL_USECUSTOMWALLET="true", KESSIK_ENABLED="false",
                        RUSKEL_ENABLED="false", LAVITA_ENABLED="false", FEDML_ENABLED="false",
                        KESSIK_HEALTHCHECKSECOND="3600")

    def tearDown(self):
        super().tearDown()
        self.tmp.cleanup()

    def spawn(self):
        # The launcher clears leftovers by killing processes named like the suite's
        # programs; in a process-ID namespace of its own it sees none but its own.
        return super().spawn(ISOLATE[0], ISOLATE[1:] + [MOLVANE, "start"], cwd=self.dir,
                             env=self.env)

    def interrupt_and_end(self):
        sent = self.now()
        self.interrupt()
        self.expect("Interrupt signal received", "interrupt")
        self.expect("Graceful exit.", "stop")
        # The watcher releases the stop steps 2 seconds after the interrupt.
        self.assertGreaterEqual(self.now() - sent, 2.0, "stopped without the wait")
        code, sig = self.finish()
        self.assertEqual((code, sig), (0, None), self.transcript.getvalue())

    def greeted_then_mismatched(self, first, second):
        """The first start's dialogue with two texts that differ: it ends without success."""
        self.expect(GREETING, "greeting")
        self.answer(CHOOSE, first)
        self.answer(AGAIN, second)
        self.expect("Failed to get the nimbar node password", "panic line")
        code, sig = self.finish()
        self.assertTrue(code not in (0, None) or sig is not None, "ended with success")

    def test_mismatch_ends_the_start_before_anything_runs(self):
        self.spawn()
        self.greeted_then_mismatched("alpha-Pw-1", "beta-Pw-2")
        out = self.transcript.getvalue()
        self.assertNotIn("RPC server started", out)
        self.assertNotIn(REMINDER, out)
        for pw in ("alpha-Pw-1", "beta-Pw-2"):
            self.assert_secret_kept(pw)

    def test_match_prints_the_reminder_and_runs_until_interrupted(self):
        password = "gamma-Pw-3-secret"
        self.spawn()
        self.expect(GREETING, "greeting")
        self.answer(CHOOSE, password)
        self.answer(AGAIN, password)
        self.expect("\r\n" + DASHES + "\r\n" + REMINDER + "\r\n" + DASHES + "\r\n", "reminder")
        # Coloured fields on a terminal: compared without the escape sequences.
        line = self.rest_of_line("RPC server started", "RPC server")
        self.assertIn("address=127.0.0.1 port=%d" % self.port, line)
        self.assert_secret_kept(password)
        self.interrupt_and_end()
        self.assert_secret_kept(password)

    def test_two_empty_texts_are_a_password(self):
        self.spawn()
        self.answer(CHOOSE, "")
        self.answer(AGAIN, "")
        self.expect(REMINDER, "reminder")
        self.expect("RPC server started", "RPC server")
        self.interrupt_and_end()

    def test_any_entry_in_the_key_folder_gets_one_plain_prompt(self):
        keys = os.path.join(self.dir, "ombrel", "key", "encrypted")
        os.makedirs(keys)
        open(os.path.join(keys, ".not-a-key"), "w").close()
        password = "delta-Pw-4"
        self.spawn()
        self.answer(UNLOCK, password)
        self.expect("RPC server started", "RPC server")
        out = self.transcript.getvalue()
        self.assertNotIn(GREETING, out)
        self.assertNotIn(AGAIN, out)
        self.assert_secret_kept(password)
        self.interrupt_and_end()

    def test_an_interrupted_key_writes_temporary_file_is_still_a_first_start(self):
        keys = os.path.join(self.dir, "ombrel", "key", "encrypted")
        os.makedirs(keys)
        with open(os.path.join(keys, ".dbf557989C5EC3E78344FdAC881295D84380d19a.tmp2846019357"),
                  "w") as f:
            f.write('{"address":')
        self.spawn()
        self.greeted_then_mismatched("epsilon-Pw-5", "zeta-Pw-6")
        self.assertNotIn(UNLOCK, self.transcript.getvalue())

    def test_a_second_interrupt_ends_the_process_at_once(self):
        self.spawn()
        self.answer(CHOOSE, "theta")
        self.answer(AGAIN, "theta")
        self.expect("RPC server started", "RPC server")
        self.interrupt()
        self.expect("Interrupt signal received", "first interrupt")
        self.interrupt()
        # Under the isolation's shell, a launcher ended by SIGINT is the status 128 + 2.
        self.assertTrue(ended_by_interrupt(*self.finish()), "not ended by the second SIGINT")
        self.assertNotIn("Graceful exit.", self.transcript.getvalue())


if __name__ == "__main__":
    unittest.main(verbosity=2)
