#!/usr/bin/env python3
"""Fails when a registered CTest test has no TIMEOUT property of its own.

Run as: check_timeouts.py <ctest> <build dir>
The listing is read once (linear in the number of tests), so the check stays
quick however many tests there are and however busy the machine is.
"""

import json
import subprocess
import sys


def main():
    ctest, build_dir = sys.argv[1], sys.argv[2]
    done = subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        print("ctest --show-only failed (%d): %s" % (done.returncode, done.stderr), file=sys.stderr)
        return 1
    tests = json.loads(done.stdout).get("tests", [])
    if not tests:
        print("no tests registered in " + build_dir, file=sys.stderr)
        return 1
    without = []
    for test in tests:
        limits = [p.get("value") for p in test.get("properties", []) if p.get("name") == "TIMEOUT"]
        if not any(isinstance(v, (int, float)) and v > 0 for v in limits):
            without.append(test.get("name", "?"))
    if without:
        print("%d of %d tests have no TIMEOUT property:\n  %s" % (len(without), len(tests), "\n  ".join(without)),
              file=sys.stderr)
        return 1
    print("all %d tests have a TIMEOUT property" % len(tests))
    return 0


if __name__ == "__main__":
    sys.exit(main())
