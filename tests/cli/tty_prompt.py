"""Runs a command on a pseudo-terminal and answers its password prompts.

    tty_prompt.py [--suspend] TRANSCRIPT ANSWER [ANSWER...] -- COMMAND...

Each ANSWER is typed after the next prompt ending in ": " appears. Everything
the terminal showed is written to TRANSCRIPT; the exit status is the
command's. Gives up after 20 seconds of silence.

With --suspend, the command runs as a job under a small job-control shell:
at the first prompt Ctrl-Z is typed, and the shell does what an interactive
one does when a job stops and is brought back with 'fg' (takes the terminal,
puts its own settings back, echo on, then hands the terminal to the job and
continues it); only then is the first answer typed.
"""
import os
import pty
import select
import signal
import sys
import termios
import time


def job_shell(cmd):
    """In the pty's session: run cmd in a process group of its own."""
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    shell_pgrp = os.getpgrp()
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execvp(cmd[0], cmd)
    os.setpgid(pid, pid)
    os.tcsetpgrp(0, pid)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(0, shell_pgrp)
            attrs = termios.tcgetattr(0)
            attrs[3] |= termios.ECHO | termios.ICANON
            termios.tcsetattr(0, termios.TCSANOW, attrs)
            os.write(1, b"\r\n[stopped]\r\n")
            time.sleep(0.3)
            os.tcsetpgrp(0, pid)
            os.killpg(pid, signal.SIGCONT)
            time.sleep(0.5)
            os.write(1, b"[continued]\r\n")
            continue
        os._exit(os.waitstatus_to_exitcode(status) & 0xff)


def main():
    args = sys.argv[1:]
    suspend = bool(args) and args[0] == "--suspend"
    if suspend:
        args = args[1:]
    sep = args.index("--")
    transcript, answers, cmd = args[0], args[1:sep], args[sep + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.pop("ZQVAULT_PASSWORD", None)
        if suspend:
            job_shell(cmd)
        os.execvp(cmd[0], cmd)
    seen = b""
    pending = list(answers)
    answered = 0
    stopped_once = False
    while True:
        r, _, _ = select.select([fd], [], [], 20)
        if not r:
            os.kill(pid, 9)
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        if suspend and not stopped_once:
            if b"Password for " in seen and seen.endswith(b": "):
                os.write(fd, b"\x1a")
                stopped_once = True
            continue
        if suspend and answered == 0:
            if b"[continued]" in seen:
                time.sleep(0.3)
                os.write(fd, pending.pop(0).encode() + b"\n")
                answered += 1
            continue
        prompts = sum(seen.count(p) for p in (b"Password for ", b"Repeat password: ", b"New password for ",
                                               b"Repeat new password: "))
        if pending and prompts > answered and seen.endswith(b": "):
            os.write(fd, pending.pop(0).encode() + b"\n")
            answered += 1
    _, status = os.waitpid(pid, 0)
    with open(transcript, "wb") as f:
        f.write(seen)
    sys.exit(os.waitstatus_to_exitcode(status) & 0xff)

main()
