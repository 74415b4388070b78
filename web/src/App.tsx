import { useEffect, useState } from 'react';
import { invoke } from './bridge';

type Status = { state: 'connecting' } | { state: 'connected'; version: string } | { state: 'failed'; error: string };

// The minimal frame: shows whether the native side answers.
export function App() {
  const [status, setStatus] = useState<Status>({ state: 'connecting' });

  useEffect(() => {
    let cancelled = false;
    invoke('plugin:app|version')
      .then((version) => {
        if (!cancelled) setStatus({ state: 'connected', version: String(version) });
      })
      .catch((error: unknown) => {
        if (!cancelled) setStatus({ state: 'failed', error: String(error) });
      });
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <main className="frame">
      <h1>Kestrune</h1>
      <p className="subtitle">Agent Client</p>
      <p className="status" data-state={status.state} data-testid="bridge-status">
        {status.state === 'connecting' && '正在连接…'}
        {status.state === 'connected' && `已连接 · Kestrune ${status.version}`}
        {status.state === 'failed' && `连接失败：${status.error}`}
      </p>
    </main>
  );
}
