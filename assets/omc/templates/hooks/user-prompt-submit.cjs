'use strict';
// UserPromptSubmit template: add context to the prompt before Claude sees it.
// input: { session_id, cwd, prompt, transcript_path, hook_event_name }
const out = require('./lib/hook-output.cjs');
const { isAutomatedPrompt } = require('./lib/text.cjs');

function handle(input) {
  const prompt = typeof input.prompt === 'string' ? input.prompt : '';
  // Loop prompts carry their own instructions; leave them alone.
  if (!prompt || isAutomatedPrompt(prompt)) return out.pass();
  if (/\bdeploy\b/i.test(prompt)) {
    return out.context('UserPromptSubmit', 'Deployment requests: run the release checklist in docs/release.md first.');
  }
  return out.pass();
}

module.exports = { handle };
