// The in-page file and folder dialog, shown when no native window hosts the page. It browses
// with list_directory from the home folder and resolves the request of lib/dialog with the same
// shapes the native chooser gives: a path, a list of paths, or null when cancelled.
import { useEffect, useRef } from 'react';
import { useStore } from 'zustand';
import { ArrowUp, File as FileIcon, Folder } from 'lucide-react';
import { useLanguage } from '../i18n';
import { pickerRequests, type PickerRequest } from '../lib/dialog';
import { useFilePicker, type FilePickerState } from './useFilePicker';
import './workspace.css';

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
  const picker = useFilePicker(request);
  const { saveMode, directoryMode, title, dir, selected, cancel } = picker;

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
      <div
        className="ws-picker"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        aria-busy={picker.listing}
        data-testid="file-picker"
        data-mode={saveMode ? 'save' : directoryMode ? 'directory' : 'files'}
        data-folder={dir ?? undefined}
      >
        <header className="ws-picker-head">
          <h2>{title}</h2>
        </header>
        <form
          className="ws-picker-path"
          onSubmit={(e) => {
            e.preventDefault();
            picker.goToTyped();
          }}
        >
          <button type="button" className="ws-icon-button" data-testid="picker-up" title={t('pickerUp')} aria-label={t('pickerUp')} disabled={!dir || dir === '/'} onClick={picker.goUp}>
            <ArrowUp size={16} />
          </button>
          <input
            aria-label={t('pickerPath')}
            data-testid="picker-path"
            value={picker.pathText}
            onChange={(e) => picker.typePath(e.target.value)}
            onFocus={() => picker.pathFieldFocus(true)}
            onBlur={() => picker.pathFieldFocus(false)}
            spellCheck={false}
          />
          <button type="submit" className="ws-button">{t('pickerGo')}</button>
        </form>
        {picker.error && (
          <p className="ws-error" role="alert" data-testid="picker-error">
            {picker.error}
          </p>
        )}
        <PickerList picker={picker} />
        {saveMode && (
          <label className="ws-picker-name">
            <span>{t('pickerFileName')}</span>
            <input data-testid="picker-file-name" value={picker.fileName} onChange={(e) => picker.setFileName(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && picker.finishSave()} />
          </label>
        )}
        <footer className="ws-picker-foot">
          <span className="ws-muted ws-picker-hint">
            {!saveMode && !directoryMode && selected.length > 0 ? t('pickerSelectedCount', { count: selected.length }) : t('pickerKeys')}
          </span>
          <button type="button" className="ws-button" data-testid="picker-cancel" onClick={cancel}>
            {t('cancel')}
          </button>
          <button type="button" className="primary" data-testid="picker-confirm" disabled={!picker.canConfirm} onClick={picker.confirm}>
            {t(saveMode ? 'pickerSave' : directoryMode ? 'pickerChooseFolder' : 'pickerOpen')}
          </button>
        </footer>
      </div>
    </div>
  );
}

/** The folder's rows as a list box that keeps the keyboard and its highlighted row in view. */
function PickerList({ picker }: { picker: FilePickerState }) {
  const { t } = useLanguage();
  const { rows, entries, error, highlight, selected, multiple, listFocus } = picker;
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    listRef.current?.focus();
  }, [listFocus]);

  useEffect(() => {
    listRef.current?.querySelector('[data-highlighted=true]')?.scrollIntoView({ block: 'nearest' });
  }, [highlight]);

  return (
    <div
      className="ws-picker-list"
      role="listbox"
      aria-multiselectable={multiple || undefined}
      aria-activedescendant={rows[highlight] ? `picker-row-${highlight}` : undefined}
      tabIndex={0}
      ref={listRef}
      onKeyDown={picker.onListKey}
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
            onClick={() => picker.clickRow(entry, i)}
            onDoubleClick={() => !entry.is_dir && picker.activate(entry)}
          >
            {multiple && !entry.is_dir && <input type="checkbox" tabIndex={-1} readOnly checked={isSelected} aria-hidden="true" />}
            {entry.is_dir ? <Folder size={16} className="ws-folder-icon" /> : <FileIcon size={16} className="ws-file-icon" />}
            <span className="ws-ellipsis">{entry.name}</span>
          </div>
        );
      })}
    </div>
  );
}
