#!/usr/bin/python3
"""Builds and parses STUN messages with aioice, an independent implementation.

  aioice_peer.py make    prints "<case> <hex>" for every case, encoded by aioice
  aioice_peer.py check   reads "<case> <hex>" lines, parses each with the case's key (aioice checks
                         MESSAGE-INTEGRITY and FINGERPRINT) and compares it with the case; prints
                         "<case> ok" or "<case> <reason>"
"""
import hashlib
import ipaddress
import sys
from collections import OrderedDict

from aioice import stun

ICE_PASSWORD = b"VOkJxbRl1RmTxUk/WvJxBt"
LONG_TERM_KEY = hashlib.md5(b"alice:example.org:s3cret").digest()


def tid(n):
    return bytes(range(n, n + 12))


def case(method, klass, transaction, attributes, key):
    m = stun.Message(method, klass, transaction_id=transaction, attributes=OrderedDict(attributes))
    return m, key


CASES = {
    "binding_request": case(
        stun.Method.BINDING, stun.Class.REQUEST, tid(1),
        [("USERNAME", "evtj:h6vY"), ("PRIORITY", 0x6E0001FF),
         ("ICE-CONTROLLING", 0x932FF9B151263B36), ("USE-CANDIDATE", None)],
        ICE_PASSWORD),
    "binding_success_v4": case(
        stun.Method.BINDING, stun.Class.RESPONSE, tid(2),
        [("XOR-MAPPED-ADDRESS", ("192.0.2.1", 32853))], ICE_PASSWORD),
    "binding_success_v6": case(
        stun.Method.BINDING, stun.Class.RESPONSE, tid(3),
        [("XOR-MAPPED-ADDRESS", ("2001:db8:1234:5678:11:2233:4455:6677", 32853))], ICE_PASSWORD),
    "binding_error": case(
        stun.Method.BINDING, stun.Class.ERROR, tid(4),
        [("ERROR-CODE", (487, "Role Conflict")), ("ICE-CONTROLLED", 7)], ICE_PASSWORD),
    "allocate_success": case(
        stun.Method.ALLOCATE, stun.Class.RESPONSE, tid(5),
        [("XOR-RELAYED-ADDRESS", ("203.0.113.5", 49152)),
         ("XOR-MAPPED-ADDRESS", ("198.51.100.7", 40000)), ("LIFETIME", 600)],
        LONG_TERM_KEY),
    "create_permission": case(
        stun.Method.CREATE_PERMISSION, stun.Class.REQUEST, tid(6),
        [("XOR-PEER-ADDRESS", ("192.0.2.99", 0)), ("USERNAME", "alice"),
         ("REALM", "example.org"), ("NONCE", b"abcdefgh")],
        LONG_TERM_KEY),
}


def make():
    for name, (message, key) in CASES.items():
        message.add_message_integrity(key)
        print(name, bytes(message).hex())


def normal(attributes):
    out = {}
    for k, v in attributes.items():
        if k in ("MESSAGE-INTEGRITY", "FINGERPRINT"):
            continue
        if isinstance(v, tuple) and isinstance(v[0], str):
            try:
                v = (str(ipaddress.ip_address(v[0])), v[1])
            except ValueError:
                pass
        out[k] = v
    return out


def check():
    for line in sys.stdin:
        name, data = line.split()
        message, key = CASES[name]
        try:
            parsed = stun.parse_message(bytes.fromhex(data), integrity_key=key)
        except Exception as e:  # aioice raises ValueError for a bad MAC or CRC
            print(name, "rejected:", e)
            continue
        if "MESSAGE-INTEGRITY" not in parsed.attributes or "FINGERPRINT" not in parsed.attributes:
            print(name, "no MESSAGE-INTEGRITY or FINGERPRINT")
        elif (parsed.message_method, parsed.message_class, parsed.transaction_id) != (
                message.message_method, message.message_class, message.transaction_id):
            print(name, "header differs")
        elif normal(parsed.attributes) != normal(message.attributes):
            print(name, "attributes differ:", normal(parsed.attributes))
        else:
            print(name, "ok")


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]]()
