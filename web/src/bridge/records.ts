// The records the native commands answer with, as the page reads them: the result types of the
// command table (commands.json names them in each command's "result"). One declaration each;
// the screens import them from here.

/** A session row of `list_sessions` and `create_session`. */
export interface SessionRecord {
  id: string;
  title: string;
  preview?: string | null;
  mode?: string | null;
  is_pinned?: boolean;
  is_archived?: boolean;
  recency_at_ms?: number;
  updated_at_ms?: number;
  workspace_id?: string | null;
  workspace_name?: string | null;
  workspace_root_path?: string | null;
  root_thread_id?: string | null;
  /** "active", "running", "idle", "completed", "failed", … */
  status?: string | null;
}

/** A registered workspace folder. */
export interface WorkspaceRecord {
  id: string;
  name?: string | null;
  root_path: string;
  last_used_at_ms?: number | null;
}

/** A stored item of a thread. */
export interface ItemRecord {
  id: string;
  session_id?: string;
  thread_id?: string;
  turn_id?: string | null;
  ordinal: number;
  kind: string;
  role?: string | null;
  phase?: string;
  status?: string;
  content_json?: string;
  created_at_ms?: number;
  updated_at_ms?: number;
}

/** A thread made by `fork_session`. */
export interface ThreadRecord {
  id: string;
}

/** The token figures of one turn (`list_turn_usages`). */
export interface TurnUsageRecord {
  turn_id?: string;
  input_tokens?: number;
  output_tokens?: number;
}

/** One task of the team snapshot. */
export interface TeamTask {
  id: string;
  session_id?: string;
  title?: string;
  status?: string;
  assignee_agent_id?: string | null;
  /** Ids of the tasks this one waits for. */
  dependencies?: string[] | null;
  usage?: { input_tokens?: number; output_tokens?: number } | null;
  /** Present on tasks that carry their own agent or role. */
  assignee?: string | null;
  role?: string | null;
}

/** `team_snapshot`: the tasks, as a list or inside an object. */
export type TeamSnapshot = TeamTask[] | { tasks?: TeamTask[] } | null;

export interface ContextBreakdown {
  messages: number;
  system_tools: number;
  system_prompt: number;
  skills: number;
  project_context: number;
}

/** Reply of `get_context_info`. */
export interface ContextInfo {
  estimated_tokens: number;
  included_items: number;
  truncated_items: number;
  used_summary: boolean;
  breakdown?: ContextBreakdown | null;
}

/** A pending approval of a session. */
export interface PendingApproval {
  id: string;
  session_id: string;
  approval_type: string;
  risk_level: string;
  request_json: string | null;
  created_at_ms: number;
}

export type Protocol = 'openai' | 'anthropic';
export type EndpointMode = 'responses' | 'chat_completions' | 'messages' | 'custom';

export interface Provider {
  id: string;
  name: string;
  protocol: Protocol | string;
  base_url: string;
  brand_id: string | null;
  enabled: boolean;
  default_headers_json: string | null;
}

export interface Model {
  id: string;
  provider_id: string;
  model_key: string;
  display_name: string;
  endpoint_mode: EndpointMode | string;
  endpoint_path: string | null;
  context_window_tokens: number | null;
  max_output_tokens: number | null;
  reasoning_effort: string | null;
  request_overrides_json: string | null;
  request_headers_json: string | null;
  notes: string | null;
  enabled: boolean;
}

export interface Brand {
  id: string;
  display_name: string;
  enabled: boolean;
  icon_svg: string;
  default_protocol: string;
}

export interface ModelHealth {
  circuit_state?: string;
  consecutive_failures?: number;
  stale?: boolean;
}

export interface TestResult {
  status: string;
  first_token_ms?: number | null;
  total_ms?: number | null;
  tokens_per_second?: number | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
  output_sample?: string | null;
  error_message?: string | null;
  http_status?: number | null;
  failure_category?: string | null;
  raw_response_summary?: string | null;
}

export interface BatchEntry {
  model_id: string;
  status: string;
  result?: TestResult;
  error?: string;
}

export interface TestBatch {
  operation_id: string;
  status: string;
  total: number;
  completed: number;
  results: BatchEntry[];
}

export interface RemoteModel {
  id: string;
  display_name?: string | null;
  owned_by?: string | null;
  context_length?: number | null;
  max_completion_tokens?: number | null;
}

export interface RemoteModelList {
  endpoint?: string;
  models: RemoteModel[];
}

/** An entry of `list_directory`. */
export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export interface BranchRecord {
  name: string;
  current?: boolean;
}

/** One changed, staged or untracked path of `git_status`. */
export interface GitFileStatus {
  path: string;
  status_code: string;
  staged: boolean;
  untracked: boolean;
  modified: boolean;
  added: boolean;
  deleted: boolean;
  renamed: boolean;
  orig_path: string | null;
}

/** The answer of `git_status`. */
export interface GitStatus {
  root: string;
  branch: string;
  sha: string;
  upstream: string | null;
  ahead: number;
  behind: number;
  files: GitFileStatus[];
}

export interface DiffHunk {
  file: string;
  old_start: number;
  old_count: number;
  new_start: number;
  new_count: number;
  lines: string[];
}

/** The answer of `git_diff`: "raw" is cut at 2 MiB when "truncated". */
export interface GitDiff {
  raw: string;
  truncated: boolean;
  total_bytes: number;
  hunks: DiffHunk[];
}

/** An ingested file. */
export interface ArtifactRecord {
  id: string;
  mime_type: string;
}

export interface StartupHealth {
  unclean_shutdown?: boolean;
}

export interface ClosePreference {
  preference?: string;
}

export interface TrayStatus {
  available?: boolean;
}

export interface UserConfigReply {
  config?: Record<string, unknown>;
}

/** A configured MCP server as `mcp_list_servers` lists it. */
export interface McpServer {
  id: string;
  name: string;
  transport?: { kind?: string } | null;
  command?: string | null;
  args?: string[] | null;
  env?: Record<string, string> | null;
  url?: string | null;
  /** Whether the native side holds a live connection to it right now. */
  connected?: boolean;
  /** Came from a workspace's .mcp.json and waits for the user to confirm its first start. */
  confirm_required?: boolean;
  /** What that start would run, as written: names only, never values. */
  launch?: {command_line?: string|null; url?: string | null; variables?: string[]; references?: string[]}|null;
}

/** A tool of a connected MCP server (`mcp_list_tools`, `mcp_start_server`). */
export interface McpTool {
  name: string;
  display_name?: string | null;
  description?: string | null;
  server_id: string;
}

/** What `mcp_import_servers` reports. */
export interface McpImportSummary {
  imported?: number;
}

/** One server of an `import_mcp_json` file and whether it was taken in. */
export interface McpJsonImport {
  imported?: boolean;
}

/** A test run as the store keeps it; "status" reads "stale" once the configuration changed. */
export interface StoredTestRun extends TestResult {
  model_id: string | null;
  started_at_ms: number;
  stale: boolean;
}

/** One stored verdict on a model; the capability is named with underscores ("vision_input"). */
export interface CapabilityRecord {
  model_id: string;
  capability: string;
  support_level: string;
  source: string;
  confidence: number | null;
  checked_at_ms: number;
  revision: number;
  stale: boolean;
}

export interface ProbeProfile {
  profile: string;
  capability: string;
  requires_media: boolean;
  max_sample_bytes: number;
}
