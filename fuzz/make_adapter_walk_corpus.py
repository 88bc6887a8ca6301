#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: a few machines described in the fuzzer's input format,
so that fuzzing starts from chains that already reach every branch of the walk."""
import os
import struct
import sys

TYPE_INDEX = {1: 0, 6: 1, 9: 2, 23: 3, 24: 4, 37: 5, 71: 6, 131: 7, 144: 8, 53: 12}


def count(n):
    return bytes([n]) if n < 16 else bytes([0x80]) + struct.pack('<H', n)


def kind(if_type):
    if if_type in TYPE_INDEX:
        return bytes([TYPE_INDEX[if_type]])
    return bytes([0x80]) + struct.pack('<I', if_type)


def length(n):
    return bytes([n]) if n < 10 else bytes([0x80]) + struct.pack('<I', n)


def null_text():
    return bytes([0])


def raw(units):
    return bytes([len(units)]) + b''.join(struct.pack('<H', u) for u in units)


def units(values):
    """Mode 2 with the units given as numbers: lone surrogates, NULs inside the text."""
    return bytes([2]) + raw(values)


def text(s):
    """Mode 2: raw UTF-16 units (surrogate pairs for characters above the BMP)."""
    data = s.encode('utf-16-le', 'surrogatepass')
    return bytes([2]) + raw(list(struct.unpack('<%dH' % (len(data) // 2), data)))


def ascii_text(s):
    """Mode 5: one byte per unit."""
    return bytes([5, len(s)]) + s.encode('latin-1')


def long_text(n, first, step):
    return bytes([3]) + struct.pack('<HHH', n, first, step)


def bluetooth(prefix, variant, suffix):
    enc = lambda s: list(struct.unpack('<%dH' % len(s), s.encode('utf-16-le')))
    return bytes([4]) + raw(enc(prefix)) + bytes([variant]) + raw(enc(suffix))


def adapter(if_type, addr_len, addr, desc, friendly):
    addr = bytes(addr) + bytes(8 - len(addr))
    return kind(if_type) + length(addr_len) + addr + desc + friendly


# The link faults, in the fuzzer's order (LinkFault).
ITSELF, EARLIER, BUFFER_END, MISALIGNED, CUT_BY_THE_END, FAR_AHEAD, SKIP_ONE = range(1, 8)


def link(fault, at, target=0):
    """One record's Next bent: the fault, the record, the target for EARLIER."""
    return bytes([fault]) + struct.pack('<HH', at, target)


MAC_A = [0x0a, 0x1b, 0x2c, 0x3e, 0x0e, 0x0f]
MAC_B = [0x00, 0x15, 0x5d, 0xff, 0x80, 0x01]

SEEDS = {
    'no-adapters': count(0),
    'desktop': count(3)
    + adapter(24, 0, [], text('Software Loopback Interface 1'), text('Loopback Pseudo-Interface 1'))
    + adapter(6, 6, MAC_A, text('Intel(R) Ethernet Connection'), text('Ethernet'))
    + adapter(71, 6, MAC_B, text('Wi-Fi 6 AX201 160MHz'), text('Wi-Fi')),
    'bluetooth-last': count(3)
    + adapter(6, 6, MAC_A, text('Realtek PCIe GbE'), text('Ethernet 2'))
    + adapter(6, 6, MAC_B, bluetooth('', 0, ' Device (Personal Area Network)'), text('Bluetooth Network Connection'))
    + adapter(6, 6, [0] * 6, bluetooth('PAN ', 1, ''), text('pan0')),
    'odd-records': count(6)
    + adapter(6, 8, list(range(1, 9)), null_text(), null_text())
    + adapter(6, 7, MAC_A, text(''), text(''))
    + adapter(53, 6, MAC_B, text('Caf\u00e9 \U0001F600'), text('\u00e9th0'))
    + adapter(0xFFFFFFFF, 0xFFFFFFFF, [0xff] * 8, units([0xD800, 0x41, 0xDFFF]), units([0x61, 0, 0x62]))
    + adapter(6, 9, MAC_A, text('nine'), text('nine'))
    + adapter(131, 6, MAC_B, long_text(5000, 0x20, 7), long_text(300, 0xD7F0, 1)),
    # Only the first hundred are spelled out; the rest read as zeros, which is a valid
    # record too (type Other, no address, no texts).
    'many-adapters': count(300)
    + b''.join(adapter([6, 71, 24, 1][i % 4], [6, 6, 0, 8][i % 4], [i & 0xff, i >> 8, 1, 2, 3, 4],
                       ascii_text('nic %d' % i), ascii_text('eth%d' % i)) for i in range(100)),
}
# The desktop again, its chain bent once in each way the input can bend it.
for name, bent in [('loop-to-itself', link(ITSELF, 1)), ('loop-to-first', link(EARLIER, 2, 0)),
                   ('next-to-buffer-end', link(BUFFER_END, 0)), ('next-misaligned', link(MISALIGNED, 0)),
                   ('next-cut-by-the-end', link(CUT_BY_THE_END, 1)), ('next-far-ahead', link(FAR_AHEAD, 0)),
                   ('next-skips-one', link(SKIP_ONE, 0))]:
    SEEDS[name] = SEEDS['desktop'] + bent

if __name__ == '__main__':
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus', 'adapter_walk')
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
