"""Helpers for tests that drive a program's terminal dialogue over a pty (pexpect).

DialogueTest keeps everything the program wrote in self.transcript, starts the program
with spawn(), and offers the steps such a test takes: expect a text (failing with the
step's name and the output so far), answer a prompt once the terminal's echo is off,
check that a secret was not shown and is not in the process's command line or
environment, and wait for the end.
"""

import io
import socket
import unittest

import pexpect


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DialogueTest(unittest.TestCase):
    BOUND = 60  # seconds for any one step, at high load too

    def setUp(self):
        self.transcript = io.StringIO()
        self.child = None

    def tearDown(self):
        if self.child is not None and self.child.isalive():
            self.child.terminate(force=True)

    def spawn(self, program, args, **kwargs):
        self.transcript = io.StringIO()
        self.child = pexpect.spawn(program, args, encoding="utf-8", timeout=self.BOUND, **kwargs)
        self.child.logfile_read = self.transcript
        return self.child

    def expect(self, text, step):
        try:
            self.child.expect_exact(text)
        except (pexpect.EOF, pexpect.TIMEOUT) as e:
            self.fail("%s: %r not seen (%s); output so far:\n%s"
                      % (step, text, type(e).__name__, self.transcript.getvalue()))

    def answer(self, prompt, password):
        self.expect(prompt, "prompt")
        self.assertTrue(self.child.waitnoecho(timeout=self.BOUND),
                        "the echo is still on at %r" % prompt)
        self.child.sendline(password)

    def assert_secret_kept(self, secret):
        self.assertNotIn(secret, self.transcript.getvalue(), "the password was shown")
        if self.child.isalive():
            for name in ("cmdline", "environ"):
                with open("/proc/%d/%s" % (self.child.pid, name), "rb") as f:
                    self.assertNotIn(secret.encode(), f.read(),
                                     "the password is in /proc/<pid>/" + name)

    def finish(self):
        """Waits for the end; (exit status, terminating signal)."""
        self.child.expect(pexpect.EOF, timeout=self.BOUND)
        self.child.close()
        return self.child.exitstatus, self.child.signalstatus
