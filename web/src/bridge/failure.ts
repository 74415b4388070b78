// What failed, as the native side tells it beside a failure's text: a stable code and the values it
// carries (the provider's name, an HTTP status, seconds to wait, a path…). The page turns a code
// into a sentence of its language and never reads the text to learn what happened; the text stays
// the detail. The tables mirror the native declaration of the codes one for one.

/** Every value a failure may carry, with its kind. */
export const FAILURE_VALUES = {
  provider: 'text',
  model: 'text',
  pool: 'text',
  status: 'integer',
  error_type: 'text',
  seconds: 'integer',
  count: 'integer',
  command: 'text',
  key: 'text',
  folder: 'text',
  path: 'text',
  file: 'text',
  size: 'text',
  limit: 'integer',
  pattern: 'text',
  url: 'text',
  line: 'integer',
  column: 'integer',
  found: 'text',
  form: 'text',
  name: 'text',
} as const;

/** Every code, with the values it carries. */
export const FAILURE_CODES = {
  unclassified: [],
  command_not_found: ['command'],
  invalid_arguments: ['command', 'key'],
  app_locked: [],
  shutting_down: [],
  provider_unreachable: ['provider', 'model'],
  provider_key_refused: ['provider', 'model', 'status'],
  provider_no_access: ['provider', 'model', 'status'],
  provider_rate_limited: ['provider', 'model', 'seconds'],
  provider_server_error: ['provider', 'model', 'status', 'error_type'],
  provider_request_rejected: ['provider', 'model', 'status', 'error_type'],
  provider_unreadable_answer: ['provider', 'model'],
  provider_timed_out: ['provider', 'model', 'seconds'],
  provider_stream_cut: ['provider', 'model'],
  provider_key_missing: ['provider'],
  provider_circuit_open: ['provider', 'count', 'seconds'],
  model_circuit_open: ['model', 'count', 'seconds'],
  pool_circuit_open: ['pool', 'count', 'seconds'],
  turn_timed_out: ['seconds'],
  turn_cancelled: [],
  turn_interrupted_by_exit: [],
  session_busy: [],
  no_model_available: [],
  selected_model_gone: [],
  folder_path_empty: [],
  folder_home_refused: [],
  folder_root_refused: ['folder'],
  folder_holds_home: ['folder'],
  folder_holds_keys: ['folder'],
  folder_system: ['folder'],
  folder_own_data: ['folder'],
  folder_relative: ['folder'],
  folder_missing: ['folder'],
  folder_not_folder: ['folder'],
  storage_home_refused: [],
  storage_root_refused: ['folder'],
  storage_holds_home: ['folder'],
  storage_holds_keys: ['folder'],
  storage_system: ['folder'],
  storage_own_data: ['folder'],
  storage_unreachable: ['folder'],
  file_too_large_for_editor: ['file', 'size', 'limit'],
  keyring_locked: [],
  keyring_unavailable: [],
  pin_locked: ['seconds'],
  attachment_empty: [],
  attachment_not_file: [],
  attachment_too_large: [],
  attachment_archive: [],
  probe_failed: [],
  tool_rejected: [],
  tool_cancelled: [],
  tool_not_a_file: ['path'],
  tool_not_a_folder: ['path'],
  tool_outside_workspace: ['path'],
  tool_protected_folder: ['path'],
  tool_vcs_internals: [],
  tool_no_workspace: [],
  tool_patch_conflict: [],
  tool_target_is_folder: [],
  tool_file_too_large: [],
  tool_not_text: [],
  tool_not_found: [],
  tool_read_failed: [],
  tool_empty_command: [],
  tool_timed_out: ['seconds'],
  tool_dangerous_command: ['pattern'],
  tool_spawn_failed: [],
  git_no_remote: [],
  git_rejected: [],
  git_auth_failed: [],
  git_unreachable: [],
  git_nothing_to_commit: [],
  git_no_identity: [],
  git_conflict: [],
  git_local_changes: [],
  git_not_a_repository: [],
  git_inside_repository: ['path'],
  mcp_json_comment: ['line', 'column'],
  mcp_json_trailing_comma: ['line', 'column'],
  mcp_json_syntax: ['line', 'column'],
  mcp_other_form: ['found', 'form'],
  mcp_no_servers: [],
  mcp_invalid_config: [],
  mcp_server_name_required: [],
  mcp_missing_command: ['name'],
  mcp_missing_url: ['name'],
  mcp_entry_invalid: ['name'],
  mcp_could_not_save: ['name'],
  remote_list_too_large: ['url', 'limit'],
} as const satisfies Record<string, ReadonlyArray<keyof typeof FAILURE_VALUES>>;

export type FailureCode = keyof typeof FAILURE_CODES;
export type FailureValueName = keyof typeof FAILURE_VALUES;
type ValueOf<K> = K extends 'text' ? string : K extends 'integer' ? number : K extends 'flag' ? boolean : never;

/** A failure of one code as data: the code, its values (null where the native side did not know one). */
export interface FailureOf<C extends FailureCode> {
  code: C;
  values: { [V in (typeof FAILURE_CODES)[C][number]]: ValueOf<(typeof FAILURE_VALUES)[V]> | null };
  /** For a sent message: whether it was stored before the call failed. */
  message_stored?: boolean;
}

/** A failure of any of the codes C (of every code by default), each with its own values. */
export type Failure<C extends FailureCode = FailureCode> = { [K in C]: FailureOf<K> }[C];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function valueFits(kind: 'text' | 'integer' | 'flag', v: unknown): boolean {
  if (v === null) return true;
  if (kind === 'text') return typeof v === 'string';
  if (kind === 'integer') return typeof v === 'number' && Number.isInteger(v);
  return typeof v === 'boolean';
}

/**
 * A failure as the native side writes it, or null for anything else: a known code with exactly its
 * values, each of its kind or null.
 */
export function readFailure(raw: unknown): Failure | null {
  if (!isObject(raw) || typeof raw.code !== 'string' || !isObject(raw.values)) return null;
  if (!Object.hasOwn(FAILURE_CODES, raw.code)) return null;
  const code = raw.code as FailureCode;
  const names: readonly FailureValueName[] = FAILURE_CODES[code];
  const values = raw.values;
  if (Object.keys(values).length !== names.length) return null;
  for (const name of names) {
    if (!Object.hasOwn(values, name) || !valueFits(FAILURE_VALUES[name], values[name])) return null;
  }
  const failure = { code, values } as Failure;
  if (typeof raw.message_stored === 'boolean') failure.message_stored = raw.message_stored;
  return failure;
}

/**
 * A command that failed: `message` is the native side's text (the detail a person may open), and
 * `failure` what failed as data. Its string form is the text, as a failed call's rejection was.
 */
export class CommandFailure extends Error {
  constructor(
    message: string,
    readonly failure: Failure,
  ) {
    super(message);
    this.name = 'CommandFailure';
  }

  override toString(): string {
    return this.message;
  }
}

/** The failure an error carries: a failed command's, or a failure object itself. */
export function failureOf(error: unknown): Failure | null {
  if (error instanceof CommandFailure) return error.failure;
  return readFailure(error);
}
