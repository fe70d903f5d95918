#!/usr/bin/env python3
"""Checks that includes run one way through the tree.

The folders stand in layers, and a file may include its own folder or a layer below:

    platform < chain < shell < relay, worker, launcher, chain/node < cmd < tests < bench, fuzz

chain/node is the chain node's program and stands above the program shell, beside the
other programs' folders. Folders of one layer do not include each other, and no folder
includes a program's own folder (chain/node, relay/cmd, worker/kessik/node,
worker/ruskel/node, launcher) unless it is that folder, cmd, or a test, benchmark or
fuzz target. Benchmarks and fuzz targets may use the whole-program tests' helpers.

Usage: check_layers.py [ROOT]. Prints each include that breaks a rule, with the rule, and
exits 1 when there is one.
"""

import os
import re
import sys

# (folder, layer), the longest folder that holds a path decides.
LAYERS = [
    ("platform", 0),
    ("chain", 1),
    ("shell", 2),
    ("chain/node", 3),
    ("relay", 3),
    ("worker", 3),
    ("launcher", 3),
    ("cmd", 4),
    ("tests", 5),
    ("bench", 6),
    ("fuzz", 6),
]
PROGRAMS = ["chain/node", "relay/cmd", "worker/kessik/node", "worker/ruskel/node", "launcher"]
# Folders that may reach into any program's folder.
ASSEMBLERS = ["cmd", "tests", "bench", "fuzz"]
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def within(path, folder):
    return path == folder or path.startswith(folder + "/")


def unit_of(path):
    """The folder of LAYERS that holds `path`, with its layer; None outside them."""
    best = None
    for folder, layer in LAYERS:
        if within(path, folder) and (best is None or len(folder) > len(best[0])):
            best = (folder, layer)
    return best


def program_of(path):
    for folder in PROGRAMS:
        if within(path, folder):
            return folder
    return None


def check_include(src, target):
    """The rule that including `target` from `src` breaks, or None."""
    here, there = unit_of(src), unit_of(target)
    if here is None or there is None:
        return None
    if here[0] != there[0]:
        if there[1] > here[1]:
            return f"{here[0]} (layer {here[1]}) includes {there[0]} (layer {there[1]}) above it"
        if there[1] == here[1]:
            return f"{here[0]} includes {there[0]} of the same layer"
    program = program_of(target)
    if program and not within(src, program) and not any(within(src, a) for a in ASSEMBLERS):
        return f"{src.split('/')[0]} includes the program folder {program}"
    return None


def scan(root):
    problems = []
    for top, _ in LAYERS:
        if "/" in top or not os.path.isdir(os.path.join(root, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in ("node_modules", "corpus"))
            for name in sorted(filenames):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        rule = check_include(rel, m.group(1))
                        if rule:
                            problems.append(f"{rel}:{number}: \"{m.group(1)}\": {rule}")
    return problems


# (including file, included file, whether a rule forbids it): the checker's own cases,
# run before the tree is scanned, so that a checker that lets everything through fails.
CASES = [
    ("platform/net/tcp.cpp", "chain/common/hex.h", True),
    ("chain/rlp/encode.h", "platform/error/error.h", False),
    ("chain/common/hash.h", "chain/rlp/record.h", False),
    ("chain/dispatcher/dispatcher_test.cpp", "chain/node/node_defaults.h", True),
    ("chain/rpc/shell/shell.h", "shell/node.h", True),
    ("shell/node.h", "chain/node/assembly/node.h", True),
    ("shell/node.h", "chain/rpc/shell/shell.h", False),
    ("chain/node/cmds/start.cpp", "shell/key.h", False),
    ("chain/node/cmds/start.cpp", "chain/node/assembly/node.h", False),
    ("launcher/node.h", "shell/node_loop.h", False),
    ("launcher/node.h", "worker/kessik/node/program.h", True),
    ("relay/api/api.cpp", "worker/kessik/client/client.h", True),
    ("relay/api/api.cpp", "relay/cmd/start.h", True),
    ("relay/cmd/start.cpp", "relay/api/api.h", False),
    ("worker/ruskel/node/program.cpp", "worker/kessik/node/program.h", True),
    ("worker/ruskel/render/worker.cpp", "worker/ruskel/common/exec.h", False),
    ("worker/ruskel/node/node_test.cpp", "tests/ruskel/helper_test_util.h", True),
    ("cmd/ombrel/main.cpp", "chain/node/cmds/start.h", False),
    ("cmd/ombrel/main.cpp", "tests/ombrel/x.h", True),
    ("tests/ruskel/ruskel_test.cpp", "worker/ruskel/node/program.h", False),
    ("fuzz/x/x.cpp", "launcher/supervision/key_handoff.h", False),
    ("bench/fanout/fanout_bench.cpp", "tests/flarn/fanout_test_util.h", False),
    ("tests/flarn/fanout_test.cpp", "bench/fanout/x.h", True),
    ("fuzz/x/x.cpp", "bench/fanout/x.h", True),
]


def self_test():
    wrong = []
    for src, target, forbidden in CASES:
        if (check_include(src, target) is not None) != forbidden:
            wrong.append(f"checker: {src} including {target} should be "
                         f"{'refused' if forbidden else 'allowed'}")
    return wrong


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    problems = self_test() or scan(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layers")
        return 1
    print("includes run one way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
