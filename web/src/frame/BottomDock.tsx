// The bottom dock under the main view: its one tab is the terminal, labelled with the workspace
// folder (else the home folder). The body is the terminal screen's "inspector:terminal" slot (the
// same terminal view the inspector shows), or the frame's empty state until that screen exists.
import { useEffect, useRef, useState } from 'react';
import { ChevronDown, Plus, SquareTerminal } from 'lucide-react';
import { useLanguage } from '../i18n';
import { slotComponent } from '../pages/registry';
import { useUi } from '../state/store';
import { workspaceApi } from '../workspace/api';
import { Separator } from './Separator';

export const DOCK_DOUBLE_CLICK_HEIGHT = 220;

export function BottomDock() {
  const { t } = useLanguage();
  const height = useUi((s) => s.bottomDockHeight);
  const setHeight = useUi((s) => s.setBottomDockHeight);
  const toggle = useUi((s) => s.toggleBottomPanel);
  const showTerminal = useUi((s) => s.setActiveBottomTab);
  const folder = useUi((s) => s.workspacePath);
  const [home, setHome] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    workspaceApi.homeFolder().then(
      (path) => live && typeof path === 'string' && setHome(path.replace(/[\\/]+$/, '') || null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const [live, setLive] = useState<number | null>(null);
  const ref = useRef<HTMLElement>(null);
  const Body = slotComponent('inspector:terminal');
  return (
    <section className="bottom-dock" ref={ref} style={{ height: live ?? height }} data-testid="bottom-dock">
      <Separator
        target="dock"
        size={live ?? height}
        label={t('resizeDock')}
        origin={() => ({ left: 0, bottom: ref.current?.getBoundingClientRect().bottom ?? window.innerHeight })}
        onLive={setLive}
        onCommit={(h) => {
          setLive(null);
          setHeight(h, window.innerHeight);
        }}
        onDoubleClick={() => setHeight(DOCK_DOUBLE_CLICK_HEIGHT, window.innerHeight)}
      />
      <div className="dock-tabs" role="tablist">
        <button type="button" role="tab" aria-selected className="active" data-testid="dock-tab" title={folder || home || t('terminal')}>
          <SquareTerminal size={14} />
          <span>{folder || home || t('terminal')}</span>
        </button>
        <button type="button" className="icon" aria-label={t('terminal')} title={t('terminal')} data-testid="dock-new-terminal" onClick={() => showTerminal('terminal')}>
          <Plus size={14} />
        </button>
        <span className="inspector-tabs-spacer" />
        <button type="button" className="icon" aria-label={t('close')} title={t('close')} data-testid="dock-close" onClick={toggle}>
          <ChevronDown size={14} />
        </button>
      </div>
      <div className="dock-body">{Body ? <Body /> : <div className="frame-empty">{t('panelNotAvailable')}</div>}</div>
    </section>
  );
}
