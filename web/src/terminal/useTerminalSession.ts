// One terminal's session as data: an emulator bound to one shell session of the native side. The
// session is created after both event subscriptions exist (so no output is lost), gets every
// keystroke and grid change as it happens, and ends when the view goes or the workspace folder
// changes.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { Terminal, type IDisposable } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { listen } from '../bridge';
import { translate } from '../i18n';
import { shellApi } from '../lib/api';
import { errorSentence } from '../i18n/errors';
import { useUi } from '../state/store';
import { documentTerminalTheme, isWebAddress } from './theme';
import { markTerminalViewUsed, registerTerminalView } from '../lib/terminalViews';
import { terminalApi } from './api';
import { orderedSender } from './ordered';

function isDockToggle(e: KeyboardEvent): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.code === 'KeyJ' || e.key.toLowerCase() === 'j');
}

let terminalCount = 0;
/** "term-1", "term-2", … for every view of this page load; never reused. */
export function nextTerminalId(): string {
  terminalCount += 1;
  return `term-${terminalCount}`;
}

const YELLOW = '\x1b[33m';
const RED = '\x1b[31m';
const RESET = '\x1b[0m';

function openAddress(uri: string): void {
  if (!isWebAddress(uri)) return;
  void shellApi.openPath(uri).catch(() => undefined);
}

/**
 * Opens an emulator in `container` with a new shell session in the workspace folder; gives the
 * emulator (null while none is open) and the title naming the shell and its folder once known.
 */
export function useTerminalSession(container: RefObject<HTMLDivElement | null>) {
  const folder = useUi((s) => s.workspacePath);
  const terminal = useRef<Terminal | null>(null);
  const [title, setTitle] = useState<string | null>(null);

  useEffect(() => {
    const el = container.current;
    if (!el) return;
    const id = nextTerminalId();
    let closed = false;
    setTitle(null);
    const term = new Terminal({
      fontSize: 13,
      fontFamily: 'JetBrains Mono, Menlo, monospace',
      lineHeight: 1.25,
      cursorBlink: true,
      scrollback: 3000,
      allowTransparency: true,
      theme: documentTerminalTheme(),
      // OSC 8 hyperlinks open like the detected ones: web addresses only.
      linkHandler: { activate: (_event, uri) => openAddress(uri), allowNonHttpProtocols: false },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon((_event, uri) => openAddress(uri)));
    // Ctrl+J shows and hides the dock wherever the focus is, the terminal included: the shell
    // gets no line feed from it (Enter sends the same), the window's key handler gets the key.
    term.attachCustomKeyEventHandler((e) => !isDockToggle(e));
    term.open(el);
    fit.fit();
    term.focus();
    terminal.current = term;
    // What a sent message attaches as terminal output: the lines of the view used last.
    const unregister = registerTerminalView(id, () => {
      const buffer = term.buffer.active;
      const lines: string[] = [];
      for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? '');
      return lines;
    });
    const onFocus = () => markTerminalViewUsed(id);
    term.textarea?.addEventListener('focus', onFocus);
    el.dataset.terminalId = id;

    // Write and resize failures are ignored: a session that has ended refuses them.
    const write = orderedSender<string>((data) => terminalApi.write(id, data), (a, b) => a + b);
    const resize = orderedSender<{ cols: number; rows: number }>((size) => terminalApi.resize(id, size), (_a, b) => b);
    const disposables: IDisposable[] = [
      term.onData((data) => {
        if (closed) return;
        markTerminalViewUsed(id);
        write(data);
      }),
      term.onResize(({ cols, rows }) => {
        if (!closed) resize({ cols, rows });
      }),
    ];
    const observer = new ResizeObserver(() => {
      if (!closed && term.element?.isConnected) fit.fit();
    });
    observer.observe(el);
    // The colours follow the root's theme class and accent.
    const themeWatch = new MutationObserver(() => {
      term.options.theme = documentTerminalTheme();
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'data-accent'] });

    const unsubscribers: Array<() => void> = [];
    const keep = (unsubscribe: () => void) => (closed ? unsubscribe() : unsubscribers.push(unsubscribe));
    const output = listen(`pty-output-${id}`, (payload) => {
      const data = (payload as { data?: unknown } | null)?.data;
      if (!closed && typeof data === 'string') term.write(data);
    });
    const exit = listen(`pty-exit-${id}`, () => {
      if (!closed) term.write(`\r\n${YELLOW}[${translate('terminalExited')}]${RESET}\r\n`);
    });
    output.then(keep, () => undefined);
    exit.then(keep, () => undefined);
    Promise.all([output, exit])
      .then(() => {
        if (closed) return undefined;
        const args = folder ? { id, cwd: folder, cols: term.cols, rows: term.rows } : { id, cols: term.cols, rows: term.rows };
        return terminalApi.create(args).then((created) => {
          if (closed) return;
          const where = created.cwd || folder;
          setTitle(where ? `${created.shell ?? ''} — ${where}` : created.shell ?? '');
        });
      })
      .catch((error: unknown) => {
        if (!closed) term.write(`${RED}${translate('terminalSpawnFailed')}: ${errorSentence(error)}${RESET}\r\n`);
      });

    return () => {
      closed = true;
      for (const d of disposables) d.dispose();
      observer.disconnect();
      themeWatch.disconnect();
      for (const unsubscribe of unsubscribers) unsubscribe();
      void terminalApi.kill(id).catch(() => undefined);
      term.textarea?.removeEventListener('focus', onFocus);
      unregister();
      terminal.current = null;
      term.dispose();
    };
  }, [folder]);

  return { terminal, title };
}
