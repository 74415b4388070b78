// The editor workbench: open files as tabs, the code editor, the image preview and the read-only
// comparison of a file with its last committed version. Loaded on demand (it brings the
// code-editor component), on the editor page and in the inspector's files tab.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { FilePlus, FolderOpen, PanelRight, Save, SquareTerminal, X } from 'lucide-react';
import { fileUrl } from '../bridge';
import { useLanguage } from '../i18n';
import { saveDialog } from '../lib/dialog';
import { errorSentence } from '../i18n/errors';
import { lastPathSegment } from '../lib/path';
import { getUiStore, useUi, type EditorTab } from '../state/store';
import { IconButton } from '../ui/IconButton';
import { openFolder } from '../workspace/workspaceOps';
import { editorApi } from './api';
import { breadcrumbTrail, collapsedTrail, CRUMB_GAP, imageSource, isImagePath, isUntitled, untitledName } from './logic';
import { languageName } from '../lib/language';
import { applyEditorTheme, monaco } from './monaco';
import './editor.css';

type SaveState = 'idle' | 'saving' | 'failed';

function useDarkPage(): boolean {
  const [dark, setDark] = useState(() => document.documentElement.classList.contains('dark'));
  useEffect(() => {
    const observer = new MutationObserver(() => setDark(document.documentElement.classList.contains('dark')));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'data-accent'] });
    return () => observer.disconnect();
  }, []);
  return dark;
}

/** The inspector button opens the inspector on the context tab, or closes it when it is open. */
function showInspector(): void {
  const s = getUiStore().getState();
  if (s.inspectorCollapsed) s.setInspectorTab('context');
  else s.toggleInspector();
}

/** Where a new file is saved first: the workspace folder with the tab's name, else the name. */
function defaultSavePath(name: string): string {
  const folder = getUiStore().getState().workspacePath;
  return folder ? `${folder.replace(/[/\\]+$/, '')}/${name}` : name;
}

/**
 * Writes the active tab. A tab that was never saved asks where first (cancel writes nothing and
 * leaves the tab as it was); the chosen file becomes the tab.
 */
async function saveTab(tab: EditorTab, setState: (s: SaveState) => void): Promise<void> {
  let path = tab.path;
  if (isUntitled(path)) {
    let chosen: string | null;
    try {
      chosen = await saveDialog({ defaultPath: defaultSavePath(tab.name) });
    } catch (error) {
      getUiStore().getState().notify('error', errorSentence(error) || 'failed');
      return;
    }
    if (!chosen) return;
    path = chosen;
  }
  const text = tab.content;
  setState('saving');
  try {
    await editorApi.writeFile(path, text);
  } catch (error) {
    setState('failed');
    getUiStore().getState().notify('error', errorSentence(error) || 'failed');
    return;
  }
  const s = getUiStore().getState();
  if (path !== tab.path) s.renameTab(tab.id, path, lastPathSegment(path));
  s.markTabClean(path !== tab.path ? path : tab.id, text);
  setState('idle');
}

export default function Workbench({ compact = false }: { compact?: boolean }) {
  const { t } = useLanguage();
  const tabs = useUi((s) => s.editorTabs);
  const activeId = useUi((s) => s.activeTabId);
  const diffOpen = useUi((s) => s.diffReviewOpen);
  const diffPath = useUi((s) => s.diffReviewFilePath);
  const active = tabs.find((tab) => tab.id === activeId) ?? null;
  const [saveState, setSaveState] = useState<SaveState>('idle');
  const [caret, setCaret] = useState({ line: 1, column: 1 });
  const saving = saveState === 'saving';
  const activeRef = useRef(active);
  activeRef.current = active;
  const savingRef = useRef(saving);
  savingRef.current = saving;

  // The state returns to saved when another tab is shown or the shown one changes.
  useEffect(() => setSaveState('idle'), [activeId, active?.isDirty, active?.cursor]);

  const showsCode = !!active && !(diffOpen && diffPath) && !isImagePath(active.path);
  const save = () => {
    const tab = activeRef.current;
    if (tab && !savingRef.current) void saveTab(tab, setSaveState);
  };

  // Ctrl+S / Cmd+S anywhere in the page while a code editor is shown.
  useEffect(() => {
    if (!showsCode) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's') {
        e.preventDefault();
        save();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [showsCode]);

  if (tabs.length === 0 && !(diffOpen && diffPath)) return <EmptyState />;

  const stateText = saveState === 'saving' ? t('saving') : saveState === 'failed' ? t('failed') : active?.isDirty ? t('unsaved') : t('savedChanges');

  return (
    <div className={`ed-workbench${compact ? ' compact' : ''}`} data-testid="editor-workbench">
      <div className="ed-context">
        <Breadcrumb path={active?.path ?? null} />
        <span className={`ed-save-state${saveState === 'failed' ? ' failed' : ''}`} data-testid="editor-save-state" data-state={saveState === 'idle' ? (active?.isDirty ? 'unsaved' : 'saved') : saveState}>
          {stateText}
        </span>
        <IconButton className="ed-icon" data-testid="editor-save" disabled={!active || saving} label={t('save')} onClick={save}>
          <Save size={15} />
        </IconButton>
        <IconButton className="ed-icon" data-testid="editor-inspector" label={t('inspector')} onClick={showInspector}>
          <PanelRight size={15} />
        </IconButton>
        <IconButton className="ed-icon" data-testid="editor-terminal" label={t('openTerminal')} onClick={() => getUiStore().getState().setInspectorTab('terminal')}>
          <SquareTerminal size={15} />
        </IconButton>
      </div>
      <div className="ed-tabs" role="tablist" data-testid="editor-tabs">
        {tabs.map((tab) => (
          <div key={tab.id} className={`ed-tab${tab.id === activeId ? ' active' : ''}`} data-testid="editor-tab" data-path={tab.path} data-dirty={tab.isDirty}>
            <button type="button" role="tab" aria-selected={tab.id === activeId} className="ed-tab-name" title={tab.path} onClick={() => getUiStore().getState().setActiveTab(tab.id)}>
              <span className="ed-ellipsis">{tab.name}</span>
              {tab.isDirty && <span className="ed-dirty" data-testid="editor-tab-dirty" aria-label={t('unsaved')} />}
            </button>
            <button type="button" className="ed-tab-close" aria-label={`${t('close')} ${tab.name}`} title={t('close')} onClick={() => getUiStore().getState().closeTab(tab.id)}>
              <X size={12} />
            </button>
          </div>
        ))}
      </div>
      <div className="ed-content" data-testid="editor-content">
        {diffOpen && diffPath ? (
          <DiffReview key={diffPath} path={diffPath} />
        ) : active && isImagePath(active.path) ? (
          <ImagePreview key={active.id} tab={active} />
        ) : active ? (
          <CodeEditor key={active.id} tab={active} onCaret={setCaret} />
        ) : null}
      </div>
      {active && (
        <div className="ed-status" data-testid="editor-status">
          <span data-testid="editor-language">{languageName(active.language) ?? t('plainText')}</span>
          <span data-testid="editor-caret">{t('editorCaret', { line: caret.line, column: caret.column })}</span>
          <span>UTF-8</span>
          <span>LF</span>
          <span>{t('editorIndentSpaces', { count: 2 })}</span>
        </div>
      )}
    </div>
  );
}

/**
 * Where the active file lies: the project's name and the folders below it down to the file. A
 * path too long for the bar gives up its leading folders to one "…", whole names at a time, so no
 * name is ever shown cut in the middle; the whole path is the tooltip.
 */
function Breadcrumb({ path }: { path: string | null }) {
  const { t } = useLanguage();
  const workspace = useUi((s) => s.workspacePath);
  const trail = path ? breadcrumbTrail(path, workspace) : [];
  const key = trail.join('\u0000');
  const navRef = useRef<HTMLElement>(null);
  const [hidden, setHidden] = useState(0);
  const [width, setWidth] = useState(0);

  useEffect(() => {
    const nav = navRef.current;
    if (!nav || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(nav.clientWidth));
    observer.observe(nav);
    return () => observer.disconnect();
  }, []);
  // Start again from the whole trail whenever it or the room changes, then give up parts until it fits.
  useLayoutEffect(() => setHidden(0), [key, width]);
  useLayoutEffect(() => {
    const nav = navRef.current;
    const last = nav?.querySelector<HTMLElement>('.ed-crumb.last .ed-crumb-name');
    const cut = !!nav && (nav.scrollWidth > nav.clientWidth + 1 || (!!last && last.scrollWidth > last.clientWidth + 1));
    if (cut && hidden < trail.length - 1) setHidden(hidden + 1);
  });

  const shown = collapsedTrail(trail, hidden);
  return (
    <nav ref={navRef} className="ed-breadcrumb" aria-label={t('workspace')} title={path ?? undefined} data-testid="editor-breadcrumb" data-hidden={hidden}>
      {shown.length === 0 && <span className="ed-crumb">{t('workspace')}</span>}
      {shown.map((segment, i) => (
        <span key={i} className={`ed-crumb${i === shown.length - 1 ? ' last' : ''}${segment === CRUMB_GAP ? ' gap' : ''}`}>
          {i > 0 && <span className="ed-crumb-sep">›</span>}
          <span className="ed-crumb-name">{segment}</span>
        </span>
      ))}
    </nav>
  );
}

function EmptyState() {
  const { t } = useLanguage();
  return (
    <div className="ed-empty" data-testid="editor-empty">
      <h2>{t('editorEmptyTitle')}</h2>
      <p className="ed-muted">{t('editorEmptyDescription')}</p>
      <div className="ed-empty-actions">
        <button
          type="button"
          className="primary"
          data-testid="editor-open-workspace"
          onClick={() => void openFolder()}
        >
          <FolderOpen size={15} />
          {t('openWorkspace')}
        </button>
        <button
          type="button"
          data-testid="editor-new-file"
          onClick={() => {
            const name = untitledName(Date.now());
            getUiStore().getState().openTab({ id: name, path: name, name, content: '', originalContent: '', isDirty: false, language: 'plaintext' });
          }}
        >
          <FilePlus size={15} />
          {t('newFile')}
        </button>
      </div>
    </div>
  );
}

const EDITOR_FONT = 'JetBrains Mono, Menlo, monospace';

function CodeEditor({ tab, onCaret }: { tab: EditorTab; onCaret: (caret: { line: number; column: number }) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const dark = useDarkPage();

  useEffect(() => {
    if (!host.current) return;
    applyEditorTheme(dark);
    const model = monaco.editor.createModel(tab.content, tab.language);
    const editor = monaco.editor.create(host.current, {
      model,
      fontSize: 13,
      fontFamily: EDITOR_FONT,
      lineHeight: 20,
      minimap: { enabled: false },
      scrollBeyondLastLine: false,
      renderWhitespace: 'selection',
      tabSize: 2,
      automaticLayout: true,
    });
    editorRef.current = editor;
    const id = tab.id;
    const changes = model.onDidChangeContent(() => getUiStore().getState().updateTabContent(id, model.getValue()));
    const moves = editor.onDidChangeCursorPosition((e) => onCaret({ line: e.position.lineNumber, column: e.position.column }));
    const p = editor.getPosition();
    onCaret({ line: p?.lineNumber ?? 1, column: p?.column ?? 1 });
    return () => {
      changes.dispose();
      moves.dispose();
      editor.dispose();
      model.dispose();
      editorRef.current = null;
    };
    // One editor per tab: the tab's text is read once, later edits come from the editor itself.
  }, []);

  useEffect(() => {
    applyEditorTheme(dark);
  }, [dark]);

  // The caret asked for (on mount, and whenever the tab is opened again at a line).
  useEffect(() => {
    const editor = editorRef.current;
    if (!editor || !tab.cursor) return;
    const position = { lineNumber: tab.cursor.line, column: tab.cursor.column };
    editor.setPosition(position);
    editor.revealLineInCenter(position.lineNumber);
    editor.focus();
  }, [tab.cursor]);

  return <div className="ed-code" ref={host} data-testid="code-editor" data-language={tab.language} />;
}

function ImagePreview({ tab }: { tab: EditorTab }) {
  const { t } = useLanguage();
  const [failed, setFailed] = useState(false);
  const src = imageSource(tab.path, tab.content, fileUrl);
  return (
    <div className="ed-image" data-testid="image-preview">
      <div className="ed-image-head">
        <strong>{tab.name}</strong>
        <span className="ed-muted ed-path">{tab.path}</span>
      </div>
      <div className="ed-image-body">
        {failed ? (
          <div className="ed-image-failed" data-testid="image-unavailable">
            <p>{t('previewUnavailable')}</p>
            <p className="ed-muted ed-path">{tab.path}</p>
          </div>
        ) : (
          <img src={src} alt={tab.name} data-testid="image-preview-img" onError={() => setFailed(true)} />
        )}
      </div>
      <div className="ed-image-foot ed-muted">
        <span>{t('imagePreview')}</span>
        <span>{tab.isDirty ? t('unsaved') : t('readOnly')}</span>
      </div>
    </div>
  );
}

/** Both sides of the review: the file and its committed version (empty when there is none). */
async function loadDiffSides(path: string): Promise<{ original: string; modified: string }> {
  let modified: string;
  try {
    const text = await editorApi.readFile(path);
    modified = typeof text === 'string' ? text : '';
  } catch {
    return { original: '', modified: '' };
  }
  try {
    // The repository is looked for from the file's folder up to the workspace folder, never above it.
    const folder = getUiStore().getState().workspacePath ?? path;
    const committed = await editorApi.committedFile(folder, path);
    return { original: typeof committed === 'string' ? committed : '', modified };
  } catch {
    // An untracked file or a folder outside a repository: the whole file is new.
    return { original: '', modified };
  }
}

function DiffReview({ path }: { path: string }) {
  const { t } = useLanguage();
  const host = useRef<HTMLDivElement>(null);
  const [sides, setSides] = useState<{ original: string; modified: string } | null>(null);
  const dark = useDarkPage();

  useEffect(() => {
    let live = true;
    void loadDiffSides(path).then((s) => live && setSides(s));
    return () => {
      live = false;
    };
  }, [path]);

  useEffect(() => {
    if (!sides || !host.current) return;
    applyEditorTheme(dark);
    const original = monaco.editor.createModel(sides.original, 'plaintext');
    const modified = monaco.editor.createModel(sides.modified, 'plaintext');
    const diff = monaco.editor.createDiffEditor(host.current, {
      readOnly: true,
      originalEditable: false,
      renderSideBySide: true,
      useInlineViewWhenSpaceIsLimited: false,
      fontSize: 13,
      fontFamily: EDITOR_FONT,
      automaticLayout: true,
      minimap: { enabled: false },
      scrollBeyondLastLine: false,
    });
    diff.setModel({ original, modified });
    return () => {
      diff.dispose();
      original.dispose();
      modified.dispose();
    };
  }, [sides]);

  useEffect(() => {
    applyEditorTheme(dark);
  }, [dark]);

  if (!sides) {
    return (
      <div className="ed-loading" data-testid="diff-loading">
        {t('loadingDiff')}
      </div>
    );
  }
  return <div className="ed-code" ref={host} data-testid="diff-review" data-path={path} />;
}
