#!/usr/bin/env python3
"""The cost of a cycle against the number of devices: runs sco_devices_bench
(1, 2, 4 and 8 devices, interleaved repetitions, medians) and counts the
instructions of km::AdvanceTime per device and cycle with callgrind for 1 and
8 devices, and its level-1 data cache misses in callgrind's model of a 32 KiB
8-way cache and of a fully associative one of the same size (the first shows
where a device's share of the cycle stops staying in the cache, the second
how much of that is capacity and how much lines sharing sets). Prints one
line per figure, "NAME: VALUE (goal ...)", and exits 1 when the goal is
missed and --judge is given."""
import argparse
import json
import re
import subprocess
import sys


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") == "median" and b["run_name"].startswith("BM_DevicesCycle/"):
            devices = int(b["run_name"].split("/")[1])
            out[devices] = b["per_device"] * 1e9  # ns (an inverted rate)
    return out


def counts(binary, devices, cycles, out, ways=8):
    """Instructions, level-1 data misses and level-2 misses per device and
    cycle: the first level a 32 KiB cache of 64-byte lines with `ways` lines a
    set (512: fully associative), the second 512 KiB 8-way (this machine's
    per core; callgrind's default would be the shared last level)."""
    log = subprocess.run(
        ["valgrind", "--tool=callgrind", "--toggle-collect=km::AdvanceTime*",
         "--cache-sim=yes", f"--D1=32768,{ways},64", "--LL=524288,8,64",
         f"--callgrind-out-file={out}", binary, "--cycles", str(devices), str(cycles)],
        capture_output=True, text=True)
    found = re.findall(r"Collected : (\d+)", log.stderr)
    misses = re.findall(r"D1  misses:\s*([\d,]+)", log.stderr)
    second = re.findall(r"LL misses:\s*([\d,]+)", log.stderr)
    if log.returncode != 0 or not found or not misses or not second:
        sys.stderr.write(log.stderr)
        return None
    each = devices * cycles
    return (int(found[-1]) / each, int(misses[-1].replace(",", "")) / each,
            int(second[-1].replace(",", "")) / each)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--json", required=True)
    p.add_argument("--repetitions", default="5")
    p.add_argument("--min-time", default="0.3")
    p.add_argument("--judge", action="store_true")
    args = p.parse_args()

    run = subprocess.run([args.bin, f"--benchmark_repetitions={args.repetitions}",
                          "--benchmark_enable_random_interleaving=true",
                          f"--benchmark_min_time={args.min_time}",
                          "--benchmark_display_aggregates_only=true",
                          f"--benchmark_out={args.json}", "--benchmark_out_format=json"])
    if run.returncode != 0:
        print("bench: sco_devices_bench failed", file=sys.stderr)
        return 2
    per = medians(args.json)
    lines, missed = [], False
    if 1 in per and 8 in per:
        ratio = per[8] / per[1]
        each = ", ".join(f"{n}: {per[n]:.0f} ns" for n in sorted(per))
        met = ratio <= 1.1
        missed |= not met
        lines.append(f"Cost per device, 8 devices against 1: {ratio:.2f} x (a cycle per device, {each})"
                     f" (goal <= 1.1 x{'' if met else ', MISSED'})")
    else:
        missed = True
        lines.append("Cost per device, 8 devices against 1: not measured (goal <= 1.1 x, MISSED)")
    one = counts(args.bin, 1, 2000, args.json + ".callgrind.1")
    eight = counts(args.bin, 8, 2000, args.json + ".callgrind.8")
    if one and eight:
        lines.append(f"Instructions per device, 8 devices against 1: {eight[0] / one[0]:.3f} x"
                     f" ({one[0]:.0f} against {eight[0]:.0f} a cycle) (goal: reported)")
        lines.append(f"L1 data misses per device, 8 devices against 1: {eight[1] / one[1]:.2f} x"
                     f" ({one[1]:.1f} against {eight[1]:.1f} a cycle, 32 KiB 8-way) (goal: reported)")
        # Level-2 misses: the bytes that stream through each device (its
        # client's queued lead, its two DMA buffers, what it records) are
        # touched again only seconds later, so with more devices they stop
        # staying in a core's second level and come from the third.
        lines.append(f"L2 misses per device, 8 devices against 1: {one[2]:.1f} against {eight[2]:.1f}"
                     f" a cycle (512 KiB 8-way) (goal: reported)")
        # The same cycles in a cache of the same size that any line may take
        # any place in: what is left of the growth is what does not fit, the
        # rest is lines falling into the same sets of the 8-way cache.
        one_full = counts(args.bin, 1, 2000, args.json + ".callgrind.1.full", ways=512)
        eight_full = counts(args.bin, 8, 2000, args.json + ".callgrind.8.full", ways=512)
        if one_full and eight_full:
            lines.append(f"L1 data misses per device, 8 devices against 1, fully associative:"
                         f" {eight_full[1] / one_full[1]:.2f} x ({one_full[1]:.1f} against"
                         f" {eight_full[1]:.1f} a cycle, 32 KiB) (goal: reported)")
    else:
        lines.append("Instructions per device, 8 devices against 1: not measured (goal: reported)")
        lines.append("L1 data misses per device, 8 devices against 1: not measured (goal: reported)")
        lines.append("L2 misses per device, 8 devices against 1: not measured (goal: reported)")
    for line in lines:
        print(line)
    return 1 if missed and args.judge else 0


if __name__ == "__main__":
    sys.exit(main())
