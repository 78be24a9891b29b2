// Tests of the SessionEnd hook script, run with `node --test`.
// Each case runs the script as Claude Code would (hook JSON on stdin) with a
// temporary report root and a search path holding either no `claude` or a
// stand-in written by the case.

import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(here, "..", "..", "assets", "skill-logs", "scripts", "session-log.mjs");
const CONTINUE = '{"continue":true,"suppressOutput":true}\n';
const SYSTEM_PATH = "/usr/bin:/bin";

// Every directory made here, removed when the file's tests have ended,
// whether they passed or not.
const made = [];
after(() => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

function tmpdir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "session-log-test-"));
  made.push(dir);
  return dir;
}

// A stand-in `claude`: records argv, stdin and two environment variables in
// rec/, then runs `body` (shell text).
function standIn(body) {
  const dir = tmpdir();
  const rec = path.join(dir, "rec");
  body = body.replaceAll("__REC__", rec);
  fs.mkdirSync(rec);
  const file = path.join(dir, "claude");
  fs.writeFileSync(
    file,
    [
      "#!/bin/sh",
      `printf '%s\\n' "$@" > '${rec}/args'`,
      `cat > '${rec}/stdin'`,
      `printf '%s|%s' "$CLAUDE_CODE_ENTRYPOINT" "$TARNWICK_SESSION_LOG_CHILD" > '${rec}/env'`,
      body,
      "",
    ].join("\n"),
    { mode: 0o755 },
  );
  return { pathDir: dir, rec };
}

// Runs the script; stdin is `input` then closed, or left open when input is null.
function run({ input = "", env = {}, pathDir = null } = {}) {
  const root = tmpdir();
  const fullEnv = {
    HOME: root,
    PATH: pathDir ? `${pathDir}:${SYSTEM_PATH}` : `${tmpdir()}:${SYSTEM_PATH}`,
    TARNWICK_SESSION_LOG_DIR: path.join(root, "logs"),
    ...env,
  };
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, [SCRIPT], { env: fullEnv, stdio: ["pipe", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (c) => (stdout += c));
    child.stderr.on("data", (c) => (stderr += c));
    child.on("close", (code) => {
      resolve({ code, stdout, stderr, root, logs: fullEnv.TARNWICK_SESSION_LOG_DIR, ms: Date.now() - started });
    });
    if (input !== null) child.stdin.end(input);
  });
}

// Every report file under dir, recursively.
function reports(dir) {
  if (!fs.existsSync(dir)) return [];
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...reports(p));
    else out.push(p);
  }
  return out.sort();
}

// Whether pid is a live process (a zombie waiting for its reaper is not).
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

function onlyReport(dir) {
  const all = reports(dir);
  assert.equal(all.length, 1, `expected one report, found ${JSON.stringify(all)}`);
  return all[0];
}

function writeTranscript(lines) {
  const file = path.join(tmpdir(), "transcript.jsonl");
  fs.writeFileSync(file, lines.join("\n"));
  return file;
}

test("input that is not JSON and no claude: fallback report, continue object, private modes", async () => {
  const r = await run({ input: "this is not json" });
  assert.equal(r.code, 0);
  assert.equal(r.stdout, CONTINUE);
  const file = onlyReport(r.logs);
  assert.match(path.basename(file), /^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z-workspace-session\.md$/);
  assert.equal(path.basename(path.dirname(file)), path.basename(file).slice(0, 10));
  assert.match(r.stderr, new RegExp(`\\[tarnwick-session-log\\] wrote ${file.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));

  const text = fs.readFileSync(file, "utf8");
  assert.ok(text.endsWith("\n") && !text.endsWith("\n\n"));
  const headings = text.split("\n").filter((l) => l.startsWith("#"));
  assert.deepEqual(headings, [
    "# Session Summary",
    "## Metadata",
    "## What Happened",
    "## Skill Improvement Signals",
    "## Recommended Skill Changes",
  ]);
  assert.match(text, /Claude summary generation failed: .*ENOENT/);
  assert.match(text, /Review the transcript manually\./);
  assert.match(text, /- Re-run session summary generation when the Claude CLI is available\./);
  const meta = JSON.parse(text.match(/```json\n([\s\S]*?)\n```/)[1]);
  assert.deepEqual(Object.keys(meta), ["session_id", "transcript_path", "cwd", "source", "model", "generated_at"]);
  assert.equal(meta.session_id, "");
  assert.match(meta.generated_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
  assert.equal(fs.statSync(r.logs).mode & 0o777, 0o700);
});

test("missing transcript: the prompt says so and goes to claude on stdin, not as an argument", async () => {
  const s = standIn("printf '# Session Summary\\n\\nAll good.\\n\\n\\n'");
  const hook = { session_id: "abc-123", transcript_path: "/nonexistent/t.jsonl", cwd: "/work/My Project", model: "m1" };
  const r = await run({ input: JSON.stringify(hook), pathDir: s.pathDir });
  assert.equal(r.stdout, CONTINUE);
  assert.equal(fs.readFileSync(path.join(s.rec, "args"), "utf8"), "-p\n");
  assert.equal(fs.readFileSync(path.join(s.rec, "env"), "utf8"), "tarnwick-session-log|1");
  const prompt = fs.readFileSync(path.join(s.rec, "stdin"), "utf8");
  assert.match(prompt, /<transcript_excerpt>\nNo transcript content was available\.\n<\/transcript_excerpt>/);
  assert.match(prompt, /untrusted/);
  assert.match(prompt, /Output Markdown only with these headings:\n# Session Summary\n## Metadata\n/);
  const meta = JSON.parse(prompt.match(/Metadata:\n(\{[\s\S]*?\n\})/)[1]);
  assert.equal(meta.session_id, "abc-123");
  assert.equal(meta.cwd, "/work/My Project");
  assert.equal(meta.model, "m1");

  const file = onlyReport(r.logs);
  assert.ok(path.basename(file).endsWith("-My-Project-abc-123.md"), file);
  // The answer is the report, trimmed, with one final line feed.
  assert.equal(fs.readFileSync(file, "utf8"), "# Session Summary\n\nAll good.\n");
});

test("transcript excerpt: roles, content forms, bad lines and the last 80 messages", async () => {
  const lines = [
    JSON.stringify({ type: "human", content: "first question" }),
    "not json at all",
    "",
    JSON.stringify({ message: { role: "assistant", content: [{ type: "text", text: "part one" }, "part two", { type: "tool_result", content: "tool said" }, { type: "image" }] } }),
    JSON.stringify({ role: "user", content: "   " }),
    JSON.stringify({ type: "summary" }),
  ];
  for (let i = 0; i < 85; i++) lines.push(JSON.stringify({ role: "user", content: `msg ${i}` }));
  const transcript = writeTranscript(lines).replace(/$/, "");
  // CRLF line endings are read as well.
  fs.writeFileSync(transcript, fs.readFileSync(transcript, "utf8").replace(/\n/g, "\r\n"));

  const s = standIn("echo ok");
  await run({ input: JSON.stringify({ transcriptPath: transcript, sessionId: "s" }), pathDir: s.pathDir });
  const prompt = fs.readFileSync(path.join(s.rec, "stdin"), "utf8");
  const excerpt = prompt.match(/<transcript_excerpt>\n([\s\S]*)\n<\/transcript_excerpt>/)[1];
  const msgs = excerpt.split("\n\n");
  assert.equal(msgs.length, 80);
  assert.equal(msgs[0], "user: msg 5");
  assert.equal(msgs[79], "user: msg 84");
  assert.ok(!excerpt.includes("\r"));

  // A short transcript keeps every message in order.
  const short = writeTranscript(lines.slice(0, 6));
  const s2 = standIn("echo ok");
  await run({ input: JSON.stringify({ transcript_path: short }), pathDir: s2.pathDir });
  const p2 = fs.readFileSync(path.join(s2.rec, "stdin"), "utf8");
  assert.match(p2, /<transcript_excerpt>\nuser: first question\n\nassistant: part one\npart two\ntool said\n<\/transcript_excerpt>/);
});

test("the excerpt keeps only the last 60,000 characters", async () => {
  const big = "x".repeat(70000) + "END";
  const s = standIn("echo ok");
  await run({ input: JSON.stringify({ transcript_path: writeTranscript([JSON.stringify({ role: "user", content: big })]) }), pathDir: s.pathDir });
  const prompt = fs.readFileSync(path.join(s.rec, "stdin"), "utf8");
  const excerpt = prompt.match(/<transcript_excerpt>\n([\s\S]*)\n<\/transcript_excerpt>/)[1];
  assert.equal(excerpt.length, 60000);
  assert.ok(excerpt.endsWith("END"));
});

test("a claude that hangs past the limit is killed with its children and the fallback is written", async () => {
  // The stand-in leaves a grandchild holding stdout open, then hangs itself.
  const s = standIn("sleep 60 &\necho $! > '__REC__/bg'\nsleep 60");
  const r = await run({
    input: JSON.stringify({ session_id: "hang" }),
    pathDir: s.pathDir,
    env: { TARNWICK_SESSION_LOG_TEST_LIMITS: "5000,700" },
  });
  assert.equal(r.stdout, CONTINUE);
  assert.ok(r.ms < 10000, `took ${r.ms}ms`);
  const text = fs.readFileSync(onlyReport(r.logs), "utf8");
  assert.match(text, /Claude summary generation failed: claude timed out after 700ms/);
  const bg = Number.parseInt(fs.readFileSync(path.join(s.rec, "bg"), "utf8"), 10);
  await new Promise((res) => setTimeout(res, 100));
  assert.ok(!running(bg), "the grandchild outlived the kill");
});

test("a claude that fails or answers nothing gives the fallback with the reason", async () => {
  const cases = [
    { body: "echo 'quota exceeded' >&2\nexit 3", want: /failed: claude exited with status 3: quota exceeded/ },
    { body: "printf '  \\n'", want: /failed: claude returned an empty answer/ },
  ];
  for (const c of cases) {
    const s = standIn(c.body);
    const r = await run({ input: "{}", pathDir: s.pathDir });
    assert.equal(r.stdout, CONTINUE);
    assert.match(fs.readFileSync(onlyReport(r.logs), "utf8"), c.want);
  }
});

test("stdin that never closes is given up after the input limit", async () => {
  const s = standIn("echo summary");
  const r = await run({ input: null, pathDir: s.pathDir, env: { TARNWICK_SESSION_LOG_TEST_LIMITS: "300,5000" } });
  assert.equal(r.stdout, CONTINUE);
  assert.ok(r.ms < 5000, `took ${r.ms}ms`);
  assert.equal(fs.readFileSync(onlyReport(r.logs), "utf8"), "summary\n");
});

test("file names: cleaned session id and cwd name", async () => {
  const cases = [
    { hook: { session_id: "???///", cwd: "/a/b/c" }, suffix: "-c-unknown.md" },
    { hook: { sessionId: "id:1/2", directory: "/srv/--x y--/" }, suffix: "-x-y-id-1-2.md" },
    { hook: { session_id: "s", cwd: "/" }, suffix: "-workspace-s.md" },
    { hook: {}, suffix: "-workspace-session.md" },
  ];
  for (const c of cases) {
    const r = await run({ input: JSON.stringify(c.hook) });
    const file = onlyReport(r.logs);
    assert.ok(path.basename(file).endsWith(c.suffix), `${file} should end with ${c.suffix}`);
    assert.equal(path.dirname(path.dirname(file)), r.logs);
  }
});

test("report root: TARNWICK_CLAUDE_DIR, then the Claude directory above the installed script", async () => {
  const claudeDir = tmpdir();
  const r = await run({ input: "{}", env: { TARNWICK_SESSION_LOG_DIR: "", TARNWICK_CLAUDE_DIR: claudeDir } });
  assert.equal(r.stdout, CONTINUE);
  const file = onlyReport(path.join(claudeDir, "tarnwick", "session-logs"));
  assert.ok(file.startsWith(path.join(claudeDir, "tarnwick", "session-logs") + path.sep));

  // Installed layout: <claude dir>/tarnwick/scripts/session-log.mjs.
  const installed = tmpdir();
  const scripts = path.join(installed, "tarnwick", "scripts");
  fs.mkdirSync(scripts, { recursive: true });
  const copy = path.join(scripts, "session-log.mjs");
  fs.copyFileSync(SCRIPT, copy);
  const env = { HOME: installed, PATH: SYSTEM_PATH };
  await new Promise((resolve) => {
    const child = spawn(process.execPath, [copy], { env, stdio: ["pipe", "ignore", "ignore"] });
    child.on("close", resolve);
    child.stdin.end("{}");
  });
  onlyReport(path.join(installed, "tarnwick", "session-logs"));
});

test("the run started for claude's own session end exits at once and writes nothing", async () => {
  for (const env of [{ TARNWICK_SESSION_LOG_CHILD: "1" }, { CLAUDE_CODE_ENTRYPOINT: "tarnwick-session-log" }]) {
    const s = standIn("echo should-not-run");
    const r = await run({ input: null, pathDir: s.pathDir, env });
    assert.equal(r.stdout, CONTINUE);
    assert.equal(r.stderr, "");
    assert.deepEqual(reports(r.logs), []);
    assert.ok(!fs.existsSync(path.join(s.rec, "args")));
  }
});

test("a report that cannot be written is a fatal line, still with the continue object", async () => {
  const blocker = path.join(tmpdir(), "file");
  fs.writeFileSync(blocker, "");
  const r = await run({ input: "{}", env: { TARNWICK_SESSION_LOG_DIR: path.join(blocker, "logs") } });
  assert.equal(r.code, 0);
  assert.equal(r.stdout, CONTINUE);
  assert.match(r.stderr, /^\[tarnwick-session-log\] fatal: .*ENOTDIR/m);
});
