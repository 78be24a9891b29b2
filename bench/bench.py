"""Paired benchmark runner: each figure alternates runs of a command and its
baseline and reports the median of the per-pair time ratios. The memory
figures report the tool's peak resident memory divided by the size of the
data it was given."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build-release", "tarnwick")
MIB = 1 << 20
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


def reference(env, home):
    """The full collection as install lays it out, made once: the tree the
    baselines copy, hash and remove, so that each side handles the same
    files."""
    ref = os.path.join(home, "ref")
    if not os.path.isdir(ref):
        subprocess.run([BIN, "install", "--claude-dir", ref], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    return ref


def install_vs_cp(env, home):
    """A first install of the full embedded collection into a fresh directory
    against cp -r of the same installed tree into another fresh directory."""
    ref = reference(env, home)
    dst = os.path.join(home, "dst")
    copy = os.path.join(home, "copy")

    def clear(path):
        return lambda: shutil.rmtree(path, ignore_errors=True)

    paired("install-first/cp-r", [BIN, "install", "--claude-dir", dst], ["cp", "-r", ref, copy],
           pairs=41, env=env, setup=clear(dst), base_setup=clear(copy))


def install_again_vs_cp(env, home):
    """A repeated install over an existing installation of the full collection
    against cp -r of the installed tree into a fresh directory. Not cp -r over
    an existing copy: on ext4 that pays a flush of each file it truncates
    (auto_da_alloc), some twenty times the time of a fresh copy where this was
    measured, a cost install never meets, as it leaves alone a file that
    already holds its bytes."""
    ref = reference(env, home)
    dst = os.path.join(home, "again")
    copy = os.path.join(home, "again-copy")
    for path in (dst, copy):
        shutil.rmtree(path, ignore_errors=True)
    subprocess.run([BIN, "install", "--claude-dir", dst], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    paired("install-repeat/cp-r", [BIN, "install", "--claude-dir", dst], ["cp", "-r", ref, copy],
           pairs=41, env=env, base_setup=lambda: shutil.rmtree(copy, ignore_errors=True))


def fresh_installation(env, ref, dst, copy):
    """The setups of an uninstall figure: a fresh installation at dst, and a
    fresh copy of the reference tree at copy, each made anew before a run."""
    def installed():
        shutil.rmtree(dst, ignore_errors=True)
        subprocess.run([BIN, "install", "--claude-dir", dst], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)

    def copied():
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(ref, copy, symlinks=True)

    return installed, copied


def uninstall_vs_rm(env, home):
    """uninstall of a full installation against rm -r of the same installed
    tree; each run starts from a fresh installation (not timed)."""
    ref = reference(env, home)
    dst = os.path.join(home, "un")
    copy = os.path.join(home, "un-copy")

    installed, copied = fresh_installation(env, ref, dst, copy)
    paired("uninstall/rm-r", [BIN, "uninstall", "--claude-dir", dst], ["rm", "-r", copy],
           pairs=41, env=env, setup=installed, base_setup=copied)


def uninstall_vs_hash_rm(env, home):
    """uninstall of a full installation against the floor of removing only the
    tool's bytes: reading and SHA-256-hashing every file of the same installed
    tree, then rm -r of it, in one shell line. Each run starts from a fresh
    installation or copy (not timed)."""
    ref = reference(env, home)
    dst = os.path.join(home, "un-hash")
    copy = os.path.join(home, "un-hash-copy")

    installed, copied = fresh_installation(env, ref, dst, copy)
    # The path travels as an argument, never inside the shell text.
    floor = ["sh", "-c", 'find "$1" -type f -exec sha256sum {} + >/dev/null && rm -r "$1"', "sh", copy]
    paired("uninstall/read-hash-rm", [BIN, "uninstall", "--claude-dir", dst], floor,
           pairs=41, env=env, setup=installed, base_setup=copied)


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


def peak_rss(argv, env, cwd=None):
    """Runs argv once; returns its peak resident memory in bytes. The children
    it waited for count too (wait4 reports the largest), so the programs it
    starts here are kept small."""
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return usage.ru_maxrss * 1024


def memory(name, argv, data_bytes, runs=3, env=None, cwd=None, setup=None):
    """The median over runs of peak memory divided by data_bytes."""
    ratios = []
    for _ in range(runs):
        if setup:
            setup()
        ratios.append(peak_rss(argv, env, cwd) / data_bytes)
    print(f"{name} {statistics.median(ratios):.2f}", flush=True)


HARNESS = """class Harness:
    def __init__(self, config):
        self.seen = 0

    def run(self, data, workdir):
        return {"output": data.get("text"), "metrics": {"context_tokens": len(data.get("text", ""))}}

    def update(self, data, label):
        self.seen += 1
"""

# The same harness driven in-process: the module loaded from its file, one
# run() per record and an update() per labelled one, as the runner does it.
PYTHON_LOOP = """import importlib.util, json, sys, time
spec = importlib.util.spec_from_file_location("_harness", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
harness = module.Harness({})
with open(sys.argv[2]) as f:
    records = [json.loads(line) for line in f if line.strip()]
correct = 0
for rec in records:
    label = rec.pop("__label", None)
    start = time.monotonic()
    res = harness.run(rec, sys.argv[3])
    res.setdefault("metrics", {}).setdefault("wall_ms", int((time.monotonic() - start) * 1000))
    json.dumps(res)
    if label is not None:
        correct += str(res.get("output")) == str(label)
        harness.update(rec, label)
"""


def eval_run_figure(env, home):
    """eval run of a harness over 2,000 tasks against the same harness called
    in-process by a Python loop (interpreter start included on both sides).
    Two processes taking turns make a run's time vary more than a start-up
    does, hence more pairs than the other long figures."""
    python = real_python()
    env = dict(env, TARNWICK_PYTHON=python)
    work = os.path.join(home, "eval-run")
    harness_dir = os.path.join(work, "h")
    data_dir = os.path.join(work, "s", "data")
    os.makedirs(harness_dir)
    os.makedirs(data_dir)
    with open(os.path.join(harness_dir, "harness.py"), "w") as f:
        f.write(HARNESS)
    data = os.path.join(data_dir, "tasks.jsonl")
    with open(data, "w") as f:
        for i in range(2000):
            f.write(json.dumps({"text": "task %d" % i, "__label": "task %d" % (i - i % 2)}) + "\n")
    with open(os.path.join(work, "s", "suite.yaml"), "w") as f:
        f.write("schema: tarnwick.eval/v1\nname: bench\nexpected_exit_codes: [0]\n"
                "dataset:\n  path: data\nchecks:\n  - {id: s, type: file_exists, path: scores.json}\n")
    loop = os.path.join(work, "loop.py")
    with open(loop, "w") as f:
        f.write(PYTHON_LOOP)
    out = os.path.join(work, "out")
    paired("eval-run-2000/python-loop", [BIN, "eval", "run", harness_dir, "--suite", "s/suite.yaml", "--out", out],
           [python, loop, os.path.join(harness_dir, "harness.py"), data, work], pairs=21, env=env, cwd=work,
           setup=lambda: shutil.rmtree(out, ignore_errors=True))


def eval_ls_memory(env, home):
    """eval ls --pareto over 1,000 candidates of 1,000 task scores each: peak
    memory against the size of all scores.json files."""
    import random
    rnd = random.Random(3)
    store = os.path.join(home, "store")
    total = 0
    for c in range(1000):
        d = os.path.join(store, "candidates", "c%04d" % c)
        os.makedirs(d)
        with open(os.path.join(d, "metadata.json"), "w") as f:
            json.dump({"id": "c%04d" % c, "valid": True, "created_at": "2026-03-01T10:00:%02dZ" % (c % 60)}, f)
        tasks = [{"task_id": "t%04d" % t, "correct": rnd.random() < 0.5, "output": "answer %d" % rnd.randrange(10**6),
                  "label": "answer", "metrics": {"context_tokens": rnd.randrange(1000), "wall_ms": 1}}
                 for t in range(1000)]
        scores = {"harness_dir": d, "suite": "bench", "timestamp": "2026-03-01T10:00:00Z", "samples_total": 1000,
                  "samples_run": 1000, "samples_error": 0, "acc": rnd.random(), "ctx_tokens_mean": rnd.random() * 1000,
                  "wall_ms_total": 1000, "task_scores": tasks}
        text = json.dumps(scores, indent=2)
        total += len(text)
        with open(os.path.join(d, "scores.json"), "w") as f:
            f.write(text)
    memory("eval-ls-pareto/scores", [BIN, "eval", "ls", "--store", store, "--pareto"], total, env=env)
    shutil.rmtree(store, ignore_errors=True)


def improve_memory(env, home):
    """improve with a 64 MiB log cap and a 64 MiB log, one tick against a
    claude that reads its prompt and answers nothing: peak memory against the
    cap."""
    import random
    rnd = random.Random(5)
    work = os.path.join(home, "improve")
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    cap = 64 * MIB
    with open(os.path.join(logs, "run.log"), "w") as f:
        n = 0
        while n < cap:
            line = "step %d: tool call Read path=/src/mod%d.py result ok\n" % (n, rnd.randrange(10**6))
            f.write(line)
            n += len(line)
    claude = os.path.join(work, "claude")
    with open(claude, "w") as f:
        f.write("#!/bin/sh\ncase \"$1\" in --version) echo '2.1.0 (Claude Code)'; exit 0;; esac\n"
                "cat >/dev/null\n")
    os.chmod(claude, 0o755)
    skill = scaffold(env, work, "isk")

    def fresh():
        for sub in (".claude", ".tarnwick"):
            shutil.rmtree(os.path.join(skill, sub), ignore_errors=True)

    memory("improve-64M/cap", [BIN, "improve", skill, "--logs", logs, "--max-log-bytes", str(cap),
                               "--claude-bin", claude, "--max-iterations", "1", "--skip-verify"],
           cap, env=env, setup=fresh)


def main():
    global BIN
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--bin":
        # Another build of the tool, such as an earlier one to compare with.
        BIN = os.path.abspath(args[1])
        args = args[2:]
    # The names these figures had before.
    aliases = {"install/cp-r": "install-first/cp-r", "install-again/cp-r": "install-repeat/cp-r"}
    only = {aliases.get(a, a) for a in args}
    with tempfile.TemporaryDirectory() as home:
        env = bench_env(home)
        skill = scaffold(env, home, "bench-skill")
        figures = {
            # Start-up: the version command.
            "startup/true": lambda: paired("startup/true", [BIN, "version"], ["/bin/true"], pairs=101, env=env),
            "install-first/cp-r": lambda: install_vs_cp(env, home),
            "install-repeat/cp-r": lambda: install_again_vs_cp(env, home),
            "uninstall/read-hash-rm": lambda: uninstall_vs_hash_rm(env, home),
            "uninstall/rm-r": lambda: uninstall_vs_rm(env, home),
            # The whole embedded catalogue: every front matter parsed, every
            # section printed.
            "list/true": lambda: paired("list/true", [BIN, "list"], ["/bin/true"], pairs=101, env=env),
            "verify/entrypoint": lambda: verify_entrypoint(home, env),
            "validate/true": lambda: paired("validate/true", [BIN, "validate", skill], ["/bin/true"], pairs=101, env=env),
            "test/true": lambda: paired("test/true", [BIN, "test", skill], ["/bin/true"], pairs=101, env=env),
            "create/true": lambda: create_figure(env, home),
            "tick/true": lambda: tick_figure(env, home),
            "snapshot/sha256sum": lambda: snapshot_vs_sha256sum(home),
            "eval-run-2000/python-loop": lambda: eval_run_figure(env, home),
            "eval-ls-pareto/scores": lambda: eval_ls_memory(env, home),
            "improve-64M/cap": lambda: improve_memory(env, home),
        }
        for name, run in figures.items():
            if not only or name in only:
                run()


if __name__ == "__main__":
    main()
