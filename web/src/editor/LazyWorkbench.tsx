// The workbench behind a small loading status: the code-editor component is a chunk of its own,
// fetched the first time the workbench is shown.
import { lazy, Suspense } from 'react';
import { useLanguage } from '../i18n';
import './editor.css';

const Workbench = lazy(() => import('./Workbench'));

export function LazyWorkbench({ compact = false }: { compact?: boolean }) {
  const { t } = useLanguage();
  return (
    <Suspense
      fallback={
        <div className="ed-loading" role="status" data-testid="editor-loading">
          <span className="ed-spinner" />
          {t('loading')}
        </div>
      }
    >
      <Workbench compact={compact} />
    </Suspense>
  );
}

export function EditorPage() {
  return <LazyWorkbench />;
}
