#!/usr/bin/env python3
"""Generates a corpus for checking our JSON reader and writer against Python's json module.

Prints one line per document: the document as Python's json.dumps writes it, a tab, and the
compact text our writer must produce for it. Structure, string escaping and integers of the
second text come from json.dumps itself (ensure_ascii=False, compact separators, sorted keys);
only the layout of floating-point numbers differs, so each float's shortest digits are taken from
Python's repr and laid out by our rule (plain notation for decimal exponents -5..15, whole numbers
ending in ".0", otherwise d.ddde+X without padding).

Usage: crosscheck.py COUNT SEED
"""
import json
import math
import random
import struct
import sys

ALPHABET = (
    [chr(c) for c in range(0x20)]
    + list('abcXYZ019 "\\/{}[]:,.-+\x7f')
    + ['é', 'ß', 'Ω', '€', '中', '\u2028', '\ufeff', '😀', '𝄞', '\U0010ffff']
)
KEY_ALPHABET = list('abcdefgh_ABé😀"\\\n')
SPECIAL_FLOATS = [0.0, -0.0, 1.0, 3.0, 2.5, 0.1, 100.0, 1e15, 1e16, 1e-4, 1e-5, 1e-6, 1.5e-7,
                  123.456, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1e20,
                  18446744073709551616.0, 9007199254740993.0, 1e21, 1e22, 0.3]


def random_float(rng):
    pick = rng.random()
    if pick < 0.2:
        return rng.choice(SPECIAL_FLOATS)
    if pick < 0.5:
        bits = rng.getrandbits(64)
        f = struct.unpack('<d', struct.pack('<Q', bits))[0]
        return f if math.isfinite(f) else 1.25
    if pick < 0.8:
        return rng.uniform(-1, 1) * 10 ** rng.randint(-12, 20)
    return float(rng.randint(-10**6, 10**6)) / rng.choice([1, 2, 4, 10, 100, 1000])


def random_int(rng):
    pick = rng.random()
    if pick < 0.3:
        return rng.choice([0, 1, -1, 2**63 - 1, -2**63, 2**64 - 1, 2**53 + 1, -2**53 - 1])
    if pick < 0.6:
        return rng.randint(-2**63, 2**64 - 1)
    return rng.randint(-1000, 1000)


def random_string(rng, alphabet, longest):
    return ''.join(rng.choice(alphabet) for _ in range(rng.randint(0, longest)))


def random_value(rng, depth):
    kinds = ['null', 'bool', 'int', 'float', 'str']
    if depth < 5:
        kinds += ['list', 'dict', 'dict']
    kind = rng.choice(kinds)
    if kind == 'null':
        return None
    if kind == 'bool':
        return rng.random() < 0.5
    if kind == 'int':
        return random_int(rng)
    if kind == 'float':
        return random_float(rng)
    if kind == 'str':
        return random_string(rng, ALPHABET, 12)
    if kind == 'list':
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return {random_string(rng, KEY_ALPHABET, 6): random_value(rng, depth + 1)
            for _ in range(rng.randint(0, 5))}


def float_layout(f):
    if f == 0:
        return '-0.0' if math.copysign(1.0, f) < 0 else '0.0'
    sign = '-' if f < 0 else ''
    r = repr(abs(f))
    mantissa, exp = (r.split('e') + ['0'])[:2]
    exp = int(exp)
    whole, _, frac = mantissa.partition('.')
    if whole.lstrip('0'):
        e = exp + len(whole.lstrip('0')) - 1
    else:
        e = exp - (len(frac) - len(frac.lstrip('0'))) - 1
    digits = (whole + frac).lstrip('0').rstrip('0')
    if -5 <= e <= 15:
        if e < 0:
            body = '0.' + '0' * (-e - 1) + digits
        elif len(digits) <= e + 1:
            body = digits + '0' * (e + 1 - len(digits)) + '.0'
        else:
            body = digits[:e + 1] + '.' + digits[e + 1:]
    else:
        body = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '')
        body += 'e' + ('-' if e < 0 else '+') + str(abs(e))
    return sign + body


def expected_text(value):
    floats = []

    def mark(v):
        if isinstance(v, float):
            floats.append(v)
            return '@@%d@@' % (len(floats) - 1)
        if isinstance(v, list):
            return [mark(x) for x in v]
        if isinstance(v, dict):
            return {k: mark(x) for k, x in v.items()}
        return v

    text = json.dumps(mark(value), ensure_ascii=False, separators=(',', ':'), sort_keys=True)
    for i, f in enumerate(floats):
        text = text.replace('"@@%d@@"' % i, float_layout(f), 1)
    return text


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    out = sys.stdout.buffer
    for _ in range(count):
        value = random_value(rng, 0)
        # The input keeps Python's own key order and float forms (1e-05, 1.5e-07, 1e+16).
        given = json.dumps(value, ensure_ascii=False, separators=(',', ':'))
        out.write(given.encode('utf-8') + b'\t' + expected_text(value).encode('utf-8') + b'\n')


if __name__ == '__main__':
    main()
