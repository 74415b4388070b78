// The pieces of the session list: a session's row (with its inline rename), the floating menu and
// a row's menu items.
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { Pin } from 'lucide-react';
import { useLanguage } from '../i18n';
import type { SessionRecord } from './queries';
import { Spinner } from './TimelineRows';

export function RowMenu({ session, onRename, onPin, onArchive, onDelete }: { session: SessionRecord; onRename: () => void; onPin: () => void; onArchive: () => void; onDelete: () => void }) {
  const { t } = useLanguage();
  return (
    <>
      <button type="button" role="menuitem" onClick={onRename}>
        {t('rename')}
      </button>
      <button type="button" role="menuitem" onClick={() => void navigator.clipboard?.writeText(session.title).catch(() => undefined)}>
        {t('copyTitle')}
      </button>
      <button type="button" role="menuitem" onClick={onPin}>
        {session.is_pinned ? t('unpin') : t('pin')}
      </button>
      <button type="button" role="menuitem" onClick={onArchive}>
        {session.is_archived ? t('restore') : t('archive')}
      </button>
      <button type="button" role="menuitem" className="danger" onClick={onDelete}>
        {t('delete')}
      </button>
    </>
  );
}

export function PopupMenu({ x, y, onClose, children }: { x: number; y: number; onClose: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const down = (e: globalThis.MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const key = (e: globalThis.KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('mousedown', down);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('mousedown', down);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
  return (
    <div
      ref={ref}
      className="sl-menu"
      role="menu"
      data-testid="session-menu"
      style={{ left: Math.min(x, window.innerWidth - 220), top: Math.min(y, window.innerHeight - 260) }}
      onClick={(e) => {
        if ((e.target as HTMLElement).closest('button')) onClose();
      }}
    >
      {children}
    </div>
  );
}

export function SessionRow({
  session,
  current,
  running,
  renaming,
  onOpen,
  onStartRename,
  onEndRename,
  onRename,
  onMenu,
}: {
  session: SessionRecord;
  current: boolean;
  running: boolean;
  renaming: boolean;
  onOpen: () => void;
  onStartRename: () => void;
  onEndRename: () => void;
  onRename: (title: string) => Promise<void>;
  onMenu: (e: MouseEvent) => void;
}) {
  const cancelled = useRef(false);
  const [text, setText] = useState(session.title);
  useEffect(() => {
    if (renaming) {
      cancelled.current = false;
      setText(session.title);
    }
  }, [renaming, session.title]);

  if (renaming) {
    const commit = async () => {
      if (cancelled.current) return onEndRename();
      const title = text.trim();
      if (title === '' || title === session.title) return onEndRename();
      try {
        await onRename(title);
        onEndRename();
      } catch {
        // the input stays open
      }
    };
    return (
      <div className="sl-row renaming">
        <input
          className="sl-rename"
          data-testid="session-rename-input"
          value={text}
          autoFocus
          onFocus={(e) => e.currentTarget.select()}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') e.currentTarget.blur();
            else if (e.key === 'Escape') {
              cancelled.current = true;
              e.currentTarget.blur();
            }
          }}
          onBlur={() => void commit()}
        />
      </div>
    );
  }
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onOpen();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className={`sl-row ${current ? 'current' : ''}`}
      aria-current={current ? 'true' : undefined}
      data-testid="session-row"
      data-session-id={session.id}
      title={session.title}
      onClick={onOpen}
      onKeyDown={onKey}
      onDoubleClick={onStartRename}
      onContextMenu={onMenu}
    >
      {running ? <Spinner /> : <span className="sl-dot" />}
      {session.is_pinned && <Pin className="sl-pin" size={12} aria-hidden="true" />}
      <span className="sl-title">{session.title}</span>
    </div>
  );
}
