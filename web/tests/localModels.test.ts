// The local models tab's rules: the state order of a catalogue entry, the size and context texts,
// the capability labels, the takeover of the activity list and the download arguments.
import { afterAll, describe, expect, it } from 'vitest';
import { CommandFailure, failureOf, readFailure } from '../src/bridge/failure';
import { setLanguage } from '../src/i18n';
import {
  installedCountOf,
  capabilityLine,
  clampPercent,
  contextText,
  downloadArgs,
  hubReach,
  matchesSearch,
  modelState,
  progressError,
  sizeText,
  takeOverActivity,
  type CatalogEntry,
  type JobProgress,
  type StateInputs,
} from '../src/models/local/logic';
import { sampleRecord } from './support/records';

const GiB = 1024 ** 3;

const entry: CatalogEntry = {
  id: 'tiny',
  name: 'Tiny Mistral 248M',
  repo: 'M4-ai/TinyMistral',
  source: 'Hugging Face',
  architecture: 'mistral',
  parameter_count: '248M',
  license: 'Apache-2.0',
  capabilities: ['fast', 'text'],
  context_tokens: 4096,
  gated: false,
  compatible_min_memory_bytes: 8 * GiB,
  quantizations: [{ name: 'Q2_K', file_name: 'x.gguf', size_bytes: 105458816, download_url: 'http://hub/x.gguf', sha256: null }],
};

const progress = (status: string, model_id = 'tiny'): JobProgress => ({ kind: 'download', task_id: 't', model_id, phase: 'x', status });
const base: StateInputs = { progress: null, endpoint: null, installed: undefined, memoryBytes: 16 * GiB, defaultId: null };
const verified = { model_id: 'tiny', status: 'verified' } as const;

describe('model state', () => {
  // Each row holds for the earlier rules too: the first matching rule wins.
  const cases: Array<[string, Partial<StateInputs>, string]> = [
    ['queued download beats a running server', { progress: progress('queued'), endpoint: { model_id: 'tiny', status: 'running' } }, 'downloading'],
    ['running download', { progress: progress('running'), installed: verified }, 'downloading'],
    ['cancelled download beats running', { progress: progress('cancelled'), endpoint: { model_id: 'tiny', status: 'running' } }, 'error'],
    ['stale download', { progress: progress('stale') }, 'error'],
    ['completed download of this model falls through', { progress: progress('complete'), installed: verified }, 'ready'],
    ["another model's download is ignored", { progress: progress('running', 'other') }, 'available'],
    ['running server beats corrupt file', { endpoint: { model_id: 'tiny', status: 'running' }, installed: { model_id: 'tiny', status: 'corrupt' } }, 'running'],
    ['stale server is not running', { endpoint: { model_id: 'tiny', status: 'stale' }, installed: verified }, 'ready'],
    ['corrupt default stays an error', { installed: { model_id: 'tiny', status: 'corrupt' }, defaultId: 'tiny' }, 'error'],
    ['missing file', { installed: { model_id: 'tiny', status: 'missing' } }, 'error'],
    ['above 90 % of memory', { memoryBytes: 8.8 * GiB, installed: verified, defaultId: 'tiny' }, 'incompatible'],
    ['exactly 90 % is still compatible', { memoryBytes: (8 * GiB) / 0.9 }, 'available'],
    ['unknown memory never incompatible', { memoryBytes: null }, 'available'],
    ['installed default', { installed: verified, defaultId: 'tiny' }, 'default'],
    ['installed', { installed: verified, defaultId: 'other' }, 'ready'],
    ['nothing', {}, 'available'],
    // Without a reachable download server nothing is offered as available; what is on disk,
    // running or on its way keeps its state.
    ['nothing, the download server unreachable', { hubUnreachable: true }, 'unreachable'],
    ['installed, the download server unreachable', { installed: verified, hubUnreachable: true }, 'ready'],
    ['installed default, the download server unreachable', { installed: verified, defaultId: 'tiny', hubUnreachable: true }, 'default'],
    ['running, the download server unreachable', { endpoint: { model_id: 'tiny', status: 'running' }, installed: verified, hubUnreachable: true }, 'running'],
    ['a download under way, the download server unreachable', { progress: progress('running'), hubUnreachable: true }, 'downloading'],
    ['too big, the download server unreachable', { memoryBytes: 8.8 * GiB, hubUnreachable: true }, 'incompatible'],
  ];
  it.each(cases)('%s', (_name, inputs, expected) => {
    expect(modelState(entry, { ...base, ...inputs })).toBe(expected);
  });
});

/** A failed command as the bridge gives it to the page: its text, and its failure when the reply reads as one. */
const rejected = (text: string, failure: unknown): unknown => {
  const read = readFailure(failure);
  return read ? new CommandFailure(text, read) : text;
};
const UNREACHABLE = { code: 'download_server_unreachable', values: {} };

describe('download server reach', () => {
  it.each([
    ['still asking', true, null, 'unknown'],
    ['the listing came', false, null, 'reachable'],
    ['its name does not resolve', false, rejected('Could not resolve host: hub.invalid', UNREACHABLE), 'unreachable'],
    ['nothing listens there', false, rejected("Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", UNREACHABLE), 'unreachable'],
    // A refusal is an answer: the server was reached.
    ['it answered with an error', false, rejected('the model hub answered with HTTP 500 Internal Server Error', { code: 'unclassified', values: {} }), 'reachable'],
    // Words are not read: a failure without the code is an answer.
    ['only the words of a failed connection', false, "Couldn't connect to server", 'reachable'],
    ['a failure of an unknown code', false, rejected('Could not resolve host: hub.invalid', { code: 'no_such_code', values: {} }), 'reachable'],
  ] as const)('%s', (_name, isPending, error, reach) =>
    expect(hubReach({ isPending, failure: error === null ? null : failureOf(error) })).toBe(reach),
  );
});

describe('size and context texts', () => {
  it.each([
    [null, '—'],
    [undefined, '—'],
    [0, '—'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [105458816, '101 MB'],
    [5 * GiB + GiB / 4, '5.3 GB'],
    [18400000000, '17 GB'],
    [3 * 1024 ** 4, '3.0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('size %s → %s', (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it.each([
    [512, '512'],
    [1023, '1023'],
    [1024, '1k'],
    [4096, '4k'],
    [131072, '128k'],
    [1536, '2k'],
  ])('context %s → %s', (tokens, text) => expect(contextText(tokens)).toBe(text));
});

describe('capability labels', () => {
  const t = (key: string) => `<${key}>`;
  it.each([
    [['code', 'tools'], '<capabilityCode> · <capabilityTools>'],
    [['Reasoning · TEXT'], '<capabilityReasoning> · <capabilityText>'],
    [['fast', 'vision', 'audio'], '<capabilityFast> · <capabilityVision> · audio'],
    [[], ''],
  ])('%j', (caps, line) => expect(capabilityLine(caps, t)).toBe(line));
});

describe('search', () => {
  it.each([
    ['', true],
    ['TINY', true],
    ['m4-ai', true],
    ['fast', true],
    ['mistral text', false],
    ['qwen', false],
  ])('%j', (needle, hit) => expect(matchesSearch(entry, needle)).toBe(hit));
});

describe('activity takeover', () => {
  const a = (kind: string, task_id: string, status: string): JobProgress => ({ kind, task_id, model_id: 'tiny', phase: 'p', status });
  it('takes the newest job of each kind when it is unfinished or failed', () => {
    const taken = takeOverActivity([a('runtime', 'r1', 'running'), a('download', 'd1', 'stale'), a('download', 'd2', 'running')]);
    expect(taken.download?.task_id).toBe('d1');
    expect(taken.runtime?.task_id).toBe('r1');
    expect(taken.runtimeTaskId).toBe('r1');
  });
  it('leaves an older failure behind a newer finished job alone', () => {
    const taken = takeOverActivity([a('download', 'd0', 'complete'), a('download', 'd1', 'cancelled'), a('runtime', 'r0', 'complete'), a('runtime', 'r1', 'error')]);
    expect(taken).toEqual({ download: null, runtime: null, runtimeTaskId: null });
  });
  it('keeps no runtime task id for a failed install, and nothing for finished jobs', () => {
    expect(takeOverActivity([a('runtime', 'r1', 'error')]).runtimeTaskId).toBeNull();
    expect(takeOverActivity([a('download', 'd', 'complete'), a('runtime', 'r', 'complete')])).toEqual({ download: null, runtime: null, runtimeTaskId: null });
  });
});

describe('download arguments and the progress bar', () => {
  it('sends the first quantization and leaves sha256 out when there is none', () => {
    expect(downloadArgs(entry)).toEqual({ modelId: 'tiny', quantization: 'Q2_K', url: 'http://hub/x.gguf' });
    const signed = { ...entry, quantizations: [{ ...entry.quantizations[0], sha256: 'ab' }, sampleRecord('Quantization', { name: 'Q8', download_url: 'u' })] };
    expect(downloadArgs(signed)).toEqual({ modelId: 'tiny', quantization: 'Q2_K', url: 'http://hub/x.gguf', sha256: 'ab' });
    expect(downloadArgs({ ...entry, quantizations: [] })).toBeNull();
  });
  it.each([
    [null, 0],
    [-5, 0],
    [42.5, 42.5],
    [130, 100],
    [Number.NaN, 0],
  ])('bar %s → %s', (value, width) => expect(clampPercent(value)).toBe(width));
});

describe('progress error line', () => {
  afterAll(() => setLanguage('zh-CN'));
  // A job's report as the native side sends it: its error text, and its failure when it knows one.
  const p = (status: string, error: string | null, failure?: unknown): JobProgress =>
    ({ task_id: 't', phase: status, status, error, ...(failure === undefined ? {} : { failure }) }) as JobProgress;
  const none = { values: {} };
  it.each([
    ['no error', p('running', null), null, null],
    [
      'a cancel',
      p('cancelled', 'download cancelled; partial file retained for resume', { code: 'download_cancelled', ...none }),
      'Download cancelled; the partial file is retained for resume.',
      '下载已取消；已保留部分文件，可继续下载。',
    ],
    [
      'a job an earlier run left',
      p('stale', '任务已中断，可从保留的部分文件继续', { code: 'local_job_interrupted', ...none }),
      'Interrupted when Kestrune last closed; retry to resume from the partial file.',
      '任务已中断，可从保留的部分文件继续',
    ],
    [
      'a server that never answered',
      p('error', 'Could not resolve host: hub.invalid', UNREACHABLE),
      'Could not reach the download server. Check the network connection and try again.',
      '无法连接下载服务器。请检查网络连接后重试。',
    ],
    // Without a failure the text is all there is: it is shown as it came, never read for its words.
    ['a refusal', p('error', 'download failed with HTTP 404 Not Found'), 'download failed with HTTP 404 Not Found', 'download failed with HTTP 404 Not Found'],
    ['a cancel in words only', p('cancelled', 'download cancelled; partial file retained for resume'), 'download cancelled; partial file retained for resume', 'download cancelled; partial file retained for resume'],
    ['a failure that is none', p('error', 'boom', { code: 'download_cancelled', values: { extra: 1 } }), 'boom', 'boom'],
  ] as const)('%s', (_name, progress, en, zh) => {
    setLanguage('en-US');
    expect(progressError(progress)).toBe(en);
    setLanguage('zh-CN');
    expect(progressError(progress)).toBe(zh);
  });
});

describe('the local tab\'s count', () => {
  it('counts the catalogue\'s models installed here, checked files only', () => {
    const entry = (id: string) => ({ id }) as unknown as CatalogEntry;
    const record = (model_id: string, status: string) => ({ model_id, status }) as never;
    const catalog = ['a', 'b', 'c', 'd'].map(entry);
    expect(installedCountOf(catalog, [])).toBe(0);
    expect(installedCountOf(catalog, [record('a', 'verified'), record('b', 'corrupt'), record('c', 'missing'), record('x', 'verified')])).toBe(1);
  });
});
