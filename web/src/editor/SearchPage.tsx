// The workspace search page: files by name or by content under the workspace folder or a picked
// folder, a preview of the selected hit, and opening a hit in the editor at its line.
import { useEffect, useMemo, useRef, useState } from 'react';
import { File as FileIcon, FileSearch, Folder, FolderOpen, Search, SlidersHorizontal, X } from 'lucide-react';
import { useLanguage, translate } from '../i18n';
import { errorSentence } from '../i18n/errors';
import { lastPathSegment } from '../lib/path';
import { getUiStore } from '../state/store';
import { SEARCH_PAGE, hitRelativePath, isRasterImagePath, previewLines, searchLanguageOf, type SearchHit } from './logic';
import { useSearch, type SearchState } from './useSearch';
import { tabContent } from './open';
import { RadioButton, TabButton } from '../ui/ChoiceButton';
import './editor.css';
import './search.css';

/** Opens a hit in the editor at its line; a failure is told as a toast. */
export async function openHit(hit: SearchHit): Promise<void> {
  try {
    const content = await tabContent(hit.path);
    getUiStore().getState().openTab({
      id: hit.path,
      path: hit.path,
      name: lastPathSegment(hit.path),
      content,
      originalContent: content,
      isDirty: false,
      language: searchLanguageOf(hit.path),
      cursor: { line: hit.line, column: 1 },
    });
    // The hit is read in the editor, whichever inspector tab was last open.
    getUiStore().getState().setInspectorTab('files');
  } catch (error) {
    getUiStore().getState().notify('error', errorSentence(error) || translate('unableLoadDirectory'));
  }
}

export function SearchPage() {
  const { t } = useLanguage();
  const search = useSearch();
  const { workspacePath, mode, setMode, scope, setScope, picked, query, setQuery, run, hits, hit, searching, root } = search;
  const [showOptions, setShowOptions] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => inputRef.current?.focus(), []);

  return (
    <div className="sr-page" data-testid="search-page">
      <header className="sr-header">
        <h1>{t('search')}</h1>
        <button type="button" className="sr-button" data-testid="search-choose-folder" onClick={() => void search.chooseFolder()}>
          <FolderOpen size={15} />
          {t('chooseFolder')}
        </button>
      </header>
      <div className="sr-controls">
        <div className="sr-segments" role="tablist">
          {(['files', 'content'] as const).map((m) => (
            <TabButton key={m} selected={mode === m} data-testid={`search-mode-${m}`} onSelect={() => setMode(m)}>
              {t(m === 'files' ? 'filesMode' : 'contentMode')}
            </TabButton>
          ))}
        </div>
        <div className="sr-segments" role="radiogroup" aria-label={t('searchScope')}>
          <RadioButton selected={scope === 'workspace'} data-testid="search-scope-workspace" onSelect={() => setScope('workspace')}>
            {t('workspace')}
          </RadioButton>
          <RadioButton
            selected={scope === 'folder'}
            data-testid="search-scope-folder"
            title={picked ?? workspacePath ?? undefined}
            onSelect={() => setScope('folder')}
          >
            {t('currentFolder')}
            {picked && scope === 'folder' ? ` · ${lastPathSegment(picked)}` : ''}
          </RadioButton>
        </div>
      </div>
      <div className="sr-query">
        <label className="sr-field">
          <Search size={15} />
          <input
            ref={inputRef}
            data-testid="search-query"
            data-page-search
            value={query}
            placeholder={t(mode === 'files' ? 'searchFilesPlaceholder' : 'searchContentPlaceholder')}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void run();
            }}
          />
          {query && (
            <button type="button" className="ed-icon" data-testid="search-clear" aria-label={t('clearSearch')} title={t('clearSearch')} onClick={() => setQuery('')}>
              <X size={14} />
            </button>
          )}
        </label>
        <button type="button" className="primary" data-testid="search-run" disabled={searching} onClick={() => void run()}>
          {t('searchAction')}
        </button>
        <button type="button" className={`sr-button${showOptions ? ' active' : ''}`} data-testid="search-options-toggle" aria-expanded={showOptions} onClick={() => setShowOptions((v) => !v)}>
          <SlidersHorizontal size={15} />
          {t('searchOptions')}
          <span className="sr-count" data-testid="search-count">
            {t('resultCount', { count: hits.length })}
          </span>
        </button>
      </div>
      {showOptions && <SearchOptions search={search} />}
      <div className="sr-body">
        <SearchResults search={search} />
        <HitPreview hit={hit} root={root ?? ''} />
      </div>
    </div>
  );
}

function SearchOptions({ search }: { search: SearchState }) {
  const { t } = useLanguage();
  return (
    <div className="sr-options" data-testid="search-options">
      <label>
        <span>{t('globPattern')}</span>
        <input data-testid="search-glob" value={search.glob} placeholder="**/*.{ts,tsx}" onChange={(e) => search.setGlob(e.target.value)} />
      </label>
      <label>
        <span>{t('excludePatterns')}</span>
        <input data-testid="search-exclude" value={search.exclude} placeholder="node_modules,dist" onChange={(e) => search.setExclude(e.target.value)} />
      </label>
      <label className="sr-check">
        <input type="checkbox" data-testid="search-regex" checked={search.regex} onChange={(e) => search.setRegex(e.target.checked)} />
        {t('regexMode')}
      </label>
      <label className="sr-check">
        <input type="checkbox" data-testid="search-case" checked={search.caseSensitive} onChange={(e) => search.setCaseSensitive(e.target.checked)} />
        {t('caseSensitive')}
      </label>
    </div>
  );
}

function SearchResults({ search }: { search: SearchState }) {
  const { t } = useLanguage();
  const { workspacePath, picked, outcome, hits, shown, selected, setSelected, root } = search;
  return (
    <div className="sr-results" data-testid="search-results" data-state={outcome.kind}>
      {!workspacePath && !picked ? (
        <p className="sr-note">{t('openWorkspaceToSearch')}</p>
      ) : outcome.kind === 'searching' ? (
        <p className="sr-note" role="status">
          {t('searching')}
        </p>
      ) : outcome.kind === 'failed' ? (
        <p className="sr-note sr-error" role="alert" data-testid="search-error">
          {outcome.text}
        </p>
      ) : outcome.kind === 'idle' ? (
        <p className="sr-note" data-testid="search-hint">
          {t('searchHint')}
        </p>
      ) : hits.length === 0 ? (
        <p className="sr-note" data-testid="search-none">
          {t('noResults')}
        </p>
      ) : (
        <>
          {hits.slice(0, shown).map((h, i) => (
            <button
              type="button"
              key={`${h.path}:${h.line}:${i}`}
              className={`sr-row${i === selected ? ' selected' : ''}`}
              data-testid="search-row"
              data-path={h.path}
              data-line={h.line}
              onClick={() => setSelected(i)}
              onDoubleClick={() => !h.isDir && void openHit(h)}
            >
              {h.isDir ? <Folder size={15} /> : h.text !== undefined ? <FileSearch size={15} /> : <FileIcon size={15} />}
              <span className="sr-row-text">
                <span className="ed-ellipsis sr-row-path">{hitRelativePath(h.path, root ?? '')}</span>
                <span className="ed-ellipsis ed-muted sr-row-detail">
                  {h.isDir ? t('folder') : h.text !== undefined ? `${t('lineLabel')}${h.line} · ${h.text}` : t('openInEditor')}
                </span>
              </span>
            </button>
          ))}
          {shown < hits.length && (
            <button type="button" className="sr-more" data-testid="search-more" onClick={search.showMore}>
              {t('showMoreResults')} · {Math.min(hits.length - shown, SEARCH_PAGE)}
            </button>
          )}
        </>
      )}
    </div>
  );
}

function HitPreview({ hit, root }: { hit: SearchHit | null; root: string }) {
  const { t } = useLanguage();
  const [text, setText] = useState<string | null | 'loading'>(null);

  useEffect(() => {
    // Folders and pictures have no lines to show.
    if (!hit || hit.isDir || isRasterImagePath(hit.path)) {
      setText(null);
      return;
    }
    let live = true;
    setText('loading');
    tabContent(hit.path).then(
      (content) => live && setText(content),
      () => live && setText(null),
    );
    return () => {
      live = false;
    };
  }, [hit?.path, hit?.isDir]);

  const lines = useMemo(() => (hit && typeof text === 'string' && text !== 'loading' ? previewLines(text, hit.line) : []), [text, hit]);

  if (!hit) {
    return (
      <aside className="sr-preview sr-preview-empty" data-testid="search-preview">
        <strong>{t('searchPreviewEmpty')}</strong>
        <p className="ed-muted">{t('searchPreviewHint')}</p>
      </aside>
    );
  }
  return (
    <aside className="sr-preview" data-testid="search-preview">
      <div className="sr-preview-head">
        <strong className="ed-ellipsis">{lastPathSegment(hit.path) || t('preview')}</strong>
        {!hit.isDir && (
          <button type="button" className="sr-button" data-testid="search-open" onClick={() => void openHit(hit)}>
            {t('openInEditor')}
          </button>
        )}
      </div>
      <p className="ed-path ed-muted">{hitRelativePath(hit.path, root)}</p>
      <p className="ed-muted sr-preview-meta">
        {searchLanguageOf(hit.path)} · {t('lineLabel')}
        {hit.line}
      </p>
      {hit.isDir ? null : text === 'loading' ? (
        <p className="sr-note">{t('loading')}</p>
      ) : text === null || lines.length === 0 ? (
        <p className="sr-note" data-testid="search-no-preview">
          {t('noPreview')}
        </p>
      ) : (
        <pre className="sr-lines" data-testid="search-preview-lines">
          {lines.map((l) => (
            <div key={l.number} className={l.hit ? 'sr-line hit' : 'sr-line'} data-line={l.number}>
              <span className="sr-line-no">{l.number}</span>
              <span>{l.text}</span>
            </div>
          ))}
        </pre>
      )}
    </aside>
  );
}
