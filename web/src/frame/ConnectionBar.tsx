// While the page cannot reach the native side: one bar saying so, and the controls beneath it
// held still (they would only fail), until the connection is back.
import { useSyncExternalStore } from 'react';
import { connection } from '../bridge';
import { useLanguage } from '../i18n';

export function useConnectionLost(): boolean {
  return useSyncExternalStore(connection.subscribe, () => connection.state() === 'lost');
}

export function ConnectionBar() {
  const { t } = useLanguage();
  const lost = useConnectionLost();
  if (!lost) return null;
  return (
    <div className="connection-bar" role="alert" data-testid="connection-bar">
      <span className="connection-spinner" aria-hidden="true" />
      {t('connectionLost')}
    </div>
  );
}
