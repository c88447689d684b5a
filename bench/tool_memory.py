#!/usr/bin/env python3
"""Peak memory of the scoaudio tool against the length of its audio.

Each command runs on 1 minute and on 10 hours of audio; the tool's peak
resident set (its supervisor and its worker, the larger of the two) must be
the same within a few MB, or memory grows with length. Inputs are WAV files
made sparse (a header and a hole: silence that costs no disk), and raw PCM
through a pipe; outputs go to a regular file, to stdout, or to a pipe.

Prints one line per command and ends with "tool memory: ..." lines;
exits 1 when a command's two figures differ by more than the goal.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

GOAL_MB = 4.0
RATE = 8000


def sparse_wav(path, seconds):
    data = seconds * RATE * 2
    header = (b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) +
              b"data" + struct.pack("<I", data))
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(len(header) + data)


def drain(fd):
    while os.read(fd, 1 << 16):
        pass
    os.close(fd)


def feed_zeros(fd, nbytes):
    block = bytes(1 << 16)
    try:
        while nbytes > 0:
            n = min(nbytes, len(block))
            os.write(fd, block[:n])
            nbytes -= n
    except BrokenPipeError:
        pass
    os.close(fd)


def run(binary, args, workdir, seconds, stdin_bytes=0, out_pipe=False):
    """Runs the tool; returns (peak RSS in MB, wall seconds)."""
    threads = []
    stdin = subprocess.DEVNULL
    pass_fds = ()
    if stdin_bytes:
        r, w = os.pipe()
        threads.append(threading.Thread(target=feed_zeros, args=(w, stdin_bytes)))
        stdin = r
    if out_pipe:
        r_out, w_out = os.pipe()
        args = [a.replace("@PIPE", "/dev/fd/%d" % w_out) for a in args]
        pass_fds = (w_out,)
        threads.append(threading.Thread(target=drain, args=(r_out,)))
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(workdir, "state"))
    # GNU time reports the largest resident set of what it ran (the tool's
    # supervisor or its worker). A child of this script would start from a
    # copy of the interpreter, which would be the figure.
    peak = os.path.join(workdir, "peak")
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak, binary] + args, stdin=stdin,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=pass_fds, env=env,
                            cwd=workdir)
    if stdin_bytes:
        os.close(stdin)
    if out_pipe:
        os.close(w_out)
    for t in threads:
        t.start()
    err = proc.stderr.read()
    proc.wait()
    for t in threads:
        t.join()
    wall = time.monotonic() - start
    if proc.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        raise SystemExit("tool memory: scoaudio %s failed with status %d" % (" ".join(args), proc.returncode))
    with open(peak) as f:
        return int(f.read().split()[-1]) / 1024.0, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="the scoaudio-bin executable")
    ap.add_argument("--long-hours", type=float, default=10)
    args = ap.parse_args()

    short_s, long_s = 60, int(args.long_hours * 3600)
    with tempfile.TemporaryDirectory() as work:
        for s in (short_s, long_s):
            sparse_wav(os.path.join(work, "in-%d.wav" % s), s)
        # name, argument list for a length, bytes on stdin, output to a pipe
        cases = [
            ("play FILE --out FILE.wav", lambda s: ["play", "in-%d.wav" % s, "--out", "out.wav"], 0, False),
            ("play - (raw pipe) --out -", lambda s: ["play", "-", "--out", "-"], 2 * RATE, False),
            ("record --mic FILE --out >(pipe)", lambda s: ["record", "--mic", "in-%d.wav" % s, "--out", "@PIPE"], 0, True),
            ("call FILE --mic echo --out FILE.wav --recorded FILE.wav",
             lambda s: ["call", "in-%d.wav" % s, "--out", "spk.wav", "--recorded", "mic.wav"], 0, False),
        ]
        lines, worst = [], 0.0
        for name, make, per_second, out_pipe in cases:
            figures = []
            for s in (short_s, long_s):
                rss, wall = run(args.bin, make(s), work, s, per_second * s, out_pipe)
                figures.append((rss, wall))
                for f in ("out.wav", "spk.wav", "mic.wav"):
                    p = os.path.join(work, f)
                    if os.path.exists(p):
                        os.unlink(p)
            growth = figures[1][0] - figures[0][0]
            worst = max(worst, growth)
            met = "met" if growth <= GOAL_MB else "MISSED"
            lines.append("tool memory, %s: peak RSS %.1f MB for 1 minute, %.1f MB for %g hours (%.0f s) "
                         "(goal: within %.0f MB: %s)" % (name, figures[0][0], figures[1][0], args.long_hours,
                                                         figures[1][1], GOAL_MB, met))
            print(lines[-1], flush=True)
    return 0 if worst <= GOAL_MB else 1


if __name__ == "__main__":
    sys.exit(main())
