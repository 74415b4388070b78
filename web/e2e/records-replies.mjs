// The replies of every command that answers a record, from the real binary on a store and a
// workspace seeded through the commands themselves: a provider and its models on the loopback
// fake provider, a turn that ran a tool and one waiting for an approval, a git repository, a
// running MCP reference server, a skill, an artifact, team tasks and plans, and a local model
// downloaded from a loopback hub and run by the fake llama.cpp server. `collectReplies()` gives
// every reply as {command, reply}, in call order, and `stop()`, which ends everything it started.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { arch, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { AppProcess, newDataRoot } from './app-process.mjs';
import { assertCleanExit, chatAnswer, chatChunk, chatPath, invokeNative, runtimeArchive, startFakeProvider, until } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const REPO = 'M4-ai/TinyMistral-248M-v2-Instruct-GGUF';
const FILE = 'TinyMistral-248M-v2-Instruct.Q2_K.gguf';
const MODEL_PATH = `/${REPO}/resolve/main/${FILE}`;
const MODEL_BODY = Buffer.alloc(200_000, 7);

const referenceDir = process.env.KESTRUNE_MCP_REFERENCE_DIR ?? resolve(here, '..', '..', 'tests', 'mcp_reference');
const everythingBin = join(referenceDir, 'node_modules', '.bin', 'mcp-server-everything');

/** The model hub and the runtime release API on one loopback port. */
async function startHub(archive) {
  const asset = `llama-b7100-bin-ubuntu-${arch() === 'arm64' ? 'arm64' : 'x64'}.tar.gz`;
  let base = '';
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/api/models') {
      const list = [{ id: REPO, downloads: 1234, likes: 12, gated: false, siblings: [{ rfilename: FILE }, { rfilename: 'README.md' }] }];
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(list));
    } else if (url.pathname === MODEL_PATH) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(MODEL_BODY.length) }).end(MODEL_BODY);
    } else if (url.pathname === '/repos/ggml-org/llama.cpp/releases/latest') {
      const digest = createHash('sha256').update(archive).digest('hex');
      const body = { tag_name: 'b7100', assets: [{ name: asset, browser_download_url: `${base}/a/${asset}`, digest: `sha256:${digest}` }] };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
    } else if (url.pathname === `/a/${asset}`) {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': String(archive.length) }).end(archive);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  return { base, stop: () => new Promise((r) => server.close(r)) };
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createNetServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

const toolCall = (id, name, args) => ({
  method: 'POST',
  path: chatPath,
  times: 1,
  events: [
    chatChunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }),
    chatChunk({}, 'tool_calls'),
    { data: '[DONE]' },
  ],
});
const answer = (words) => ({ method: 'POST', path: chatPath, times: 1, events: chatAnswer(words) });
const fallback = { method: 'POST', path: chatPath, events: chatAnswer(['fine']) };
const modelList = {
  method: 'GET',
  path: '/v1/models',
  body: { object: 'list', data: [{ id: 'loop', object: 'model', created: 1686935002, owned_by: 'organization-owner' }] },
};

function git(cwd, ...args) {
  return execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, encoding: 'utf8' });
}

/** A repository of two commits with a staged, a changed and an untracked file. */
function makeProject(proj) {
  mkdirSync(join(proj, 'src'), { recursive: true });
  writeFileSync(join(proj, 'notes.md'), 'first line\nold line\nlast line\n');
  writeFileSync(join(proj, 'src', 'main.ts'), 'export function greet(name: string) {\n  return `hello ${name}`;\n}\n\nexport class Greeter {}\n');
  git(proj, 'init', '-q', '-b', 'main');
  git(proj, 'add', '.');
  git(proj, 'commit', '-q', '-m', 'first commit');
  writeFileSync(join(proj, 'notes.md'), 'first line\nnew line\nlast line\n');
  git(proj, 'commit', '-q', '-am', 'second commit\n\nwith a body');
  writeFileSync(join(proj, 'notes.md'), 'first line\nnewer line\nlast line\n');
  writeFileSync(join(proj, 'staged.txt'), 'staged\n');
  git(proj, 'add', 'staged.txt');
  writeFileSync(join(proj, 'untracked.txt'), 'untracked\n');
  writeFileSync(join(proj, 'picture.png'), Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da6364f8ffbf1e0005fe02fea7d6a4c80000000049454e44ae426082', 'hex'));
}

export async function collectReplies() {
  const started = [];
  // Ends everything that was started, then fails with the first failure (the app's crash among
  // them).
  const stop = async () => {
    const failures = [];
    for (const s of started.reverse()) await s().catch((error) => failures.push(error));
    if (failures.length) throw failures[0];
  };
  try {
    const scratch = mkdtempSync(join(tmpdir(), 'kestrune-records-'));
    started.push(async () => rmSync(scratch, { recursive: true, force: true }));
    const hub = await startHub(runtimeArchive(scratch));
    started.push(() => hub.stop());
    const provider = await startFakeProvider(scratch, [modelList, fallback]);
    started.push(() => provider.stop());
    const root = newDataRoot('kestrune-records-e2e-');
    started.push(async () => rmSync(root, { recursive: true, force: true }));
    const proj = join(root, 'home', 'proj');
    makeProject(proj);
    const skillDir = join(root, 'home', 'skill-src');
    mkdirSync(skillDir, { recursive: true });
    writeFileSync(join(skillDir, 'SKILL.md'), '---\nname: writer\ndescription: Writes things.\n---\n# writer\nDo it.\n');
    writeFileSync(join(proj, '.mcp.json'), JSON.stringify({ mcpServers: { cloned: { command: 'node', args: ['server.js'] } } }));

    const app = await AppProcess.start({ root, env: { KESTRUNE_HUB_URL: hub.base, KESTRUNE_RELEASES_URL: hub.base } });
    started.push(async () => {
      await invokeNative(app, 'local_model_stop').catch(() => undefined);
      assertCleanExit(await app.stop(), app);
    });
    const replies = [];
    const call = async (command, args = {}) => {
      const reply = await invokeNative(app, command, args);
      replies.push({ command, reply });
      return reply;
    };

    // ---- providers, models, agents and routes
    const provider1 = await call('create_provider', {
      input: { name: 'Loopback', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: 'sk-e2e', timeout_ms: 30000, max_retries: 0 },
    });
    await call('update_provider', { input: { id: provider1.id, name: 'Loopback one' } });
    const model = await call('create_model', {
      input: { provider_id: provider1.id, model_key: 'loop', display_name: 'Loop', endpoint_mode: 'chat_completions', context_window_tokens: 32000 },
    });
    await call('update_model', { input: { id: model.id, notes: 'the loopback model' } });
    const clone = await call('clone_model', { modelId: model.id, displayName: 'Loop copy' });
    await call('set_default_model', { modelId: model.id });
    const preset = await call('export_provider_preset', { providerId: provider1.id });
    await call('import_provider_preset', { preset: { ...preset, provider: { ...preset.provider, name: 'Imported' } }, apiKey: 'sk-imported' });
    await call('list_remote_models', { providerId: provider1.id });
    await call('list_remote_models_by_config', { protocol: 'openai', baseUrl: `${provider.base}/v1`, apiKey: 'sk-e2e' });
    await call('set_model_capability', { modelId: model.id, capability: 'vision.input', supportLevel: 'supported', confidence: 0.5 });
    await call('list_model_capabilities', { modelId: model.id });
    await call('test_provider', { input: { provider_id: provider1.id, model_id: model.id, prompt: 'ping' } });
    const batch = await call('test_models_batch', { input: { model_ids: [model.id, clone.id], prompt: 'ping' } });
    await until('the test batch', async () => (await invokeNative(app, 'get_model_test_batch', { operationId: batch.operation_id })).status !== 'running');
    await call('get_model_test_batch', { operationId: batch.operation_id });
    await call('list_model_tests', { modelId: model.id });
    await call('get_model_health', { modelId: model.id });
    await call('mark_model_tests_stale', { modelId: clone.id });
    const coder = await call('create_agent', { input: { name: 'Coder', role: 'coder', default_model_id: model.id } });
    await call('update_agent', { input: { id: coder.id, description: 'writes code' } });
    const reviewer = await call('create_agent', { input: { name: 'Reviewer', role: 'reviewer', default_model_id: model.id } });
    await call('create_route', { input: { capability: 'tool.call', source_agent_id: coder.id, target_agent_id: reviewer.id, timeout_ms: 1000 } });
    await call('list_routes', {});
    await call('simulate_route', { sourceAgentId: coder.id, messages: [{ role: 'user', parts: [{ type: 'text', text: 'hello' }] }] });
    await call('classify_route_error', { error: 'HTTP 429 Too Many Requests', currentRetry: 0 });

    // ---- a workspace, sessions and turns
    const workspace = await call('register_workspace', { rootPath: proj });
    const session = await call('create_session', { input: { title: 'Records', mode: 'daily', workspace_id: workspace.id } });
    const thread = session.root_thread_id;
    await provider.setScript([modelList, toolCall('call-1', 'file.read', { path: 'notes.md' }), answer(['Read', ' it']), fallback]);
    await call('send_message', { input: { session_id: session.id, thread_id: thread, content: 'Read notes.md', workspace_path: proj } });
    const items = await call('list_items', { threadId: thread });
    await call('list_latest_items', { threadId: thread, limit: 10 });
    await call('list_items_before', { threadId: thread, beforeOrdinal: items.at(-1).ordinal, limit: 10 });
    await call('list_turn_usages', { threadId: thread });
    await call('search_session_items', { query: 'notes', sessionId: session.id });
    await call('fork_session', { sessionId: session.id, sourceThreadId: thread, forkFromItemId: items[0].id });
    await call('compact_context', { sessionId: session.id, threadId: thread, keepRecent: 1 });
    await call('execute_tool', { toolName: 'file.read', args: { path: 'notes.md' }, workspacePath: proj, sessionId: session.id, threadId: thread });

    // A turn left waiting for the approval of a command.
    const waiting = await call('create_session', { input: { title: 'Waiting', mode: 'daily', workspace_id: workspace.id } });
    await provider.setScript([modelList, toolCall('call-2', 'file.write', { path: 'hello.txt', content: 'hello' }), fallback]);
    const sent = invokeNative(app, 'send_message', {
      input: { session_id: waiting.id, thread_id: waiting.root_thread_id, content: 'Write hello.txt', workspace_path: proj },
    }).catch(() => undefined);
    const pending = await until('a pending approval', async () => {
      const list = await invokeNative(app, 'list_pending_approvals', { sessionId: waiting.id });
      return list.length > 0 && list;
    });
    replies.push({ command: 'list_pending_approvals', reply: pending });
    await invokeNative(app, 'decide_approval', { approvalId: pending[0].id, approved: false, scope: 'once' });
    await sent;

    // ---- files, search, git, terminals, worktrees and claims
    await call('list_directory', { path: proj });
    await call('search_files', { rootPath: proj, query: 'notes' });
    await call('search_content', { rootPath: proj, query: 'line' });
    await call('extract_symbols', { path: join(proj, 'src', 'main.ts') });
    await call('git_status', { path: proj });
    await call('git_diff', { path: proj });
    await call('git_branches', { path: proj });
    const commits = await call('git_log', { path: proj });
    await call('git_commit_files', { path: proj, sha: commits[0].sha });
    await call('pty_create', { id: 'records-terminal', cwd: proj });
    await invokeNative(app, 'pty_kill', { id: 'records-terminal' });
    await call('worktree_create', { repoRoot: proj, agentId: coder.id, sessionId: session.id, threadId: thread });
    await call('worktree_list', {});
    await call('file_claim', { filePath: 'notes.md', threadId: thread });
    // Another thread's claim of the same file is refused with the conflict.
    await call('file_claim', { filePath: 'notes.md', threadId: waiting.root_thread_id });
    await call('file_conflicts', {});
    await call('file_claimed_files', {});

    // ---- MCP
    await call('import_mcp_json', { workspacePath: proj });
    await call('mcp_import_servers', { config: { mcpServers: { imported: { command: 'node', args: ['x.js'] } } } });
    await invokeNative(app, 'mcp_add_server', {
      config: { id: 'everything', name: 'everything', transport: { kind: 'stdio' }, command: process.execPath, args: [realpathSync(everythingBin), 'stdio'], enabled: false },
    });
    await call('mcp_start_server', { id: 'everything' });
    await call('mcp_list_servers', {});
    await call('mcp_list_tools', {});
    await call('mcp_list_resources', {});
    await call('mcp_list_prompts', {});
    await call('mcp_call_tool', { serverId: 'everything', toolName: 'echo', arguments: { message: 'hi' } });
    await invokeNative(app, 'mcp_stop_server', { id: 'everything' });

    // ---- teams, plans and collaboration
    await call('team_set_budget', {
      budget: {
        team_limits: { max_tokens: 1000, warning_ratio: 0.8 },
        agent_limits: { [coder.id]: { max_cost_micros: 50 } },
        provider_limits: {},
        team_usage: { input_tokens: 1, output_tokens: 2, cost_micros: 3 },
        agent_usage: {},
        provider_usage: {},
        task_usage: { t1: { input_tokens: 4, output_tokens: 5, cost_micros: 6 } },
      },
    });
    await call('team_get_budget', {});
    const template = { session_id: session.id, creator_thread_id: thread, task_description: 'Build it' };
    await call('team_build_planner_worker_reviewer', {
      template: { ...template, planner_agent_id: coder.id, worker_agent_ids: [coder.id], reviewer_agent_id: reviewer.id },
    });
    await call('team_build_cross_validation', { template: { ...template, candidate_agent_ids: [coder.id], reviewer_agent_id: reviewer.id } });
    await call('team_snapshot', {});
    const node = (id, deps = []) => ({
      task_id: id,
      title: `Title ${id}`,
      description: `do ${id}`,
      assignee_agent_id: coder.id,
      required_capability: 'code',
      dependencies: deps,
      budget: { max_tokens: 5, max_cost_micros: null, timeout_ms: null },
    });
    const plan = { schema_version: 1, plan_id: 'plan-one', session_id: session.id, creator_thread_id: thread, merge_strategy: 'ordered_dependencies', tasks: [node('a'), node('b', ['a'])] };
    await call('team_validate_task_plan', { plan });
    const saved = await call('team_save_task_plan', { plan, sessionId: session.id, creatorThreadId: thread });
    await call('team_get_task_plan', { planId: saved.id });
    await call('team_list_task_plans', { sessionId: session.id });
    await call('team_merge_cross_validation', { candidates: [{ candidate_id: 'a', answer: 'Paris', confidence: 0.9 }, { candidate_id: 'b', answer: 'London' }] });
    const pool = await call('create_collaboration_pool', { input: { name: 'pipe', mode: 'pipeline', description: 'a pool' } });
    await invokeNative(app, 'set_collaboration_member', { input: { pool_id: pool.id, agent_id: coder.id, role: 'worker', capability: 'code' } });
    await invokeNative(app, 'set_collaboration_policy', { input: { pool_id: pool.id, max_input_tokens: 1000 } });
    await call('list_collaboration_pools', {});
    const planning = await call('plan_collaboration', { poolId: pool.id, requiredCapabilities: ['code'] });
    await call('get_collaboration_execution_plan', { planId: planning.plan.id });
    await call('execute_collaboration_plan', { planId: planning.plan.id, sessionId: session.id, creatorThreadId: thread });
    await call('cancel_collaboration_plan', { planId: planning.plan.id });

    // ---- skills, artifacts, usage and the data
    await call('skill_install', { sourcePath: join(skillDir, 'SKILL.md') });
    const skills = await call('skill_list', {});
    await call('skill_get', { id: skills[0].id });
    await call('list_skills', { workspacePath: proj });
    const artifact = await call('ingest_artifact', { input: { path: join(proj, 'picture.png'), session_id: session.id } });
    await call('export_artifact', { artifactId: artifact.id, destinationPath: join(root, 'home', 'exported.png') });
    await call('cleanup_expired_artifacts', {});
    await call('get_usage_overview', {});
    await call('usage_daily', {});
    await call('export_usage_csv', { path: join(root, 'home', 'usage.csv') });
    await call('db_stats', {});
    await call('export_diagnostics', { includeSessions: true, includeLogs: true });
    await call('cleanup_old_data', { maxAgeDays: 365 });
    await call('frontend_listeners_ready', {});
    await call('get_startup_health', {});
    await call('get_user_config', {});
    await call('update_user_config', { patch: { defaults: { permission_mode: 'ask' } } });
    await call('get_close_preference', {});
    await call('get_tray_status', {});
    await call('list_tools', {});
    await call('list_provider_brands', {});
    await call('list_providers', {});
    await call('list_models', {});
    await call('list_sessions', {});
    await call('list_agents', {});
    await call('list_workspaces', {});
    await call('list_threads', { sessionId: session.id });
    await call('session_tree', { sessionId: session.id });
    await call('get_context_info', { threadId: thread });
    await call('list_model_probe_profiles', {});

    // ---- local models: a download from the loopback hub, the runtime, a run
    await call('local_model_hardware', {});
    await call('local_model_catalog', {});
    await call('local_model_browse', { query: 'tiny' });
    await call('local_model_runtime', {});
    await call('local_model_storage', {});
    await invokeNative(app, 'local_model_download', { modelId: 'tiny-mistral', quantization: 'Q2_K', url: `${hub.base}${MODEL_PATH}` });
    await call('local_model_activity', {});
    await until('the download', async () => (await invokeNative(app, 'local_model_installed', {})).some((m) => m.model_id === 'tiny-mistral'), 30000);
    await call('local_model_installed', {});
    await invokeNative(app, 'local_model_install_runtime', { force: false });
    await until('the runtime', async () => (await invokeNative(app, 'local_model_runtime', {})).status === 'ready', 30000);
    await call('local_model_runtime', {});
    const parameters = await call('local_model_parameters', { modelId: 'tiny-mistral' });
    await call('local_model_estimate', { modelId: 'tiny-mistral', parameters });
    await call('local_model_set_parameters', { modelId: 'tiny-mistral', parameters });
    await call('local_model_start', { modelId: 'tiny-mistral', port: await freePort() });
    await call('local_model_endpoint', {});
    await call('local_model_logs', { modelId: 'tiny-mistral' });
    await invokeNative(app, 'local_model_stop', {});
    await call('local_model_migrate_storage', { destination: join(root, 'home', 'moved-models') });
    return { replies, stop };
  } catch (error) {
    await stop().catch((failure) => {
      error.message += `\n${failure.message.split('\n')[0]}`;
    });
    throw error;
  }
}

