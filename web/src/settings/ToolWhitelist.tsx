// The workspace's tool whitelist: the built-in tools, then every running MCP server with one entry
// for all its tools and one per tool. A tick is stored at once, like every other control of the
// settings window, so closing the window never drops one; ticks made while a save is on its way
// are stored together after it.
import { useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Server } from 'lucide-react';
import { useLanguage } from '../i18n';
import { errorSentence } from '../i18n/errors';
import { BUILT_IN_TOOLS, mcpToolParts, toolLabel } from '../i18n/toolNames';
import { mcpApi } from '../mcp/api';
import { getUiStore } from '../state/store';
import { settingsApi } from './api';
import { otherStoredNames, serverGroups, tickWhitelist, type ServerGroup } from './sections';

const WHITELIST_KEY = (workspace: string) => ['tool-whitelist', workspace] as const;

/** How a stored name reads: a server-wide pattern as "every tool of <server>", else as tools read everywhere. */
function storedLabel(name: string, t: (key: string, values?: Record<string, string>) => string): string {
  const mcp = mcpToolParts(name);
  if (mcp && mcp.tool === '*' && mcp.server) return t('whitelistAllServerTools', { server: mcp.server });
  return toolLabel(name);
}

function Tick({ name, label, title, checked, disabled, onChange }: { name: string; label: string; title?: string; checked: boolean; disabled: boolean; onChange(on: boolean): void }) {
  return (
    <li>
      <label title={title}>
        <input type="checkbox" data-testid="whitelist-tool" data-tool={name} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
        <span>{label}</span>
      </label>
    </li>
  );
}

export function ToolWhitelist({ workspace }: { workspace: string }) {
  const { t } = useLanguage();
  const client = useQueryClient();
  const whitelist = useQuery({ queryKey: WHITELIST_KEY(workspace), queryFn: () => settingsApi.getToolWhitelist(workspace) });
  // Only running servers have tools to list; a failure lists none.
  const tools = useQuery({ queryKey: ['whitelist-mcp-tools'], queryFn: mcpApi.listTools, retry: false });
  // The list as the user left it, shown until the store holds it.
  const [draft, setDraft] = useState<string[] | null>(null);
  const latest = useRef<string[] | null>(null);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const ticked = draft ?? whitelist.data ?? [];
  const ready = whitelist.isSuccess;

  const change = (name: string, on: boolean) => {
    const next = tickWhitelist(ticked, name, on);
    setDraft(next);
    latest.current = next;
    queue.current = queue.current.then(async () => {
      // A later tick is on its way: it stores this one with it.
      if (latest.current !== next) return;
      try {
        await settingsApi.setToolWhitelist(workspace, next);
        client.setQueryData(WHITELIST_KEY(workspace), next);
        if (latest.current === next) setDraft(null);
      } catch (error) {
        // What the store holds comes back, and the user is told why the tick did not stay.
        latest.current = null;
        setDraft(null);
        getUiStore().getState().notify('error', `${t('whitelistSaveFailed')} ${errorSentence(error)}`.trim());
        await client.invalidateQueries({ queryKey: WHITELIST_KEY(workspace) });
      }
    });
  };

  const groups: ServerGroup[] = serverGroups(tools.data ?? []);
  // A stored name of no built-in tool or running server stays listed once unticked, so that it
  // can be ticked again while the window is open.
  const seen = useRef<string[]>([]);
  for (const name of [...(whitelist.data ?? []), ...ticked]) if (!seen.current.includes(name)) seen.current.push(name);
  const others = otherStoredNames(seen.current, BUILT_IN_TOOLS, groups);

  return (
    <section className="settings-card" data-testid="settings-whitelist-card">
      <header>
        <div className="settings-row-text">
          <strong>{t('toolWhitelist')}</strong>
          <span className="muted">{t('toolWhitelistDescription')}</span>
        </div>
      </header>
      <ul className="settings-whitelist" data-testid="settings-whitelist" aria-label={t('toolWhitelist')}>
        {[...BUILT_IN_TOOLS, ...others].map((name) => (
          <Tick key={name} name={name} label={storedLabel(name, t)} checked={ticked.includes(name)} disabled={!ready} onChange={(on) => change(name, on)} />
        ))}
      </ul>
      {groups.map((group) => {
        const all = ticked.includes(group.pattern);
        return (
          <div key={group.serverId} className="settings-whitelist-server" data-testid="whitelist-server" data-server={group.serverId}>
            <div className="settings-whitelist-server-name">
              <Server size={13} aria-hidden="true" />
              <strong>{group.serverName}</strong>
            </div>
            <ul className="settings-whitelist" aria-label={group.serverName}>
              <Tick name={group.pattern} label={t('whitelistAllServerTools', { server: group.serverName })} checked={all} disabled={!ready} onChange={(on) => change(group.pattern, on)} />
              {group.tools.map((tool) => (
                // Covered by the entry for all the server's tools while that is ticked.
                <Tick key={tool.key} name={tool.key} label={tool.name} title={tool.description || undefined} checked={all || ticked.includes(tool.key)} disabled={!ready || all} onChange={(on) => change(tool.key, on)} />
              ))}
            </ul>
          </div>
        );
      })}
      {groups.length === 0 && (
        <div className="settings-whitelist-hint" data-testid="whitelist-mcp-hint">
          <span className="muted">{t('whitelistMcpHint')}</span>
          <button type="button" className="link" data-testid="whitelist-open-integrations" onClick={() => getUiStore().getState().requestSettingsSection('connectors')}>
            {t('whitelistOpenIntegrations')}
          </button>
        </div>
      )}
    </section>
  );
}
