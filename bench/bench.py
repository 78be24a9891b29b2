"""Paired benchmark runner: each figure alternates runs of a command and its
baseline and reports the median of the per-pair time ratios."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build-release", "tarnwick")


def timed(argv, env, cwd, setup=None):
    if setup:
        setup()
    t0 = time.perf_counter()
    subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - t0


def paired(name, argv, base, pairs=41, env=None, cwd=None, setup=None, base_setup=None):
    env = env or os.environ.copy()
    ratios = []
    for i in range(pairs):
        # Alternate the order so neither side always runs on a warm cache.
        if i % 2 == 0:
            a = timed(argv, env, cwd, setup)
            b = timed(base, env, cwd, base_setup)
        else:
            b = timed(base, env, cwd, base_setup)
            a = timed(argv, env, cwd, setup)
        ratios.append(a / b)
    print(f"{name} {statistics.median(ratios):.2f}", flush=True)


def bench_env(home):
    env = {k: v for k, v in os.environ.items() if k not in ("LANG", "LC_ALL", "LC_MESSAGES")}
    env["HOME"] = home
    env["TARNWICK_LANG"] = "en"
    return env


def install_vs_cp(env, home):
    """install of the full embedded collection into an empty directory against
    cp -r of the same installed tree into another empty directory."""
    ref = os.path.join(home, "ref")
    subprocess.run([BIN, "install", "--claude-dir", ref], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    dst = os.path.join(home, "dst")
    copy = os.path.join(home, "copy")

    def clear(path):
        return lambda: shutil.rmtree(path, ignore_errors=True)

    paired("install/cp-r", [BIN, "install", "--claude-dir", dst], ["cp", "-r", ref, copy],
           pairs=41, env=env, setup=clear(dst), base_setup=clear(copy))


def main():
    only = set(sys.argv[1:])
    with tempfile.TemporaryDirectory() as home:
        env = bench_env(home)
        figures = {
            "startup/true": lambda: paired("startup/true", [BIN, "version"], ["/bin/true"], pairs=101, env=env),
            "install/cp-r": lambda: install_vs_cp(env, home),
            # The whole embedded catalogue: every front matter parsed, every
            # section printed.
            "list/true": lambda: paired("list/true", [BIN, "list"], ["/bin/true"], pairs=101, env=env),
        }
        for name, run in figures.items():
            if not only or name in only:
                run()


if __name__ == "__main__":
    main()
