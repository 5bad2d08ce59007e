#!/usr/bin/env python3
"""Checks that the project's subfolders include each other one way only.

A subfolder is the folder of a source file, where tests/, fuzz/ and detail/ count as part of the
folder above them. A cycle is a set of subfolders each of which reaches the others through
#include "..." lines of their sources (tests and fuzz targets left out). A cycle not listed in
KNOWN below, or one grown beyond its entry, fails the check and names the includes that close it.
KNOWN holds the cycles still to be broken: remove an entry once its cycle is gone.
"""
import os
import re
import sys

FOLDERS = ["base", "proto", "rt", "client-log", "rtc", "peer", "cloud-core", "cloud", "client",
           "bridge", "kest", "repl"]
NOT_OWN = ("tests", "fuzz", "detail", "e2e")
KNOWN = [
    {"proto", "proto/bridge"},
    {"bridge/capture", "bridge/capture/linux", "bridge/input"},
    {"bridge/clipboard", "bridge/server"},
    {"client", "client/bridge", "client/desktop", "client/preview", "client/session",
     "client/ssh", "client/update"},
    {"kest", "kest/repl"},
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def subfolder(path):
    parts = []
    for part in os.path.dirname(path).split("/"):
        if part in NOT_OWN:
            break
        parts.append(part)
    return "/".join(parts)


def edges(root):
    out = {}
    for top in FOLDERS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                if any(part in ("tests", "fuzz") for part in path.split("/")):
                    continue
                source = subfolder(path)
                with open(os.path.join(root, path), errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m or not os.path.exists(os.path.join(root, m.group(1))):
                            continue
                        target = subfolder(m.group(1))
                        if target != source:
                            out.setdefault(source, {}).setdefault(target, []).append(
                                f"{path} -> {m.group(1)}")
    return out


def cycles(graph):
    """The strongly connected components of more than one subfolder (Tarjan)."""
    nodes = set(graph) | {t for s in graph for t in graph[s]}
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.add(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(component)

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    graph = edges(root)
    failed = False
    for component in cycles(graph):
        if any(component <= known for known in KNOWN):
            continue
        failed = True
        print("include cycle between " + ", ".join(sorted(component)) + ":", file=sys.stderr)
        for source in sorted(component):
            for target, lines in sorted(graph.get(source, {}).items()):
                if target in component:
                    for line in lines:
                        print("    " + line, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
