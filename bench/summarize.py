#!/usr/bin/env python3
"""Turns one run of sco_bench (its JSON) and callgrind's counts of the copies
into one line per figure, "NAME: VALUE (goal ...)", and exits 1 when a goal
is missed in the 32-bit build. bench/run calls it; it can be rerun on a kept
JSON file."""

import argparse
import json
import statistics
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load_runs(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    errors = []
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            errors.append(f"{name}: {b.get('error_message', 'failed')}")
            continue
        runs.setdefault(name, []).append(b)
    return runs, errors


class Figures:
    def __init__(self, runs):
        self.runs = runs
        self.missing = []

    def _find(self, name):
        found = self.runs.get(name)
        if not found:
            self.missing.append(name)
        return found

    def seconds(self, name):
        """Median real time of one iteration, in seconds."""
        found = self._find(name)
        if not found:
            return None
        return statistics.median(r["real_time"] * UNITS[r["time_unit"]] for r in found)

    def rate(self, name):
        """Median bytes per second."""
        found = self._find(name)
        if not found:
            return None
        return statistics.median(r["bytes_per_second"] for r in found)

    def counter(self, name, key):
        found = self._find(name)
        if not found or key not in found[0]:
            return None
        return found[0][key]

    def counters(self, name, prefix):
        found = self._find(name)
        if not found:
            return {}
        return {k[len(prefix):]: v for k, v in found[0].items() if k.startswith(prefix)}


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--json", required=True, help="sco_bench's --benchmark_out file")
    p.add_argument("--gain", type=int, required=True, help="the scaled copies' gain")
    p.add_argument("--copyto-instructions", type=int, required=True, help="whole-buffer calls")
    p.add_argument("--copyfrom-instructions", type=int, required=True, help="whole-buffer calls")
    p.add_argument("--samples", type=int, required=True, help="samples each counted copy converted")
    p.add_argument("--tick-copyto-instructions", type=int, default=0, help="160-byte calls")
    p.add_argument("--tick-copyfrom-instructions", type=int, default=0, help="160-byte calls")
    p.add_argument("--tick-samples", type=int, default=0, help="samples of the 160-byte calls")
    p.add_argument("--bits", default="32")
    args = p.parse_args()
    if args.samples <= 0:
        p.error("--samples must be above 0")
    args.copyto_instructions = {98304: args.copyto_instructions, 160: args.tick_copyto_instructions}
    args.copyfrom_instructions = {98304: args.copyfrom_instructions,
                                  160: args.tick_copyfrom_instructions}

    runs, errors = load_runs(args.json)
    f = Figures(runs)
    lines = []
    missed = []

    def line(name, value, goal, met=None):
        verdict = "" if met is None else (": met" if met else ": MISSED")
        lines.append(f"{name}: {value} (goal {goal}{verdict})")
        if met is False:
            missed.append(name)

    def at_least(name, value, unit, goal):
        # value: a ratio, or None when not measured
        if value is None:
            line(name, "not measured", f">= {goal:g}", False)
        else:
            line(name, f"{value:.2f}{unit}", f">= {goal:g}", value >= goal)

    def at_most(name, value, unit, goal):
        if value is None:
            line(name, "not measured", f"<= {goal:g}", False)
        else:
            line(name, f"{value:.2f}{unit}", f"<= {goal:g}", value <= goal)

    g = args.gain
    tick, whole = 160, 98304

    def fastest(prefix, size):
        """The fastest general-register candidate of a role at a size."""
        found = [(f.seconds(name), name.split("/")[1]) for name in runs
                 if name.startswith(prefix + "/") and name.endswith("/bytes:%d" % size)]
        found = [x for x in found if x[0] is not None]
        if not found:
            f.missing.append("%s/*/bytes:%d" % (prefix, size))
            return None, None
        return min(found)

    # Each copy against the library doing its whole work, and against the
    # fastest general-register code doing it: times per call, so a ratio
    # above 1 is a copy faster than its yardstick.
    copies = [
        ("CopyTo at unity gain", "BM_CopyTo/gain:1024/muted:0", "BM_Memcpy", "memcpy",
         "BM_RegisterCopyTo"),
        ("CopyTo muted", "BM_CopyTo/gain:1024/muted:1", "BM_Memset", "memset", "BM_RegisterMuteTo"),
        ("CopyFrom at unity gain", "BM_CopyFrom/gain:1024/muted:0", "BM_MemcpyClear",
         "memcpy and clear", "BM_RegisterCopyFrom"),
        ("CopyFrom muted", "BM_CopyFrom/gain:1024/muted:1", "BM_MemsetTwice", "two memsets",
         "BM_RegisterMuteFrom"),
    ]
    for size, library_goal in ((whole, 0.9), (tick, 0.7)):
        for label, copy, library, library_name, register in copies:
            own = f.seconds("%s/bytes:%d" % (copy, size))
            lib = f.seconds("%s/bytes:%d" % (library, size))
            at_least("%s, %d bytes" % (label, size), ratio(lib, own), " x " + library_name, library_goal)
            if size == tick:
                best, name = fastest(register, size)
                at_least("%s, %d bytes" % (label, size), ratio(best, own),
                         " x the best general-register code (%s)" % name, 0.95)
    for size, samples in ((whole, args.samples), (tick, args.tick_samples)):
        if samples <= 0:
            continue
        at_most(f"CopyTo at gain {g}, {size}-byte calls",
                args.copyto_instructions[size] / samples, " instructions per sample", 8)
        at_most(f"CopyFrom at gain {g}, {size}-byte calls",
                args.copyfrom_instructions[size] / samples, " instructions per sample", 8)

    def reported(name, value, fmt):
        lines.append(f"{name}: {'not measured' if value is None else fmt.format(value)} (goal: reported)")

    memcpy = f.seconds("BM_Memcpy/bytes:%d" % whole)
    for label, copy in (("CopyTo", "BM_CopyTo"), ("CopyFrom", "BM_CopyFrom")):
        scaled = f.seconds(f"{copy}/gain:{g}/muted:0/bytes:{whole}")
        reported(f"{label} at gain {g} throughput", ratio(memcpy, scaled), "{:.3f} x memcpy")

    # The service cycle against the two copies it makes, made on a lone
    # channel: no headset, no port, no clock.
    for db, gain in ((0, 1024), (-2, g)):
        cycle = f.seconds(f"BM_ServiceCycle/db:{db}")
        alone = f.seconds(f"BM_LoneCycleCopies/gain:{gain}")
        name = f"Service cycle at gain {gain}"
        cycle_ratio = ratio(cycle, alone)
        if cycle_ratio is None:
            line(name, "not measured", "<= 4 x", False)
        else:
            line(name, f"{cycle_ratio:.2f} x the two copies without the headset "
                       f"({cycle * 1e9:.0f} ns against {alone * 1e9:.0f} ns)", "<= 4 x", cycle_ratio <= 4)
    with_headset = f.seconds("BM_CycleCopies")
    reported("The two copies of a cycle through the headset", None if with_headset is None else
             with_headset * 1e9, "{:.0f} ns")

    calls = [("Model speed, a call on the tool's echo microphone and kept speaker at -2 dB",
              "BM_CallHour/mic:1/kept:1/db:-2/iterations:1", 10000),
             ("Model speed, a call on the tool's tone microphone and kept speaker at -2 dB",
              "BM_CallHour/mic:2/kept:1/db:-2/iterations:1", 10000),
             ("Model speed, an ideal call (looped microphone, discarded speaker, unity gain)",
              "BM_CallHour/mic:0/kept:0/db:0/iterations:1", None)]
    for name, bench, goal in calls:
        hour = f.seconds(bench)
        audio = f.counter(bench, "audio_seconds")
        if hour is None or audio is None:
            line(name, "not measured", ">= %d x real time" % (goal or 0), False)
            continue
        speed = audio / hour
        text = f"{speed:.0f} x real time, an hour in {hour:.2f} s"
        if goal is None:
            lines.append(f"{name}: {text} (goal: reported)")
        else:
            line(name, text, f">= {goal} x real time", speed >= goal)

    start = f.seconds("BM_StartToRun")
    reported("Device start to first RUN", None if start is None else start * 1e6, "{:.1f} us")
    pool = f.counter("BM_StartToRun", "pool_bytes")
    blocks = f.counter("BM_StartToRun", "pool_blocks")
    tags = f.counters("BM_StartToRun", "pool_tag_")
    if pool is None:
        reported("Pool per started device, both pins open", None, "")
    else:
        by_tag = ", ".join(f"{t.strip()!s} {v:.0f}" for t, v in sorted(tags.items()))
        reported("Pool per started device, both pins open", (pool, blocks, by_tag),
                 "{0[0]:.0f} bytes in {0[1]:.0f} blocks ({0[2]})")

    for e in errors:
        print(f"bench: {e}", file=sys.stderr)
    for m in sorted(set(f.missing)):
        print(f"bench: no result for {m} in {args.json}", file=sys.stderr)
    note = "" if args.bits == "32" else "; the goals are set for the 32-bit build"
    print(f"\nSummary ({args.bits}-bit build, medians of interleaved repetitions{note}):")
    for l in lines:
        print(l)
    # The goals are set for the 32-bit build, the driver's own word size; the
    # 64-bit figures are shown against them but do not fail the run.
    judged = missed if args.bits == "32" else []
    return 1 if judged or errors or f.missing else 0


if __name__ == "__main__":
    sys.exit(main())
