// SubagentStart / SubagentStop: keeps .omc/state/subagents.json, a short
// record of the agents of recent sessions, and briefs a starting agent on
// the active modes and the evidence it must return.
import { createRequire } from 'module';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, hasOmc } = require('./lib/project.cjs');
const { update } = require('./lib/state.cjs');
const { activeModes } = require('./lib/modes.cjs');

const KEEP = 100;

function agentId(input) {
  const id = input.agent_id || input.subagent_id || '';
  return typeof id === 'string' ? id.slice(0, 80) : '';
}

export async function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const event = input.hook_event_name;
  const file = path.join(stateDir(dir), 'subagents.json');
  const id = agentId(input);
  const type = typeof input.agent_type === 'string' ? input.agent_type : (typeof input.subagent_type === 'string' ? input.subagent_type : '');
  const now = ctx.now.toISOString();
  if (event === 'SubagentStart') {
    update(file, { agents: [] }, (s) => {
      const agents = Array.isArray(s.agents) ? s.agents : [];
      agents.push({ id, type, sessionId: input.session_id || '', startedAt: now, status: 'running' });
      return { agents: agents.slice(-KEEP) };
    });
    const live = activeModes(dir, ctx.now.getTime());
    const brief = ['[OMC] You are a sub-agent. Return: what you changed (paths), what you verified (commands and their result), and anything left open. Do not claim work you did not check.'];
    if (live.length) brief.push('Active modes in this project: ' + live.map((m) => m.name).join(', ') + '.');
    return out.context('SubagentStart', brief.join('\n'));
  }
  if (event === 'SubagentStop') {
    update(file, { agents: [] }, (s) => {
      const agents = Array.isArray(s.agents) ? s.agents : [];
      for (let i = agents.length - 1; i >= 0; i--) {
        const a = agents[i];
        if (a && a.status === 'running' && (id ? a.id === id : a.sessionId === (input.session_id || ''))) {
          a.status = 'stopped';
          a.stoppedAt = now;
          const ms = Date.parse(now) - Date.parse(a.startedAt);
          if (Number.isFinite(ms)) a.durationMs = ms;
          break;
        }
      }
      return { agents };
    });
  }
  return out.pass();
}
