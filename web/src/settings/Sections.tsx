// The settings window's own sections: general, agents, permissions, desktop, shortcuts and about.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { frameApi } from '../frame/api';
import { shortcutGroups } from '../frame/TitleBar';
import { LANGUAGES, LANGUAGE_LABELS, useLanguage } from '../i18n';
import { KEYS, readCloseChoice, writeKey } from '../lib/storage';
import { getUiStore, useUi } from '../state/store';
import { openFolder } from '../workspace/workspaceOps';
import { settingsApi, useAgents, useUserConfig } from './api';
import { agentName, roleLabel } from '../inspector/logic';
import { AGENT_ROLES, PERMISSION_MODES, PERMISSION_MODE_LABELS, VERSION, platformName, type CloseBehavior } from './sections';
import { ToolWhitelist } from './ToolWhitelist';

/** One setting: its title (and description) on the left, its control on the right. */
export function Row({ title, description, children, testId }: { title: string; description?: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <div className="settings-row" data-testid={testId}>
      <div className="settings-row-text">
        <strong>{title}</strong>
        {description && <span className="muted">{description}</span>}
      </div>
      {children && <div className="settings-row-control">{children}</div>}
    </div>
  );
}

function Switch({ checked, label, disabled, onChange, testId }: { checked: boolean; label: string; disabled?: boolean; onChange: (on: boolean) => void; testId: string }) {
  return (
    <label className="switch" title={label}>
      <input type="checkbox" role="switch" aria-label={label} data-testid={testId} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span aria-hidden="true" />
    </label>
  );
}

/** A change of "config.json": reloads the snapshot, or raises the `failed` toast. */
export function useConfigChange() {
  const client = useQueryClient();
  const [saving, setSaving] = useState(false);
  const change = async (patch: Record<string, unknown>) => {
    setSaving(true);
    try {
      await frameApi.updateUserConfig(patch);
      await client.invalidateQueries({ queryKey: ['user-config'] });
    } catch {
      getUiStore().getState().notify('error', 'failed');
    } finally {
      setSaving(false);
    }
  };
  return { saving, change };
}

export function GeneralSection() {
  const { t, language, setLanguage } = useLanguage();
  const health = useQuery({ queryKey: ['startup-health'], queryFn: frameApi.getStartupHealth, retry: false });
  const unclean = health.data?.unclean_shutdown === true;
  return (
    <>
      <Row title={t('language')} description={t('languageDescription')}>
        <select data-testid="settings-language" aria-label={t('language')} value={language} onChange={(e) => setLanguage(e.target.value)}>
          {LANGUAGES.map((code) => (
            <option key={code} value={code}>
              {LANGUAGE_LABELS[code]}
            </option>
          ))}
        </select>
      </Row>
      <Row title={t('startupStatus')} description={unclean ? t('uncleanShutdownNotice') : undefined} testId="settings-last-run">
        <span>{health.data ? t(unclean ? 'failed' : 'ready') : '—'}</span>
      </Row>
    </>
  );
}

export function AgentsSection() {
  const { t } = useLanguage();
  const client = useQueryClient();
  const agents = useAgents();
  const [creatingOpen, setCreatingOpen] = useState(false);
  const [name, setName] = useState('');
  const [role, setRole] = useState<string>('coder');
  const [running, setRunning] = useState<'create' | 'toggle' | 'delete' | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);

  // A failed change shows nothing and leaves the list as it was.
  const run = async (kind: 'create' | 'toggle' | 'delete', call: () => Promise<unknown>, then?: () => void) => {
    setRunning(kind);
    try {
      await call();
      then?.();
      await client.invalidateQueries({ queryKey: ['agents'] });
    } catch {
      // nothing shown
    } finally {
      setRunning(null);
    }
  };

  const list = agents.data ?? [];
  return (
    <section className="settings-card" data-testid="settings-agents">
      <header>
        <h3>{t('agentProfiles')}</h3>
        <button type="button" className="settings-button" data-testid="agent-new" aria-expanded={creatingOpen} onClick={() => setCreatingOpen((o) => !o)}>
          {t('newAgent')}
        </button>
      </header>
      {creatingOpen && (
        <div className="settings-create">
          <input data-testid="agent-name" aria-label={t('agentNamePlaceholder')} placeholder={t('agentNamePlaceholder')} value={name} onChange={(e) => setName(e.target.value)} />
          <select data-testid="agent-role" aria-label={t('agentRole')} value={role} onChange={(e) => setRole(e.target.value)}>
            {AGENT_ROLES.map((r) => (
              <option key={r} value={r}>
                {t(`role${r[0].toUpperCase()}${r.slice(1)}`)}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="primary"
            data-testid="agent-create"
            disabled={name.trim() === '' || running === 'create'}
            onClick={() =>
              void run('create', () => settingsApi.createAgent(name.trim(), role), () => {
                setCreatingOpen(false);
                setName('');
              })
            }
          >
            {running === 'create' ? t('creating') : t('create')}
          </button>
        </div>
      )}
      {agents.isLoading ? (
        <p className="muted">{t('loading')}</p>
      ) : list.length === 0 && !creatingOpen ? (
        <p className="muted">{t('noAgentsConfigured')}</p>
      ) : (
        <ul className="settings-list">
          {list.map((agent) => (
            <li key={agent.id} data-testid="agent-row" data-name={agent.name} data-enabled={agent.enabled === true}>
              <div className="settings-row-text">
                <strong>{agentName(agent.name, t)}</strong>
                <span className="muted">
                  {roleLabel(agent.role, t)}
                  {agent.is_orchestrator ? ` · ${t('orchestrator')}` : ''}
                </span>
              </div>
              {confirming === agent.id ? (
                <span className="mcp-confirm">
                  {t('deleteAgentConfirm', { name: agentName(agent.name, t) })}
                  <button type="button" className="settings-button" onClick={() => setConfirming(null)}>
                    {t('cancel')}
                  </button>
                  <button
                    type="button"
                    className="settings-button danger"
                    data-testid="agent-confirm-delete"
                    disabled={running === 'delete'}
                    onClick={() => {
                      setConfirming(null);
                      void run('delete', () => settingsApi.deleteAgent(agent.id));
                    }}
                  >
                    {t('confirm')}
                  </button>
                </span>
              ) : (
                <span className="settings-actions">
                  <button
                    type="button"
                    className="settings-button"
                    data-testid="agent-toggle"
                    disabled={running === 'toggle'}
                    onClick={() => void run('toggle', () => settingsApi.setAgentEnabled(agent.id, !(agent.enabled === true)))}
                  >
                    {agent.enabled ? t('disableAgent') : t('enableAgent')}
                  </button>
                  <button type="button" className="settings-button" data-testid="agent-delete" disabled={running === 'delete'} onClick={() => setConfirming(agent.id)}>
                    {t('delete')}
                  </button>
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function PermissionsSection() {
  const { t } = useLanguage();
  const client = useQueryClient();
  const workspace = useUi((s) => s.workspacePath);
  const config = useUserConfig();
  const { saving, change } = useConfigChange();
  const trust = useQuery({ queryKey: ['workspace-trust', workspace], queryFn: () => settingsApi.getWorkspaceTrust(workspace!), enabled: !!workspace });
  const [trustSaving, setTrustSaving] = useState(false);
  const mode = config.data?.config?.defaults?.permission_mode ?? 'ask';

  const setTrust = async (trusted: boolean) => {
    if (!workspace) return;
    setTrustSaving(true);
    try {
      await settingsApi.setWorkspaceTrust(workspace, trusted);
      await client.invalidateQueries({ queryKey: ['workspace-trust', workspace] });
    } catch {
      // nothing shown
    } finally {
      setTrustSaving(false);
    }
  };

  return (
    <>
      {workspace ? (
        <>
          <Row title={t('workspaceTrust')} description={workspace}>
            <Switch
              testId="settings-trust"
              label={t('trustWorkspace')}
              checked={trust.data === true}
              disabled={trustSaving || !trust.isSuccess}
              onChange={(on) => void setTrust(on)}
            />
          </Row>
          <ToolWhitelist key={workspace} workspace={workspace} />
        </>
      ) : (
        <Row title={t('workspaceTrust')} description={t('noWorkspaceOpen')} testId="settings-no-workspace" />
      )}
      <Row title={t('defaultPermissionMode')} description={t('nextLaunchApply')}>
        <select
          data-testid="settings-permission-mode"
          aria-label={t('defaultPermissionMode')}
          value={mode}
          disabled={!config.isSuccess || saving}
          onChange={(e) => void change({ defaults: { permission_mode: e.target.value } })}
        >
          {PERMISSION_MODES.map((m) => (
            <option key={m} value={m}>
              {t(PERMISSION_MODE_LABELS[m])}
            </option>
          ))}
        </select>
      </Row>
    </>
  );
}

const CLOSE_CHOICES: ReadonlyArray<readonly [CloseBehavior, string]> = [
  ['minimize_to_tray', 'trayOption'],
  ['quit', 'quitOption'],
  ['ask', 'askEveryTime'],
];

/** Remembers the close behaviour in the page's storage; "ask" is the absence of a choice. */
function rememberClose(value: CloseBehavior): void {
  writeKey(KEYS.closeBehavior, value === 'ask' ? null : value);
}

export function DesktopSection() {
  const { t } = useLanguage();
  const client = useQueryClient();
  const workspace = useUi((s) => s.workspacePath);
  const config = useUserConfig();
  const { saving, change } = useConfigChange();
  const tray = useQuery({ queryKey: ['tray-status'], queryFn: frameApi.getTrayStatus, retry: false });
  const closePref = useQuery({ queryKey: ['close-preference'], queryFn: frameApi.getClosePreference, retry: false });
  const [close, setClose] = useState<CloseBehavior>(() => readCloseChoice() ?? 'ask');
  const reply = closePref.data as { preference?: string; tray_available?: boolean } | undefined;
  const trayAvailable = reply?.tray_available ?? tray.data?.available ?? false;
  const fallback = config.data?.config?.defaults?.workspace_fallback;

  // The stored preference replaces the remembered one, unless the user chose before it arrived.
  const chosen = useRef(false);
  useEffect(() => {
    const p = reply?.preference;
    if (!chosen.current && (p === 'minimize_to_tray' || p === 'quit' || p === 'ask')) {
      setClose(p);
      rememberClose(p);
    }
  }, [reply?.preference]);

  const choose = async (value: CloseBehavior) => {
    if (value === close) return;
    chosen.current = true;
    const previous = close;
    setClose(value);
    try {
      await frameApi.setClosePreference(value);
      rememberClose(value);
      client.setQueryData(['close-preference'], { ...reply, preference: value });
    } catch {
      setClose(previous);
      getUiStore().getState().notify('error', 'failed');
    }
  };

  // Registered first: a refused folder is never bound, only its refusal shown.
  const changeWorkspace = async () => {
    await openFolder();
  };

  return (
    <>
      <Row title={t('systemTray')} description={trayAvailable ? undefined : t('systemTrayUnavailable')} testId="settings-tray">
        <span>{trayAvailable ? t('ready') : '—'}</span>
      </Row>
      <Row title={t('closeBehavior')}>
        <div className="settings-choices" role="radiogroup" aria-label={t('closeBehavior')} data-testid="settings-close">
          {CLOSE_CHOICES.map(([value, key]) => (
            <label key={value} className={value === 'minimize_to_tray' && !trayAvailable ? 'disabled' : ''}>
              <input
                type="radio"
                name="settings-close"
                value={value}
                data-testid={`settings-close-${value}`}
                checked={close === value}
                disabled={value === 'minimize_to_tray' && !trayAvailable}
                onChange={() => void choose(value)}
              />
              {t(key)}
            </label>
          ))}
        </div>
      </Row>
      <Row title={t('activeWorkspace')} description={workspace ?? t('noWorkspaceOpen')} testId="settings-workspace">
        <button type="button" className="settings-button" data-testid="settings-workspace-change" onClick={() => void changeWorkspace()}>
          {t('change')}
        </button>
      </Row>
      <Row title={t('workspaceFallbackLabel')} description={t('workspaceFallbackHint')}>
        <Switch
          testId="settings-fallback"
          label={t('workspaceFallbackLabel')}
          checked={fallback === 'home' || fallback === null || fallback === undefined}
          disabled={!config.isSuccess || saving}
          onChange={(on) => void change({ defaults: { workspace_fallback: on ? 'home' : 'none' } })}
        />
      </Row>
    </>
  );
}

export function ShortcutsSection() {
  const { t } = useLanguage();
  const groups = shortcutGroups(t);
  if (groups.length === 0) return <p className="muted">{t('noMenuShortcuts')}</p>;
  return (
    <>
      {groups.map(([name, items]) => (
        <section className="settings-card" key={name} data-testid="shortcut-group">
          <h3>{t(name)}</h3>
          <ul className="settings-shortcuts">
            {items.map((item) => (
              <li key={item.id}>
                <span>{item.label}</span>
                <kbd>{item.shortcut}</kbd>
              </li>
            ))}
          </ul>
        </section>
      ))}
    </>
  );
}

export function AboutSection() {
  const { t } = useLanguage();
  const [checking, setChecking] = useState(false);
  const [checked, setChecked] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  // No update service exists: the check only says so, without asking anyone.
  const check = () => {
    setChecking(true);
    timer.current = setTimeout(() => {
      setChecking(false);
      setChecked(true);
    }, 800);
  };
  const platform = platformName();
  return (
    <>
      <div className="settings-about-mark">
        <span className="brand-mark">K</span>
        <div>
          <strong>Kestrune</strong>
          <span className="muted">v{VERSION}</span>
        </div>
      </div>
      <Row title={t('version')}>
        <span>v{VERSION}</span>
      </Row>
      <Row title={t('platform')}>
        <span data-testid="settings-platform">{platform}</span>
      </Row>
      <Row title={t('checkUpdates')} description={checked ? t('updateChannelNotConnected', { version: VERSION }) : undefined} testId="settings-updates">
        <button type="button" className="settings-button" data-testid="settings-check-updates" disabled={checking} onClick={check}>
          {checking ? t('checkingUpdates') : t('checkNow')}
        </button>
      </Row>
    </>
  );
}
