// One terminal view: the emulator's screen under a title naming the shell and its folder, and a
// context menu to copy, paste and clear.
import { useRef, useState, type MouseEvent, type RefObject } from 'react';
import type { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useLanguage } from '../i18n';
import { useDismiss } from '../lib/dismiss';
import { useTerminalSession } from './useTerminalSession';
import './terminal.css';

/** The key Ctrl+L: the shell clears its screen. */
const CTRL_L = '\x0c';

type MenuPlace = { x: number; y: number; canCopy: boolean };

function copySelection(term: Terminal): void {
  term.textarea?.focus();
  void navigator.clipboard.writeText(term.getSelection()).catch(() => undefined);
}

async function paste(term: Terminal): Promise<void> {
  if (!term.textarea) return;
  let text = '';
  try {
    text = await navigator.clipboard.readText();
  } catch {
    return;
  }
  if (!text) return;
  try {
    term.paste(text);
  } catch {
    term.input(text);
  }
}

export default function TerminalView() {
  const { t } = useLanguage();
  const container = useRef<HTMLDivElement>(null);
  const { terminal, title } = useTerminalSession(container);
  const [menu, setMenu] = useState<MenuPlace | null>(null);

  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY, canCopy: terminal.current?.hasSelection() ?? false });
  };

  return (
    <div className="term-view" data-testid="terminal-view" onContextMenu={onContextMenu}>
      <div className="term-toolbar" data-testid="terminal-title">
        {title ?? t('terminal')}
      </div>
      <div className="term-screen" ref={container} tabIndex={0} aria-label={t('terminalInput')} data-testid="terminal-screen" />
      {menu && <TerminalMenu place={menu} terminal={terminal} onClose={() => setMenu(null)} />}
    </div>
  );
}

function TerminalMenu({ place, terminal, onClose }: { place: MenuPlace; terminal: RefObject<Terminal | null>; onClose: () => void }) {
  const { t } = useLanguage();
  const menuRef = useRef<HTMLDivElement>(null);
  useDismiss(true, onClose, () => [menuRef.current]);
  const run = (action: (term: Terminal) => void | Promise<void>) => () => {
    onClose();
    const term = terminal.current;
    if (term) void action(term);
  };
  return (
    <div ref={menuRef} className="ws-menu ws-context-menu" role="menu" style={{ left: Math.min(place.x, window.innerWidth - 220), top: Math.min(place.y, window.innerHeight - 140) }} data-testid="terminal-menu">
      <button type="button" role="menuitem" className="ws-menu-row" disabled={!place.canCopy} data-testid="terminal-copy" onClick={run(copySelection)}>
        {t('copySelection')}
      </button>
      <button type="button" role="menuitem" className="ws-menu-row" disabled={!terminal.current?.textarea} data-testid="terminal-paste" onClick={run(paste)}>
        {t('paste')}
      </button>
      <button type="button" role="menuitem" className="ws-menu-row" data-testid="terminal-clear" onClick={run((term) => term.input(CTRL_L))}>
        {t('clearTerminal')}
      </button>
    </div>
  );
}
