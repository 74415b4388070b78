// The composer's two pop-up lists above the field: the slash commands and the mention picker with
// its file, folder and symbol tabs. Layout only: the rows, the highlight and the picks come in.
import type { ReactNode } from 'react';
import { File, Folder, Hash } from 'lucide-react';
import { useLanguage } from '../i18n';
import type { ComposerMenus } from './useComposerMenus';

const MENTION_TABS = [
  { kind: 'file', Icon: File, label: 'files' },
  { kind: 'folder', Icon: Folder, label: 'folder' },
  { kind: 'symbol', Icon: Hash, label: 'symbols' },
] as const;

/** Keeps the field focused when a menu row is pressed. */
const keepFocus = (e: { preventDefault: () => void }) => e.preventDefault();

/** One row of a menu: picked by a click or by Enter on the highlighted row. */
function MenuOption({ active, onPick, children }: { active: boolean; onPick: () => void; children: ReactNode }) {
  return (
    <button type="button" role="option" aria-selected={active} className={`kc-menu-item ${active ? 'kc-active' : ''}`} onMouseDown={keepFocus} onClick={onPick}>
      {children}
    </button>
  );
}

export function SlashMenu({ menu }: { menu: ComposerMenus['slash'] }) {
  const { t } = useLanguage();
  return (
    <div className="kc-menu" role="listbox" aria-label={t('command')} data-testid="slash-menu">
      <div className="kc-menu-heading">{t('command')}</div>
      {menu.items.length === 0 && <div className="kc-menu-empty">{t('noResults')}</div>}
      {menu.items.map((c, i) => (
        <MenuOption key={c.id} active={i === menu.highlight} onPick={() => menu.pick(c)}>
          <span className="kc-menu-insert">{c.insert}</span>
          <span className="kc-menu-label">{t(c.labelKey)}</span>
        </MenuOption>
      ))}
    </div>
  );
}

export function MentionPicker({ menu }: { menu: ComposerMenus['mention'] }) {
  const { t } = useLanguage();
  const heading = menu.kind === 'folder' ? t('addFolderContext') : menu.kind === 'symbol' ? t('addSymbolContext') : t('addFileContext');
  return (
    <div className="kc-menu kc-mention" role="listbox" aria-label={heading} data-testid="mention-picker">
      <div className="kc-menu-heading">{heading}</div>
      <div className="kc-tabs" role="tablist">
        {MENTION_TABS.map(({ kind, Icon, label }) => (
          <button key={kind} type="button" role="tab" aria-selected={menu.kind === kind} className={`kc-tab ${menu.kind === kind ? 'kc-active' : ''}`} onMouseDown={keepFocus} onClick={() => menu.setKind(kind)}>
            <Icon size={13} />
            {t(label)}
          </button>
        ))}
      </div>
      {menu.searching ? (
        <div className="kc-menu-empty">{t('searchingShort')}</div>
      ) : menu.candidates.length === 0 ? (
        <div className="kc-menu-empty">{t('noResults')}</div>
      ) : (
        menu.candidates.map((c, i) => (
          <MenuOption key={c.key} active={i === menu.highlight} onPick={() => menu.pick(c)}>
            <span className="kc-menu-label">{c.label}</span>
            <span className="kc-menu-detail">{c.detail}</span>
          </MenuOption>
        ))
      )}
    </div>
  );
}
