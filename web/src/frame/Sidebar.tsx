// The sidebar: the page navigation, the sidebar slot's body, the user menu and, in a wide window,
// the separator that resizes it (a drawer over the page in a narrow one).
import { useState } from 'react';
import { useLanguage } from '../i18n';
import { useUi, getUiStore, type PageId } from '../state/store';
import { slotComponent } from '../pages/registry';
import { Separator } from './Separator';
import { UserMenu } from './UserMenu';

export const NAV: ReadonlyArray<readonly [PageId, string]> = [
  ['welcome', 'newChat'],
  ['projects', 'projects'],
  ['search', 'search'],
  ['source-control', 'sourceControl'],
  ['models', 'models'],
  ['skills', 'skills'],
  ['integrations', 'integrations'],
  ['automation', 'automation'],
  ['artifacts', 'artifacts'],
  ['settings', 'settings'],
];

export function Sidebar({ page, narrow }: { page: PageId; narrow: boolean }) {
  const { t } = useLanguage();
  const sidebarWidth = useUi((s) => s.sidebarWidth);
  const setSidebarWidth = useUi((s) => s.setSidebarWidth);
  const [liveWidth, setLiveWidth] = useState<number | null>(null);
  const SidebarBody = slotComponent('sidebar');

  const navigate = (id: PageId) => {
    const s = getUiStore().getState();
    if (id === 'welcome') s.requestNewTask();
    else s.setPage(id);
    if (narrow) s.setMobileSidebarOpen(false);
  };

  return (
    <aside className={`sidebar${narrow ? ' drawer' : ''}`} style={{ width: liveWidth ?? sidebarWidth }} data-testid="sidebar">
      <nav>
        {NAV.map(([id, key]) => (
          <button type="button" key={id} data-testid={`nav-${id}`} className={page === id ? 'active' : ''} onClick={() => navigate(id)}>
            {t(key)}
          </button>
        ))}
      </nav>
      <div className="sidebar-body">{SidebarBody && <SidebarBody />}</div>
      <UserMenu />
      {!narrow && (
        <Separator
          target="sidebar"
          size={liveWidth ?? sidebarWidth}
          label={t('resizeSidebar')}
          origin={() => ({ left: 0, bottom: 0 })}
          onLive={setLiveWidth}
          onCommit={(w) => {
            setLiveWidth(null);
            setSidebarWidth(w);
          }}
        />
      )}
    </aside>
  );
}
