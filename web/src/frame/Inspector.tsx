// The inspector frame: tab strip, toolbar and the tab body (slot "inspector:<tab>"), with its
// left edge as a resize separator. The browser tab is the frame's own.
import { useRef, useState, type ComponentType } from 'react';
import {
  ArrowLeft,
  ArrowRight,
  FileDiff,
  FolderTree,
  Gauge,
  GitBranch,
  Globe,
  ListChecks,
  Maximize2,
  MessageSquare,
  Minimize2,
  MoreHorizontal,
  RotateCw,
  SquareTerminal,
  Users,
  X,
} from 'lucide-react';
import { useLanguage } from '../i18n';
import { slotComponent } from '../pages/registry';
import { INSPECTOR_WIDTH } from '../lib/storage';
import { lastPathSegment } from '../lib/path';
import { usePressOutside } from '../lib/dismiss';
import { IconButton } from '../ui/IconButton';
import { useUi, type InspectorTab } from '../state/store';
import { Separator } from './Separator';
import { fittedInspectorWidth } from './resize';
import { useWindowWidth } from './useMainLayout';
import { NARROW_WIDTH } from './actions';
import { InspectorWatcher } from '../inspector/queries';
import { TabButton } from '../ui/ChoiceButton';

const STRIP: readonly InspectorTab[] = ['git', 'terminal', 'browser', 'files', 'session'];
/** The tabs outside the strip, offered by its overflow menu. */
const MORE: readonly InspectorTab[] = ['context', 'tasks', 'subagents', 'diff'];

export const TAB_LABELS: Record<InspectorTab, string> = {
  files: 'files',
  context: 'context',
  session: 'sideChat',
  diff: 'diff',
  tasks: 'tasks',
  subagents: 'subagents',
  browser: 'browser',
  terminal: 'terminal',
  git: 'Git',
};

const TAB_ICONS: Record<InspectorTab, ComponentType<{ size?: number }>> = {
  files: FolderTree,
  context: Gauge,
  session: MessageSquare,
  diff: FileDiff,
  tasks: ListChecks,
  subagents: Users,
  browser: Globe,
  terminal: SquareTerminal,
  git: GitBranch,
};

/** The tabs shown: the fixed five, then the current tab when it is another one. */
export function stripTabs(current: InspectorTab): InspectorTab[] {
  return STRIP.includes(current) ? [...STRIP] : [...STRIP, current];
}

export function Inspector() {
  const { t } = useLanguage();
  const tab = useUi((s) => s.inspectorTab);
  const width = useUi((s) => s.inspectorWidth);
  const maximized = useUi((s) => s.inspectorMaximized);
  const workspacePath = useUi((s) => s.workspacePath);
  const setTab = useUi((s) => s.setInspectorTab);
  const setWidth = useUi((s) => s.setInspectorWidth);
  const setMaximized = useUi((s) => s.setInspectorMaximized);
  const toggle = useUi((s) => s.toggleInspector);
  const [live, setLive] = useState<number | null>(null);
  // Beside the sidebar (in a wide window) and the page, which keeps room for its composer.
  const windowWidth = useWindowWidth();
  const sidebarWidth = useUi((s) => (windowWidth <= NARROW_WIDTH || s.sidebarCollapsed ? 0 : s.sidebarWidth));
  const shownWidth = fittedInspectorWidth(live ?? width, windowWidth, sidebarWidth);
  const label = (id: InspectorTab) => (id === 'git' ? 'Git' : t(TAB_LABELS[id]));
  const Icon = TAB_ICONS[tab];
  const Body = slotComponent(`inspector:${tab}`);
  const showToolbar = tab !== 'browser' && !(tab === 'git' && workspacePath);

  return (
    <aside
      className={`inspector${maximized ? ' maximized' : ''}`}
      style={maximized ? undefined : { width: shownWidth }}
      data-testid="inspector"
      data-tab={tab}
    >
      {!maximized && (
        <Separator
          target="inspector"
          size={shownWidth}
          label={t('resizeInspector')}
          onLive={setLive}
          onCommit={(w) => {
            setLive(null);
            setWidth(w);
          }}
          onDoubleClick={() => setWidth(INSPECTOR_WIDTH.fallback)}
        />
      )}
      <div className="inspector-tabs">
        <div className="inspector-tab-list" role="tablist">
        {stripTabs(tab).map((id) => {
          const TabIcon = TAB_ICONS[id];
          return (
            <TabButton key={id} selected={id === tab} data-testid={`inspector-tab-${id}`} onSelect={() => setTab(id)}>
              <TabIcon size={14} />
              <span>{label(id)}</span>
            </TabButton>
          );
        })}
        </div>
        <MoreTabs label={label} onPick={setTab} />
        <button
          type="button"
          className="icon"
          data-testid="inspector-maximize"
          aria-label={maximized ? t('restoreInspector') : t('maximize')}
          title={maximized ? t('restoreInspector') : t('maximize')}
          onClick={() => setMaximized(!maximized)}
        >
          {maximized ? <Minimize2 size={14} /> : <Maximize2 size={14} />}
        </button>
        <button type="button" className="icon" data-testid="inspector-close" aria-label={t('close')} title={t('close')} onClick={toggle}>
          <X size={14} />
        </button>
      </div>
      {showToolbar && (
        <div className="inspector-toolbar" data-testid="inspector-toolbar">
          <Icon size={14} />
          <span>{label(tab)}</span>
          {tab === 'files' && workspacePath && <span className="muted inspector-folder">{lastPathSegment(workspacePath)}</span>}
        </div>
      )}
      <InspectorWatcher />
      <div className="inspector-body" data-testid="inspector-body">
        {tab === 'browser' ? (
          <BrowserTab />
        ) : tab === 'git' && !workspacePath ? (
          <div className="frame-empty">{t('openWorkspaceToViewGit')}</div>
        ) : Body ? (
          <Body />
        ) : (
          <div className="frame-empty" data-testid="inspector-empty">
            {t('panelNotAvailable')}
          </div>
        )}
      </div>
    </aside>
  );
}

function MoreTabs({ label, onPick }: { label(id: InspectorTab): string; onPick(id: InspectorTab): void }) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  usePressOutside(open, () => setOpen(false), () => [box.current]);
  return (
    <div className="inspector-more" ref={box}>
      <IconButton className="icon" data-testid="inspector-more" aria-haspopup="menu" aria-expanded={open} label={t('moreTabs')} onClick={() => setOpen(!open)}>
        <MoreHorizontal size={14} />
      </IconButton>
      {open && (
        <div className="inspector-more-menu" role="menu">
          {MORE.map((id) => {
            const TabIcon = TAB_ICONS[id];
            return (
              <button
                type="button"
                role="menuitem"
                key={id}
                data-testid={`inspector-more-${id}`}
                onClick={() => {
                  setOpen(false);
                  onPick(id);
                }}
              >
                <TabIcon size={14} />
                <span>{label(id)}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

const LOOPBACK_HOSTS = /^(localhost|.*\.localhost|127(\.\d{1,3}){3}|\[::1\]|0\.0\.0\.0)$/i;

function portOf(protocol: string, port: string): string {
  return port || (protocol === 'https:' ? '443' : '80');
}

/**
 * Only http and https addresses (any case) are loaded into the frame, and never the app's own
 * bridge: a page at its origin would run with the bridge's cookie inside the frame.
 */
export function isLoadableAddress(address: string, bridge: { protocol: string; port: string } = globalThis.location ?? { protocol: 'http:', port: '' }): boolean {
  if (!/^https?:\/\//i.test(address)) return false;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  return !(LOOPBACK_HOSTS.test(url.hostname) && portOf(url.protocol, url.port) === portOf(bridge.protocol, bridge.port));
}

/** Enter: the address (empty means "about:blank") after the current position. */
export function pushAddress(history: readonly string[], index: number, address: string): { history: string[]; index: number } {
  const next = [...history.slice(0, index + 1), address.trim() || 'about:blank'];
  return { history: next, index: next.length - 1 };
}

function BrowserTab() {
  const { t } = useLanguage();
  const [history, setHistory] = useState<string[]>(['about:blank']);
  const [index, setIndex] = useState(0);
  const [input, setInput] = useState('');
  const [reload, setReload] = useState(0);
  const current = history[index];
  const go = (i: number) => {
    setIndex(i);
    setInput(history[i] === 'about:blank' ? '' : history[i]);
  };
  return (
    <div className="browser-tab">
      <div className="browser-bar">
        <button type="button" className="icon" aria-label={t('back')} disabled={index === 0} onClick={() => go(index - 1)}>
          <ArrowLeft size={14} />
        </button>
        <button type="button" className="icon" aria-label={t('forward')} disabled={index >= history.length - 1} onClick={() => go(index + 1)}>
          <ArrowRight size={14} />
        </button>
        <button type="button" className="icon" aria-label={t('refresh')} onClick={() => setReload((n) => n + 1)}>
          <RotateCw size={14} />
        </button>
        <input
          data-testid="browser-address"
          value={input}
          placeholder={t('browserEmptyHint')}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            const next = pushAddress(history, index, input);
            setHistory(next.history);
            setIndex(next.index);
          }}
        />
      </div>
      {isLoadableAddress(current) ? (
        <iframe key={`${index}-${reload}`} title={current} src={current} sandbox="allow-scripts allow-same-origin allow-forms" />
      ) : (
        <div className="frame-empty" data-testid="browser-hint">
          {t('browserEmptyHint')}
        </div>
      )}
    </div>
  );
}
