#!/usr/bin/env python3
"""The scoaudio tool's wall time against sox doing the same conversion and
gain, and the launcher's start-up against the binary's own.

Speed: `play` and `call` of a 60-minute 8 kHz mono file and of a 60-minute
48 kHz stereo file, each held against `sox IN -r 8000 -c 1 OUT vol -6dB` on
the same file; the runs are interleaved (tool, sox, tool, ...) and the
median of each is taken. The tool must take no longer than sox.

Start-up: `./scoaudio mixer` (the launcher, which checks whether the tool
is stale before it starts it) against the binary it starts, run the same
way, interleaved; the launcher must take at most 1.5 times as long.

Inputs are WAV files made sparse (a header and a hole: silence that costs
no disk); both programs read every byte of them. Prints one line per
figure, "NAME: VALUE (goal ...: met|MISSED)"; exits 1 when a goal is missed.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SPEED_GOAL = 1.0
STARTUP_GOAL = 1.5


def sparse_wav(path, seconds, rate, channels):
    data = seconds * rate * 2 * channels
    header = (b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * 2 * channels, 2 * channels, 16) +
              b"data" + struct.pack("<I", data))
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(len(header) + data)


def wall(argv, cwd, env):
    start = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode(errors="replace"))
        raise SystemExit("tool speed: %s failed with status %d" % (" ".join(argv), proc.returncode))
    return took


def line(name, value, goal, met):
    print("%s: %s (goal %s: %s)" % (name, value, goal, "met" if met else "MISSED"), flush=True)
    return met


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="the scoaudio-bin executable")
    ap.add_argument("--launcher", help="the ./scoaudio launcher (start-up is skipped without it)")
    ap.add_argument("--build", help="the build folder the launcher is to use")
    ap.add_argument("--minutes", type=int, default=60, help="length of the inputs")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--startup-runs", type=int, default=40)
    args = ap.parse_args()
    # The runs work in a folder of their own.
    args.bin = os.path.abspath(args.bin)
    if args.launcher:
        args.launcher = os.path.abspath(args.launcher)

    sox = shutil.which("sox")
    ok = True
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"))
        seconds = args.minutes * 60
        inputs = [("8 kHz mono", "in-8k.wav", 8000, 1), ("48 kHz stereo", "in-48k.wav", 48000, 2)]
        for _, name, rate, channels in inputs:
            sparse_wav(os.path.join(work, name), seconds, rate, channels)
        if sox is None:
            ok = line("tool against sox", "not measured: sox is not installed", "<= %.1f x sox" % SPEED_GOAL,
                      False)
        else:
            for label, name, _, _ in inputs:
                commands = {
                    "sox": [sox, name, "-r", "8000", "-c", "1", "sox-out.wav", "vol", "-6dB"],
                    "play": [args.bin, "play", name, "--master-volume", "-6", "--out", "play-out.wav", "-q"],
                    "call": [args.bin, "call", name, "--master-volume", "-6", "--out", "call-out.wav",
                             "--recorded", "call-mic.wav", "-q"],
                }
                times = {k: [] for k in commands}
                for _ in range(args.repetitions):
                    for key, argv in commands.items():
                        times[key].append(wall(argv, work, env))
                sox_time = statistics.median(times["sox"])
                for key in ("play", "call"):
                    took = statistics.median(times[key])
                    ok &= line("tool %s of %d minutes at %s" % (key, args.minutes, label),
                               "%.2f x sox (%.2f s against %.2f s)" % (took / sox_time, took, sox_time),
                               "<= %.1f x sox" % SPEED_GOAL, took <= SPEED_GOAL * sox_time)

        if args.launcher:
            launcher_env = dict(env)
            if args.build:
                launcher_env["SCOAUDIO_BUILD"] = args.build
            # The first run after a build may ask the build once.
            wall([args.launcher, "mixer"], work, launcher_env)
            runs = {"launcher": [], "binary": []}
            for _ in range(args.startup_runs):
                runs["launcher"].append(wall([args.launcher, "mixer"], work, launcher_env))
                runs["binary"].append(wall([args.bin, "mixer"], work, env))
            launcher = statistics.median(runs["launcher"])
            binary = statistics.median(runs["binary"])
            ok &= line("start-up of ./scoaudio mixer",
                       "%.2f x the binary (%.1f ms against %.1f ms)" % (launcher / binary, launcher * 1e3,
                                                                        binary * 1e3),
                       "<= %.1f x" % STARTUP_GOAL, launcher <= STARTUP_GOAL * binary)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
