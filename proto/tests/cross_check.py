#!/usr/bin/env python3
"""Reads golden wire messages with Python's own json module and checks them independently.

Input (the file named by the only argument): one case per line, three fields separated by tabs:
a name, the top-level keys the message's type declares for that value (comma-separated, in
order), and the message text as the C++ writer produced it.

Each message must parse, must hold no key twice in any object, must show exactly the declared
top-level keys in that order, and must come out byte for byte the same when written again by an
independent compact writer that follows the wire rules (floats in their shortest form, with the
plain/exponent split at 1e-5 and 1e16). Prints one line per failure; exits 1 when any failed.
"""
import json
import sys


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(pairs)  # Python dicts keep insertion order.


def write_float(value):
    if value != value or value in (float("inf"), float("-inf")):
        return "null"
    if value == 0.0:
        return "-0.0" if str(value).startswith("-") else "0.0"
    sign = "-" if value < 0 else ""
    # repr gives the shortest digits that read back as the same number.
    mantissa, _, exponent = ("%r" % abs(value)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    point = len(whole) if whole != "0" else -(len(fraction) - len(fraction.lstrip("0")))
    if exponent:
        point += int(exponent)
    digits = digits.rstrip("0") or "0"
    e = point - 1  # power of ten of the first digit
    if -5 <= e <= 15:
        if e < 0:
            return sign + "0." + "0" * (-e - 1) + digits
        if len(digits) <= e + 1:
            return sign + digits + "0" * (e + 1 - len(digits)) + ".0"
        return sign + digits[: e + 1] + "." + digits[e + 1:]
    rest = "." + digits[1:] if len(digits) > 1 else ""
    return sign + digits[0] + rest + "e" + ("+" if e >= 0 else "-") + str(abs(e))


def write(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return write_float(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(write(v) for v in value) + "]"
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + write(v)
                          for k, v in value.items()) + "}"


def check(name, declared, text):
    try:
        value = json.loads(text, object_pairs_hook=no_duplicates)
    except ValueError as error:
        return "%s: not read: %s" % (name, error)
    if not isinstance(value, dict):
        return "%s: not an object" % name
    keys = list(value.keys())
    if keys != declared:
        return "%s: keys %s, declared %s" % (name, keys, declared)
    again = write(value)
    if again != text:
        return "%s: written again as %s" % (name, again)
    return None


def main():
    failed = 0
    checked = 0
    with open(sys.argv[1], encoding="utf-8") as cases:
        for line in cases:
            name, declared, text = line.rstrip("\n").split("\t", 2)
            problem = check(name, declared.split(",") if declared else [], text)
            checked += 1
            if problem:
                failed += 1
                print(problem)
    print("checked %d, failed %d" % (checked, failed))
    return 1 if failed or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
