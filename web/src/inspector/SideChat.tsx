// The inspector's side chat: the active session's status and the last messages of its root
// thread, with the reply being streamed after them.
import { useMemo, useState } from 'react';
import { useLanguage } from '../i18n';
import { getUiStore } from '../state/store';
import { useSessionRunning } from '../state/turnRegistry';
import { markdownOf, sessionStatusText, shortText, sideChatMessages, type ChatMessage } from './logic';
import { useActiveSession, useLiveReply, useRootItems } from './queries';

async function copy(text: string): Promise<void> {
  try {
    if (!navigator.clipboard?.writeText) throw new Error('clipboard unavailable');
    await navigator.clipboard.writeText(text);
  } catch (error) {
    getUiStore().getState().notify('error', error instanceof Error ? error.message : String(error));
  }
}

function Message({ message, live }: { message: ChatMessage; live?: boolean }) {
  const { t } = useLanguage();
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const speaker = message.role === 'user' ? t('you') : t('agent');
  return (
    <div
      className={`insp-msg insp-msg-${message.role}${live ? ' insp-msg-live' : ''}`}
      data-testid={live ? 'side-chat-live' : 'side-chat-message'}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      <div className="insp-msg-who">{speaker}</div>
      <div className="insp-msg-text">{shortText(message.text)}</div>
      {menu && (
        <>
          <div className="insp-menu-backdrop" onClick={() => setMenu(null)} onContextMenu={(e) => (e.preventDefault(), setMenu(null))} />
          <div className="insp-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
            <button type="button" role="menuitem" onClick={() => (setMenu(null), void copy(message.text))}>
              {t('copyMessage')}
            </button>
            <button type="button" role="menuitem" onClick={() => (setMenu(null), void copy(markdownOf(speaker, message.text)))}>
              {t('copyAsMarkdown')}
            </button>
          </div>
        </>
      )}
    </div>
  );
}

export function SideChatTab() {
  const { t } = useLanguage();
  const { sessionId, record, rootThreadId } = useActiveSession();
  const items = useRootItems(rootThreadId);
  const live = useLiveReply((s) => (s.sessionId === sessionId ? s.text : ''));
  const running = useSessionRunning(sessionId);
  const messages = useMemo(() => sideChatMessages(items.data ?? []), [items.data]);
  if (!sessionId || !record) return <div className="frame-empty">{t('noActiveSession')}</div>;
  const status = sessionStatusText(record.status, running);
  return (
    <div className="insp-side-chat" data-testid="side-chat">
      <div className="insp-summary">
        <span className={`insp-dot${running ? ' lit' : ''}`} data-testid="side-chat-dot" />
        <span className="insp-summary-title">{record.title}</span>
        <span className="muted" data-testid="side-chat-status">
          {'key' in status ? t(status.key) : status.raw}
        </span>
      </div>
      {messages.length === 0 && live.trim() === '' ? (
        <div className="frame-empty">{t('sessionEmptyTitle')}</div>
      ) : (
        <div className="insp-messages">
          {messages.map((m) => (
            <Message key={m.id} message={m} />
          ))}
          {live.trim() !== '' && <Message message={{ id: 'live', role: 'assistant', text: live }} live />}
        </div>
      )}
    </div>
  );
}
