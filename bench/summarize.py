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
    p.add_argument("--copyto-instructions", type=int, required=True)
    p.add_argument("--copyfrom-instructions", type=int, required=True)
    p.add_argument("--samples", type=int, required=True, help="samples each counted copy converted")
    p.add_argument("--bits", default="32")
    args = p.parse_args()
    if args.samples <= 0:
        p.error("--samples must be above 0")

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
    memcpy = f.rate("BM_Memcpy")
    memcpy_clear = f.rate("BM_MemcpyClear")
    to_unity = f.rate("BM_CopyTo/gain:1024/muted:0")
    to_muted = f.rate("BM_CopyTo/gain:1024/muted:1")
    to_scaled = f.rate(f"BM_CopyTo/gain:{g}/muted:0")
    from_unity = f.rate("BM_CopyFrom/gain:1024/muted:0")
    from_muted = f.rate("BM_CopyFrom/gain:1024/muted:1")
    from_scaled = f.rate(f"BM_CopyFrom/gain:{g}/muted:0")

    at_least("CopyTo at unity gain", ratio(to_unity, memcpy), " x memcpy", 0.9)
    at_least("CopyTo muted", ratio(to_muted, memcpy), " x memcpy", 0.9)
    # CopyFrom writes every byte twice: into the client's buffer, then the
    # region's clear. The library doing the same work is its yardstick.
    at_least("CopyFrom at unity gain", ratio(from_unity, memcpy_clear), " x memcpy and clear", 0.9)
    at_least("CopyFrom muted", ratio(from_muted, memcpy_clear), " x memcpy and clear", 0.9)
    per_to = args.copyto_instructions / args.samples
    per_from = args.copyfrom_instructions / args.samples
    at_most(f"CopyTo at gain {g}", per_to, " instructions per sample", 8)
    at_most(f"CopyFrom at gain {g}", per_from, " instructions per sample", 8)

    def reported(name, value, fmt):
        lines.append(f"{name}: {'not measured' if value is None else fmt.format(value)} (goal: reported)")

    reported(f"CopyTo at gain {g} throughput", ratio(to_scaled, memcpy), "{:.3f} x memcpy")
    reported(f"CopyFrom at gain {g} throughput", ratio(from_scaled, memcpy), "{:.3f} x memcpy")
    both = (ratio(from_unity, memcpy), ratio(from_muted, memcpy))
    reported("CopyFrom against memcpy alone", None if None in both else both,
             "{0[0]:.2f} x at unity gain, {0[1]:.2f} x muted")

    cycle = f.seconds("BM_ServiceCycle")
    copies = f.seconds("BM_CycleCopies")
    cycle_ratio = ratio(cycle, copies)
    if cycle_ratio is None:
        line("Service cycle", "not measured", "<= 3 x", False)
    else:
        line("Service cycle",
             f"{cycle_ratio:.2f} x the two copies ({cycle * 1e9:.0f} ns against {copies * 1e9:.0f} ns)",
             "<= 3 x", cycle_ratio <= 3)

    hour = f.seconds("BM_CallHour/iterations:1")
    audio = f.counter("BM_CallHour/iterations:1", "audio_seconds")
    if hour is None or audio is None:
        line("Model speed", "not measured", ">= 5000 x real time", False)
    else:
        speed = audio / hour
        line("Model speed", f"{speed:.0f} x real time, an hour of a call in {hour:.2f} s",
             ">= 5000 x real time", speed >= 5000)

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
