// While the page cannot reach the native side: one bar saying so, and the controls beneath it
// held still (they would only fail), until the connection is back. After a restart of Kestrune
// the page's access is gone for good: the bar then says how to open the page again.
import { useLanguage } from '../i18n';
import { useConnectionState } from '../lib/useConnection';

export { useConnectionLost } from '../lib/useConnection';

export function ConnectionBar() {
  const { t } = useLanguage();
  const state = useConnectionState();
  if (state === 'ended') {
    return (
      <div className="connection-bar ended" role="alert" data-testid="connection-bar" data-state="ended">
        {t('connectionEnded', { address: `${window.location.origin}/?token=…` })}
      </div>
    );
  }
  if (state !== 'lost') return null;
  return (
    <div className="connection-bar" role="alert" data-testid="connection-bar" data-state="lost">
      <span className="connection-spinner" aria-hidden="true" />
      {t('connectionLost')}
    </div>
  );
}
