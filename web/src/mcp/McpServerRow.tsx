// One configured server: its state and actions, and on demand its target, tools and activity log.
import { ChevronDown, ChevronRight, Circle } from 'lucide-react';
import { useLanguage } from '../i18n';
import { LOG_SHOWN, isHttp, serverTarget, toolLine, type McpServer } from './logic';
import type { McpPanelState } from './useMcpPanel';

export function McpServerRow({ server, panel }: { server: McpServer; panel: McpPanelState }) {
  const { t } = useLanguage();
  const { tools, expanded, setExpanded, confirming, setConfirming, busy, logs, act, remove } = panel;
  const on = server.connected === true;
  const own = tools.filter((tool) => tool.server_id === server.id);
  const open = expanded === server.id;
  const lines = logs[server.id] ?? [];
  return (
    <li className="mcp-server" data-testid="mcp-server" data-name={server.name} data-running={on}>
      <div className="mcp-server-row">
        <Circle size={10} className={`mcp-status${on ? ' on' : ''}`} aria-label={on ? t('running') : t('notRunning')} />
        <strong>{server.name}</strong>
        <span className="pill">{isHttp(server) ? t('transportHttp') : t('transportStdio')}</span>
        {server.confirm_required && (
          <span className="pill" data-testid="mcp-needs-confirmation">
            {t('mcpNeedsConfirmation')}
          </span>
        )}
        <span className="mcp-server-spacer" />
        {confirming === server.id ? (
          <span className="mcp-confirm" data-testid="mcp-confirm">
            {t('confirmDeleteServer')}
            <button type="button" onClick={() => setConfirming(null)}>
              {t('cancel')}
            </button>
            <button type="button" className="danger" data-testid="mcp-confirm-remove" onClick={() => void remove(server.id)}>
              {t('confirm')}
            </button>
          </span>
        ) : (
          <>
            {on ? (
              <button type="button" data-testid="mcp-stop" disabled={busy === server.id} onClick={() => void act(server, 'stop')}>
                {t('stopServer')}
              </button>
            ) : (
              <button type="button" data-testid="mcp-start" disabled={busy === server.id} onClick={() => void act(server, 'start')}>
                {t('startServer')}
              </button>
            )}
            <button type="button" data-testid="mcp-remove" onClick={() => setConfirming(server.id)}>
              {t('removeServer')}
            </button>
          </>
        )}
        <button
          type="button"
          className="icon"
          data-testid="mcp-details"
          aria-expanded={open}
          aria-label={open ? t('hideDetails') : t('showDetails')}
          title={open ? t('hideDetails') : t('showDetails')}
          onClick={() => setExpanded(open ? null : server.id)}
        >
          {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        </button>
      </div>
      {open && (
        <div className="mcp-server-details" data-testid="mcp-server-details">
          <code>{serverTarget(server)}</code>
          <span className="muted">{t('environmentVariables', { count: Object.keys(server.env ?? {}).length })}</span>
          <span className="muted" data-testid="mcp-tool-count">{t('toolCount', { count: own.length })}</span>
          {own.length === 0 ? (
            <p className="muted">{t('noToolsDiscovered')}</p>
          ) : (
            <ul className="mcp-tools" data-testid="mcp-tools">
              {own.map((tool) => (
                <li key={tool.name}>{toolLine(tool, server.name)}</li>
              ))}
            </ul>
          )}
          <h4>{t('activityLog')}</h4>
          {lines.length === 0 ? (
            <p className="muted">{t('noLogs')}</p>
          ) : (
            <ul className="mcp-log" data-testid="mcp-log">
              {lines.slice(-LOG_SHOWN).map((line, i) => (
                <li key={i}>{line}</li>
              ))}
            </ul>
          )}
        </div>
      )}
    </li>
  );
}
