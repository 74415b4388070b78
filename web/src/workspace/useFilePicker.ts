// The in-page file dialog as data: the folder shown and its listing, the path being typed, the
// highlighted and chosen rows, the file name of a save, the keys of the list, and the answer given
// back to the request.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useLanguage } from '../i18n';
import type { PickerRequest } from '../lib/dialog';
import { failureText, workspaceApi, type DirEntry } from './api';
import { parentFolder } from './logic';
import { folderName } from '../state/recent';

function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

export type FilePickerState = ReturnType<typeof useFilePicker>;

export function useFilePicker(request: PickerRequest) {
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
  const generation = useRef(0);
  // True while a folder is being listed: its answer may still replace what the dialog shows.
  const [listing, setListing] = useState(false);
  // Counts the listings after which the list takes the keyboard.
  const [listFocus, setListFocus] = useState(0);

  // True while the path field holds text the user typed and has not gone to yet.
  const typed = useRef(false);
  // True while the path field has the keyboard: the user is in it, about to type.
  const inPathField = useRef(false);
  // True once the user went to a folder: the first folder, still on its way, is then not shown.
  const moved = useRef(false);

  // `opening` marks the first listing, which must not replace a path the user began typing.
  const navigate = useCallback(async (target: string, opening = false) => {
    if (opening && moved.current) return;
    if (!opening) moved.current = true;
    const mine = ++generation.current;
    setListing(true);
    try {
      const list = await workspaceApi.listDirectory(target);
      if (mine !== generation.current) return;
      const sorted = [...list].sort((a, b) => (a.is_dir === b.is_dir ? a.name.localeCompare(b.name) : a.is_dir ? -1 : 1));
      setDir(target);
      // The path field keeps what the user typed, or is about to type, while the first folder was
      // being listed, and keeps the keyboard: the first folder's rows are shown beside it.
      if (!(opening && (typed.current || inPathField.current))) {
        typed.current = false;
        setPathText(target);
        setListFocus((n) => n + 1);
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
      if (!(opening && (typed.current || inPathField.current))) {
        setPathText(target);
        if (opening) setListFocus((n) => n + 1);
      }
    } finally {
      if (mine === generation.current) setListing(false);
    }
  }, [t]);

  useEffect(() => {
    let start: Promise<string>;
    if (request.kind === 'save' && request.options.defaultPath?.startsWith('/')) {
      start = Promise.resolve(parentFolder(request.options.defaultPath));
    } else {
      start = workspaceApi.homeFolder().then((h) => (typeof h === 'string' && h ? h : '/'), () => '/');
    }
    // The home folder arrives later than a quick user may already have gone elsewhere, even
    // before this effect ran.
    void start.then((target) => navigate(target, true));
  }, [request, navigate]);

  const rows = useMemo(() => (directoryMode ? entries.filter((e) => e.is_dir) : entries), [entries, directoryMode]);

  const typePath = (text: string) => {
    typed.current = true;
    setPathText(text);
  };
  const pathFieldFocus = (focused: boolean) => {
    inPathField.current = focused;
  };
  const goToTyped = () => {
    if (pathText.trim()) void navigate(pathText.trim());
  };
  const goUp = () => {
    if (dir) void navigate(parentFolder(dir));
  };

  const cancel = () => (request.resolve as (v: null) => void)(null);

  const finishOpen = (paths: string[]) => {
    if (request.kind !== 'open' || paths.length === 0) return;
    request.resolve(multiple ? paths : paths[0]);
  };

  const finishSave = () => {
    if (request.kind !== 'save' || listing || !dir || !fileName.trim()) return;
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

  // A single click goes into a folder, names the file of a save, or marks a file to open.
  const clickRow = (entry: DirEntry, index: number) => {
    setHighlight(index);
    if (entry.is_dir) void navigate(entry.path);
    else if (saveMode) setFileName(entry.name);
    else toggle(entry.path);
  };

  // While a folder is being listed nothing is chosen: the folder shown is about to change.
  const confirm = () => {
    if (listing) return;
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
        goUp();
        break;
      default:
        return;
    }
  };

  const title =
    request.options.title ?? t(saveMode ? 'pickerSaveFile' : directoryMode ? 'pickerSelectFolder' : 'pickerSelectFiles');
  const canConfirm = listing ? false : saveMode ? !!fileName.trim() && !!dir : directoryMode ? !!dir && !error : selected.length > 0;

  return {
    directoryMode,
    multiple,
    saveMode,
    title,
    dir,
    listFocus,
    pathText,
    typePath,
    pathFieldFocus,
    listing,
    goToTyped,
    goUp,
    entries,
    rows,
    error,
    highlight,
    selected,
    fileName,
    setFileName,
    clickRow,
    activate,
    onListKey,
    canConfirm,
    confirm,
    finishSave,
    cancel,
  };
}
