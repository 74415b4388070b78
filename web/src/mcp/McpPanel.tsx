// The MCP servers panel of the integrations page and the settings window: the configured servers
// with start, stop, remove and details, the two-step wizard with its connection test, and the
// imports. Whether a server runs is the native side's answer, read again on every reload, so a
// server started elsewhere (at start-up, from the other screen) shows as running here too.
import { useCallback, useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from 'react';
import { ChevronDown, ChevronRight, Circle, FileDown, FileJson, Plus, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { errorSentence } from '../i18n/errors';
import { getUiStore } from '../state/store';
import { NoticeBar } from '../ui/NoticeBar';
import { mcpApi } from './api';
import { McpStartConfirm } from './McpStartConfirm';
import {
  EMPTY_FORM,
  EXAMPLE_FORM,
  LOG_SHOWN,
  appendLog,
  buildConfig,
  isHttp,
  savedServerId,
  serverTarget,
  testRefusal,
  testServerId,
  toolLine,
  type McpServer,
  type McpTool,
  type WizardForm,
} from './logic';
import './mcp.css';

type TestStatus = { kind: 'idle' } | { kind: 'testing' } | { kind: 'success'; message: string } | { kind: 'error'; message: string };

export function McpPanel() {
  const { t } = useLanguage();
  const [servers, setServers] = useState<McpServer[]>([]);
  const [tools, setTools] = useState<McpTool[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [logs, setLogs] = useState<Record<string, string[]>>({});
  const [expanded, setExpanded] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [confirmingStart, setConfirmingStart] = useState<McpServer | null>(null);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [step, setStep] = useState<1 | 2>(1);
  const [form, setForm] = useState<WizardForm>(EMPTY_FORM);
  const [test, setTest] = useState<TestStatus>({ kind: 'idle' });
  const [importingJson, setImportingJson] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const log = (id: string, text: string) => setLogs((all) => ({ ...all, [id]: appendLog(all[id], text) }));

  const reload = useCallback(async () => {
    try {
      const [s, tl] = await Promise.all([mcpApi.listServers(), mcpApi.listTools()]);
      setServers(s);
      setTools(tl);
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setLoaded(true);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  const act = async (server: McpServer, action: 'start' | 'stop', confirmed = false) => {
    // A server from a workspace's file starts only once the user has seen what it runs.
    if (action === 'start' && server.confirm_required && !confirmed) return setConfirmingStart(server);
    setBusy(server.id);
    try {
      if (action === 'start') {
        await mcpApi.startServer(server.id, confirmed);
        log(server.id, t('serverStarted'));
      } else {
        await mcpApi.stopServer(server.id);
        log(server.id, t('serverStopped'));
      }
      await reload();
    } catch (e) {
      const text = errorSentence(e);
      setError(text);
      log(server.id, text);
    } finally {
      setBusy(null);
    }
  };

  const remove = async (id: string) => {
    setConfirming(null);
    try {
      await mcpApi.removeServer(id);
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    }
  };

  const change = (patch: Partial<WizardForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setTest({ kind: 'idle' });
  };
  const openWizard = (at: 1 | 2, initial: WizardForm) => {
    setForm(initial);
    setStep(at);
    setTest({ kind: 'idle' });
    setWizardOpen(true);
  };
  const closeWizard = () => {
    setWizardOpen(false);
    setTest({ kind: 'idle' });
  };

  const save = async () => {
    if (form.name.trim() === '') return setError(t('serverNameRequired'));
    try {
      await mcpApi.addServer(buildConfig(form, savedServerId()));
      setWizardOpen(false);
      setStep(1);
      setForm(EMPTY_FORM);
      setTest({ kind: 'idle' });
      setError(null);
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    }
  };

  const runTest = async () => {
    const refusal = testRefusal(form);
    if (refusal) return setTest({ kind: 'error', message: t(refusal) });
    setTest({ kind: 'testing' });
    const id = testServerId();
    try {
      await mcpApi.addServer(buildConfig(form, id));
      try {
        const found = await mcpApi.startServer(id);
        setTest({ kind: 'success', message: `${t('connectionTestPassed')} ${t('toolCount', { count: found.length })}` });
      } finally {
        // The temporary server never stays, whatever the start did.
        await mcpApi.stopServer(id).catch(() => undefined);
        await mcpApi.removeServer(id).catch(() => undefined);
      }
    } catch (e) {
      setTest({ kind: 'error', message: errorSentence(e) });
    }
  };

  const importFile = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    // Reset the chooser so the same file can be chosen again.
    e.target.value = '';
    if (!file) return;
    try {
      const document = JSON.parse(await file.text()) as unknown;
      const { imported = 0 } = await mcpApi.importServers(document);
      setWizardOpen(false);
      setError(null);
      log('import', `${t('importConfig')} · ${t('mcpJsonImported', { count: imported })}`);
      await reload();
    } catch {
      setError(t('invalidMcpConfig'));
    }
  };

  const importMcpJson = async () => {
    setImportingJson(true);
    try {
      const rows = await mcpApi.importMcpJson(getUiStore().getState().workspacePath);
      setInfo(t('mcpJsonImported', { count: rows.filter((r) => r.imported === true).length }));
      setError(null);
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setImportingJson(false);
    }
  };

  const onWizardKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.stopPropagation();
    closeWizard();
  };

  return (
    <div className="mcp-panel" data-testid="mcp-panel">
      <header className="mcp-header">
        <div>
          <h2>{t('mcpServers')}</h2>
          <p className="muted">{t('integrationsDescription')}</p>
        </div>
        <div className="mcp-header-actions">
          <button
            type="button"
            className="icon"
            data-testid="mcp-import-json"
            aria-label={t('importFromMcpJson')}
            title={t('importFromMcpJson')}
            disabled={importingJson}
            onClick={() => void importMcpJson()}
          >
            <FileDown size={16} />
          </button>
          <button type="button" className="icon" data-testid="mcp-import" aria-label={t('importConfig')} title={t('importConfig')} onClick={() => fileInput.current?.click()}>
            <FileJson size={16} />
          </button>
          <button type="button" className="icon" data-testid="mcp-add" aria-label={t('addServer')} title={t('addServer')} onClick={() => openWizard(1, EMPTY_FORM)}>
            <Plus size={16} />
          </button>
        </div>
        <input ref={fileInput} type="file" hidden accept=".json,application/json" data-testid="mcp-import-file" onChange={(e) => void importFile(e)} />
      </header>
      {error && <NoticeBar kind="error" text={error} onDismiss={() => setError(null)} testId="mcp-error" />}
      {info && <NoticeBar kind="info" text={info} onDismiss={() => setInfo(null)} testId="mcp-info" />}
      {logs.import && <p className="muted mcp-import-log" data-testid="mcp-import-log">{logs.import.at(-1)}</p>}
      {wizardOpen && (
        <section className="mcp-wizard" data-testid="mcp-wizard" data-step={step} onKeyDown={onWizardKey} aria-label={t('addServer')}>
          <header>
            <h3>{step === 1 ? t('chooseTransport') : t('connectionDetails')}</h3>
            <ol className="mcp-steps">
              <li className={step === 1 ? 'active' : ''}>1 · {t('serverBasics')}</li>
              <li className={step === 2 ? 'active' : ''}>2 · {t('configuration')}</li>
            </ol>
            <button type="button" className="icon" aria-label={t('close')} title={t('close')} data-testid="mcp-wizard-close" onClick={closeWizard}>
              <X size={14} />
            </button>
          </header>
          {step === 1 ? (
            <>
              <label className="field">
                <span>{t('serverName')}</span>
                <input data-testid="mcp-name" value={form.name} placeholder={t('serverNamePlaceholder')} autoFocus onChange={(e) => change({ name: e.target.value })} />
              </label>
              <div className="mcp-transports" role="radiogroup" aria-label={t('chooseTransport')}>
                {(['stdio', 'http'] as const).map((kind) => (
                  <button
                    type="button"
                    role="radio"
                    key={kind}
                    aria-checked={form.kind === kind}
                    className={form.kind === kind ? 'active' : ''}
                    data-testid={`mcp-kind-${kind}`}
                    onClick={() => change({ kind })}
                  >
                    <strong>{kind === 'stdio' ? 'stdio' : 'HTTP'}</strong>
                    <span>{t(kind === 'stdio' ? 'stdioDescription' : 'httpDescription')}</span>
                  </button>
                ))}
              </div>
              <footer>
                <button type="button" onClick={closeWizard}>
                  {t('cancel')}
                </button>
                <button type="button" className="primary" data-testid="mcp-next" disabled={form.name.trim() === ''} onClick={() => setStep(2)}>
                  {t('next')}
                </button>
              </footer>
            </>
          ) : (
            <>
              {form.kind === 'stdio' ? (
                <>
                  <label className="field">
                    <span>{t('commandLabel')}</span>
                    <input data-testid="mcp-command" value={form.command} placeholder={t('commandPlaceholder')} onChange={(e) => change({ command: e.target.value })} />
                  </label>
                  <label className="field">
                    <span>{t('argumentsLabel')}</span>
                    <input data-testid="mcp-args" value={form.args} placeholder={t('argumentsPlaceholder')} onChange={(e) => change({ args: e.target.value })} />
                  </label>
                </>
              ) : (
                <label className="field">
                  <span>{t('serverUrl')}</span>
                  <input data-testid="mcp-url" value={form.url} placeholder="https://example.com/mcp" onChange={(e) => change({ url: e.target.value })} />
                </label>
              )}
              <label className="field">
                <span>{t('environmentLabel')}</span>
                <textarea data-testid="mcp-env" rows={3} value={form.env} placeholder="KEY=value" onChange={(e) => change({ env: e.target.value })} />
              </label>
              <label className="field">
                <span>{t('timeoutLabel')}</span>
                <input data-testid="mcp-timeout" type="number" min={1000} value={form.timeoutMs} onChange={(e) => change({ timeoutMs: e.target.value })} />
              </label>
              {test.kind === 'success' && <p className="test-success" data-testid="mcp-test-result" data-status="success">{test.message}</p>}
              {test.kind === 'error' && <p className="test-failed" data-testid="mcp-test-result" data-status="error">{test.message}</p>}
              <footer>
                <button type="button" data-testid="mcp-back" onClick={() => setStep(1)}>
                  {t('back')}
                </button>
                <button type="button" data-testid="mcp-test" disabled={test.kind === 'testing'} onClick={() => void runTest()}>
                  {test.kind === 'testing' ? t('testing') : t('testServerConnection')}
                </button>
                <button type="button" className="primary" data-testid="mcp-save" onClick={() => void save()}>
                  {t('save')}
                </button>
              </footer>
            </>
          )}
        </section>
      )}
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
        {servers.map((server) => {
          const on = server.connected === true;
          const own = tools.filter((tool) => tool.server_id === server.id);
          const open = expanded === server.id;
          const lines = logs[server.id] ?? [];
          return (
            <li key={server.id} className="mcp-server" data-testid="mcp-server" data-name={server.name} data-running={on}>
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
        })}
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
