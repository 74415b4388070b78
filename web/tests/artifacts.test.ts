import { describe, expect, it } from 'vitest';
import {
  ARTIFACT_SESSIONS,
  artifactRefsIn,
  artifactRefsOfContent,
  artifactSessions,
  buildArtifactEntries,
  matchesArtifactSearch,
  mimeKind,
  type ArtifactEntry,
} from '../src/artifacts/logic';

const ref = (artifact_id: string, extra: Record<string, unknown> = {}) => ({ type: 'artifact_ref', artifact_id, ...extra });
const item = (content: unknown, created_at_ms: number) => ({
  content_json: typeof content === 'string' ? content : JSON.stringify(content),
  created_at_ms,
});

describe('artifact references in stored content', () => {
  it.each([
    ['a message part list', { parts: [{ type: 'text', text: 'hi' }, ref('a1')] }, ['a1']],
    ['a bare reference', ref('a1'), ['a1']],
    ['deep inside arrays and object values', { x: [[{ y: { z: [ref('a1')] } }]], w: ref('a2') }, ['a1', 'a2']],
    ['document order across siblings', [ref('a1'), { n: [ref('a2'), ref('a3')] }, ref('a4')], ['a1', 'a2', 'a3', 'a4']],
    ['the inside of a reference is not searched', ref('outer', { nested: ref('inner'), list: [ref('inner2')] }), ['outer']],
    ['an id that is not text is no reference, but its inside is searched', { type: 'artifact_ref', artifact_id: 7, inner: ref('a1') }, ['a1']],
    ['another type with an id is no reference', { type: 'image_url', artifact_id: 'x' }, []],
    ['the same id twice is kept twice here', [ref('a1'), ref('a1')], ['a1', 'a1']],
    ['plain values', 'artifact_ref', []],
    ['null', null, []],
  ])('%s', (_label, value, ids) => {
    expect(artifactRefsIn(value).map((r) => r.artifact_id)).toEqual(ids);
  });

  it('keeps the MIME type and file name only when they are text', () => {
    expect(artifactRefsIn([ref('a', { mime_type: 'image/png', filename: ' x.png ' }), ref('b', { mime_type: 3, filename: null })])).toEqual([
      { artifact_id: 'a', mime_type: 'image/png', filename: ' x.png ' },
      { artifact_id: 'b', mime_type: null, filename: null },
    ]);
  });

  it.each([
    ['not JSON', '{"parts": [', []],
    ['empty text', '', []],
    ['absent', undefined, []],
    ['JSON', JSON.stringify({ parts: [ref('a1')] }), ['a1']],
  ])('content that is %s', (_label, content, ids) => {
    expect(artifactRefsOfContent(content).map((r) => r.artifact_id)).toEqual(ids);
  });

  it('survives a document nested far deeper than the call stack allows', () => {
    let value: unknown = ref('deep');
    for (let i = 0; i < 20000; i++) value = { next: [value] };
    expect(artifactRefsIn(value).map((r) => r.artifact_id)).toEqual(['deep']);
  });
});

describe('sessions read for the page', () => {
  const session = (id: string, extra: Record<string, unknown> = {}) => ({ id, title: id, root_thread_id: `t-${id}`, ...extra });

  it('skips archived sessions and those without a root thread, keeping list order', () => {
    const list = [session('a'), session('b', { is_archived: true }), session('c', { root_thread_id: null }), session('d', { root_thread_id: '' }), session('e')];
    expect(artifactSessions(list).map((s) => s.id)).toEqual(['a', 'e']);
  });

  it('takes the first 32 eligible ones, not the first 32 listed', () => {
    const list = [session('archived', { is_archived: true }), ...Array.from({ length: 40 }, (_, i) => session(`s${i}`))];
    const kept = artifactSessions(list);
    expect(kept).toHaveLength(ARTIFACT_SESSIONS);
    expect(kept[0].id).toBe('s0');
    expect(kept.at(-1)?.id).toBe('s31');
  });
});

describe('artifact entries', () => {
  it.each([
    ['image/png', 'image', 'Image'],
    ['IMAGE/JPEG', 'image', 'Image'],
    ['audio/wav', 'audio', 'Audio'],
    ['video/mp4', 'video', 'Video'],
    ['text/plain', 'document', 'Document'],
    ['text/markdown', 'document', 'Document'],
    ['application/pdf', 'other', 'Artifact'],
    ['imagery', 'other', 'Artifact'],
    [null, 'other', 'Artifact'],
  ])('an unnamed %s file is a %s named %s', (mime, kind, name) => {
    const [entry] = buildArtifactEntries([{ session: { id: 's', title: 'S' }, items: [item([ref('a', { mime_type: mime, filename: '  ' })], 1)] }]);
    expect(mimeKind(mime)).toBe(kind);
    expect(entry).toMatchObject({ fileName: name, unnamed: true, kind, mimeType: mime });
  });

  it('uses the trimmed file name when there is one', () => {
    const [entry] = buildArtifactEntries([{ session: { id: 's', title: 'S' }, items: [item([ref('a', { mime_type: 'audio/wav', filename: ' take 1.wav ' })], 1)] }]);
    expect(entry).toMatchObject({ fileName: 'take 1.wav', unnamed: false, kind: 'audio' });
  });

  it('lists an artifact once, under the first session and item that refer to it, newest first', () => {
    const entries = buildArtifactEntries([
      {
        session: { id: 's1', title: 'First' },
        items: [item('not json {', 50), item({ parts: [ref('shared', { filename: 'shared.txt' })] }, 10), item([ref('old', { filename: 'old.txt' })], 5)],
      },
      {
        session: { id: 's2', title: 'Second' },
        items: [item([ref('shared', { filename: 'renamed.txt' })], 99), item([ref('new', { filename: 'new.png' })], 40)],
      },
    ]);
    expect(entries.map((e) => [e.id, e.fileName, e.sessionId, e.createdAtMs])).toEqual([
      ['new', 'new.png', 's2', 40],
      ['shared', 'shared.txt', 's1', 10],
      ['old', 'old.txt', 's1', 5],
    ]);
  });

  it('keeps the found order among entries of the same time, and reads a missing time as 0', () => {
    const entries = buildArtifactEntries([
      { session: { id: 's', title: 'S' }, items: [item([ref('a'), ref('b')], 7), { content_json: JSON.stringify(ref('c')) }, item([ref('d')], 7)] },
    ]);
    expect(entries.map((e) => [e.id, e.createdAtMs])).toEqual([
      ['a', 7],
      ['b', 7],
      ['d', 7],
      ['c', 0],
    ]);
  });
});

describe('artifact search', () => {
  const entry: ArtifactEntry = {
    id: 'a',
    fileName: 'Report.PDF',
    unnamed: false,
    mimeType: 'application/pdf',
    kind: 'other',
    sessionId: 's',
    sessionTitle: 'Quarterly Review',
    createdAtMs: 1,
  };

  it.each([
    ['', true],
    ['   ', true],
    ['report', true],
    ['  REPORT.pdf ', true],
    ['quarterly', true],
    ['APPLICATION/', true],
    ['report quarterly', false],
    ['png', false],
  ])('%j matches: %s', (search, expected) => {
    expect(matchesArtifactSearch(entry, search, entry.fileName)).toBe(expected);
  });

  it('searches the name as shown, so a translated fallback name is found by its shown word', () => {
    const unnamed = { ...entry, fileName: 'Audio', unnamed: true, mimeType: 'audio/wav', kind: 'audio' as const };
    expect(matchesArtifactSearch(unnamed, '音频', '音频')).toBe(true);
    expect(matchesArtifactSearch(unnamed, 'wav', '音频')).toBe(true);
  });

  it('lower-cases by the interface locale', () => {
    const turkish = { ...entry, fileName: 'DİZİ.txt', sessionTitle: '' };
    expect(matchesArtifactSearch(turkish, 'dizi', turkish.fileName, 'tr')).toBe(true);
  });
});
