// Tests of the SessionEnd hook script, run with `node --test`.
// Each case runs the script as Claude Code would (hook JSON on stdin) with a
// temporary report root and a search path holding either no `claude` or a
// stand-in written by the case.

import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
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

// Runs the script (or a copy of it) in cwd; stdin is `input` then closed,
// or left open when input is null. A run still going after limitMs is
// killed and reported as such.
function run({ input = "", env = {}, pathDir = null, script = SCRIPT, limitMs = 0, cwd = null } = {}) {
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
    // In a directory of its own: the script reads the settings of the one it runs in.
    const child = spawn(process.execPath, [script], { cwd: cwd || root, env: fullEnv, stdio: ["pipe", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    let killed = false;
    const timer = limitMs > 0 ? setTimeout(() => ((killed = true), child.kill("SIGKILL")), limitMs) : null;
    child.stdout.on("data", (c) => (stdout += c));
    child.stderr.on("data", (c) => (stderr += c));
    child.on("close", (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr, root, logs: fullEnv.TARNWICK_SESSION_LOG_DIR, ms: Date.now() - started, killed });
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

// The transcript excerpt of a prompt.
function excerptOf(prompt) {
  return prompt.match(/<transcript_excerpt>\n([\s\S]*)\n<\/transcript_excerpt>/)[1];
}

// A Claude directory with a copy of the script where install puts it
// (<claude dir>/tarnwick/scripts/session-log.mjs).
function installedCopy() {
  const dir = tmpdir();
  const scripts = path.join(dir, "tarnwick", "scripts");
  fs.mkdirSync(scripts, { recursive: true });
  const copy = path.join(scripts, "session-log.mjs");
  fs.copyFileSync(SCRIPT, copy);
  return { dir, copy };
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
  const excerpt = excerptOf(prompt);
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
  const excerpt = excerptOf(prompt);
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

  const { dir: installed, copy } = installedCopy();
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

// A secret with every character JSON writers spell apart, and the forms in
// which a conversation may show it: as it is, and as the inside of a JSON
// string written by JavaScript, Python (ASCII only, lower-case hex), Java
// (upper-case hex), Gson (HTML-sensitive = ' < > & as \u00xx) and .NET
// (" + ' < > & and all but printable ASCII as upper-case \u00XX).
function secretValue(marker) {
  return `${marker}"q\\b+c=d<e>f&g'h\u00e9/z`;
}
function secretForms(v) {
  const js = JSON.stringify(v).slice(1, -1);
  const hex = (chars, upper) => (s) =>
    s.replace(new RegExp(`[${chars}]`, "g"), (c) => {
      const h = c.charCodeAt(0).toString(16).padStart(4, "0");
      return "\\u" + (upper ? h.toUpperCase() : h);
    });
  const python = hex("\u0080-\uffff", false)(js);
  return {
    plain: v,
    javascript: js,
    python,
    java: hex("\u0080-\uffff", true)(js),
    gson: hex("<>&='", false)(js),
    dotnet: hex("<>&'+`\u0080-\uffff", true)(js.replaceAll('\\"', "\\u0022")),
    "python, quoted again": JSON.stringify(python).slice(1, -1),
  };
}

function writeJSON(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, typeof value === "string" ? value : JSON.stringify(value));
}

test("secrets of the environment and of the settings claude reads reach claude and the report only masked", async () => {
  const claudeDir = tmpdir();
  const configDir = tmpdir();
  const project = tmpdir();
  const runDir = tmpdir();
  const sources = {
    "hook environment": secretValue("env-secret-1"),
    "TARNWICK_CLAUDE_DIR/settings.json": secretValue("claude-dir-secret-2"),
    "CLAUDE_CONFIG_DIR/settings.local.json": secretValue("config-dir-secret-3"),
    "<cwd>/.claude/settings.json": secretValue("project-secret-4"),
    "<cwd>/.claude/settings.local.json": secretValue("project-local-secret-5"),
    "<directory claude runs in>/.claude/settings.json": secretValue("run-dir-secret-6"),
  };
  writeJSON(path.join(claudeDir, "settings.json"), { env: { CLAUDE_DIR_API_KEY: sources["TARNWICK_CLAUDE_DIR/settings.json"] } });
  writeJSON(path.join(configDir, "settings.local.json"), { Env: { CONFIG_AUTH_TOKEN: sources["CLAUDE_CONFIG_DIR/settings.local.json"] } });
  writeJSON(path.join(project, ".claude", "settings.json"), {
    model: "visible-settings-model",
    env: { PROJECT_SECRET: sources["<cwd>/.claude/settings.json"], SERVICE_MODEL: "visible-service-model", TIMEOUT_MS: 600000 },
  });
  writeJSON(path.join(project, ".claude", "settings.local.json"), { env: { LOCAL_PASSWORD: sources["<cwd>/.claude/settings.local.json"] } });
  writeJSON(path.join(runDir, ".claude", "settings.json"), { env: { RUN_TOKEN: sources["<directory claude runs in>/.claude/settings.json"] } });
  // Values that are not secrets, by name or by length, stay as they are.
  const visible = ["visible-model-name", "https://visible.example.test/v1", "sk-1234", "81920000", "visible-service-model"];

  const lines = [];
  const want = [];
  for (const [source, secret] of Object.entries(sources)) {
    for (const [form, text] of Object.entries(secretForms(secret))) {
      lines.push(JSON.stringify({ role: "user", content: `${source}, ${form}: ${text} end` }));
      want.push(`user: ${source}, ${form}: [redacted] end`);
    }
  }
  lines.push(JSON.stringify({ role: "assistant", content: visible.join(" ") }));
  want.push(`assistant: ${visible.join(" ")}`);

  const secret = sources["hook environment"];
  const s = standIn(`printf '%s\\n' '# Session Summary' 'the key is ${secret.replaceAll("'", "'\\''")}'`);
  const r = await run({
    // The prompt's metadata is masked too.
    input: JSON.stringify({ session_id: "s", cwd: project, model: secret, transcript_path: writeTranscript(lines) }),
    pathDir: s.pathDir,
    cwd: runDir,
    env: {
      TARNWICK_CLAUDE_DIR: claudeDir,
      CLAUDE_CONFIG_DIR: configDir,
      SESSION_TEST_API_KEY: secret,
      ANTHROPIC_MODEL: visible[0],
      ANTHROPIC_BASE_URL: visible[1],
      SHORT_API_KEY: visible[2],
      MAX_OUTPUT_TOKENS: visible[3],
    },
  });
  assert.equal(r.stdout, CONTINUE);
  const prompt = fs.readFileSync(path.join(s.rec, "stdin"), "utf8");
  const excerpt = excerptOf(prompt);
  assert.deepEqual(excerpt.split("\n\n"), want);
  for (const marker of ["env-secret", "claude-dir-secret", "config-dir-secret", "project-secret", "project-local-secret", "run-dir-secret"]) {
    assert.ok(!prompt.includes(marker), `${marker} reached claude`);
  }
  // What claude answers is masked in the report as well.
  assert.equal(fs.readFileSync(onlyReport(r.logs), "utf8"), "# Session Summary\nthe key is [redacted]\n");
});

test("settings files that cannot be read are skipped; the others still mask", async () => {
  const project = tmpdir();
  const claudeDir = tmpdir();
  const secret = "project-local-secret-6";
  writeJSON(path.join(project, ".claude", "settings.local.json"), { env: { LOCAL_API_KEY: secret } });
  const broken = {
    "not JSON": "{\"env\": {\"A_API_KEY\": \"not-json-secret-1\"",
    "env not an object": { env: ["B_API_KEY", "listed-secret-2"] },
    "larger than 1 MiB": { env: { C_API_KEY: "huge-file-secret-3" }, pad: "x".repeat(1 << 20) },
  };
  const cases = [...Object.entries(broken).map(([name, content]) => ({ name, content })), { name: "a directory" }, { name: "a FIFO" }];
  for (const c of cases) {
    const file = path.join(claudeDir, "settings.json");
    fs.rmSync(file, { recursive: true, force: true });
    if (c.name === "a directory") fs.mkdirSync(file);
    else if (c.name === "a FIFO") execFileSync("mkfifo", [file]);
    else writeJSON(file, c.content);
    const s = standIn("echo summary");
    const transcript = writeTranscript([JSON.stringify({ role: "user", content: `key ${secret}` })]);
    const r = await run({
      input: JSON.stringify({ cwd: project, transcript_path: transcript }),
      pathDir: s.pathDir,
      env: { TARNWICK_CLAUDE_DIR: claudeDir },
      // A run takes about 0.1 s; one that opened the FIFO to read waits for
      // a writer that never comes.
      limitMs: 30000,
    });
    assert.ok(!r.killed, `${c.name}: the hook hung`);
    assert.equal(r.stdout, CONTINUE, c.name);
    assert.match(fs.readFileSync(path.join(s.rec, "stdin"), "utf8"), /\nuser: key \[redacted\]\n/, c.name);
    assert.equal(fs.readFileSync(onlyReport(r.logs), "utf8"), "summary\n", c.name);
  }
});

test("the installed script masks the env of the settings in the Claude directory it lies in", async () => {
  const { dir: installed, copy } = installedCopy();
  writeJSON(path.join(installed, "settings.json"), { env: { INSTALLED_AUTH_TOKEN: "installed-secret-7" } });
  const s = standIn("echo summary");
  const transcript = writeTranscript([JSON.stringify({ role: "user", content: "key installed-secret-7" })]);
  await run({ script: copy, input: JSON.stringify({ transcript_path: transcript }), pathDir: s.pathDir });
  assert.match(fs.readFileSync(path.join(s.rec, "stdin"), "utf8"), /\nuser: key \[redacted\]\n/);
});

test("a secret that the excerpt's limit cuts leaves no part of it", async () => {
  const secret = "cut-secret-TAILMARKER";
  // The last 60,000 characters begin ten characters before the secret ends.
  const content = "x".repeat(20000) + secret + "y".repeat(60000 - 10);
  const s = standIn("echo summary");
  await run({
    input: JSON.stringify({ transcript_path: writeTranscript([JSON.stringify({ role: "user", content })]) }),
    pathDir: s.pathDir,
    env: { CUT_API_KEY: secret },
  });
  const prompt = fs.readFileSync(path.join(s.rec, "stdin"), "utf8");
  const excerpt = excerptOf(prompt);
  assert.equal(excerpt.length, 60000);
  assert.ok(!excerpt.includes("MARKER"), excerpt.slice(0, 40));
});
