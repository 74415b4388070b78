// The inspector's files tab: the file tree, and while files are open the workbench beside it
// (one of the two at a time; the tree stays one click away).
import { useEffect, useState } from 'react';
import { useLanguage } from '../i18n';
import { useUi } from '../state/store';
import { FilesTab } from './FileTree';
import { LazyWorkbench } from './LazyWorkbench';
import { TabButton } from '../ui/ChoiceButton';

export function FilesPanel() {
  const { t } = useLanguage();
  const open = useUi((s) => s.editorTabs.length > 0 || (s.diffReviewOpen && !!s.diffReviewFilePath));
  const activeId = useUi((s) => s.activeTabId);
  const diffPath = useUi((s) => s.diffReviewFilePath);
  const cursor = useUi((s) => s.editorTabs.find((tab) => tab.id === s.activeTabId)?.cursor);
  // On the editor page the workbench is the page itself; the tab keeps to the tree.
  const onEditorPage = useUi((s) => s.currentPage === 'editor');
  const [view, setView] = useState<'tree' | 'editor'>('editor');

  // A file opened (or opened again at a line) is shown.
  useEffect(() => setView('editor'), [activeId, diffPath, cursor]);

  if (!open || onEditorPage) return <FilesTab />;
  return (
    <div className="ed-files" data-testid="files-panel">
      <div className="ed-files-switch" role="tablist">
        <TabButton selected={view === 'tree'} data-testid="files-show-tree" onSelect={() => setView('tree')}>
          {t('files')}
        </TabButton>
        <TabButton selected={view === 'editor'} data-testid="files-show-editor" onSelect={() => setView('editor')}>
          {t('editor')}
        </TabButton>
      </div>
      <div className="ed-files-body">{view === 'tree' ? <FilesTab /> : <LazyWorkbench compact />}</div>
    </div>
  );
}
