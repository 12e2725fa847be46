#!/usr/bin/env python3
"""Integers are packed into and read from bytes through src/base/le_bytes.hpp, not by hand-written shifts.

Scans src/ and bindings/ (outside src/base/, where the helpers live) with byte_order_rule.hand_byte_shifts.
A file may keep its own shifts when byte_order_allow.txt lists it as `<path>  # reason`. Before scanning, the
rule is tried on a table of known lines, so a rule that matches nothing cannot pass the tree by accident.
Prints each hit and exits 1 when there is one."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from byte_order_rule import hand_byte_shifts  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
ALLOW = pathlib.Path(__file__).resolve().parent / "byte_order_allow.txt"
SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c")

# (line, is a hand byte-order shift)
CASES = [
    ("for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));", True),
    ("for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];", True),
    ("return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;", True),
    ("out[17] = static_cast<uint8_t>(addr.port() >> 8);", True),
    ("const uint16_t port = static_cast<uint16_t>(uint16_t{b[17]} << 8 | b[18]);", True),
    ("s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);", True),
    ("constexpr uint64_t kStreamBit = 1ULL << 48;", False),
    ("return static_cast<uint32_t>(session_id >> 32) ^ static_cast<uint32_t>(session_id);", False),
    ("return shards_[(x >> 32) & (count_ - 1)];", False),
    ("id |= static_cast<SubnetId>(levels[i]) << (24 - 8 * i);", False),
    ("// v = (v << 8) | p[i] reads the field", False),
    ('log("p[0] << 8");', False),
]


def self_test():
    faults = []
    for line, expected in CASES:
        if bool(hand_byte_shifts("case.cpp", line)) != expected:
            faults.append(f"byte_order_rule {'misses' if expected else 'wrongly flags'}: {line}")
    return faults


def allowed():
    entries, faults = {}, []
    for number, raw in enumerate(ALLOW.read_text(encoding="utf-8").splitlines(), start=1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        path, _, reason = line.partition("#")
        path = path.strip()
        if not reason.strip():
            faults.append(f"{ALLOW.name}:{number}: {path} has no reason")
        elif not (ROOT / path).is_file():
            faults.append(f"{ALLOW.name}:{number}: {path} does not exist")
        entries[path] = reason.strip()
    return entries, faults


def main():
    faults = self_test()
    allow, allow_faults = allowed()
    faults += allow_faults
    hits = 0
    for top in ("src", "bindings"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(ROOT).as_posix()
            if rel.startswith("src/base/") or rel in allow:
                continue
            for number, line in hand_byte_shifts(rel, path.read_text(encoding="utf-8")):
                hits += 1
                faults.append(f"{rel}:{number}: {line.strip()}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{hits} hand byte-order shift(s): use qel::le / qel::be from src/base/le_bytes.hpp, "
              f"or list the file in {ALLOW.name} with its reason")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
