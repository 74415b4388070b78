// The settings window: a modal over the page that was shown, with twelve sections in four groups,
// a search over their texts, and one section at a time. Closing returns to that page.
import { useEffect, useRef, useState, type ComponentType, type KeyboardEvent } from 'react';
import { Search, X } from 'lucide-react';
import { AppearanceControls } from '../frame/Appearance';
import { useLanguage } from '../i18n';
import { McpPanel } from '../mcp/McpPanel';
import { ModelsPanel } from '../models/ModelsPanel';
import { SkillsPanel } from '../skills/SkillsPanel';
import { cycleFocus } from '../lib/modalFocus';
import { getUiStore, useUi } from '../state/store';
import { UsageSection } from '../usage/UsageSection';
import { DataSection } from './DataSection';
import { AboutSection, AgentsSection, DesktopSection, GeneralSection, PermissionsSection, ShortcutsSection } from './Sections';
import { GROUPS, SECTIONS, VERSION, matchingSections, requestedSection, type SectionId } from './sections';
import '../mcp/mcp.css';
import '../skills/skills.css';
import './settings.css';

function CompactModels() {
  return <ModelsPanel compact />;
}

const CONTENT: Record<SectionId, ComponentType> = {
  general: GeneralSection,
  appearance: AppearanceControls,
  models: CompactModels,
  agents: AgentsSection,
  permissions: PermissionsSection,
  data: DataSection,
  usage: UsageSection,
  'desktop-general': DesktopSection,
  skills: SkillsPanel,
  connectors: McpPanel,
  shortcuts: ShortcutsSection,
  about: AboutSection,
};
const WIDE: readonly SectionId[] = ['skills', 'connectors'];

function close(): void {
  const s = getUiStore().getState();
  s.setPage(s.settingsReturnPage);
}

export function SettingsWindow() {
  const { t } = useLanguage();
  const [section, setSection] = useState<SectionId>(() => {
    const s = getUiStore().getState();
    const first = requestedSection(s.settingsSection);
    s.requestSettingsSection(null);
    return first;
  });
  const [search, setSearch] = useState('');
  // A section asked for while the window is open (a link from one section to another).
  const requested = useUi((s) => s.settingsSection);
  useEffect(() => {
    if (!requested) return;
    setSection(requestedSection(requested));
    setSearch('');
    getUiStore().getState().requestSettingsSection(null);
  }, [requested]);
  const dialog = useRef<HTMLDivElement>(null);
  const listed = matchingSections(search, t);
  const current = SECTIONS.find((s) => s.id === section)!;
  const Content = CONTENT[section];

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    dialog.current?.querySelector<HTMLElement>('[data-testid=settings-search]')?.focus();
    // Escape closes wherever the focus is (a control that went away leaves it on the page).
    const onEscape = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      // A dialog opened over or inside the window (a model being edited) closes first.
      const others = Array.from(document.querySelectorAll('[role="dialog"][aria-modal="true"]')).filter((d) => d !== dialog.current);
      if (others.length > 0) return;
      close();
    };
    window.addEventListener('keydown', onEscape);
    return () => {
      window.removeEventListener('keydown', onEscape);
      previous?.focus?.();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || e.defaultPrevented || !dialog.current?.contains(e.target as Node)) return;
    // Focus stays inside the window.
    e.preventDefault();
    cycleFocus(dialog.current, e.shiftKey);
  };

  return (
    <div className="settings-backdrop" data-testid="settings-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="settings-window" role="dialog" aria-modal="true" aria-label={t('settings')} data-testid="settings-window" data-section={section} ref={dialog} onKeyDown={onKeyDown}>
        <nav className="settings-nav">
          <div className="settings-search">
            <Search size={14} />
            <input data-testid="settings-search" data-page-search aria-label={t('searchSettings')} placeholder={t('searchSettings')} value={search} onChange={(e) => setSearch(e.target.value)} />
          </div>
          <div className="settings-groups">
            {listed.length === 0 ? (
              <div className="settings-no-match" data-testid="settings-no-match">
                <p className="muted">{t('noMatchingSettings')}</p>
                <button type="button" className="settings-button" data-testid="settings-clear-search" onClick={() => {
                    setSearch('');
                    dialog.current?.querySelector<HTMLElement>('[data-testid=settings-search]')?.focus();
                  }}>
                  {t('clearSearch')}
                </button>
              </div>
            ) : (
              GROUPS.filter((g) => listed.some((s) => s.group === g.id)).map((g) => (
                <div className="settings-group" key={g.id}>
                  <h4>{t(g.label)}</h4>
                  {listed
                    .filter((s) => s.group === g.id)
                    .map((s) => (
                      <button
                        type="button"
                        key={s.id}
                        data-testid={`settings-nav-${s.id}`}
                        className={s.id === section ? 'active' : ''}
                        aria-current={s.id === section ? 'page' : undefined}
                        onClick={() => setSection(s.id)}
                      >
                        {t(s.label)}
                      </button>
                    ))}
                </div>
              ))
            )}
          </div>
          <p className="settings-version muted">Kestrune v{VERSION}</p>
        </nav>
        <div className={`settings-content${WIDE.includes(section) ? ' wide' : ''}`}>
          <header>
            <div>
              <h2 data-testid="settings-title">{t(current.label)}</h2>
              <p className="muted">{t(current.description)}</p>
            </div>
            <button type="button" className="icon" data-testid="settings-close" aria-label={t('closeSettings')} title={t('closeSettings')} onClick={close}>
              <X size={16} />
            </button>
          </header>
          <div className="settings-body" key={section}>
            <Content />
          </div>
        </div>
      </div>
    </div>
  );
}
