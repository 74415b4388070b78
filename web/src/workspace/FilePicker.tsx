// The in-page file and folder dialog, shown when no native window hosts the page. It browses
// with list_directory from the home folder and resolves the request of lib/dialog with the same
// shapes the native chooser gives: a path, a list of paths, or null when cancelled.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useStore } from 'zustand';
import { ArrowUp, File as FileIcon, Folder } from 'lucide-react';
import { useLanguage } from '../i18n';
import { pickerRequests, type PickerRequest } from '../lib/dialog';
import { failureText, workspaceApi, type DirEntry } from './api';
import { parentFolder } from './logic';
import { folderName } from '../state/recent';
import './workspace.css';

function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

export function FilePickerOverlay() {
  const request = useStore(pickerRequests, (s) => s.request);
  // A fresh picker per request, so nothing of the last one carries over.
  return request ? <FilePicker key={requestKey(request)} request={request} /> : null;
}

const keys = new WeakMap<PickerRequest, number>();
let nextKey = 1;
function requestKey(request: PickerRequest): number {
  let key = keys.get(request);
  if (key === undefined) {
    key = nextKey++;
    keys.set(request, key);
  }
  return key;
}

function FilePicker({ request }: { request: PickerRequest }) {
  const { t } = useLanguage();
  const directoryMode = request.kind === 'open' && !!request.options.directory;
  const multiple = request.kind === 'open' && !!request.options.multiple;
  const saveMode = request.kind === 'save';
  const [dir, setDir] = useState<string | null>(null);
  const [pathText, setPathText] = useState('');
  const [entries, setEntries] = useState<DirEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(0);
  const [selected, setSelected] = useState<string[]>([]);
  const [fileName, setFileName] = useState(
    request.kind === 'save' && request.options.defaultPath ? folderName(request.options.defaultPath) : '',
  );
  const listRef = useRef<HTMLDivElement>(null);
  const generation = useRef(0);

  // True while the path field holds text the user typed and has not gone to yet.
  const typed = useRef(false);

  // `opening` marks the first listing, which must not replace a path the user began typing.
  const navigate = useCallback(async (target: string, opening = false) => {
    const mine = ++generation.current;
    try {
      const list = await workspaceApi.listDirectory(target);
      if (mine !== generation.current) return;
      const sorted = [...list].sort((a, b) => (a.is_dir === b.is_dir ? a.name.localeCompare(b.name) : a.is_dir ? -1 : 1));
      setDir(target);
      if (!(opening && typed.current)) {
        typed.current = false;
        setPathText(target);
      }
      setEntries(sorted);
      setError(null);
      setHighlight(0);
      setSelected([]);
    } catch (e) {
      if (mine !== generation.current) return;
      setError(failureText(e) || t('unableLoadDirectory'));
      // The first listing failed: still show the typed path so the user can correct it.
      setDir((d) => d ?? target);
      if (!(opening && typed.current)) setPathText(target);
    }
  }, [t]);

  useEffect(() => {
    let start: Promise<string>;
    if (request.kind === 'save' && request.options.defaultPath?.startsWith('/')) {
      start = Promise.resolve(parentFolder(request.options.defaultPath));
    } else {
      start = workspaceApi.homeFolder().then((h) => (typeof h === 'string' && h ? h : '/'), () => '/');
    }
    // The home folder arrives later than a quick user may already have gone elsewhere.
    const before = generation.current;
    void start.then((target) => {
      if (generation.current === before) void navigate(target, true);
    });
  }, [request, navigate]);

  useEffect(() => {
    listRef.current?.focus();
  }, [dir]);

  const rows = useMemo(() => (directoryMode ? entries.filter((e) => e.is_dir) : entries), [entries, directoryMode]);

  const cancel = () => (request.resolve as (v: null) => void)(null);

  const finishOpen = (paths: string[]) => {
    if (request.kind !== 'open' || paths.length === 0) return;
    request.resolve(multiple ? paths : paths[0]);
  };

  const finishSave = () => {
    if (request.kind !== 'save' || !dir || !fileName.trim()) return;
    request.resolve(joinPath(dir, fileName.trim()));
  };

  const toggle = (path: string) => {
    setSelected((list) => (list.includes(path) ? list.filter((p) => p !== path) : multiple ? [...list, path] : [path]));
  };

  const activate = (entry: DirEntry) => {
    if (entry.is_dir) return void navigate(entry.path);
    if (saveMode) return setFileName(entry.name);
    if (multiple) {
      const chosen = selected.includes(entry.path) ? selected : [...selected, entry.path];
      return finishOpen(chosen);
    }
    finishOpen([entry.path]);
  };

  const confirm = () => {
    if (saveMode) return finishSave();
    if (directoryMode) return dir ? finishOpen([dir]) : undefined;
    finishOpen(selected);
  };

  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const row = rows[highlight];
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        setHighlight((h) => Math.min(rows.length - 1, h + 1));
        break;
      case 'ArrowUp':
        e.preventDefault();
        setHighlight((h) => Math.max(0, h - 1));
        break;
      case 'Home':
        e.preventDefault();
        setHighlight(0);
        break;
      case 'End':
        e.preventDefault();
        setHighlight(Math.max(0, rows.length - 1));
        break;
      case 'Enter':
        e.preventDefault();
        if (e.ctrlKey || e.metaKey) confirm();
        else if (row) activate(row);
        break;
      case ' ':
        e.preventDefault();
        if (row && !row.is_dir && !saveMode) toggle(row.path);
        break;
      case 'Backspace':
        e.preventDefault();
        if (dir) void navigate(parentFolder(dir));
        break;
      default:
        return;
    }
  };

  useEffect(() => {
    listRef.current?.querySelector('[data-highlighted=true]')?.scrollIntoView({ block: 'nearest' });
  }, [highlight]);

  const title =
    request.options.title ?? t(saveMode ? 'pickerSaveFile' : directoryMode ? 'pickerSelectFolder' : 'pickerSelectFiles');
  const canConfirm = saveMode ? !!fileName.trim() && !!dir : directoryMode ? !!dir && !error : selected.length > 0;

  return (
    <div
      className="ws-picker-backdrop"
      onMouseDown={(e) => e.target === e.currentTarget && cancel()}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          cancel();
        }
      }}
    >
      <div className="ws-picker" role="dialog" aria-modal="true" aria-label={title} data-testid="file-picker" data-mode={saveMode ? 'save' : directoryMode ? 'directory' : 'files'}>
        <header className="ws-picker-head">
          <h2>{title}</h2>
        </header>
        <form
          className="ws-picker-path"
          onSubmit={(e) => {
            e.preventDefault();
            if (pathText.trim()) void navigate(pathText.trim());
          }}
        >
          <button type="button" className="ws-icon-button" data-testid="picker-up" title={t('pickerUp')} aria-label={t('pickerUp')} disabled={!dir || dir === '/'} onClick={() => dir && void navigate(parentFolder(dir))}>
            <ArrowUp size={16} />
          </button>
          <input aria-label={t('pickerPath')} data-testid="picker-path" value={pathText} onChange={(e) => {
              typed.current = true;
              setPathText(e.target.value);
            }} spellCheck={false} />
          <button type="submit" className="ws-button">{t('pickerGo')}</button>
        </form>
        {error && (
          <p className="ws-error" role="alert" data-testid="picker-error">
            {error}
          </p>
        )}
        <div
          className="ws-picker-list"
          role="listbox"
          aria-multiselectable={multiple || undefined}
          aria-activedescendant={rows[highlight] ? `picker-row-${highlight}` : undefined}
          tabIndex={0}
          ref={listRef}
          onKeyDown={onListKey}
          data-testid="picker-list"
        >
          {rows.length === 0 && !error && (
            <p className="ws-muted ws-picker-empty" data-testid="picker-empty">
              {/* Choosing a folder, a folder that holds only files is not empty: it has no folders. */}
              {entries.length > 0 ? t('pickerNoFolders') : t('pickerEmpty')}
            </p>
          )}
          {rows.map((entry, i) => {
            const isSelected = selected.includes(entry.path);
            return (
              <div
                key={entry.path}
                id={`picker-row-${i}`}
                role="option"
                aria-selected={isSelected}
                data-highlighted={i === highlight}
                data-testid="picker-row"
                data-path={entry.path}
                className={`ws-picker-row${i === highlight ? ' highlighted' : ''}${isSelected ? ' selected' : ''}`}
                onClick={() => {
                  setHighlight(i);
                  if (entry.is_dir) void navigate(entry.path);
                  else if (saveMode) setFileName(entry.name);
                  else toggle(entry.path);
                }}
                onDoubleClick={() => !entry.is_dir && activate(entry)}
              >
                {multiple && !entry.is_dir && <input type="checkbox" tabIndex={-1} readOnly checked={isSelected} aria-hidden="true" />}
                {entry.is_dir ? <Folder size={16} className="ws-folder-icon" /> : <FileIcon size={16} className="ws-file-icon" />}
                <span className="ws-ellipsis">{entry.name}</span>
              </div>
            );
          })}
        </div>
        {saveMode && (
          <label className="ws-picker-name">
            <span>{t('pickerFileName')}</span>
            <input data-testid="picker-file-name" value={fileName} onChange={(e) => setFileName(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && finishSave()} />
          </label>
        )}
        <footer className="ws-picker-foot">
          <span className="ws-muted ws-picker-hint">
            {!saveMode && !directoryMode && selected.length > 0 ? t('pickerSelectedCount', { count: selected.length }) : t('pickerKeys')}
          </span>
          <button type="button" className="ws-button" data-testid="picker-cancel" onClick={cancel}>
            {t('cancel')}
          </button>
          <button type="button" className="primary" data-testid="picker-confirm" disabled={!canConfirm} onClick={confirm}>
            {t(saveMode ? 'pickerSave' : directoryMode ? 'pickerChooseFolder' : 'pickerOpen')}
          </button>
        </footer>
      </div>
    </div>
  );
}
