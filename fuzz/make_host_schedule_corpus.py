#!/usr/bin/env python3
"""Writes the host-schedule fuzzer's seed corpus: each start without faults, and a few
schedules that reach the clean-up paths the fuzzer should grow from (the format is
EncodeSchedule's in tests/support/schedule_run.h)."""
import os
import struct
import sys

FRESH, UNDEFINED, LARGER, MIXED = range(4)
ERROR, NO_ADDRESS, REFUSAL = range(3)
OUT_OF_MEMORY = 0x0110


def schedule(start, compacting, faults):
    """faults: (call, kind, error) in call order, calls counted from 1."""
    data = bytes([start | (4 if compacting else 0)])
    previous = 0
    for call, kind, error in faults:
        data += bytes([call - previous - 1, kind]) + struct.pack('<H', error)
        previous = call
    return data


SEEDS = {
    'fresh': schedule(FRESH, False, []),
    'undefined-compacting': schedule(UNDEFINED, True, []),
    'larger': schedule(LARGER, False, []),
    'mixed-compacting': schedule(MIXED, True, []),
    # The first call of a larger start is the lock that the shrink releases under.
    'larger-release-lock-without-address': schedule(LARGER, True, [(1, NO_ADDRESS, 0)]),
    # The first call of a fresh start is the growth of parameter 1.
    'fresh-growth-refused': schedule(FRESH, False, [(1, REFUSAL, 0)]),
    'undefined-every-other-call': schedule(UNDEFINED, True, [(k, ERROR, OUT_OF_MEMORY) for k in range(1, 80, 2)]),
    'mixed-every-call': schedule(MIXED, False, [(k, ERROR, 0xFFFF) for k in range(1, 120)]),
}

if __name__ == '__main__':
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus', 'host_schedule')
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
