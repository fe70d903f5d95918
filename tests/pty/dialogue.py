"""Helpers for tests that drive a program's terminal dialogue over a pty (pexpect), or the
same dialogue over pipes.

DialogueTest keeps everything the program wrote in self.transcript, starts the program
with spawn() (a pty: the program's standard input is a terminal) or spawn_piped() (pipes:
its standard input is a pipe, standard error joins standard output), and offers the steps
such a test takes: expect a text (failing with the step's name and the output so far),
answer a prompt once the terminal's echo is off, interrupt (Ctrl-C on the terminal, or
SIGINT to the process over pipes), check that a secret was not shown and is not in the
process's command line or environment, and wait for the end.

PID_ISOLATION is the command prefix that runs a program in a process-ID namespace of its
own (for the launcher, which kills processes by name), or None where this machine allows
none.
"""

import io
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import pexpect
import pexpect.popen_spawn


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _pid_isolation():
    # A shell with a SIGINT handler of its own stands first in the namespace, so that the
    # program is not the namespace's init process (which the system shields from signals)
    # and its status comes back (a program ended by SIGINT is the status 128 + 2).
    run = ["sh", "-c", 'trap : INT; "$@"', "sh"]
    for prefix in (["unshare", "--pid", "--fork", "--mount-proc"],
                   ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]):
        try:
            if subprocess.run(prefix + ["true"], capture_output=True, timeout=60).returncode == 0:
                return prefix + run
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


PID_ISOLATION = _pid_isolation()


def process_tree(pid):
    """The process and every process below it."""
    out = [pid]
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                for child in f.read().split():
                    out += process_tree(int(child))
    except OSError:
        pass
    return out


def catches_interrupt(pid):
    """Whether the process has a handler for SIGINT now; None when it has ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    except OSError:
        pass
    return None


def reading_input(pid):
    """Whether the process's main thread is blocked reading its standard input."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            call = f.read().split()
    except OSError:
        return False
    # read(2) is call 0 on x86-64; its first argument, the descriptor, follows.
    return len(call) > 1 and call[0] == "0" and int(call[1], 16) == 0


def ended_by_interrupt(code, sig):
    """Whether (exit status, signal) is an end by SIGINT, directly or as a shell reports it."""
    return sig == signal.SIGINT or code == 128 + signal.SIGINT


class DialogueTest(unittest.TestCase):
    BOUND = 60  # seconds for any one step, at high load too

    def setUp(self):
        self.transcript = io.StringIO()
        self.child = None
        self.piped = False
        self.echo_at_end = None  # on a terminal, whether it echoed when the program ended

    def tearDown(self):
        if self.child is not None and self.alive():
            if self.piped:
                self.child.kill(signal.SIGKILL)
                self.child.wait()
            else:
                self.child.terminate(force=True)

    def spawn(self, program, args, **kwargs):
        self.transcript = io.StringIO()
        self.piped = False
        self.child = pexpect.spawn(program, args, encoding="utf-8", timeout=self.BOUND, **kwargs)
        self.child.logfile_read = self.transcript
        return self.child

    def spawn_piped(self, program, args, env=None, cwd=None):
        self.transcript = io.StringIO()
        self.piped = True
        self.child = pexpect.popen_spawn.PopenSpawn([program] + list(args), env=env, cwd=cwd,
                                                    encoding="utf-8", timeout=self.BOUND)
        self.child.logfile_read = self.transcript
        return self.child

    def alive(self):
        if self.piped:
            return self.child.proc.poll() is None
        return self.child.isalive()

    def expect(self, text, step):
        try:
            self.child.expect_exact(text)
        except (pexpect.EOF, pexpect.TIMEOUT) as e:
            self.fail("%s: %r not seen (%s); output so far:\n%s"
                      % (step, text, type(e).__name__, self.transcript.getvalue()))

    def rest_of_line(self, text, step):
        """Waits for the text and the line end after it; what came between, without the
        colour sequences that a program writes on a terminal."""
        self.expect(text, step)
        self.expect("\r\n" if not self.piped else "\n", "end of the line after %r" % text)
        return re.sub(r"\x1b\[[0-9;]*m", "", self.child.before)

    def answer(self, prompt, password):
        """Waits for the prompt and types the password. On a terminal the echo must be off
        by the time the prompt shows; over pipes there is no prompt, only the line."""
        if self.piped:
            self.child.sendline(password)
            return
        self.expect(prompt, "prompt")
        self.assertFalse(self.child.getecho(), "the echo is still on at %r" % prompt)
        self.child.sendline(password)

    def interrupt(self, pid=None):
        """Ctrl-C: on a terminal its interrupt character (SIGINT to the foreground process
        group), over pipes SIGINT to the process (or to `pid`)."""
        if self.piped or pid is not None:
            os.kill(pid if pid is not None else self.child.pid, signal.SIGINT)
        else:
            self.child.sendintr()

    def assert_secret_kept(self, secret):
        self.assertNotIn(secret, self.transcript.getvalue(), "the password was shown")
        if self.alive():
            for pid in process_tree(self.child.pid):
                for name in ("cmdline", "environ"):
                    try:
                        with open("/proc/%d/%s" % (pid, name), "rb") as f:
                            data = f.read()
                    except OSError:
                        continue  # ended meanwhile
                    self.assertNotIn(secret.encode(), data,
                                     "the password is in /proc/%d/%s" % (pid, name))

    def finish(self, bound=None):
        """Waits for the end; (exit status, terminating signal)."""
        try:
            self.child.expect(pexpect.EOF, timeout=bound or self.BOUND)
        except pexpect.TIMEOUT:
            self.fail("the program did not end within %s s; output so far:\n%s"
                      % (bound or self.BOUND, self.transcript.getvalue()))
        if self.piped:
            self.child.wait()
        else:
            # The terminal's modes as the program left them.
            self.echo_at_end = self.child.getecho()
            self.child.close()
        return self.child.exitstatus, self.child.signalstatus

    @staticmethod
    def now():
        return time.monotonic()
