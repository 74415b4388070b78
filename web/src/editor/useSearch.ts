// The search page's data: what to search (files or content, the workspace or a picked folder, the
// query and its options), the outcome of the latest search (an older reply that comes late is
// dropped), searching again a moment after any change, and the selected and shown hits.
import { useEffect, useRef, useState } from 'react';
import { useLanguage } from '../i18n';
import { pickFolder } from '../lib/dialog';
import { errorSentence } from '../i18n/errors';
import { getUiStore, useUi } from '../state/store';
import { DEFAULT_EXCLUDE, SEARCH_DELAY_MS, SEARCH_PAGE, hitOf, searchArgs, type SearchHit, type SearchMode } from './logic';
import { editorApi } from './api';

type Outcome = { kind: 'idle' } | { kind: 'searching' } | { kind: 'done'; hits: SearchHit[] } | { kind: 'failed'; text: string };

export function useSearch() {
  const { t } = useLanguage();
  const workspacePath = useUi((s) => s.workspacePath);
  const [mode, setMode] = useState<SearchMode>('files');
  const [scope, setScope] = useState<'workspace' | 'folder'>('workspace');
  const [picked, setPicked] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [glob, setGlob] = useState('');
  const [exclude, setExclude] = useState(DEFAULT_EXCLUDE);
  const [regex, setRegex] = useState(false);
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>({ kind: 'idle' });
  const [shown, setShown] = useState(SEARCH_PAGE);
  const [selected, setSelected] = useState(0);
  const [searched, setSearched] = useState(false);
  const generation = useRef(0);

  const root = scope === 'workspace' ? workspacePath : (picked ?? workspacePath);

  const run = async () => {
    const mine = ++generation.current;
    if (!root) {
      setOutcome({ kind: 'failed', text: t('openWorkspaceToSearch') });
      return;
    }
    const args = searchArgs(root, query, { glob, exclude, regex, caseSensitive });
    if (!args) {
      setOutcome({ kind: 'idle' });
      return;
    }
    setSearched(true);
    setOutcome({ kind: 'searching' });
    try {
      const reply = await (mode === 'files' ? editorApi.searchFiles(args) : editorApi.searchContent(args));
      if (mine !== generation.current) return;
      const hits = (Array.isArray(reply) ? reply : []).map(hitOf).filter((h): h is SearchHit => h !== null);
      setOutcome({ kind: 'done', hits });
      setSelected(0);
      setShown(SEARCH_PAGE);
    } catch (error) {
      if (mine !== generation.current) return;
      setOutcome({ kind: 'failed', text: errorSentence(error) || t('searchError') });
    }
  };
  const runRef = useRef(run);
  runRef.current = run;

  // Once a search was made, any change searches again a moment after the last one.
  useEffect(() => {
    if (!searched || !query.trim()) return;
    const timer = setTimeout(() => void runRef.current(), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [mode, root, query, glob, exclude, regex, caseSensitive]);

  const chooseFolder = async () => {
    try {
      const path = await pickFolder();
      if (!path) return;
      setPicked(path);
      setScope('folder');
    } catch (error) {
      getUiStore().getState().notify('error', errorSentence(error) || 'failed');
    }
  };

  const hits = outcome.kind === 'done' ? outcome.hits : [];
  const hit = hits[selected] ?? null;
  const searching = outcome.kind === 'searching';


  return {
    workspacePath,
    mode,
    setMode,
    scope,
    setScope,
    picked,
    query,
    setQuery,
    glob,
    setGlob,
    exclude,
    setExclude,
    regex,
    setRegex,
    caseSensitive,
    setCaseSensitive,
    outcome,
    shown,
    showMore: () => setShown((n) => n + SEARCH_PAGE),
    selected,
    setSelected,
    root,
    run,
    chooseFolder,
    hits,
    hit,
    searching,
  };
}

export type SearchState = ReturnType<typeof useSearch>;
