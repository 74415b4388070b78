// The artifacts page's reading of stored conversations: which sessions are read, the artifact
// references inside their items, one entry per artifact, the name shown for an unnamed file, and
// the search over the entries.
import type { ItemRecord, SessionRecord } from '../bridge/records';

/** Sessions read for the page, and items read per session (from the start of its root thread). */
export const ARTIFACT_SESSIONS = 32;
export const ARTIFACT_ITEMS_PER_SESSION = 240;

export type MimeKind = 'image' | 'audio' | 'video' | 'document' | 'other';

/** The name of an unnamed file by its kind, as stored in the entry (the page shows it translated). */
export const FALLBACK_NAMES: Record<MimeKind, string> = {
  image: 'Image',
  audio: 'Audio',
  video: 'Video',
  document: 'Document',
  other: 'Artifact',
};

export interface ArtifactRef {
  artifact_id: string;
  mime_type: string | null;
  filename: string | null;
}

export interface ArtifactEntry {
  id: string;
  /** The trimmed file name, else the fallback word of its kind. */
  fileName: string;
  /** True when `fileName` is a fallback word rather than the file's own name. */
  unnamed: boolean;
  mimeType: string | null;
  kind: MimeKind;
  sessionId: string;
  sessionTitle: string;
  createdAtMs: number;
}

export interface SessionItems {
  session: Pick<SessionRecord, 'id' | 'title'>;
  items: ReadonlyArray<Pick<ItemRecord, 'content_json'> & Partial<Pick<ItemRecord, 'created_at_ms'>>>;
}

/** The sessions the page reads: not archived, with a root thread, in list order, at most 32. */
export function artifactSessions<S extends Partial<Pick<SessionRecord, 'is_archived' | 'root_thread_id'>>>(sessions: readonly S[]): S[] {
  return sessions.filter((s) => s.is_archived !== true && !!s.root_thread_id).slice(0, ARTIFACT_SESSIONS);
}

export function mimeKind(mime: string | null | undefined): MimeKind {
  const type = (mime ?? '').trim().toLowerCase();
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('audio/')) return 'audio';
  if (type.startsWith('video/')) return 'video';
  if (type.startsWith('text/')) return 'document';
  return 'other';
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * Every artifact reference inside a parsed value, in document order: objects whose "type" is
 * "artifact_ref" with a text `artifact_id`, at any depth of arrays and object values. A
 * reference's own inside is not searched.
 */
export function artifactRefsIn(value: unknown): ArtifactRef[] {
  const found: ArtifactRef[] = [];
  // An explicit stack instead of recursion: a deeply nested document cannot overflow the call stack.
  const stack: unknown[] = [value];
  while (stack.length > 0) {
    const node = stack.pop();
    if (Array.isArray(node)) {
      for (let i = node.length - 1; i >= 0; i--) stack.push(node[i]);
    } else if (isObject(node)) {
      if (node.type === 'artifact_ref' && typeof node.artifact_id === 'string') {
        found.push({
          artifact_id: node.artifact_id,
          mime_type: typeof node.mime_type === 'string' ? node.mime_type : null,
          filename: typeof node.filename === 'string' ? node.filename : null,
        });
        continue;
      }
      const values = Object.values(node);
      for (let i = values.length - 1; i >= 0; i--) stack.push(values[i]);
    }
  }
  return found;
}

/** The references of one item's stored content; content that is not JSON has none. */
export function artifactRefsOfContent(contentJson: string | null | undefined): ArtifactRef[] {
  if (typeof contentJson !== 'string') return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(contentJson);
  } catch {
    return [];
  }
  return artifactRefsIn(parsed);
}

/**
 * One entry per artifact id: sessions in order, their items in order, the first reference of an
 * id makes its entry. Newest item first; entries of equal time keep the order they were found in.
 */
export function buildArtifactEntries(sessions: readonly SessionItems[]): ArtifactEntry[] {
  const entries = new Map<string, ArtifactEntry>();
  for (const { session, items } of sessions) {
    for (const item of items) {
      for (const ref of artifactRefsOfContent(item.content_json)) {
        if (entries.has(ref.artifact_id)) continue;
        const kind = mimeKind(ref.mime_type);
        const name = (ref.filename ?? '').trim();
        entries.set(ref.artifact_id, {
          id: ref.artifact_id,
          fileName: name || FALLBACK_NAMES[kind],
          unnamed: name === '',
          mimeType: ref.mime_type,
          kind,
          sessionId: session.id,
          sessionTitle: session.title ?? '',
          createdAtMs: typeof item.created_at_ms === 'number' ? item.created_at_ms : 0,
        });
      }
    }
  }
  return [...entries.values()].sort((a, b) => b.createdAtMs - a.createdAtMs);
}

/**
 * Whether an entry matches the search text: the trimmed, lower-cased text occurs in the shown
 * file name, the session title or the MIME type; an empty search matches every entry.
 */
export function matchesArtifactSearch(entry: ArtifactEntry, search: string, shownName: string, locale?: string): boolean {
  const needle = search.trim().toLocaleLowerCase(locale);
  if (!needle) return true;
  return [shownName, entry.sessionTitle, entry.mimeType ?? ''].some((field) => field.toLocaleLowerCase(locale).includes(needle));
}
