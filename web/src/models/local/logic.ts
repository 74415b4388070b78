// The local models tab's rules, kept apart from the view so they can be checked on their own:
// the state of a catalogue entry, the size and context texts, the capability labels, and the
// progress taken over from the activity list.

import { readFailure, type Failure } from '../../bridge/failure';
import type { CatalogEntry, Endpoint, InstalledModel, LaunchParameters, Progress } from '../../bridge/records';
import { failureSentence } from '../../i18n/errors';

export type {
  CatalogEntry,
  Endpoint,
  Estimate,
  Hardware,
  HubResult,
  InstalledModel,
  LaunchParameters,
  LocalLogEntry as LogEntry,
  Progress,
  Quantization,
  RuntimeInfo,
  Storage,
} from '../../bridge/records';

/**
 * A job the tab follows: a record of the activity list, or a progress event of a download or a
 * runtime installation (which carries no kind, times or resume flag).
 */
export type JobProgress = Pick<Progress, 'task_id' | 'phase' | 'status'> & Partial<Progress>;

export type ModelState = 'downloading' | 'error' | 'running' | 'incompatible' | 'default' | 'ready' | 'available' | 'unreachable';

export const STATE_LABEL: Record<ModelState, string> = {
  downloading: 'downloadingModel',
  error: 'errorModel',
  running: 'runningModel',
  incompatible: 'incompatibleModel',
  default: 'defaultModel',
  ready: 'installedModel',
  available: 'availableModel',
  unreachable: 'notReachableModel',
};

/** Statuses of a job that is still at work. */
export const ACTIVE_STATUSES = ['queued', 'running'];
/** Statuses of a job that stopped without finishing. */
export const FAILED_STATUSES = ['error', 'cancelled', 'stale'];
/** Statuses after which the job reports nothing more. */
export const FINAL_STATUSES = ['complete', ...FAILED_STATUSES];

/** The dictionary key of the sentence shown when a delete is refused. */
export const BUSY_KEY = 'modelBusy';

/** What failed in a job, as the native side says it beside the error's text (none on older records). */
export function progressFailure(p: JobProgress): Failure | null {
  return readFailure(p.failure);
}

/**
 * A progress line's error in the interface's language: told from its failure (a cancel, a
 * download server that never answered, a job an earlier run left unfinished), else the native
 * text as it came.
 */
export function progressError(p: JobProgress): string | null {
  const failure = progressFailure(p);
  return (failure && failureSentence(failure)) || p.error || null;
}

/** The failure of a cancel the page asked for, shown until the job's own report arrives. */
export const CANCELLED_FAILURE: Failure = { code: 'download_cancelled', values: {} };

/** The port a local model is run on. */
export const LOCAL_PORT = 4317;

export interface StateInputs {
  progress: JobProgress | null;
  endpoint: Pick<Endpoint, 'model_id' | 'status'> | null;
  installed: Pick<InstalledModel, 'model_id' | 'status'> | undefined;
  memoryBytes: number | null | undefined;
  defaultId: string | null;
  /** The download server was asked and could not be reached: nothing can be downloaded now. */
  hubUnreachable?: boolean;
}

/** The state of a catalogue entry; the first matching rule wins. */
export function modelState(entry: CatalogEntry, s: StateInputs): ModelState {
  const own = s.progress && s.progress.model_id === entry.id ? s.progress : null;
  if (own && ACTIVE_STATUSES.includes(own.status)) return 'downloading';
  if (own && FAILED_STATUSES.includes(own.status)) return 'error';
  if (s.endpoint && s.endpoint.model_id === entry.id && s.endpoint.status === 'running') return 'running';
  if (s.installed && (s.installed.status === 'corrupt' || s.installed.status === 'missing')) return 'error';
  if (s.memoryBytes && entry.compatible_min_memory_bytes > 0.9 * s.memoryBytes) return 'incompatible';
  if (s.installed && s.defaultId === entry.id) return 'default';
  if (s.installed) return 'ready';
  return s.hubUnreachable ? 'unreachable' : 'available';
}

export type HubReach = 'unknown' | 'reachable' | 'unreachable';

/**
 * Whether the download server answers, from the one listing asked of it: not yet known while the
 * question runs; unreachable only when its failure says nothing answered there (an answer, even a
 * refusal, means it was reached).
 */
export function hubReach(asked: { isPending: boolean; failure: Failure | null }): HubReach {
  if (asked.isPending) return 'unknown';
  if (asked.failure?.code === 'download_server_unreachable') return 'unreachable';
  return 'reachable';
}

/** Only a checked file counts as installed (for the count, the sub-tab, and run, default, folder, delete). */
export function isInstalled(record: Pick<InstalledModel, 'status'> | undefined): boolean {
  return record?.status === 'verified';
}

/** How many of the catalogue's models are installed on this device (checked files only). */
export function installedCountOf(catalog: readonly CatalogEntry[], installed: readonly InstalledModel[]): number {
  const byId = new Map(installed.map((r) => [r.model_id, r]));
  return catalog.filter((e) => isInstalled(byId.get(e.id))).length;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** A byte count as people read it: "—" for none, else 1024-based with one decimal below 10. */
export function sizeText(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = unit === 0 || value >= 10 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${UNITS[unit]}`;
}

/** A context length in short form: "128k" from 131072, small values as they are. */
export function contextText(tokens: number): string {
  return tokens >= 1024 ? `${Math.round(tokens / 1024)}k` : String(tokens);
}

const CAPABILITY_KEYS: Record<string, string> = {
  code: 'capabilityCode',
  tools: 'capabilityTools',
  reasoning: 'capabilityReasoning',
  text: 'capabilityText',
  fast: 'capabilityFast',
  vision: 'capabilityVision',
};

/** The capabilities line: each part of each capability translated when known, joined with " · ". */
export function capabilityLine(capabilities: readonly string[], t: (key: string) => string): string {
  return capabilities
    .flatMap((c) => c.split(' · '))
    .map((part) => {
      const key = CAPABILITY_KEYS[part.trim().toLowerCase()];
      return key ? t(key) : part;
    })
    .join(' · ');
}

/** Entries whose name, repository and capabilities contain the search text (any case). */
export function matchesSearch(entry: CatalogEntry, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  return `${entry.name} ${entry.repo} ${entry.capabilities.join(' ')}`.toLowerCase().includes(needle);
}

export interface TakenOver {
  download: JobProgress | null;
  runtime: JobProgress | null;
  runtimeTaskId: string | null;
}

/**
 * Work started before the page opened (or before a restart) shown from the activity list (newest
 * first): the newest job of each kind when it is unfinished or failed. An older failure behind a
 * newer finished job is history, not shown: it would mark a model just installed as an error.
 */
export function takeOverActivity(activity: readonly JobProgress[]): TakenOver {
  const shown = [...ACTIVE_STATUSES, ...FAILED_STATUSES];
  const newest = (kind: string) => {
    const job = activity.find((a) => a.kind === kind);
    return job && shown.includes(job.status) ? job : null;
  };
  const download = newest('download');
  const runtime = newest('runtime');
  return {
    download,
    runtime,
    runtimeTaskId: runtime && ACTIVE_STATUSES.includes(runtime.status) ? runtime.task_id : null,
  };
}

/** A percentage kept inside the bar. */
export function clampPercent(value: number | null | undefined): number {
  if (value === null || value === undefined || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

/** The download command's arguments for an entry's first quantization; no sha256 when there is none. */
export function downloadArgs(entry: CatalogEntry): {
  modelId: string;
  quantization: string;
  url: string;
  sha256?: string;
} | null {
  const q = entry.quantizations[0];
  if (!q) return null;
  return { modelId: entry.id, quantization: q.name, url: q.download_url, ...(q.sha256 ? { sha256: q.sha256 } : {}) };
}

/** The dialog's starting form before the stored parameters arrive. */
export function initialParameters(entry: CatalogEntry): LaunchParameters {
  return {
    quantization: entry.quantizations[0]?.name ?? '',
    context_tokens: entry.context_tokens,
    kv_cache_type: 'f16',
    vision: false,
    mtp: false,
    chat_template: null,
  };
}
