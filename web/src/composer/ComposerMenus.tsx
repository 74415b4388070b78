// The composer's two pop-up lists above the field: the slash commands and the mention picker with
// its file, folder and symbol tabs. Layout only: the rows, the highlight and the picks come in.
import { File, Folder, Hash } from 'lucide-react';
import { useLanguage } from '../i18n';
import type { ComposerMenus } from './useComposerMenus';

/** Keeps the field focused when a menu row is pressed. */
const keepFocus = (e: { preventDefault: () => void }) => e.preventDefault();

export function SlashMenu({ menu }: { menu: ComposerMenus['slash'] }) {
  const { t } = useLanguage();
  return (
    <div className="kc-menu" role="listbox" aria-label={t('command')} data-testid="slash-menu">
      <div className="kc-menu-heading">{t('command')}</div>
      {menu.items.length === 0 && <div className="kc-menu-empty">{t('noResults')}</div>}
      {menu.items.map((c, i) => (
        <button
          key={c.id}
          type="button"
          role="option"
          aria-selected={i === menu.highlight}
          className={`kc-menu-item ${i === menu.highlight ? 'kc-active' : ''}`}
          onMouseDown={keepFocus}
          onClick={() => menu.pick(c)}
        >
          <span className="kc-menu-insert">{c.insert}</span>
          <span className="kc-menu-label">{t(c.labelKey)}</span>
        </button>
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
        {(['file', 'folder', 'symbol'] as const).map((k) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={menu.kind === k}
            className={`kc-tab ${menu.kind === k ? 'kc-active' : ''}`}
            onMouseDown={keepFocus}
            onClick={() => menu.setKind(k)}
          >
            {k === 'file' ? <File size={13} /> : k === 'folder' ? <Folder size={13} /> : <Hash size={13} />}
            {k === 'file' ? t('files') : k === 'folder' ? t('folder') : t('symbols')}
          </button>
        ))}
      </div>
      {menu.searching ? (
        <div className="kc-menu-empty">{t('searchingShort')}</div>
      ) : menu.candidates.length === 0 ? (
        <div className="kc-menu-empty">{t('noResults')}</div>
      ) : (
        menu.candidates.map((c, i) => (
          <button
            key={c.key}
            type="button"
            role="option"
            aria-selected={i === menu.highlight}
            className={`kc-menu-item ${i === menu.highlight ? 'kc-active' : ''}`}
            onMouseDown={keepFocus}
            onClick={() => menu.pick(c)}
          >
            <span className="kc-menu-label">{c.label}</span>
            <span className="kc-menu-detail">{c.detail}</span>
          </button>
        ))
      )}
    </div>
  );
}
