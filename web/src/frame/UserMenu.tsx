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
          <button
            type="button"
            role="menuitem"
            aria-haspopup="menu"
            aria-expanded={submenu === 'language'}
            data-testid="user-menu-language"
            onClick={() => setSubmenu(submenu === 'language' ? null : 'language')}
          >
            <span>{t('language')}</span>
            <ChevronRight size={14} />
          </button>
          {submenu === 'language' && (
            <div className="user-submenu" role="menu" aria-label={t('language')}>
              {LANGUAGES.map((code) => (
                <button
                  type="button"
                  role="menuitemradio"
                  aria-checked={language === code}
                  key={code}
                  data-testid={`user-language-${code}`}
                  onClick={act(() => setLanguage(code))}
                >
                  <span>{LANGUAGE_LABELS[code]}</span>
                  {language === code && <Check size={14} />}
                </button>
              ))}
            </div>
          )}
          <button
            type="button"
            role="menuitem"
            aria-haspopup="menu"
            aria-expanded={submenu === 'theme'}
            data-testid="user-menu-theme"
            onClick={() => setSubmenu(submenu === 'theme' ? null : 'theme')}
          >
            <span>{t('theme')}</span>
            <ChevronRight size={14} />
          </button>
          {submenu === 'theme' && (
            <div className="user-submenu" role="menu" aria-label={t('theme')}>
              {THEMES.map((value) => (
                <button
                  type="button"
                  role="menuitemradio"
                  aria-checked={theme === value}
                  key={value}
                  data-testid={`user-theme-${value}`}
                  onClick={act(() => getUiStore().getState().setTheme(value))}
                >
                  <span>{t(value)}</span>
                  {theme === value && <Check size={14} />}
                </button>
              ))}
            </div>
          )}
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
