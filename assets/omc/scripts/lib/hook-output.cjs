'use strict';
// Builders for the JSON objects Claude Code accepts from command hooks.
// Every builder returns a fresh plain object; run.cjs serialises it.

const MAX_CONTEXT_CHARS = 9000;

function pass() {
  return { continue: true, suppressOutput: true };
}

function clip(text, max = MAX_CONTEXT_CHARS) {
  const s = String(text == null ? '' : text);
  if (s.length <= max) return s;
  return s.slice(0, max - 40) + '\n[... truncated by omc hook ...]';
}

// Text added to the model's context (UserPromptSubmit, SessionStart,
// PostToolUse, PostToolUseFailure, SubagentStart).
function context(eventName, text) {
  if (!text) return pass();
  return {
    continue: true,
    hookSpecificOutput: { hookEventName: eventName, additionalContext: clip(text) },
  };
}

// PreToolUse permission decisions: "deny" stops the call and tells the
// model why; "ask" puts the question to the user.
function preToolDecision(decision, reason) {
  return {
    continue: true,
    hookSpecificOutput: {
      hookEventName: 'PreToolUse',
      permissionDecision: decision,
      permissionDecisionReason: clip(reason, 2000),
    },
  };
}

function permissionRequest(behavior, message) {
  const decision = { behavior };
  if (message) decision.message = clip(message, 2000);
  return {
    continue: true,
    hookSpecificOutput: { hookEventName: 'PermissionRequest', decision },
  };
}

// Stop / SubagentStop: keep the model working, with the reason as its
// next instruction.
function block(reason) {
  return { decision: 'block', reason: clip(reason, 4000) };
}

// A note shown to the user only; the model does not see it.
function notice(text) {
  if (!text) return pass();
  return { continue: true, suppressOutput: true, systemMessage: clip(text, 1000) };
}

module.exports = { pass, clip, context, preToolDecision, permissionRequest, block, notice, MAX_CONTEXT_CHARS };
