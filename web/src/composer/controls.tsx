// The composer's side controls, handed in through its leading and trailing slots: the permission
// menu and the reasoning-effort menu (session and welcome forms).
import { useState } from 'react';
import { Brain, Check, ChevronDown, Shield } from 'lucide-react';
import { useLanguage } from '../i18n';
import { getUiStore, useUi, type PermissionMode, type ThinkingEffort } from '../state/store';
import { Popup } from './Popup';
import { EFFORT_KEYS } from './ModelChip';

export const PERMISSION_LABEL_KEYS: Record<PermissionMode, string> = {
  ask: 'permissionAsk',
  auto_accept: 'permissionAutoAccept',
  plan: 'permissionPlan',
  auto: 'permissionAuto',
  bypass: 'permissionBypass',
};
const PERMISSION_ORDER: PermissionMode[] = ['ask', 'auto_accept', 'plan', 'auto', 'bypass'];
const EFFORTS: ThinkingEffort[] = ['low', 'medium', 'high'];

export function PermissionMenu() {
  const { t } = useLanguage();
  const mode = useUi((s) => s.permissionMode);
  const [open, setOpen] = useState(false);
  return (
    <div className="kc-control" data-testid="permission-menu">
      <button
        type="button"
        className="kc-control-btn"
        data-popup-trigger
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Shield size={13} />
        <span>{t(PERMISSION_LABEL_KEYS[mode])}</span>
        <ChevronDown size={12} />
      </button>
      <Popup open={open} onClose={() => setOpen(false)} label={t(PERMISSION_LABEL_KEYS[mode])}>
        {PERMISSION_ORDER.map((m) => (
          <button
            key={m}
            type="button"
            role="menuitemradio"
            aria-checked={m === mode}
            className="kc-menu-item"
            onClick={() => {
              getUiStore().getState().setPermissionMode(m);
              setOpen(false);
            }}
          >
            <span className="kc-menu-label">{t(PERMISSION_LABEL_KEYS[m])}</span>
            {m === mode && <Check size={13} className="kc-check" />}
          </button>
        ))}
      </Popup>
    </div>
  );
}

/**
 * "session": a thinking switch, the effort heading and the three efforts (inert while thinking is
 * off). "welcome": only the three efforts, each also switching thinking on.
 */
export function EffortMenu({ variant }: { variant: 'session' | 'welcome' }) {
  const { t } = useLanguage();
  const enabled = useUi((s) => s.thinkingEnabled);
  const effort = useUi((s) => s.thinkingEffort);
  const [open, setOpen] = useState(false);
  const choose = (e: ThinkingEffort) => {
    const ui = getUiStore().getState();
    ui.setThinkingEnabled(true);
    ui.setThinkingEffort(e);
    setOpen(false);
  };
  return (
    <div className="kc-control" data-testid="effort-menu">
      <button
        type="button"
        className="kc-control-btn"
        data-popup-trigger
        title={t('reasoningEffort')}
        aria-label={`${t('reasoningEffort')}: ${t(EFFORT_KEYS[effort])}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Brain size={13} />
        <span>{t(EFFORT_KEYS[effort])}</span>
        <ChevronDown size={12} />
      </button>
      <Popup open={open} onClose={() => setOpen(false)} label={t('reasoningEffort')} align="end">
        {variant === 'session' && (
          <>
            <label className="kc-switch-row">
              <span>{t('thinking')}</span>
              <input
                type="checkbox"
                role="switch"
                checked={enabled}
                onChange={(e) => getUiStore().getState().setThinkingEnabled(e.target.checked)}
              />
            </label>
            <div className="kc-menu-heading">{t('thinkingEffort')}</div>
          </>
        )}
        {EFFORTS.map((e) => (
          <button
            key={e}
            type="button"
            role="menuitemradio"
            aria-checked={enabled && e === effort}
            className="kc-menu-item"
            disabled={variant === 'session' && !enabled}
            onClick={() => choose(e)}
          >
            <span className="kc-menu-label">{t(EFFORT_KEYS[e])}</span>
            {enabled && e === effort && <Check size={13} className="kc-check" />}
          </button>
        ))}
      </Popup>
    </div>
  );
}
