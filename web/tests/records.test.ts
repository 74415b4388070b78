// The page's field table (bridge/records.ts) against the native record declarations: every page
// record that is a native record, as a command writes it (a reply) or reads it (an argument), has
// exactly the native members, each of the kind and optionality the native field table gives it
// (the struct's member types, KESTRUNE_RECORD_FIELDS with its options and the field-list macros it
// expands, or a hand-made decoder's make_field table). Replies built by hand are checked against
// the real binary instead (e2e/records.test.mjs). Then the reader itself: the problems it finds.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import table from '../src/bridge/commands.json';
import { RECORDS, recordProblems } from '../src/bridge/records';

const nativeRoot = resolve(__dirname, '..', '..', 'src');

function cppFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return cppFiles(path);
    return /\.(cpp|hpp)$/.test(name) ? [path] : [];
  });
}

const sources = cppFiles(nativeRoot).map((path) => ({ path: path.slice(nativeRoot.length + 1), text: stripComments(readFileSync(path, 'utf8')) }));
const nativeText = sources.map((s) => s.text).join('\n');

function stripComments(text: string): string {
  return text.replace(/\/\/[^\n]*/g, '');
}

/** The text between the bracket opening at `open` and its match. */
function balanced(text: string, open: number, [o, c] = ['(', ')']): string {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === o) depth++;
    else if (text[i] === c && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error('unbalanced brackets');
}

/** Splits at the separator outside brackets, angle brackets and string literals. */
function topLevel(list: string, separator = ','): string[] {
  const out: string[] = [];
  let depth = 0;
  let quoted = false;
  let start = 0;
  for (let i = 0; i < list.length; i++) {
    const c = list[i];
    if (c === '"' && list[i - 1] !== '\\') quoted = !quoted;
    if (quoted) continue;
    if ('(<{['.includes(c)) depth++;
    else if (')>}]'.includes(c)) depth--;
    else if (c === separator && depth === 0) {
      out.push(list.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(list.slice(start).trim());
  return out.filter((entry) => entry !== '');
}

// ---- The native declarations

interface NativeMember {
  type: string;
  name: string;
  /** How a field-list macro made it: as declared, an input's form or an edit's. */
  form: 'member' | 'input' | 'edit';
}

/** The entries F(type, name, initial, options...) of a field-list macro. */
function fieldList(macro: string): Array<{ type: string; name: string }> {
  const at = nativeText.search(new RegExp(`#define ${macro}\\(F\\)`));
  if (at < 0) throw new Error(`no field list ${macro}`);
  let text = '';
  for (const line of nativeText.slice(at).split('\n')) {
    text += `${line}\n`;
    if (!line.trimEnd().endsWith('\\')) break;
  }
  const out: Array<{ type: string; name: string }> = [];
  const body = text.slice(text.indexOf(')') + 1);
  for (let i = body.indexOf('F('); i >= 0; i = body.indexOf('F(', i + 1)) {
    if (/\w/.test(body[i - 1] ?? '')) continue;
    const [type, name] = topLevel(balanced(body, i + 1));
    out.push({ type, name });
    i += 1;
  }
  return out;
}

const MACRO_FORMS: Record<string, NativeMember['form']> = {
  KESTRUNE_FIELD_MEMBER: 'member',
  KESTRUNE_FIELD_INPUT: 'input',
  KESTRUNE_FIELD_INPUT_EDIT: 'edit',
};

/** The data members of the struct `name` (`name@path` picks the file when several declare one). */
function structMembers(spec: string): NativeMember[] {
  const [name, where] = spec.split('@');
  const found = sources.filter((s) => (!where || s.path.includes(where)) && new RegExp(`\\bstruct\\s+${name}\\s*\\{`).test(s.text));
  if (found.length !== 1) throw new Error(`${found.length} declarations of struct ${spec}: ${found.map((s) => s.path).join(', ')}`);
  const text = found[0].text;
  const at = text.search(new RegExp(`\\bstruct\\s+${name}\\s*\\{`));
  const body = balanced(text, text.indexOf('{', at), ['{', '}']);
  const members: NativeMember[] = [];
  for (const raw of topLevel(body, ';')) {
    const statement = raw.replace(/\s+/g, ' ').trim();
    const expanded = /^(\w+)\((KESTRUNE_FIELD_\w+)\)\s*(.*)$/s.exec(statement);
    if (expanded) {
      for (const entry of fieldList(expanded[1])) members.push({ ...entry, form: MACRO_FORMS[expanded[2]] });
      if (expanded[3]) members.push(...declaration(expanded[3]));
      continue;
    }
    members.push(...declaration(statement));
  }
  return members;
}

/** The members one declaration statement declares; none for a function, a type or a static. */
function declaration(statement: string): NativeMember[] {
  if (/^(static|using|friend|enum|struct|class|template)\b/.test(statement) || /operator|\)\s*(const)?\s*(=\s*default)?$/.test(statement)) return [];
  const withoutInit = statement.replace(/\s*=[^,]*$/, '').replace(/\{[^}]*\}$/, '');
  const m = /^(.*?[\w>:])\s+(\w+)$/s.exec(withoutInit.trim());
  if (!m) throw new Error(`cannot read native member: ${statement}`);
  return [{ type: m[1].replace(/^const\s+/, ''), name: m[2], form: 'member' }];
}

interface NativeField {
  member: string;
  json: string;
  skipNone: boolean;
  keepDefault: boolean;
}

/** The JSON fields of the native record `name`, in declaration order (a hand-made decoder's table
 * is looked for in the files `where` names). */
function recordFields(name: string, where = ''): NativeField[] {
  const text = sources.filter((s) => s.path.includes(where)).map((s) => s.text).join('\n');
  const at = text.search(new RegExp(`KESTRUNE_RECORD_FIELDS\\(\\s*${name}\\s*,`));
  if (at >= 0) {
    const [, ...entries] = topLevel(balanced(text, text.indexOf('(', at)));
    const read = (entry: string): NativeField[] => {
      const grouped = /^\(\s*(\w+)\s*,\s*"([^"]+)"\s*(?:,(.*))?\)$/s.exec(entry);
      if (grouped) {
        const options = grouped[3] ?? '';
        return [{ member: grouped[1], json: grouped[2], skipNone: /kSkipNone/.test(options), keepDefault: /kDefault/.test(options) }];
      }
      // A field-list macro expands to "a, b, " and so runs into the field after it.
      const expanded = /^(\w+)\(KESTRUNE_FIELD_NAME\)\s*(.*)$/s.exec(entry);
      if (expanded) {
        const listed = fieldList(expanded[1]).map(({ name: member }) => ({ member, json: member, skipNone: false, keepDefault: false }));
        return [...listed, ...(expanded[2] ? read(expanded[2].trim()) : [])];
      }
      if (/^\w+$/.test(entry)) return [{ member: entry, json: entry, skipNone: false, keepDefault: false }];
      throw new Error(`unreadable field ${entry} of ${name}`);
    };
    return entries.flatMap(read);
  }
  const made = [...text.matchAll(new RegExp(`make_field\\(&${name}::(\\w+),\\s*"([^"]+)"`, 'g'))];
  if (made.length === 0) throw new Error(`no native field table for ${name}`);
  return made.map((m) => ({ member: m[1], json: m[2], skipNone: false, keepDefault: false }));
}

/** The texts of an enumeration declared with KESTRUNE_ENUM_TEXTS; none for another type. */
function enumTexts(type: string): string[] | null {
  const name = type.split('::').at(-1)!;
  const m = new RegExp(`KESTRUNE_ENUM_TEXTS\\(\\s*${name}\\s*,\\s*\\w+\\s*,\\s*\\w+\\s*,([^)]*)\\)`).exec(nativeText);
  return m ? [...m[1].matchAll(/"([^"]*)"/g)].map((t) => t[1]) : null;
}

// ---- Which page record is which native record

interface Native {
  /** The native struct (`Name@path` when several files declare one of that name). */
  struct: string;
  /** Its field table's name when it differs (a variant's fields are listed by its own name). */
  fields?: string;
  /** Members the command writes beside the record's own (checked against the binary). */
  extra?: string[];
}

const NATIVE: Record<string, Native> = {
  SessionRecord: { struct: 'Session', extra: ['workspace_root_path', 'workspace_name'] },
  Workspace: { struct: 'Workspace@db/repository/session' },
  WorkspaceRecord: { struct: 'WorkspaceListRow' },
  ItemRecord: { struct: 'Item@db/repository/item' },
  ThreadRow: { struct: 'Thread@db/repository/session' },
  TurnUsageRecord: { struct: 'TurnUsage@db/repository/turn' },
  ItemSearchHit: { struct: 'ItemSearchHit' },
  PendingApproval: { struct: 'Approval@db/repository/run' },
  Provider: { struct: 'Provider@db/repository/provider' },
  Model: { struct: 'Model@db/repository/provider' },
  Brand: { struct: 'ProviderBrand' },
  Agent: { struct: 'Agent@db/repository/agent' },
  AgentRoute: { struct: 'AgentRoute@db/repository/agent' },
  AgentTask: { struct: 'AgentTask@db/repository/task' },
  TaskBudget: { struct: 'TaskBudget' },
  TaskUsage: { struct: 'TaskUsage@protocol' },
  BudgetLedger: { struct: 'BudgetLedger' },
  BudgetLimits: { struct: 'BudgetLimits' },
  BudgetTotals: { struct: 'BudgetTotals' },
  BudgetAlert: { struct: 'BudgetAlert' },
  CrossValidationResult: { struct: 'CrossValidationResult' },
  CollaborationPool: { struct: 'CollaborationPool@db/repository/collaboration' },
  ExecutionPlan: { struct: 'ExecutionPlan@db/repository/planner' },
  // A plan's node is written by hand with the fields its reader reads.
  PlanNode: { struct: 'NodeWire@db/repository/planner' },
  GitFileStatus: { struct: 'GitFileStatus' },
  GitStatus: { struct: 'GitStatus' },
  DiffHunk: { struct: 'DiffHunk' },
  GitDiff: { struct: 'GitDiff' },
  BranchRecord: { struct: 'GitBranch' },
  GitCommit: { struct: 'GitCommit' },
  GitCommitFile: { struct: 'GitCommitFile' },
  GitCommitFiles: { struct: 'GitCommitFiles' },
  WorktreeInfo: { struct: 'WorktreeInfo' },
  McpServer: { struct: 'McpServerConfig', extra: ['connected', 'confirm_required', 'launch', 'project_file'] },
  McpJsonImport: { struct: 'McpImportRow' },
  McpPromptArgument: { struct: 'McpPromptArgument' },
  McpPrompt: { struct: 'McpPromptDescriptor', extra: ['server_name'] },
  McpResource: { struct: 'McpResourceDescriptor', extra: ['server_name'] },
  Quantization: { struct: 'CatalogQuantization' },
  CatalogEntry: { struct: 'CatalogModel' },
  LaunchParameters: { struct: 'ModelParameters@local_models' },
  ModelParameters: { struct: 'ModelParameters@local_models' },
  InstalledModel: { struct: 'InstalledModel@local_models' },
  Progress: { struct: 'LocalModelActivity' },
  RuntimeInfo: { struct: 'RuntimeStatus@local_models' },
  GpuInfo: { struct: 'GpuInfo' },
  Hardware: { struct: 'HardwareProfile' },
  Storage: { struct: 'StorageInfo' },
  Endpoint: { struct: 'EndpointInfo' },
  HubResult: { struct: 'HubModel' },
  Estimate: { struct: 'MemoryEstimate' },
  LocalLogEntry: { struct: 'ModelLogEntry' },
  UsageModelRow: { struct: 'UsageModelRow' },
  DailyUsage: { struct: 'DailyUsage' },
  UsageOverview: { struct: 'UsageOverview' },
  ArtifactRecord: { struct: 'Artifact@db/repository/artifact' },
  // The arguments.
  CreateSessionInput: { struct: 'CreateSessionInput' },
  SendMessageInput: { struct: 'SendMessageInput' },
  IngestArtifactInput: { struct: 'IngestArtifactInput' },
  CreateProviderInput: { struct: 'CreateProviderInput' },
  UpdateProviderInput: { struct: 'UpdateProviderInput' },
  ModelCapabilityInput: { struct: 'ModelCapabilityInput' },
  CreateModelInput: { struct: 'CreateModelInput' },
  UpdateModelInput: { struct: 'UpdateModelInput' },
  TestProviderInput: { struct: 'TestProviderInput' },
  BatchTestProviderInput: { struct: 'BatchTestProviderInput' },
  SearchOptions: { struct: 'SearchOptions@tools' },
  CandidateEvidence: { struct: 'CandidateEvidence' },
  ModelMessage: { struct: 'ModelMessage@provider/message' },
  // A model message's parts: each variant's fields beside the "type" tag.
  TextPart: { struct: 'Text@provider/message', extra: ['type'] },
  ImageUrlPart: { struct: 'ImageUrl@provider/message', extra: ['type'] },
  ImageBase64Part: { struct: 'ImageBase64@provider/message', extra: ['type'] },
  AudioUrlPart: { struct: 'AudioUrl@provider/message', extra: ['type'] },
  AudioBase64Part: { struct: 'AudioBase64@provider/message', extra: ['type'] },
  ArtifactRefPart: { struct: 'ArtifactRef@provider/message', extra: ['type'] },
  ToolCallPart: { struct: 'ToolCall@provider/message', extra: ['type'] },
  ToolResultPart: { struct: 'ToolResult@provider/message', extra: ['type'] },
  ReasoningPart: { struct: 'Reasoning@provider/message', extra: ['type'] },
};

// Native types with a JSON form of their own: the page's field for them.
const OWN_FORMS: Record<string, string> = {
  // The tagged union of a message's parts.
  ContentPart: 'ContentPart',
  // A transport is written as {"kind": ...}.
  McpTransport: 'McpTransport',
  // A plan's node, and the id its reader reads as a UUID, written as its text.
  DurablePlanNode: 'PlanNode',
  NodeUuid: 'text',
};

/** The page record standing for a native struct, as a reply or an argument names it. */
function pageNameOf(nativeType: string, input: boolean): string {
  const name = nativeType.split('::').at(-1)!;
  if (Object.hasOwn(OWN_FORMS, name)) return OWN_FORMS[name];
  const pages = Object.entries(NATIVE).filter(([, n]) => n.struct.split('@')[0] === name).map(([page]) => page);
  const used = pages.filter((page) => (input ? argumentRecords : replyRecords).has(page));
  const chosen = used.length > 0 ? used : pages;
  if (chosen.length === 0) throw new Error(`no page record for the native ${name}`);
  return chosen.join('|');
}

const JSON_TYPES = /^(core::json::Value|json::Value|Value|nlohmann::json|nlohmann::ordered_json|provider::JsonBox|JsonBox|std::shared_ptr<const nlohmann::json>)$/;
const INT_TYPES = /^(u?int(8|16|32|64)_t|int|unsigned|std::size_t|size_t)$/;

/** The kind of a native type in the grammar of records.ts, before optionality. */
function kindOfType(raw: string, input = false): string {
  const type = raw.replace(/\s+/g, ' ').replace(/^::/, '').replace(/^kestrune::/, '').trim();
  let m: RegExpExecArray | null;
  if ((m = /^std::vector<(.*)>$/.exec(type))) return `${kindOfType(m[1], input)}[]`;
  if ((m = /^std::map<std::string, (.*)>$/.exec(type))) return `{${kindOfType(m[1], input)}}`;
  if (type === 'std::string') return 'text';
  if (type === 'bool') return 'bool';
  if (INT_TYPES.test(type)) return 'int';
  if (type === 'double' || type === 'float') return 'num';
  if (JSON_TYPES.test(type)) return 'json';
  if (Object.hasOwn(OWN_FORMS, type.split('::').at(-1)!)) return OWN_FORMS[type.split('::').at(-1)!];
  if (enumTexts(type)) return 'text';
  return pageNameOf(type, input);
}

/** The field a native member gives on the page: written by a command, or read from an argument. */
function expectedField(member: NativeMember, field: NativeField, input: boolean): string {
  const optional = /^std::optional<(.*)>$/.exec(member.type);
  const inner = optional ? optional[1] : member.type;
  const kind = kindOfType(inner, input);
  if (member.form === 'edit') return `~${kind}?`;
  if (member.form === 'input') {
    // A new record's form: numbers may be left out, optional fields stay optional.
    if (optional || ['int', 'num', 'bool'].includes(kind)) return `~${kind}?`;
    return kind;
  }
  if (input) {
    if (optional) return `~${kind}?`;
    return field.keepDefault ? `~${kind}` : kind;
  }
  if (optional) return field.skipNone ? `~${kind}` : `${kind}?`;
  return kind;
}

/** Whether the page field `page` says what the native field `native` says. */
function sameField(page: string, native: string, member: NativeMember): boolean {
  if (page === native) return true;
  // An enumeration may be declared as its texts.
  const texts = enumTexts(/^std::optional<(.*)>$/.exec(member.type)?.[1] ?? member.type);
  const literal = /^(~?)=([^?]*)(\??)$/.exec(page);
  if (texts && literal) return `${literal[1]}text${literal[3]}` === native && literal[2].split('|').sort().join() === [...texts].sort().join();
  return false;
}

// ---- Which records a command reads and which it writes

interface Arg {
  key: string;
  kind: string;
  record?: string;
}
const commands = (table as { commands: { name: string; args: Arg[]; result?: string }[] }).commands;

/** The records a field names, and those they name in turn. */
function reachable(fields: string[]): Set<string> {
  const out = new Set<string>();
  const visit = (field: string) => {
    for (const name of field.match(/[A-Z]\w*/g) ?? []) {
      if (out.has(name) || !Object.hasOwn(RECORDS, name)) continue;
      out.add(name);
      const declared: Record<string, string> | string = RECORDS[name as keyof typeof RECORDS];
      for (const f of typeof declared === 'string' ? [declared] : Object.values(declared)) visit(f);
    }
  };
  fields.forEach(visit);
  return out;
}
const argumentRecords = reachable(commands.flatMap((c) => c.args.filter((a) => a.record).map((a) => a.record!)));
const replyRecords = reachable(commands.flatMap((c) => (c.result ? [c.result] : [])));

/** The differences between the page record `page` and its native record. */
function differences(page: string): string[] {
  const native = NATIVE[page];
  const declared = RECORDS[page as keyof typeof RECORDS] as Record<string, string>;
  const members = structMembers(native.struct);
  const input = argumentRecords.has(page);
  const out: string[] = [];
  const seen = new Set<string>();
  const [structName, where] = native.struct.split('@');
  for (const field of recordFields(native.fields ?? structName, where)) {
    seen.add(field.json);
    const member = members.find((m) => m.name === field.member);
    if (!member) throw new Error(`${native.struct} has no member ${field.member}`);
    const expected = expectedField(member, field, input);
    const got = declared[field.json];
    if (got === undefined) out.push(`${page}.${field.json} is not declared; native: ${expected}`);
    else if (!sameField(got, expected, member)) out.push(`${page}.${field.json} is ${got}; native: ${expected}`);
  }
  for (const key of Object.keys(declared)) {
    if (!seen.has(key) && !(native.extra ?? []).includes(key)) out.push(`${page}.${key} is no native field`);
  }
  return out;
}

describe('the page records against the native records', () => {
  it('reads the native field tables, their kinds and optionality', () => {
    expect(recordFields('IngestArtifactInput').map((f) => f.json)).toEqual(['path', 'session_id', 'retention_days']);
    expect(recordFields('SearchOptions').map((f) => [f.json, f.keepDefault])).toEqual([
      ['glob', false],
      ['exclude', true],
      ['regex', true],
      ['caseSensitive', true],
    ]);
    expect(recordFields('McpPromptArgument').filter((f) => f.skipNone).map((f) => f.json)).toEqual(['title', 'description', 'required']);
    expect(structMembers('CreateModelInput').slice(0, 4).map((m) => [m.name, m.form])).toEqual([
      ['provider_id', 'member'],
      ['model_key', 'input'],
      ['display_name', 'input'],
      ['endpoint_mode', 'input'],
    ]);
    expect(kindOfType('std::map<std::string, BudgetLimits>')).toBe('{BudgetLimits}');
    expect(kindOfType('std::vector<std::vector<std::string>>')).toBe('text[][]');
    expect(enumTexts('provider::MessageRole')).toEqual(['user', 'assistant', 'tool']);
    expect(() => recordFields('NoSuchRecord')).toThrow('no native field table for NoSuchRecord');
  });

  it('knows whether a record is read or written', () => {
    expect(argumentRecords.has('CreateModelInput') && argumentRecords.has('ModelCapabilityInput')).toBe(true);
    expect(argumentRecords.has('ContentPart') && replyRecords.has('ContentPart')).toBe(true);
    expect(argumentRecords.has('LaunchParameters')).toBe(false);
    expect(replyRecords.has('ModelParameters')).toBe(false);
  });

  it.each(Object.keys(NATIVE))('%s has the native members, kinds and optionality', (page) => {
    expect(Object.hasOwn(RECORDS, page), `records.ts declares no ${page}`).toBe(true);
    expect(differences(page)).toEqual([]);
  });

  it('every record a command names is declared, and read or written', () => {
    const named = new Set<string>();
    for (const c of commands) {
      for (const name of (c.result ?? '').match(/[A-Z]\w*/g) ?? []) named.add(name);
      for (const a of c.args) if (a.record) named.add(a.record);
    }
    for (const name of named) expect(Object.hasOwn(RECORDS, name), name).toBe(true);
    for (const name of Object.keys(RECORDS)) {
      expect(argumentRecords.has(name) || replyRecords.has(name) || name === 'Protocol' || name === 'EndpointMode', `${name} is named by no command`).toBe(true);
    }
  });
});

describe('the reader of records', () => {
  const provider = {
    id: 'p',
    name: 'Acme',
    protocol: 'openai',
    base_url: 'http://x',
    credential_id: null,
    brand_id: null,
    default_headers_json: null,
    timeout_ms: 30000,
    max_retries: 0,
    max_parallelism: 2,
    requests_per_second: 10,
    enabled: true,
    created_at_ms: 1,
    updated_at_ms: 1,
  };
  const { id: _id, ...withoutId } = provider;
  it.each([
    ['a whole record', 'Provider', provider, []],
    ['a list of records', 'Provider[]', [provider, provider], []],
    ['a null where the reply may be null', 'Provider|null', null, []],
    ['a missing member', 'Provider', withoutId, ['r: Provider.id is missing']],
    ['a member not declared', 'Provider', { ...provider, surprise: 1 }, ['r: Provider does not declare "surprise" (int)']],
    ['a wrong kind', 'Provider', { ...provider, name: 7 }, ['r: Provider.name is int, declared text']],
    ['null where none is declared', 'Provider', { ...provider, base_url: null }, ['r: Provider.base_url is null, declared text']],
    ['a fraction where an integer is declared', 'Provider', { ...provider, timeout_ms: 1.5 }, ['r: Provider.timeout_ms is num, declared int']],
    ['a member that may be left out', 'RouteErrorDecision', { action: 'retry' }, []],
    ['one of the texts', 'ModelMessage', { role: 'system', parts: [] }, ['r: ModelMessage.role is "system", not one of user, assistant, tool']],
    [
      'the closest of several records',
      'FileClaimOutcome',
      { Err: { file_path: 'a', current_owners: [1] } },
      ['r: FileClaimRefused.Err.current_owners[] is int, declared text'],
    ],
    ['a pair', 'ContextInfo', { messages: [], used_summary: true, summary_range: [1], included_items: 0, truncated_items: 0, estimated_tokens: 0, breakdown: { messages: 0, system_tools: 0, system_prompt: 0, skills: 0, project_context: 0 } }, ['r: ContextInfo.summary_range is [1], declared (int,int)']],
    ['members beyond the listed ones', 'UserConfig', { version: 1, storage: { data_root: null, artifacts_dir: null, local_models_dir: null }, defaults: { permission_mode: 'ask', workspace_fallback: 'home' }, _comment: 'x' }, []],
    ['a map of records', 'BudgetLedger', {}, [
      'r: BudgetLedger.team_limits is missing', 'r: BudgetLedger.agent_limits is missing', 'r: BudgetLedger.provider_limits is missing',
      'r: BudgetLedger.model_limits is missing', 'r: BudgetLedger.pool_limits is missing', 'r: BudgetLedger.team_usage is missing',
      'r: BudgetLedger.agent_usage is missing', 'r: BudgetLedger.provider_usage is missing', 'r: BudgetLedger.model_usage is missing',
      'r: BudgetLedger.pool_usage is missing', 'r: BudgetLedger.task_usage is missing', 'r: BudgetLedger.alerts is missing',
    ]],
  ])('%s', (_what, field, value, problems) => {
    expect(recordProblems(field, value, 'r')).toEqual(problems);
  });

  it('names each record it met', () => {
    const seen = new Set<string>();
    recordProblems('GitStatus', { root: '/', branch: 'main', sha: '', upstream: null, ahead: 0, behind: 0, files: [] }, 'r', seen);
    expect([...seen]).toEqual(['GitStatus']);
  });
});
