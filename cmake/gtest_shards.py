#!/usr/bin/env python3
"""Run after the test binary is linked: writes the CTest tests that run it.

Every test folder (tests/<area>/) gets its own CTest tests, named "<area>_tests:K/N" and labelled
"<area>_tests", each running about --per-shard of that folder's tests through GTEST_FILTER. A
sanitized test process costs about half a second of CPU to start, more than most tests take, so one
process per test would spend most of the run starting processes. Tests are dealt out to a
folder's shards by their seconds in tests/slow_tests.txt (a test not listed counts as
UNLISTED_SECONDS), with more shards where the seconds call for them (SHARD_SECONDS a shard at
most, as far as the folder's tests allow): the slowest first, each to the shard that holds the
fewest seconds so far, so that no shard gathers several of the slow ones. A shard that holds a listed test gets those
seconds as its CTest COST, so that CTest starts it first instead of leaving a long shard to the
end of a fresh run.

Usage: gtest_shards.py BINARY OUTPUT ENVIRONMENT TIMEOUT PER_SHARD
"""

import json
import math
import os
import subprocess
import sys
import tempfile


def area_of(path):
    parts = os.path.normpath(path).split(os.sep)
    for i in range(len(parts) - 2, -1, -1):
        if parts[i] == "tests":
            return parts[i + 1]
    return "other"


def slow_tests():
    """Seconds per test name from tests/slow_tests.txt ("<seconds> <Suite.Name>" per line)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "slow_tests.txt")
    seconds = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and not fields[0].startswith("#"):
                    seconds[fields[1]] = float(fields[0])
    except OSError:
        pass
    return seconds


# What a test not in tests/slow_tests.txt costs, in the same seconds: about a typical test's.
UNLISTED_SECONDS = 0.3

# The seconds of listed tests a folder's shards hold at most each, where the folder's tests allow.
SHARD_SECONDS = 30.0


def deal(tests, shards, slow):
    """The tests in `shards` lists of about equal seconds, each list in the tests' own order."""
    order = sorted(range(len(tests)), key=lambda i: (-slow.get(tests[i], UNLISTED_SECONDS), i))
    totals = [0.0] * shards
    chosen = [[] for _ in range(shards)]
    for i in order:
        k = min(range(shards), key=lambda j: (totals[j], j))
        totals[k] += slow.get(tests[i], UNLISTED_SECONDS)
        chosen[k].append(i)
    return [[tests[i] for i in sorted(c)] for c in chosen]


def main():
    binary, output, environment, timeout, per_shard = sys.argv[1:6]
    per_shard = int(per_shard)
    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "tests.json")
        run = subprocess.run([binary, "--gtest_list_tests", "--gtest_output=json:" + listing],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        if run.returncode != 0:
            sys.exit(f"{binary} --gtest_list_tests failed ({run.returncode}):\n"
                     + run.stderr.decode(errors="replace"))
        with open(listing, encoding="utf-8") as f:
            doc = json.load(f)

    by_area = {}
    for suite in doc.get("testsuites", []):
        for test in suite.get("testsuite", []):
            name = suite["name"] + "." + test["name"]
            by_area.setdefault(area_of(test.get("file", "")), []).append(name)

    slow = slow_tests()
    lines = []
    for area in sorted(by_area):
        tests = by_area[area]
        # Enough shards for about per_shard tests each, and more where the listed seconds
        # would put more than SHARD_SECONDS in one.
        seconds = sum(slow.get(t, UNLISTED_SECONDS) for t in tests)
        shards = max(1, (len(tests) + per_shard - 1) // per_shard, math.ceil(seconds / SHARD_SECONDS))
        shards = min(shards, len(tests))
        for k, chosen in enumerate(deal(tests, shards, slow)):
            name = f"{area}_tests:{k + 1}/{shards}"
            selected = ":".join(chosen)
            cost = sum(slow.get(t, 0.0) for t in chosen)
            lines.append(f'add_test([==[{name}]==] "{binary}")\n')
            lines.append(f"set_tests_properties([==[{name}]==] PROPERTIES TIMEOUT {timeout} "
                         + (f"COST {cost:g} " if cost else "")
                         + f"LABELS {area}_tests ENVIRONMENT "
                         f"[==[{environment};GTEST_FILTER={selected}]==])\n")
    with open(output + ".new", "w", encoding="utf-8") as f:
        f.writelines(lines)
    os.replace(output + ".new", output)


if __name__ == "__main__":
    main()
