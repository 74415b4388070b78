// The sidebar's footer: the local user, opening a menu with the settings, the language and theme
// submenus and logging out.
import { useRef, useState } from 'react';
import { Check, ChevronRight, UserRound } from 'lucide-react';
import { LANGUAGES, LANGUAGE_LABELS, useLanguage } from '../i18n';
import { useDismiss } from '../lib/dismiss';
import { KEYS, readKey } from '../lib/storage';
import type { Theme } from '../lib/theme';
import { getUiStore, useUi } from '../state/store';
import { logoutFromMenu } from './actions';

const THEMES: readonly Theme[] = ['light', 'dark', 'system'];

export function UserMenu() {
  const { t, language, setLanguage } = useLanguage();
  const theme = useUi((s) => s.theme);
  const [open, setOpen] = useState(false);
  const [submenu, setSubmenu] = useState<'language' | 'theme' | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const close = () => {
    setOpen(false);
    setSubmenu(null);
  };
  useDismiss(open, close, () => [box.current]);
  const name = readKey(KEYS.gateAccount)?.trim() || t('localUser');
  const act = (run: () => void) => () => {
    close();
    run();
  };

  return (
    <div className="user-menu" ref={box}>
      {open && (
        <div className="menu user-menu-list" role="menu" aria-label={t('userMenu')} data-testid="user-menu">
          <button type="button" role="menuitem" data-testid="user-menu-settings" onClick={act(() => getUiStore().getState().openSettings())}>
            <span>{t('settings')}</span>
            <kbd>Ctrl+,</kbd>
          </button>
          <Submenu
            id="language"
            label={t('language')}
            open={submenu === 'language'}
            onToggle={() => setSubmenu(submenu === 'language' ? null : 'language')}
            options={LANGUAGES.map((code) => ({ value: code, label: LANGUAGE_LABELS[code] }))}
            current={language}
            onPick={(code) => act(() => setLanguage(code))()}
          />
          <Submenu
            id="theme"
            label={t('theme')}
            open={submenu === 'theme'}
            onToggle={() => setSubmenu(submenu === 'theme' ? null : 'theme')}
            options={THEMES.map((value) => ({ value, label: t(value) }))}
            current={theme}
            onPick={(value) => act(() => getUiStore().getState().setTheme(value))()}
          />
          <div className="menu-separator" role="separator" />
          <button type="button" role="menuitem" data-testid="logout" onClick={act(logoutFromMenu)}>
            <span>{t('logOut')}</span>
          </button>
        </div>
      )}
      <button type="button" className="user-menu-button" data-testid="user-menu-button" aria-haspopup="menu" aria-expanded={open} onClick={() => (open ? close() : setOpen(true))}>
        <UserRound size={16} />
        <span>{name}</span>
      </button>
    </div>
  );
}

/** A menu row that opens a list of choices below it, the current one checked. */
function Submenu<T extends string>(props: {
  id: string;
  label: string;
  open: boolean;
  onToggle(): void;
  options: readonly { value: T; label: string }[];
  current: T;
  onPick(value: T): void;
}) {
  return (
    <>
      <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={props.open} data-testid={`user-menu-${props.id}`} onClick={props.onToggle}>
        <span>{props.label}</span>
        <ChevronRight size={14} />
      </button>
      {props.open && (
        <div className="user-submenu" role="menu" aria-label={props.label}>
          {props.options.map(({ value, label }) => (
            <button
              type="button"
              role="menuitemradio"
              aria-checked={props.current === value}
              key={value}
              data-testid={`user-${props.id}-${value}`}
              onClick={() => props.onPick(value)}
            >
              <span>{label}</span>
              {props.current === value && <Check size={14} />}
            </button>
          ))}
        </div>
      )}
    </>
  );
}
