// The MCP panel's data and actions: the configured servers and their tools as the native side
// reports them, each server's activity log, and the add-server wizard with its connection test.
import { useCallback, useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from 'react';
import { useLanguage } from '../i18n';
import { errorSentence } from '../i18n/errors';
import { getUiStore } from '../state/store';
import { mcpApi } from './api';
import {
  EMPTY_FORM,
  appendLog,
  buildConfig,
  savedServerId,
  testRefusal,
  testServerId,
  type McpServer,
  type McpTool,
  type WizardForm,
} from './logic';

export type TestStatus = { kind: 'idle' } | { kind: 'testing' } | { kind: 'success'; message: string } | { kind: 'error'; message: string };

export function useMcpPanel() {
  const { t } = useLanguage();
  const [servers, setServers] = useState<McpServer[]>([]);
  const [tools, setTools] = useState<McpTool[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setErrorText] = useState<string | null>(null);
  const [info, setInfoText] = useState<string | null>(null);
  // What the last import answered, kept as the native side said it and told in the page's language
  // at each render, so a language chosen afterwards tells it anew.
  const [answer, setAnswer] = useState<{ problems: unknown[]; count: number | null } | null>(null);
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

  const setError = (text: string | null) => {
    setErrorText(text);
    if (text === null) setAnswer((a) => (a ? { ...a, problems: [] } : a));
  };
  const setInfo = (text: string | null) => {
    setInfoText(text);
    if (text === null) setAnswer((a) => (a ? { ...a, count: null } : a));
  };
  const shownError = error ?? (answer && answer.problems.length > 0 ? answer.problems.map((p) => errorSentence(p)).join(' ') : null);
  const shownInfo = info ?? (answer && answer.count !== null ? t('mcpJsonImported', { count: answer.count }) : null);

  const log = (id: string, text: string) => setLogs((all) => ({ ...all, [id]: appendLog(all[id], text) }));

  const reload = useCallback(async () => {
    try {
      const [s, tl] = await Promise.all([mcpApi.listServers(), mcpApi.listTools()]);
      setServers(s);
      setTools(tl);
      // What an import answered stays: the reload only follows it.
      setErrorText(null);
    } catch (e) {
      setErrorText(errorSentence(e));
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
        await mcpApi.startServer(server.id, confirmed, server.launch?.fingerprint);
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
      // The file's text as it is: the native side reads it as it reads a workspace's .mcp.json,
      // so both imports answer one file alike (where its JSON breaks, which form it is in).
      const { imported = 0 } = await mcpApi.importServers(await file.text());
      setWizardOpen(false);
      setError(null);
      setAnswer(null);
      log('import', `${t('importConfig')} · ${t('mcpJsonImported', { count: imported })}`);
      await reload();
    } catch (e) {
      setErrorText(null);
      setAnswer({ problems: [e], count: null });
    }
  };

  const importMcpJson = async () => {
    setImportingJson(true);
    try {
      const rows = await mcpApi.importMcpJson(getUiStore().getState().workspacePath);
      const count = rows.filter((r) => r.imported === true).length;
      // A file that gave no server says why, as the interface's import of it would; "0 imported"
      // beside that would only repeat it.
      // Each told from what the file gave instead, its words when that is all there is.
      const problems = rows.flatMap((r) => (r.error ? [r.failure ?? r.error] : []));
      setErrorText(null);
      setInfoText(null);
      setAnswer({ problems, count: problems.length > 0 && count === 0 ? null : count });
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

  return {
    servers,
    tools,
    loaded,
    busy,
    error: shownError,
    setError,
    info: shownInfo,
    setInfo,
    logs,
    expanded,
    setExpanded,
    confirming,
    setConfirming,
    confirmingStart,
    setConfirmingStart,
    wizard: { open: wizardOpen, step, setStep, form, test, change, openWizard, closeWizard, save, runTest, onWizardKey },
    importingJson,
    fileInput,
    act,
    remove,
    importFile,
    importMcpJson,
  };
}

export type McpPanelState = ReturnType<typeof useMcpPanel>;
