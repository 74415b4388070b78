// The question before the first start of a server that came from a workspace's .mcp.json: the
// exact command line (or address) it will run, as written, and the names of what it receives.
// Values are never shown; the native side refuses the start without this confirmation.
import { useEffect } from 'react';
import { useLanguage } from '../i18n';
import type { McpServer } from './logic';

export function McpStartConfirm({ server, onConfirm, onCancel }: { server: McpServer; onConfirm(): void; onCancel(): void }) {
  const { t } = useLanguage();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onCancel();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel]);
  const launch = server.launch ?? {};
  const http = launch.url !== undefined && launch.url !== null;
  const names = (list: string[] | undefined) => (list && list.length > 0 ? list.join(', ') : t('mcpConfirmNothing'));
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog mcp-start-confirm" role="alertdialog" aria-modal="true" aria-labelledby="mcp-start-confirm-title" data-testid="mcp-start-confirm">
        <h3 id="mcp-start-confirm-title">{t('mcpConfirmStartTitle')}</h3>
        <p>{t(http ? 'mcpConfirmStartUrl' : 'mcpConfirmStartCommand')}</p>
        <pre className="mcp-start-target" data-testid="mcp-start-target">{http ? launch.url : launch.command_line}</pre>
        <p className="muted" data-testid="mcp-start-variables">
          {t(http ? 'mcpConfirmHeaders' : 'mcpConfirmVariables', { names: names(launch.variables) })}
        </p>
        <p className="muted" data-testid="mcp-start-references">
          {t('mcpConfirmReferences', { names: names(launch.references) })}
        </p>
        <div className="dialog-actions">
          <button type="button" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="primary" data-testid="mcp-start-confirm-ok" autoFocus onClick={onConfirm}>
            {t('mcpConfirmStartButton')}
          </button>
        </div>
      </div>
    </div>
  );
}
