// The help dialog of the Help menu: the keyboard shortcuts of the in-window menus, the update
// check (no update service exists, so it asks nobody) and the about page.
import { useEffect, useRef, useState, type ComponentType } from 'react';
import { X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { useModalFocus } from '../lib/modalFocus';
import { ShortcutsSection } from '../settings/Sections';
import { VERSION, platformName } from '../settings/sections';
import { getUiStore, useUi, type HelpDialog as HelpKind } from '../state/store';
import './help.css';

/** How long the update check shows that it is checking. */
export const UPDATE_CHECK_MS = 800;

export function UpdateCheckHelp() {
  const { t } = useLanguage();
  const [checking, setChecking] = useState(true);
  useEffect(() => {
    const timer = setTimeout(() => setChecking(false), UPDATE_CHECK_MS);
    return () => clearTimeout(timer);
  }, []);
  return (
    <p className="help-update" role="status" data-testid="help-update-status">
      {checking ? t('checkingUpdates') : t('updateChannelNotConnected', { version: VERSION })}
    </p>
  );
}

export function AboutHelp() {
  const { t } = useLanguage();
  return (
    <div className="help-about">
      <span className="brand-mark help-about-mark">K</span>
      <strong>Kestrune</strong>
      <span className="muted" data-testid="help-about-version">{`${t('version')} v${VERSION}`}</span>
      <span className="muted" data-testid="help-about-platform">{`${t('platform')} · ${platformName()}`}</span>
    </div>
  );
}

const KINDS: Record<HelpKind, { title: string; body: ComponentType }> = {
  // The same list as the settings window's shortcuts section.
  shortcuts: { title: 'keyboardShortcuts', body: ShortcutsSection },
  checkUpdates: { title: 'checkUpdates', body: UpdateCheckHelp },
  about: { title: 'aboutZuv', body: AboutHelp },
};

export function HelpDialog() {
  const kind = useUi((s) => s.helpDialog);
  // Made anew for every opening, so the update check starts over each time.
  return kind ? <HelpModal key={kind} kind={kind} /> : null;
}

function HelpModal({ kind }: { kind: HelpKind }) {
  const { t } = useLanguage();
  const dialog = useRef<HTMLDivElement>(null);
  const close = () => getUiStore().getState().setHelpDialog(null);
  useModalFocus(dialog, close);
  const { title, body: Body } = KINDS[kind];
  return (
    <div className="backdrop" data-testid="help-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div ref={dialog} className="dialog help-dialog" role="dialog" aria-modal="true" aria-labelledby="help-dialog-title" data-testid="help-dialog" data-kind={kind}>
        <div className="help-head">
          <h2 id="help-dialog-title">{t(title)}</h2>
          <button type="button" className="icon" data-testid="help-close" aria-label={t('close')} title={t('close')} onClick={close}>
            <X size={16} />
          </button>
        </div>
        <div className="help-body">
          <Body />
        </div>
      </div>
    </div>
  );
}
