"""Runs a command on a pseudo-terminal and answers its password prompts.

    tty_prompt.py TRANSCRIPT ANSWER [ANSWER...] -- COMMAND...

Each ANSWER is typed after the next prompt ending in ": " appears. Everything
the terminal showed is written to TRANSCRIPT; the exit status is the
command's. Gives up after 20 seconds of silence.
"""
import os
import pty
import select
import sys

def main():
    args = sys.argv[1:]
    sep = args.index("--")
    transcript, answers, cmd = args[0], args[1:sep], args[sep + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.pop("ZQVAULT_PASSWORD", None)
        os.execvp(cmd[0], cmd)
    seen = b""
    pending = list(answers)
    answered = 0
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
        prompts = seen.count(b"Password for ") + seen.count(b"Repeat password: ")
        if pending and prompts > answered and seen.endswith(b": "):
            os.write(fd, pending.pop(0).encode() + b"\n")
            answered += 1
    _, status = os.waitpid(pid, 0)
    with open(transcript, "wb") as f:
        f.write(seen)
    sys.exit(os.waitstatus_to_exitcode(status) & 0xff)

main()
