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
SNAPSHOT_BIN = os.path.join(ROOT, "build-release", "bench", "tw_bench_snapshot")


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


def real_python():
    out = subprocess.run(["python3", "-c", "import sys;print(sys.executable)"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def verify_entrypoint(home, env):
    """verify of a fresh scaffold against running its entry point directly
    with the same interpreter on the same fixtures."""
    python = real_python()
    env = dict(env, TARNWICK_PYTHON=python)
    work = os.path.join(home, "verify-bench")
    os.makedirs(work, exist_ok=True)
    subprocess.run([BIN, "create", "demo"], env=env, cwd=work, stdout=subprocess.DEVNULL, check=True)
    skill = os.path.join(work, "demo")
    out = os.path.join(work, "direct-out")
    direct = [python, os.path.join(skill, "scripts", "run.py"),
              "--input-dir", os.path.join(skill, "fixtures"), "--output-dir", out]
    paired("verify/entrypoint", [BIN, "verify", skill], direct, pairs=41, env=env,
           base_setup=lambda: shutil.rmtree(out, ignore_errors=True))


def scaffold(env, parent, name):
    """A fresh skill scaffold made by the tool itself; returns its directory."""
    subprocess.run([BIN, "create", name, "--path", parent], env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return os.path.join(parent, name)


def create_figure(env, home):
    # Each run creates the scaffold into an empty directory.
    parent = os.path.join(home, "create")
    target = os.path.join(parent, "demo")

    def fresh():
        shutil.rmtree(parent, ignore_errors=True)
        os.makedirs(parent)

    paired("create/true", [BIN, "create", "demo", "--path", parent], ["/bin/true"], env=env, setup=fresh)
    shutil.rmtree(target, ignore_errors=True)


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


def tick_figure(env, home):
    """loop tick of an existing loop with the mock executor, a fresh process
    each time, against /bin/true. Each run starts from the same fresh loop."""
    work = os.path.join(home, "tick")
    os.makedirs(work, exist_ok=True)
    subprocess.run([BIN, "loop", "start", "bench", "--executor", "mock"], env=env, cwd=work,
                   stdout=subprocess.DEVNULL, check=True)
    loops = os.path.join(work, ".claude", "loops")
    saved = os.path.join(home, "tick-saved")
    shutil.copytree(loops, saved)

    def restore():
        shutil.rmtree(loops, ignore_errors=True)
        shutil.copytree(saved, loops)

    paired("tick/true", [BIN, "loop", "tick", "bench"], ["/bin/true"], pairs=101, env=env, cwd=work,
           setup=restore)


def snapshot_vs_sha256sum(home):
    """The workspace snapshot of a 5,000-file tree (walk, stat, SHA-256 of
    every file, the JSON document) against hashing the same files with
    find | xargs sha256sum."""
    import random
    rnd = random.Random(7)
    tree = os.path.join(home, "snapshot-tree")
    for d in range(50):
        sub = os.path.join(tree, "pkg%02d" % d, "src")
        os.makedirs(sub)
        for f in range(100):
            size = rnd.choice([200, 800, 2000, 4000, 8000, 16000])
            with open(os.path.join(sub, "file%03d.py" % f), "wb") as fh:
                fh.write(rnd.randbytes(size))
    paired("snapshot/sha256sum", [SNAPSHOT_BIN, tree],
           ["sh", "-c", "find . -type f -print0 | xargs -0 sha256sum"], pairs=41, cwd=tree)


def main():
    only = set(sys.argv[1:])
    with tempfile.TemporaryDirectory() as home:
        env = bench_env(home)
        skill = scaffold(env, home, "bench-skill")
        figures = {
            "startup/true": lambda: paired("startup/true", [BIN, "version"], ["/bin/true"], pairs=101, env=env),
            "install/cp-r": lambda: install_vs_cp(env, home),
            # The whole embedded catalogue: every front matter parsed, every
            # section printed.
            "list/true": lambda: paired("list/true", [BIN, "list"], ["/bin/true"], pairs=101, env=env),
            "verify/entrypoint": lambda: verify_entrypoint(home, env),
            "validate/true": lambda: paired("validate/true", [BIN, "validate", skill], ["/bin/true"], pairs=101, env=env),
            "test/true": lambda: paired("test/true", [BIN, "test", skill], ["/bin/true"], pairs=101, env=env),
            "create/true": lambda: create_figure(env, home),
            "tick/true": lambda: tick_figure(env, home),
            "snapshot/sha256sum": lambda: snapshot_vs_sha256sum(home),
        }
        for name, run in figures.items():
            if not only or name in only:
                run()


if __name__ == "__main__":
    main()
