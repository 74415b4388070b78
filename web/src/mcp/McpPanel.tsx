// The MCP servers panel of the integrations page and the settings window: the configured servers
// with start, stop, remove and details, the two-step wizard with its connection test, and the
// imports. Whether a server runs is the native side's answer, read again on every reload, so a
// server started elsewhere (at start-up, from the other screen) shows as running here too.
import { FileDown, FileJson, Plus } from 'lucide-react';
import { useLanguage } from '../i18n';
import { NoticeBar } from '../ui/NoticeBar';
import { IconButton } from '../ui/IconButton';
import { McpServerRow } from './McpServerRow';
import { McpStartConfirm } from './McpStartConfirm';
import { McpWizard } from './McpWizard';
import { EMPTY_FORM, EXAMPLE_FORM } from './logic';
import { useMcpPanel } from './useMcpPanel';
import './mcp.css';

export function McpPanel() {
  const { t } = useLanguage();
  const panel = useMcpPanel();
  const { servers, loaded, error, setError, info, setInfo, logs, confirmingStart, setConfirmingStart, importingJson, fileInput, act, importFile, importMcpJson } = panel;
  const { open: wizardOpen, openWizard } = panel.wizard;

  return (
    <div className="mcp-panel" data-testid="mcp-panel">
      <header className="mcp-header">
        <div>
          <h2>{t('mcpServers')}</h2>
          <p className="muted">{t('integrationsDescription')}</p>
        </div>
        <div className="mcp-header-actions">
          <IconButton className="icon" data-testid="mcp-import-json" label={t('importFromMcpJson')} disabled={importingJson} onClick={() => void importMcpJson()}>
            <FileDown size={16} />
          </IconButton>
          <IconButton className="icon" data-testid="mcp-import" label={t('importConfig')} onClick={() => fileInput.current?.click()}>
            <FileJson size={16} />
          </IconButton>
          <IconButton className="icon" data-testid="mcp-add" label={t('addServer')} onClick={() => openWizard(1, EMPTY_FORM)}>
            <Plus size={16} />
          </IconButton>
        </div>
        <input ref={fileInput} type="file" hidden accept=".json,application/json" data-testid="mcp-import-file" onChange={(e) => void importFile(e)} />
      </header>
      {error && <NoticeBar kind="error" text={error} onDismiss={() => setError(null)} testId="mcp-error" />}
      {info && <NoticeBar kind="info" text={info} onDismiss={() => setInfo(null)} testId="mcp-info" />}
      {logs.import && <p className="muted mcp-import-log" data-testid="mcp-import-log">{logs.import.at(-1)}</p>}
      {wizardOpen && <McpWizard wizard={panel.wizard} />}
      {loaded && servers.length === 0 && !wizardOpen && (
        <div className="mcp-empty" data-testid="mcp-empty">
          <p>{t('noMcpServers')}</p>
          <p className="muted">{t('mcpEmptyDescription')}</p>
          <div className="mcp-empty-actions">
            <button type="button" className="primary" onClick={() => openWizard(1, EMPTY_FORM)}>
              {t('addServer')}
            </button>
            <button type="button" data-testid="mcp-example" onClick={() => openWizard(2, EXAMPLE_FORM)}>
              {t('useExample')}
            </button>
            <button type="button" onClick={() => fileInput.current?.click()}>
              {t('importConfig')}
            </button>
          </div>
        </div>
      )}
      <ul className="mcp-servers">
        {servers.map((server) => (
          <McpServerRow key={server.id} server={server} panel={panel} />
        ))}
      </ul>
      {confirmingStart && (
        <McpStartConfirm
          server={confirmingStart}
          onCancel={() => setConfirmingStart(null)}
          onConfirm={() => {
            const server = confirmingStart;
            setConfirmingStart(null);
            void act(server, 'start', true);
          }}
        />
      )}
    </div>
  );
}

/** The integrations page: the panel in the wide page layout. */
export function IntegrationsPage() {
  return (
    <div className="tool-page" data-testid="integrations-page">
      <McpPanel />
    </div>
  );
}
