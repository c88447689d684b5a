#!/usr/bin/env python3
"""Checks where the driver's routines landed in the built image.

The placement is read from the linked image's symbol table: DriverEntry in
the discardable INIT section; what runs only at PASSIVE_LEVEL in PAGE; what
may run at DISPATCH_LEVEL (the data path, the clock, the timer DPC,
reference counting, the mixer words, power) resident in .text. A routine
compiled inline into its callers has no symbol of its own and takes their
placement; a rule marked required must find its routine in the image.

usage: check_placement.py [--arch x86|amd64] --full SYS --cxxfilt CXXFILT
"""

import argparse
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from common import Arch, Report, add_arch_argument, demangle, pe

INIT, PAGE, RESIDENT = "INIT", "PAGE", "resident"

# (what the rule covers, pattern on the routine's qualified name, where it
# must be, required)
RULES = [
    ("DriverEntry", r"DriverEntry", INIT, True),

    ("the creators", r"New(ScoAdapter|ScoTopologyMiniport|ScoWaveMiniport)", PAGE, True),
    ("AddDevice", r"AddDevice", PAGE, True),
    ("StartDevice", r"StartDevice", PAGE, True),
    ("CreateAndRegisterSubdevice", r"CreateAndRegisterSubdevice", PAGE, True),
    ("a derived class's NonDelegatingQueryInterface",
     r"(?!ScoUnknown::)Sco\w+::NonDelegatingQueryInterface", PAGE, True),
    ("a derived class's destructor", r"(?!ScoUnknown::)(Sco\w+)::~\1", PAGE, True),
    ("an Init routine", r"Sco\w+::Init(Base)?", PAGE, True),
    ("NewStream", r"\w+::NewStream", PAGE, True),
    ("SetFormat", r"\w+::SetFormat", PAGE, True),
    ("SetState", r"\w+::SetState", PAGE, True),
    ("SetNotificationFreq", r"\w+::SetNotificationFreq", PAGE, True),
    ("a filter property handler", r"(Topology|WaveFilter)PropertyHandler", PAGE, True),
    ("a node property handler", r"Handle(VolumeLevel|Mute|MuxSource|CpuResources)", PAGE, False),
    ("ResetMixer", r"\w+::ResetMixer", PAGE, True),
    ("AllocateBuffer", r"\w+::AllocateBuffer", PAGE, True),
    ("FreeBuffer", r"\w+::FreeBuffer", PAGE, True),

    ("CopyTo", r"\w+::CopyTo", RESIDENT, True),
    ("CopyFrom", r"\w+::CopyFrom", RESIDENT, True),
    ("GetPosition", r"\w+::GetPosition", RESIDENT, True),
    ("NormalizePhysicalPosition", r"\w+::NormalizePhysicalPosition", RESIDENT, True),
    ("Silence", r"\w+::Silence", RESIDENT, True),
    ("StreamTimerDpc", r"(\w+::)?StreamTimerDpc", RESIDENT, True),
    ("reference counting", r"\w+::(NonDelegating)?(AddRef|Release)", RESIDENT, True),
    ("a forwarding IUnknown operation", r"\w+::QueryInterface", RESIDENT, True),
    ("ScoUnknown's own query", r"ScoUnknown::NonDelegatingQueryInterface", RESIDENT, True),
    ("a mixer getter or setter", r"ScoAdapter::(Get|Set)(Mute|MuxSource|Volume)", RESIDENT, True),
    ("LoadMixerSettings", r"\w+::LoadMixerSettings", RESIDENT, True),
    ("StoreMixerSettings", r"\w+::StoreMixerSettings", RESIDENT, True),
    ("a power operation",
     r"\w+::(PowerChangeState|QueryPowerChangeState|QueryDeviceCapabilities)", RESIDENT, True),
    ("AllocateZeroedPool", r"AllocateZeroedPool", RESIDENT, True),
    ("FindWaveFormat", r"(\w+::)?FindWaveFormat", RESIDENT, True),
]

# Compiler-made adjustor thunks ("non-virtual thunk to X") are a few
# instructions that the compiler always emits resident; they are not the
# routine itself.
THUNK = "thunk to "


def qualified_name(demangled):
    """'Class::Method' of 'Class::Method(args) const', without parameters."""
    depth, end = 0, len(demangled)
    for i, ch in enumerate(demangled):
        if ch == "(" and depth == 0 and i > 0 and not demangled.startswith("operator", i - 8):
            end = i
            break
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
    return demangled[:end].strip()


def placement(section):
    if section in (INIT, PAGE):
        return section
    return RESIDENT if section == ".text" else section


def routines(image, cxxfilt, prefix="_"):
    """[(qualified name, section name)] of every function symbol."""
    syms = [s for s in image.symbols() if s.is_function and s.section_number > 0]
    names = demangle(cxxfilt, [s.name for s in syms], prefix)
    result = []
    for sym, name in zip(syms, names):
        if THUNK in name:
            continue
        result.append((qualified_name(name), image.section_of(sym)))
    return result


def check(r, found, rules=RULES):
    for what, pattern, where, required in rules:
        rx = re.compile(pattern + r"$")
        hits = [(n, s) for n, s in found if rx.match(n)]
        if required:
            r.expect(hits, "%s (%s) is not in the image" % (what, pattern))
        for name, section in hits:
            r.expect(placement(section) == where,
                     "%s %s is in %s, not %s" % (what, name, section, where))
    # INIT is thrown away once DriverEntry returns: anything else in it
    # would be called into freed memory.
    for name, section in found:
        if section == INIT:
            r.expect(name == "DriverEntry", "%s is in INIT" % name)


def main():
    ap = argparse.ArgumentParser()
    add_arch_argument(ap)
    ap.add_argument("--full", required=True)
    ap.add_argument("--cxxfilt", required=True)
    args = ap.parse_args()
    r = Report("check_placement")
    try:
        image = pe.load_image(args.full)
    except (OSError, pe.PeError) as e:
        r.fail(str(e))
        return r.finish()
    check(r, routines(image, args.cxxfilt, Arch(args.arch).prefix))
    return r.finish()


if __name__ == "__main__":
    sys.exit(main())
