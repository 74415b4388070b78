// The terminal view fills the inspector's terminal tab and the bottom dock; its emulator loads on
// demand.
import { lazy, Suspense } from 'react';
import { useLanguage } from '../i18n';

const TerminalView = lazy(() => import('./TerminalView'));

function Loading() {
  const { t } = useLanguage();
  return (
    <div className="term-loading" role="status">
      {t('loading')}
    </div>
  );
}

/** One view for the inspector's tab and the dock, with its copy, paste and clear menu. */
function TerminalSlot() {
  return (
    <Suspense fallback={<Loading />}>
      <TerminalView />
    </Suspense>
  );
}

export const slots = {
  'inspector:terminal': TerminalSlot,
};
