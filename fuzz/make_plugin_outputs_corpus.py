#!/usr/bin/env python3
"""Writes the plugin-outputs fuzzer's seed corpus: outputs a plug-in may leave that the
judge has to read without stepping outside a block (the format is the one
fuzz/plugin_outputs_fuzzer.cpp reads: a mode byte, then steps of an operation, a parameter
and the operation's operands)."""
import os
import struct
import sys

FRESH, UNDEFINED, LARGER, MIXED = range(4)
COMPACTING = 0x10
HEADER, VARIABLE_BYTE, RAW_ELEMENT, LIVE_ELEMENT, RESIZE, RESULT_BYTES, RESULT_CALL, DISPOSE = range(8)
KEEP, ZERO, RAW, OTHERS = range(4)
TEXT_ARRAY = 34


def header(param, size, handle=KEEP, kind=TEXT_ARRAY, flag=0, raw=0):
    data = bytes([HEADER, param, kind, flag]) + struct.pack('<I', size & 0xFFFFFFFF) + bytes([handle])
    if handle == RAW:
        data += struct.pack('<I', raw)
    elif handle == OTHERS:
        data += bytes([raw])
    return data


def resize(param, elements, half=False):
    return bytes([RESIZE, param, elements | (0x80 if half else 0)])


SEEDS = {
    'untouched-fresh': bytes([FRESH]),
    # The array size that wraps round to 0 bytes in a 32-bit (n + 1) * 16.
    'size-wraps-to-zero': bytes([FRESH]) + header(0, 0x0FFFFFFF),
    'size-largest': bytes([LARGER]) + header(1, 0x7FFFFFFF),
    'size-negative': bytes([MIXED]) + header(2, -1),
    # The same header, in front of a block the plug-in shrank below it.
    'larger-block-shrunk': bytes([LARGER]) + resize(0, 2),
    'block-of-half-an-element': bytes([FRESH | COMPACTING]) + resize(3, 1, True) + header(3, 1),
    'handle-of-another-parameter': bytes([FRESH]) + resize(1, 40) + header(0, 39, OTHERS, raw=1),
    'handle-not-the-hosts': bytes([UNDEFINED]) + header(0, 3, RAW, raw=0x12345678),
    'elements-raw-and-dangling': bytes([LARGER | COMPACTING]) + bytes([RAW_ELEMENT, 0, 3]) + b'\xAB' * 16 +
    bytes([LIVE_ELEMENT, 1, 2, DISPOSE, 1, 2]),
    'result-raw-bytes': bytes([FRESH]) + bytes([RESULT_BYTES, 0]) + b'\x5A' * 16,
    'result-set-then-header-kind': bytes([MIXED]) + bytes([RESULT_CALL, 0]) + header(3, 0, KEEP, kind=35),
    'past-the-header': bytes([FRESH]) + bytes([VARIABLE_BYTE, 2, 200, 0xFF]),
}

if __name__ == '__main__':
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus', 'plugin_outputs')
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
