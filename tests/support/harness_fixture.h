// Python harness candidates for the tests of `eval`: one harness whose
// behaviour each task's record chooses ("mode"), and a few that fail before
// any task.
#pragma once

namespace tarnwick::testsupport {

// Modes (record key "mode"; default "echo"):
//   echo            output = record "text", context_tokens from "tokens" (3),
//                   a one-entry trace unless "no_trace" is set
//   config          output = the configuration object
//   env             output = the whole environment
//   workdir         output = the workdir argument
//   progress        prints a progress line on stdout, then answers
//   own_id          answers with the id "someone-else"
//   nan             output = NaN
//   null            output = None
//   one             returns {"output": 1} only
//   wait            waits until the file named by "release" exists
//   block           never returns (the runner stops reading)
//   sleep           sleeps for record "seconds", then echoes
//   metrics_number  writes its own result line (id from "tid") with metrics 5
//   updates         output = the labels seen by update()
//   term            the runner sends itself SIGTERM
//   raise           raises ValueError("boom")
//   huge            output of 9 MiB
//   tokens          context_tokens = record "tokens" as given (any JSON value)
//   named           record "name" as a member name of the output, the
//                   metrics and a trace entry
//   spawn           starts `sleep 300` (which inherits the runner's output),
//                   writes its pid to the file named by "pidfile", then as
//                   "then" says: "answer" (default), "block", or "exit" (the
//                   runner exits with status 3 without answering); with
//                   "detach" "session" the sleeper starts in a new session
//                   (outside the runner's group, output on /dev/null), with
//                   "orphan" also by a double fork (its parent exits at once)
// update() raises for the label "bad" and records every other label.
inline constexpr const char* kModalHarness = R"PY(import json
import os
import signal
import sys
import time


class Harness:
    def __init__(self, config):
        self.config = config
        self.updates = []

    def run(self, data, workdir):
        mode = data.get("mode", "echo")
        if mode == "echo":
            res = {"output": data.get("text"), "metrics": {"context_tokens": data.get("tokens", 3), "wall_ms": 0}}
            if not data.get("no_trace"):
                res["trace"] = [{"step": 1, "html": "<a&b>"}]
            return res
        if mode == "config":
            return {"output": self.config}
        if mode == "env":
            return {"output": dict(os.environ)}
        if mode == "workdir":
            return {"output": workdir}
        if mode == "progress":
            print("progress 50%")
            return {"output": "late"}
        if mode == "own_id":
            return {"id": "someone-else", "output": 1}
        if mode == "nan":
            return {"output": float("nan")}
        if mode == "null":
            return {"output": None}
        if mode == "one":
            return {"output": 1}
        if mode == "wait":
            while not os.path.exists(data["release"]):
                time.sleep(0.01)
            return {"output": "released"}
        if mode == "block":
            while True:
                time.sleep(1)
        if mode == "sleep":
            time.sleep(data["seconds"])
            return {"output": data.get("text")}
        if mode == "metrics_number":
            line = {"type": "result", "id": data["tid"], "output": "kept", "metrics": 5, "trace": [{"t": 1}]}
            sys.stdout.write(json.dumps(line) + "\n")
            sys.stdout.flush()
            return {"output": "the runner's own answer"}
        if mode == "updates":
            return {"output": self.updates, "metrics": {"wall_ms": 0}}
        if mode == "term":
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(5)
        if mode == "raise":
            raise ValueError("boom")
        if mode == "named":
            name = data["name"]
            return {"output": {name: "v", "plain": 1}, "metrics": {name: 2, "wall_ms": 0},
                    "trace": [{"step": 1, name: {name: "w"}}]}
        if mode == "huge":
            return {"output": "x" * (9 << 20)}
        if mode == "spawn":
            import subprocess
            detach = data.get("detach", "")
            quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
            if detach == "orphan":
                r, w = os.pipe()
                pid = os.fork()
                if pid == 0:
                    os.write(w, str(subprocess.Popen(["sleep", "300"], start_new_session=True, **quiet).pid).encode())
                    os._exit(0)
                os.close(w)
                spawned = int(os.read(r, 64))
                os.waitpid(pid, 0)
            elif detach == "session":
                spawned = subprocess.Popen(["sleep", "300"], start_new_session=True, **quiet).pid
            else:
                spawned = subprocess.Popen(["sleep", "300"]).pid
            with open(data["pidfile"] + ".tmp", "w") as f:
                f.write(str(spawned))
            os.rename(data["pidfile"] + ".tmp", data["pidfile"])
            then = data.get("then", "answer")
            if then == "block":
                while True:
                    time.sleep(1)
            if then == "exit":
                os._exit(3)
            return {"output": "spawned"}
        raise ValueError("unknown mode %r" % mode)

    def update(self, data, label):
        if label == "bad":
            raise RuntimeError("bad label")
        self.updates.append(label)
)PY";

// Answers every task with {"output": None}.
inline constexpr const char* kNullHarness = R"PY(class Harness:
    def __init__(self, config):
        pass

    def run(self, data, workdir):
        return {"output": None}
)PY";

// Cannot be imported.
inline constexpr const char* kSyntaxErrorHarness = "class Harness(:\n    pass\n";

// Ends the runner while it is being imported.
inline constexpr const char* kExitingHarness = "import os\nos._exit(0)\n";

// Writes "<runner pid> <its parent's pid>" to the file named by the
// configuration key "pidfile" (or beside itself as runner.pid) and never
// answers a task.
inline constexpr const char* kHangingHarness = R"PY(import os
import time


class Harness:
    def __init__(self, config):
        path = config.get("pidfile") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "runner.pid")
        with open(path + ".tmp", "w") as f:
            f.write("%d %d" % (os.getpid(), os.getppid()))
        os.rename(path + ".tmp", path)

    def run(self, data, workdir):
        while True:
            time.sleep(1)
)PY";

// Starts a process of its own that keeps the runner's standard output open,
// and writes that process's pid to the file named by the configuration key
// "pidfile".
inline constexpr const char* kGrandchildHarness = R"PY(import os
import subprocess
import sys


class Harness:
    def __init__(self, config):
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        with open(config["pidfile"] + ".tmp", "w") as f:
            f.write(str(child.pid))
        os.rename(config["pidfile"] + ".tmp", config["pidfile"])

    def run(self, data, workdir):
        return {"output": "ok"}
)PY";

}  // namespace tarnwick::testsupport
