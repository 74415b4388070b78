// The command palette: finds commands, sessions and agents by typing. Its list is built anew
// every time it opens; the sessions and agents join once they are loaded.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Search } from 'lucide-react';
import { useLanguage, translate } from '../i18n';
import { compactThread } from '../context/queries';
import { agentName, roleLabel } from '../inspector/logic';
import { useModalFocus } from '../lib/modalFocus';
import { queryClient } from '../lib/queryClient';
import { sessionApi } from '../session/api';
import { refreshLatestItems } from '../session/threadItems';
import { settingsApi } from '../settings/api';
import { newSession } from '../frame/actions';
import { getUiStore, useUi, type PageId } from '../state/store';
import { FIXED_COMMANDS, filterEntries, moveSelection, type PaletteEntry } from './logic';
import './palette.css';

const ui = () => getUiStore().getState();

/** Compacts the open session's root thread; every way it cannot says so in a toast. */
export async function compactOpenSession(): Promise<void> {
  const sessionId = ui().activeSessionId;
  if (!sessionId) return ui().notify('error', 'noActiveSession');
  let threadId: string | null | undefined;
  try {
    const sessions = await sessionApi.listSessions(200, 0);
    threadId = sessions.find((s) => s.id === sessionId)?.root_thread_id;
  } catch {
    return ui().notify('error', 'failed');
  }
  if (!threadId) return ui().notify('error', 'noActiveSession');
  const thread = threadId;
  await compactThread(sessionId, thread, () => refreshLatestItems(queryClient, thread));
}

function commandRun(id: string, page: PageId | null): () => void {
  // A new session is made as Ctrl+N makes it; opening the session page alone makes none.
  if (id === 'cmd-new-session') return () => void newSession(translate('newChat'), null);
  return page ? () => ui().setPage(page) : () => void compactOpenSession();
}

function fixedEntries(t: typeof translate): PaletteEntry[] {
  return FIXED_COMMANDS.map(({ id, labelKey, page }) => ({
    id,
    label: labelKey === 'MCP' ? 'MCP' : t(labelKey),
    description: t('command'),
    category: t('command'),
    run: commandRun(id, page),
  }));
}

/** The sessions and agents, each list on its own; a failed list adds nothing. */
async function loadListEntries(t: typeof translate): Promise<{ sessions: PaletteEntry[]; agents: PaletteEntry[] }> {
  const [sessions, agents] = await Promise.all([
    sessionApi.listSessions(200, 0).catch(() => []),
    settingsApi.listAgents().catch(() => []),
  ]);
  return {
    sessions: (Array.isArray(sessions) ? sessions : []).map((s) => {
      const preview = (s.preview ?? '').trim();
      return {
        id: `session-${s.id}`,
        label: s.title,
        description: preview || t('sessionCategory'),
        category: t('sessionCategory'),
        searchText: `${s.title} ${preview}`,
        run: () => ui().setActiveSession(s.id),
      };
    }),
    agents: (Array.isArray(agents) ? agents : []).map((a) => ({
      id: `agent-${a.id}`,
      label: agentName(a.name, t),
      description: `${t('agentCategory')} · ${roleLabel(a.role, t)}`,
      category: t('agentCategory'),
      run: () => ui().setPage('models'),
    })),
  };
}

export function CommandPalette() {
  const open = useUi((s) => s.commandPaletteOpen);
  // Mounted only while open, so every opening starts with an empty query and a fresh list.
  return open ? <PaletteDialog /> : null;
}

function PaletteDialog() {
  const { t, language } = useLanguage();
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const [lists, setLists] = useState<{ sessions: PaletteEntry[]; agents: PaletteEntry[]; loaded: boolean }>({ sessions: [], agents: [], loaded: false });
  // Enter pressed while the entry it picks is still on its way: run once the lists are in.
  const enterPending = useRef(false);
  const listRef = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    void loadListEntries(t).then((loaded) => live && setLists({ ...loaded, loaded: true }));
    return () => {
      live = false;
    };
  }, [language]);

  const entries = useMemo(() => [...fixedEntries(t), ...lists.sessions, ...lists.agents], [lists, language]);
  const shown = useMemo(() => filterEntries(entries, query), [entries, query]);
  const close = () => ui().setCommandPaletteOpen(false);
  const runEntry = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    // The palette closes whatever the entry goes on to do.
    close();
    entry.run();
  };

  useModalFocus(dialog, close);

  useEffect(() => {
    listRef.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [selected]);

  useEffect(() => {
    if (!lists.loaded || !enterPending.current) return;
    enterPending.current = false;
    runEntry(shown[selected]);
  }, [lists.loaded]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((i) => moveSelection(i, shown.length, e.key === 'ArrowDown' ? 1 : -1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      // The fixed commands come first, so one already shown keeps its place when the lists
      // arrive; a place beyond them waits for the sessions and agents of the typed text.
      if (shown[selected] || lists.loaded) runEntry(shown[selected]);
      else enterPending.current = true;
    }
  };

  return (
    <div className="backdrop palette-backdrop" data-testid="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div ref={dialog} className="palette" role="dialog" aria-modal="true" aria-label={t('commandPalette')} data-testid="command-palette" onKeyDown={onKeyDown}>
        <div className="palette-search">
          <Search size={16} aria-hidden="true" />
          <input
            data-autofocus
            data-testid="palette-input"
            role="combobox"
            aria-expanded="true"
            aria-controls="palette-list"
            aria-label={t('commandPalette')}
            placeholder={t('paletteSearchPlaceholder')}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
              enterPending.current = false;
            }}
          />
        </div>
        <div className="palette-list" id="palette-list" role="listbox" ref={listRef} data-testid="palette-list">
          {shown.length === 0 ? (
            <p className="palette-empty" data-testid="palette-empty">
              {t('noResults')}
            </p>
          ) : (
            shown.map((entry, i) => (
              <div
                key={entry.id}
                role="option"
                aria-selected={i === selected}
                className={`palette-entry${i === selected ? ' selected' : ''}`}
                data-testid="palette-entry"
                data-entry-id={entry.id}
                onMouseMove={() => i !== selected && setSelected(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => runEntry(entry)}
              >
                <span className="palette-label">{entry.label}</span>
                <span className="palette-description">{entry.description}</span>
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
