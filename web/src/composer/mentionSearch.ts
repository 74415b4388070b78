// The mention picker's search: 200 ms after the query, kind or token last changed, ask the
// workspace search for files and folders anywhere in the workspace (and, in symbol mode, the
// symbols of the first three files found); a newer change discards a pending answer.
import { useEffect, useRef, useState } from 'react';
import { relativePath } from '../workspace/fileTree';
import { composerApi } from './api';
import {
  fileCandidates,
  filterSymbols,
  isDirectory,
  lastPathSegment,
  type FileEntry,
  type MentionKind,
  type SymbolEntry,
} from './logic';

export type MentionCandidate =
  | { key: string; kind: 'file' | 'folder'; label: string; detail: string; entry: FileEntry }
  | { key: string; kind: 'symbol'; label: string; detail: string; symbol: SymbolEntry };

const SEARCH_DELAY_MS = 200;
const MAX_RESULTS = 20;

function listOf(reply: unknown, ...members: string[]): unknown[] {
  if (Array.isArray(reply)) return reply;
  if (reply && typeof reply === 'object') {
    for (const m of members) {
      const v = (reply as Record<string, unknown>)[m];
      if (Array.isArray(v)) return v;
    }
  }
  return [];
}

function toEntry(raw: unknown): FileEntry | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const path = typeof r.path === 'string' ? r.path : null;
  if (!path) return null;
  const name = typeof r.name === 'string' && r.name ? r.name : lastPathSegment(path);
  return { name, path, is_dir: Boolean(r.is_dir ?? r.isDir) };
}

function toSymbol(raw: unknown, path: string): SymbolEntry | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const line = Number(r.line ?? r.start_line ?? r.startLine);
  if (typeof r.name !== 'string' || !Number.isFinite(line)) return null;
  return { name: r.name, kind: typeof r.kind === 'string' ? r.kind : undefined, line, path };
}

export async function searchWorkspace(rootPath: string, query: string, maxResults = MAX_RESULTS): Promise<FileEntry[]> {
  try {
    const reply = await composerApi.searchFiles(rootPath, query, maxResults);
    return listOf(reply, 'results', 'entries', 'files')
      .map(toEntry)
      .filter((e): e is FileEntry => e !== null);
  } catch {
    return [];
  }
}

/** Candidates of one kind; symbols come from the first three files of `symbolFiles` hits. */
export async function mentionCandidates(rootPath: string, query: string, kind: MentionKind, symbolFiles = MAX_RESULTS): Promise<MentionCandidate[]> {
  const entries = await searchWorkspace(rootPath, query, kind === 'symbol' ? symbolFiles : MAX_RESULTS);
  if (kind !== 'symbol') {
    return fileCandidates(entries, kind).map((entry) => ({
      key: `${kind}:${entry.path}`,
      kind,
      label: entry.name,
      // Where in the workspace: "src/main.c" rather than the whole path.
      detail: relativePath(entry.path, rootPath),
      entry,
    }));
  }
  const files = entries.filter((e) => !isDirectory(e)).slice(0, 3);
  const symbols: SymbolEntry[] = [];
  for (const f of files) {
    try {
      const reply = await composerApi.extractSymbols(f.path);
      for (const raw of listOf(reply, 'symbols')) {
        const s = toSymbol(raw, f.path);
        if (s) symbols.push(s);
      }
    } catch {
      // a file whose symbols cannot be read is skipped
    }
  }
  return filterSymbols(symbols, query).map((symbol) => ({
    key: `symbol:${symbol.path}:${symbol.line}:${symbol.name}`,
    kind: 'symbol',
    label: symbol.kind ? `${symbol.name} (${symbol.kind})` : symbol.name,
    detail: `${lastPathSegment(symbol.path)}:${symbol.line}`,
    symbol,
  }));
}

export function useMentionSearch(p: {
  active: boolean;
  rootPath: string | null;
  query: string;
  kind: MentionKind;
  tokenStart: number;
}) {
  const [candidates, setCandidates] = useState<MentionCandidate[]>([]);
  const [searching, setSearching] = useState(false);
  const seq = useRef(0);
  const { active, rootPath, query, kind, tokenStart } = p;

  useEffect(() => {
    const mine = ++seq.current;
    if (!active || !rootPath) {
      setSearching(false);
      setCandidates([]);
      return;
    }
    const timer = setTimeout(() => {
      setSearching(true);
      void mentionCandidates(rootPath, query, kind).then((list) => {
        if (seq.current !== mine) return;
        setCandidates(list);
        setSearching(false);
      });
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [active, rootPath, query, kind, tokenStart]);

  return {
    candidates,
    searching,
    clear() {
      seq.current += 1;
      setCandidates([]);
      setSearching(false);
    },
  };
}
