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
  created_at_ms: number;
  default_agent_id?: string | null;
  is_deleted?: boolean;
  archived_at_ms?: number | null;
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
  /** The model of the turn's latest model call; null when the turn called none. */
  provider_id?: string | null;
  model_id?: string | null;
  provider_name?: string | null;
  model_key?: string | null;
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
  /** The stored ordinals the summary covers, from and to; null without a summary. */
  summary_range?: [number, number] | null;
  /** The history as the model is sent it, oldest first. */
  messages?: ModelMessage[];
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
  credential_id?: string | null;
  timeout_ms?: number;
  max_retries?: number;
  max_parallelism?: number;
  requests_per_second?: number;
  created_at_ms?: number;
  updated_at_ms?: number;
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
  max_parallelism?: number;
  requests_per_second?: number;
  enabled: boolean;
  created_at_ms?: number;
  updated_at_ms?: number;
}

export interface Brand {
  id: string;
  display_name: string;
  enabled: boolean;
  icon_svg: string;
  icon_hash?: string;
  default_protocol: string;
  builtin?: boolean;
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

/** A local branch of `git_branches` (its commit abbreviated). */
export interface BranchRecord {
  name: string;
  sha: string;
  current: boolean;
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
  tray_available?: boolean;
}

export interface TrayStatus {
  available?: boolean;
}

/** config.json as the native side keeps it; members it does not know are kept but not read here. */
export interface UserConfig {
  version?: number;
  storage?: { data_root?: string | null; artifacts_dir?: string | null; local_models_dir?: string | null } | null;
  defaults?: { permission_mode?: string | null; workspace_fallback?: string | null } | null;
}

/** `get_user_config`: the file's settings and the folders in force. */
export interface UserConfigReply {
  config?: UserConfig | null;
  effective?: { config_path?: string; data_root?: string; artifacts_dir?: string; local_models_dir?: string } | null;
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
  headers?: Record<string, string> | null;
  /** Whether start-up connects it. */
  enabled?: boolean;
  timeout_ms?: number;
  /** Whether the native side holds a live connection to it right now. */
  connected?: boolean;
  /** Came from a workspace's .mcp.json and waits for the user to confirm its first start. */
  confirm_required?: boolean;
  /** What that start would run, as written: names only, never values. */
  launch?: {command_line?: string|null; url?: string | null; variables?: string[]; references?: string[]; project_file?: string; fingerprint?: string}|null;
  /** The workspace file the server was taken from; absent for the user's own servers. */
  project_file?: string;
}

/** A tool of a connected MCP server (`mcp_list_tools`, `mcp_start_server`). */
export interface McpTool {
  name: string;
  display_name?: string | null;
  description?: string | null;
  server_id: string;
  server_name?: string | null;
  /** The name turns, approvals and the tool whitelist know the tool by ("mcp__" server "__" tool). */
  tool_key?: string | null;
}

/** What `mcp_import_servers` reports. */
export interface McpImportSummary {
  imported?: number;
}

/** One server of an `import_mcp_json` file and whether it was taken in. */
/** One server the file import tried to save (`import_mcp_json`): the name it is stored under. */
export interface McpJsonImport {
  name: string;
  transport: string;
  source: string;
  imported: boolean;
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

// ---- Replies read whole or passed through

/** Any JSON value: what a command hands on unread (a server's answer, a stored document). */
export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

/** `frontend_listeners_ready`, `cleanup_old_data`, `export_usage_csv`: a count. */
export type Count = number;

// ---- Sessions

/** A thread of a session (`list_threads`). */
export interface ThreadRow {
  id: string;
  session_id: string;
  parent_thread_id: string | null;
  forked_from_thread_id: string | null;
  forked_from_item_id: string | null;
  agent_id: string | null;
  kind: string;
  status: string;
  cwd: string | null;
  worktree_path: string | null;
  git_branch: string | null;
  git_sha: string | null;
  history_mode: string;
  created_at_ms: number;
  updated_at_ms: number;
  recency_at_ms: number;
}

/** A node of `session_tree`: a thread with its children. */
export interface SessionTreeNode {
  thread_id: string;
  session_id: string;
  kind: string;
  status: string;
  agent_id: string | null;
  agent_name: string | null;
  parent_thread_id: string | null;
  forked_from_thread_id: string | null;
  forked_from_item_id: string | null;
  children: SessionTreeNode[];
  item_count: number;
  created_at_ms: number;
}

/** A hit of `search_session_items`. */
export interface ItemSearchHit {
  id: string;
  session_id: string;
  thread_id: string;
  kind: string;
  content_json: string;
  created_at_ms: number;
}

/** The stored summary `compact_context` wrote (null when nothing was summarised). */
export interface SessionSummary {
  id: string;
  session_id: string;
  thread_id: string;
  summary_text: string;
  covered_from_ordinal: number;
  covered_to_ordinal: number;
  model_id: string | null;
  created_at_ms: number;
}

/** A tool as the model sees it (`list_tools`). */
export interface ToolSpec {
  name: string;
  description: string;
  risk_level: string;
  parameters: JsonObject;
}

/** What `execute_tool` ran to. */
export interface ToolOutput {
  success: boolean;
  output: JsonValue;
  error: string | null;
}

// ---- MCP

export interface McpPromptArgument {
  name: string;
  title?: string;
  description?: string;
  required?: boolean;
}

/** A prompt of a running server (`mcp_list_prompts`). */
export interface McpPrompt {
  server_id: string;
  server_name: string;
  name: string;
  title?: string;
  description?: string;
  arguments: McpPromptArgument[];
}

/** A resource of a running server (`mcp_list_resources`). */
export interface McpResource {
  server_id: string;
  server_name: string;
  uri: string;
  name: string;
  title?: string;
  description?: string;
  mime_type?: string;
  size?: number;
}

// ---- Providers, models and routing

/** A provider and its models as `export_provider_preset` writes them, secrets masked. */
export interface ProviderPreset {
  version: number;
  provider: Pick<Provider, 'name' | 'protocol' | 'base_url' | 'default_headers_json'> & { timeout_ms: number; max_retries: number };
  models: Array<
    Pick<
      Model,
      | 'model_key'
      | 'display_name'
      | 'endpoint_mode'
      | 'endpoint_path'
      | 'context_window_tokens'
      | 'max_output_tokens'
      | 'reasoning_effort'
      | 'request_overrides_json'
      | 'request_headers_json'
    >
  >;
}

/** One routing rule as `simulate_route` weighed it. */
export interface RouteRuleEvaluation {
  route_id: string;
  capability: string;
  target_agent_id: string;
  priority: number;
  max_attempts: number;
  timeout_ms: number | null;
  fallback_policy: string;
  matched: boolean;
  reason: string;
}

/** One agent `simulate_route` considered. */
export interface RouteCandidate {
  agent_id: string;
  agent_name: string;
  agent_role: string;
  model_display_name: string | null;
  supports_required: boolean;
  missing_capabilities: string[];
  route_id: string | null;
  priority: number | null;
}

/** The answer of `simulate_route`. */
export interface RouteEvaluation {
  required_capabilities: string[];
  decision: JsonObject;
  evaluated_rules: RouteRuleEvaluation[];
  candidates: RouteCandidate[];
  diagnostics: string[];
}

/** What `classify_route_error` advises; a delay only with "retry". */
export interface RouteErrorDecision {
  action: string;
  delay_ms?: number;
}

// ---- Agents and teams

/** An agent (`list_agents`, `create_agent`, `update_agent`). */
export interface Agent {
  id: string;
  name: string;
  role: string;
  description: string | null;
  default_model_id: string | null;
  system_prompt: string | null;
  is_orchestrator: boolean;
  max_parallelism: number;
  max_turns: number;
  token_budget: number | null;
  enabled: boolean;
  config_json: string | null;
  created_at_ms: number;
  updated_at_ms: number;
}

/** A routing rule between agents (`list_routes`, `create_route`). */
export interface AgentRoute {
  id: string;
  source_agent_id: string | null;
  capability: string;
  target_agent_id: string;
  priority: number;
  condition_json: string | null;
  fallback_policy: string;
  max_attempts: number;
  timeout_ms: number | null;
  enabled: boolean;
  created_at_ms: number;
  updated_at_ms: number;
}

/** A stored team task, members in name order. */
export interface AgentTask {
  assignee_agent_id: string;
  assignee_thread_id: string | null;
  budget: { max_tokens: number | null; max_cost_micros: number | null; timeout_ms: number | null };
  completed_at_ms: number | null;
  created_at_ms: number;
  creator_thread_id: string;
  dependencies: string[];
  description: string;
  error: string | null;
  id: string;
  pool_id: string | null;
  priority: number;
  required_capability: string;
  result_item_id: string | null;
  session_id: string;
  started_at_ms: number | null;
  status: string;
  title: string;
  usage: {
    input_tokens: number;
    output_tokens: number;
    cost_micros: number;
    elapsed_ms: number;
    provider_key: string | null;
    model_key: string | null;
    pool_key: string | null;
  };
}

/** The team's limits, usage and alerts (`team_get_budget`, `team_set_budget`). */
export interface BudgetLedger {
  team_limits: JsonObject;
  agent_limits: Record<string, JsonObject>;
  provider_limits: Record<string, JsonObject>;
  model_limits: Record<string, JsonObject>;
  pool_limits: Record<string, JsonObject>;
  team_usage: JsonObject;
  agent_usage: Record<string, JsonObject>;
  provider_usage: Record<string, JsonObject>;
  model_usage: Record<string, JsonObject>;
  pool_usage: Record<string, JsonObject>;
  task_usage: Record<string, JsonObject>;
  alerts: JsonObject[];
}

/** `team_validate_task_plan`: a readable plan's outline. */
export interface TaskPlanCheck {
  plan_id: string;
  schema_version: number;
  task_count: number;
  valid: boolean;
}

/** `team_save_task_plan`: the stored plan's outline. */
export interface SavedTaskPlan {
  id: string;
  status: string;
  schema_version: number;
  plan_id: string;
  task_count: number;
  created_at_ms: number;
}

/** A stored planner plan (`team_get_task_plan`). */
export interface PlannerPlan {
  id: string;
  session_id: string | null;
  creator_thread_id: string | null;
  request: JsonValue;
  plan: JsonValue;
  status: string;
  error: string | null;
  created_at_ms: number;
  updated_at_ms: number;
}

/** A planner plan as `team_list_task_plans` lists it. */
export type PlannerPlanSummary = Omit<PlannerPlan, 'session_id' | 'creator_thread_id' | 'request'>;

/** `team_merge_cross_validation`: the answer most candidates agree on. */
export interface CrossValidationResult {
  selected_candidate_id: string | null;
  merged_answer: string;
  support_count: number;
  total_candidates: number;
  confidence: number;
  disagreements: string[];
}

export interface CollaborationPool {
  id: string;
  name: string;
  description: string | null;
  mode: string;
  enabled: boolean;
  created_at_ms: number;
  updated_at_ms: number;
}

export interface PoolMember {
  pool_id: string;
  agent_id: string;
  role: string;
  capability: string | null;
  priority: number;
  cost_weight: number | null;
  enabled: boolean;
}

export interface CollaborationPolicy {
  pool_id: string;
  max_depth: number;
  max_parallel_tasks: number;
  max_input_tokens: number | null;
  max_output_tokens: number | null;
  max_cost_micros: number | null;
  timeout_ms: number | null;
  requests_per_second: number | null;
  review_threshold: number | null;
  fallback_policy: string;
}

/** A pool with its members and policy (`list_collaboration_pools`). */
export interface CollaborationPoolEntry {
  pool: CollaborationPool;
  members: PoolMember[];
  policy: CollaborationPolicy | null;
}

/** A stored execution plan of a pool. */
export interface ExecutionPlan {
  id: string;
  pool_id: string | null;
  session_id: string | null;
  creator_thread_id: string | null;
  required_capabilities: string[];
  nodes: JsonObject[];
  merge_strategy: string;
  mode: string;
  status: string;
  error: string | null;
  created_at_ms: number;
  updated_at_ms: number;
}

/** `plan_collaboration`: the plan made for a pool. */
export interface CollaborationPlanning {
  pool_id: string | null;
  plan: ExecutionPlan;
  policy: CollaborationPolicy | null;
  valid: boolean;
}

// ---- Workspaces, files, search and git

/** The shell a terminal started (`pty_create`). */
export interface PtyCreated {
  shell: string;
  shell_path: string;
  cwd: string;
}

/** A hit of `search_content` ("content") or `search_files` ("filename"). */
export interface ContentHit {
  type: 'content';
  file: string;
  line: number;
  text: string;
}
export interface FileNameHit {
  type: 'filename';
  name: string;
  path: string;
  is_dir: boolean;
}

/** A symbol of `extract_symbols`. */
export interface SymbolRecord {
  kind: string;
  name: string;
  path: string;
  line: number;
}

/** One commit of `git_log`. */
export interface GitCommit {
  sha: string;
  short_sha: string;
  author: string;
  email: string;
  timestamp: number;
  message: string;
}

/** The message and changed files of one commit (`git_commit_files`). */
export interface GitCommitFiles {
  sha: string;
  body: string;
  files: Array<{ status: string; path: string; orig_path: string | null }>;
}

/** A worktree made for an agent's thread. */
export interface WorktreeInfo {
  id: string;
  path: string;
  branch: string;
  agent_id: string;
  session_id: string;
  thread_id: string;
  created_at_ms: number;
  active: boolean;
}

/** A file two threads want at once. */
export interface FileConflict {
  file_path: string;
  current_owners: string[];
}

/** `file_claim`: taken, or the conflict that kept it. */
export type FileClaimOutcome = { Ok: null } | { Err: FileConflict };

/** A claimed file and the threads that hold it (`file_claimed_files`). */
export interface ClaimedFile {
  file_path: string;
  owners: string[];
}

// ---- Local models

export interface Quantization {
  name: string;
  size_bytes?: number | null;
  download_url: string;
  sha256?: string | null;
}

export interface CatalogEntry {
  id: string;
  name: string;
  repo: string;
  source: string;
  architecture: string;
  parameter_count: string;
  license: string;
  capabilities: string[];
  context_tokens: number;
  compatible_min_memory_bytes: number;
  quantizations: Quantization[];
  gated?: boolean;
}

export interface LaunchParameters {
  quantization: string;
  context_tokens: number;
  kv_cache_type: string;
  vision: boolean;
  mtp: boolean;
  chat_template: string | null;
}

export interface InstalledModel {
  model_id: string;
  status: string;
  parameters?: Partial<LaunchParameters> | null;
}

export interface Progress {
  kind?: string;
  task_id: string;
  model_id?: string | null;
  phase: string;
  downloaded_bytes?: number | null;
  total_bytes?: number | null;
  percentage?: number | null;
  status: string;
  error?: string | null;
}

export interface RuntimeInfo {
  status: string;
  version?: string | null;
  executable?: string | null;
  checked_at_ms?: number;
  error?: string | null;
}

/** One graphics card of `local_model_hardware`. */
export interface GpuInfo {
  name: string;
  memory_bytes?: number | null;
  driver?: string | null;
  backend: string;
  compatible: boolean;
}

export interface Hardware {
  platform?: string;
  os_version: string;
  cpu_model?: string;
  cpu_threads: number;
  memory_bytes?: number | null;
  gpus?: GpuInfo[];
  cuda_available: boolean;
  /** "full", "partial" or "unsupported". */
  support?: string;
  reason?: string | null;
  checked_at_ms?: number;
}

export interface Storage {
  directory: string;
  total_bytes?: number | null;
  used_bytes?: number | null;
  free_bytes?: number | null;
  model_bytes?: number;
  migration_allowed: boolean;
}

export interface Endpoint {
  model_id: string;
  status: string | null;
}

export interface HubResult {
  name: string;
  repo_id: string;
  gated: boolean;
  downloads?: number | null;
  likes?: number | null;
  quantizations: string[];
  files: string[];
}

export interface Estimate {
  fits_device: boolean;
  estimated_memory_bytes: number;
  available_memory_bytes?: number | null;
}

export interface LocalLogEntry {
  at_ms: number;
  message: string;
}

// ---- Data, usage, skills and artifacts

export interface DbStats {
  db_size_bytes: number;
  session_count: number;
  item_count: number;
  page_count: number;
  page_size: number;
}

/** A model's figures in a usage reply. */
export interface UsageModelRow {
  model_id: string;
  model_name: string;
  input_tokens: number;
  output_tokens: number;
  call_count: number;
}

/** A day's figures of one model (`usage_daily`). */
export interface DailyUsageRow extends UsageModelRow {
  day: string;
}

export interface UsageOverview {
  total_input_tokens: number;
  total_output_tokens: number;
  total_calls: number;
  models: UsageModelRow[];
  daily: Array<{ day: string; input_tokens: number; output_tokens: number }>;
}

/** The redacted bundle `export_diagnostics` writes. */
export interface DiagnosticsBundle {
  version: number;
  app_version: string;
  timestamp: number;
  platform: string;
  db_page_count: number;
  provider_count: number;
  providers: JsonObject[];
  model_count: number;
  models: JsonObject[];
  agent_count: number;
  model_health: JsonObject[];
  sessions?: JsonObject[];
  run_events?: JsonObject[];
  model_calls?: JsonObject[];
  app_log?: string[];
  redacted: boolean;
}

/** A skill found in the skill folders (`list_skills`). */
export interface DiscoveredSkill {
  name: string;
  description?: string | null;
  enabled?: boolean | null;
  source?: string | null;
}

/** An installed skill row (`skill_list`, `skill_install`). */
export interface InstalledSkill {
  id: string;
  name: string;
  description?: string;
  enabled?: boolean;
  permission_risk?: boolean | null;
  created_at_ms?: number;
  updated_at_ms?: number;
}

/** An installed skill with its file read (`skill_get`). */
export interface SkillFile extends InstalledSkill {
  heading: string;
  body: string;
  path: string;
}

/** Where `export_artifact` wrote the file. */
export interface ArtifactExport {
  artifact_id: string;
  path: string;
  size_bytes: number;
  sha256: string;
}

// ---- Command inputs: the record arguments of the command table ("kind": "record"), one
// declaration each, with the native record's fields. A field the native record may go without is
// optional here; the page leaves such fields out rather than sending null.

/** `create_session`'s input. */
export interface CreateSessionInput {
  workspace_id?: string | null;
  title?: string | null;
  agent_id?: string | null;
  mode?: string | null;
}

/** A part of a message the page sends: an artifact it ingested before. */
export interface ArtifactRefPart {
  type: 'artifact_ref';
  artifact_id: string;
  mime_type?: string | null;
  filename?: string | null;
}

/** One part of a model message (the native `ContentPart`, tagged by "type"). */
export type ContentPart =
  | { type: 'text'; text: string }
  | { type: 'image_url'; url: string; detail?: string | null }
  | { type: 'image_base64'; mime_type: string; data: string }
  | { type: 'audio_url'; url: string; mime_type?: string | null }
  | { type: 'audio_base64'; mime_type: string; data: string }
  | ArtifactRefPart
  | { type: 'tool_call'; id: string; name: string; arguments: unknown }
  | { type: 'tool_result'; tool_call_id: string; content: string; is_error: boolean }
  | { type: 'reasoning'; text: string; signature?: string | null };

/** A message of a model conversation: `simulate_route`'s `messages`. */
export interface ModelMessage {
  role: 'user' | 'assistant' | 'tool';
  parts: ContentPart[];
}

/** `send_message`'s input. */
export interface SendMessageInput {
  session_id: string;
  thread_id: string;
  content: string;
  model_id?: string | null;
  workspace_path?: string | null;
  parts?: ArtifactRefPart[];
  collaboration_pool_id?: string | null;
}

/** `ingest_artifact`'s input. */
export interface IngestArtifactInput {
  path: string;
  session_id?: string | null;
  retention_days?: number | null;
}

/** `create_provider`'s input. */
export interface CreateProviderInput {
  name: string;
  protocol: string;
  base_url: string;
  api_key?: string | null;
  default_headers_json?: string | null;
  timeout_ms: number;
  max_retries: number;
  max_parallelism?: number | null;
  requests_per_second?: number | null;
  brand_id?: string | null;
}

/** `update_provider`'s input: the fields to change beside the id. */
export interface UpdateProviderInput {
  id: string;
  name?: string | null;
  base_url?: string | null;
  api_key?: string | null;
  default_headers_json?: string | null;
  timeout_ms?: number | null;
  max_retries?: number | null;
  enabled?: boolean | null;
  max_parallelism?: number | null;
  requests_per_second?: number | null;
  brand_id?: string | null;
}

/** The settings of a model that its creation sets and an edit changes. */
export interface ModelSettingsInput {
  model_key: string;
  display_name: string;
  /** "chat_completions", "responses", … */
  endpoint_mode: string;
  endpoint_path?: string | null;
  context_window_tokens?: number | null;
  max_output_tokens?: number | null;
  reasoning_effort?: string | null;
  request_overrides_json?: string | null;
  request_headers_json?: string | null;
  notes?: string | null;
  max_parallelism?: number | null;
  requests_per_second?: number | null;
}

/** A capability given with a new model. */
export interface ModelCapabilityInput {
  capability: string;
  support_level: string;
  source?: string | null;
  confidence?: number | null;
}

/** `create_model`'s input. */
export interface CreateModelInput extends ModelSettingsInput {
  provider_id: string;
  capabilities?: ModelCapabilityInput[];
}

/** `update_model`'s input: the id, then only the settings to change. */
export interface UpdateModelInput extends Partial<ModelSettingsInput> {
  id: string;
  enabled?: boolean | null;
}

/** `test_provider`'s input. */
export interface TestProviderInput {
  provider_id: string;
  model_id?: string | null;
  prompt: string;
}

/** `test_models_batch`'s input. */
export interface BatchTestProviderInput {
  provider_id?: string | null;
  model_ids: string[];
  prompt: string;
}

/** The options of `search_files` and `search_content`. */
export interface SearchOptions {
  glob?: string | null;
  exclude?: string[];
  regex?: boolean;
  caseSensitive?: boolean;
}

/** One candidate answer given to `team_merge_cross_validation`. */
export interface CandidateEvidence {
  candidate_id: string;
  answer: string;
  confidence?: number | null;
  evidence_ids?: string[];
}

/** The launch parameters of a local model as the native side names them (see `LaunchParameters`). */
export type ModelParameters = LaunchParameters;
