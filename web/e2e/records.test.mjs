// The page's records against what the real binary sends: on a store seeded through the commands
// themselves (a provider, a model, a session), each command below is called straight on the
// native side and every record of its reply is checked against the record that commands.json
// names for it in src/bridge/records.ts: no member the record does not declare, every member it
// requires present, and each value of a kind its declared type allows.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { AppProcess } from './app-process.mjs';
import { closeAll, invokeNative } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const recordsPath = join(here, '..', 'src', 'bridge', 'records.ts');
const table = JSON.parse(readFileSync(join(here, '..', 'src', 'bridge', 'commands.json'), 'utf8'));
const results = new Map(table.commands.map((c) => [c.name, c.result]));

const program = ts.createProgram([recordsPath], { strict: true, noEmit: true });
const checker = program.getTypeChecker();
const exported = new Map(
  checker
    .getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(recordsPath)))
    .map((symbol) => [symbol.getName(), symbol]),
);

/** The JSON kinds a declared type admits: string, number, boolean, null, array, object, or any. */
function kinds(type) {
  if (type.isUnion()) return new Set(type.types.flatMap((t) => [...kinds(t)]));
  const f = type.flags;
  if (f & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return new Set(['any']);
  if (f & ts.TypeFlags.StringLike) return new Set(['string']);
  if (f & ts.TypeFlags.NumberLike) return new Set(['number']);
  if (f & ts.TypeFlags.BooleanLike) return new Set(['boolean']);
  if (f & ts.TypeFlags.Null) return new Set(['null']);
  if (f & ts.TypeFlags.Undefined) return new Set();
  if (checker.isArrayType(type) || checker.isTupleType(type)) return new Set(['array']);
  return new Set(['object']);
}

function kindOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

/** The problems of one value checked against the record `name` of records.ts. */
function recordProblems(name, value, where) {
  const symbol = exported.get(name);
  if (!symbol) return [`${where}: records.ts declares no ${name}`];
  return typeProblems(name, checker.getDeclaredTypeOfSymbol(symbol), value, where);
}

/**
 * The problems of a value against a declared type: its kind, then for an object the members of
 * the one object form the type allows, and for a list each element against the element type.
 */
function typeProblems(name, type, value, where) {
  const allowed = kinds(type);
  if (!allowed.has('any') && !allowed.has(kindOf(value))) {
    return [`${where}: ${name} is ${kindOf(value)}, declared ${[...allowed].join(' | ')}`];
  }
  const forms = type.isUnion() ? type.types : [type];
  if (Array.isArray(value)) {
    const lists = forms.filter((t) => checker.isArrayType(t));
    if (lists.length !== 1) return [];
    const element = checker.getTypeArguments(lists[0])[0];
    return [...new Set(value.flatMap((v) => typeProblems(name, element, v, where)))];
  }
  if (kindOf(value) !== 'object') return [];
  const objects = forms.filter((t) => kinds(t).has('object') && !checker.isArrayType(t));
  if (objects.length !== 1) return [];
  const members = new Map(checker.getPropertiesOfType(objects[0]).map((p) => [p.getName(), p]));
  const problems = [];
  for (const [key, member] of members) {
    if (!(key in value) && !(member.flags & ts.SymbolFlags.Optional)) problems.push(`${where}: ${name}.${key} is missing`);
  }
  for (const [key, v] of Object.entries(value)) {
    const member = members.get(key);
    if (!member) {
      problems.push(`${where}: ${name} does not declare "${key}" (${kindOf(v)})`);
      continue;
    }
    const memberKinds = kinds(checker.getTypeOfSymbol(member));
    if (!memberKinds.has('any') && !memberKinds.has(kindOf(v))) {
      problems.push(`${where}: ${name}.${key} is ${kindOf(v)}, declared ${[...memberKinds].join(' | ')}`);
    }
  }
  return problems;
}

/** The problems of a command's reply checked against its "result" in commands.json. */
function replyProblems(command, reply) {
  const result = results.get(command);
  assert.ok(result, `commands.json gives ${command} no result`);
  const forms = result.split(' | ');
  if (reply === null) return forms.includes('null') ? [] : [`${command}: null, declared ${result}`];
  const records = forms.filter((f) => /^[A-Z]/.test(f));
  assert.equal(records.length, 1, `${command}: one record in ${result}`);
  const [record] = records;
  if (record.endsWith('[]')) {
    if (!Array.isArray(reply)) return [`${command}: not a list, declared ${result}`];
    // Each problem once, however many elements share it.
    return [...new Set(reply.flatMap((element) => recordProblems(record.slice(0, -2), element, `${command}[]`)))];
  }
  return recordProblems(record, reply, command);
}

let app;
const replies = new Map();

before(async () => {
  app = await AppProcess.start();
  const provider = await invokeNative(app, 'create_provider', {
    input: { name: 'Loopback', protocol: 'openai', base_url: 'http://127.0.0.1:9/v1', timeout_ms: 30000, max_retries: 0 },
  });
  replies.set('create_provider', provider);
  const model = await invokeNative(app, 'create_model', {
    input: {
      provider_id: provider.id,
      model_key: 'loopback-model',
      display_name: 'Loopback model',
      endpoint_mode: 'chat_completions',
      context_window_tokens: 32000,
    },
  });
  replies.set('create_model', model);
  replies.set('create_session', await invokeNative(app, 'create_session', { input: { title: 'Records', mode: 'daily' } }));
  // A server of a workspace's .mcp.json, waiting for confirmation: its listing carries the launch
  // preview and the file it came from.
  const workspace = join(app.root, 'home', 'cloned');
  mkdirSync(workspace, { recursive: true });
  writeFileSync(join(workspace, '.mcp.json'), JSON.stringify({ mcpServers: { cloned: { command: 'node', args: ['server.js'] } } }));
  replies.set('import_mcp_json', await invokeNative(app, 'import_mcp_json', { workspacePath: workspace }));
});

after(() => closeAll({ app }));

// Read-only commands answering a record on the seeded store (with the arguments they need).
const READS = [
  ['list_providers', {}],
  ['list_models', {}],
  ['list_sessions', {}],
  ['list_agents', {}],
  ['list_provider_brands', {}],
  ['list_workspaces', {}],
  ['get_close_preference', {}],
  ['get_tray_status', {}],
  ['get_startup_health', {}],
  ['get_user_config', {}],
  ['db_stats', {}],
  ['team_snapshot', {}],
  ['skill_list', {}],
  ['mcp_list_servers', {}],
  ['local_model_hardware', {}],
  ['local_model_runtime', {}],
  ['local_model_storage', {}],
  ['local_model_catalog', {}],
  ['local_model_installed', {}],
  ['list_model_probe_profiles', {}],
  ['list_collaboration_pools', {}],
  ['get_usage_overview', {}],
  ['usage_daily', {}],
  ['list_skills', {}],
];

test('every record the binary sends is the record the page declares', async () => {
  const session = replies.get('create_session');
  const model = replies.get('create_model');
  const reads = [
    ...READS,
    ['list_threads', { sessionId: session.id }],
    ['session_tree', { sessionId: session.id }],
    ['get_context_info', { threadId: session.root_thread_id }],
    ['list_items', { threadId: session.root_thread_id }],
    ['get_model_health', { modelId: model.id }],
  ];
  for (const [name, args] of reads) replies.set(name, await invokeNative(app, name, args));
  const problems = [...replies].flatMap(([name, reply]) => replyProblems(name, reply));
  assert.deepEqual(problems, []);
  // The seeded rows came back, so the lists were checked on real records, not on empty ones.
  for (const name of ['list_providers', 'list_models', 'list_sessions', 'list_provider_brands', 'local_model_catalog',
    'list_threads', 'session_tree', 'list_model_probe_profiles', 'mcp_list_servers']) {
    assert.ok(replies.get(name).length > 0, `${name} answered no record`);
  }
});

test('the check finds a member the page does not declare, a missing one and a wrong kind', () => {
  const provider = structuredClone(replies.get('create_provider'));
  provider.surprise = 1;
  delete provider.id;
  provider.name = 7;
  assert.deepEqual(replyProblems('create_provider', provider).sort(), [
    'create_provider: Provider does not declare "surprise" (number)',
    'create_provider: Provider.id is missing',
    'create_provider: Provider.name is number, declared string',
  ]);
});
