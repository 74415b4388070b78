// The artifacts page: the files recent conversations refer to, newest first, with a search, a
// jump to the session that used one, and a way to start a new task with a file attached.
import { useMemo, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { File, FileAudio, FileImage, FileText, FileVideo, Plus, Search, type LucideIcon } from 'lucide-react';
import { useLanguage } from '../i18n';
import { openDialog } from '../lib/dialog';
import { errorSentence } from '../i18n/errors';
import { useSessions } from '../session/queries';
import { sessionApi } from '../session/api';
import { getUiStore } from '../state/store';
import { fileAttachment } from '../composer/logic';
import {
  ARTIFACT_ITEMS_PER_SESSION,
  artifactSessions,
  buildArtifactEntries,
  matchesArtifactSearch,
  type ArtifactEntry,
  type MimeKind,
} from './logic';
import '../workspace/workspace.css';
import './artifacts.css';

const KIND_ICONS: Record<MimeKind, LucideIcon> = {
  image: FileImage,
  audio: FileAudio,
  video: FileVideo,
  document: FileText,
  other: File,
};

const KIND_NAME_KEYS: Record<MimeKind, string> = {
  image: 'artifactKindImage',
  audio: 'artifactKindAudio',
  video: 'artifactKindVideo',
  document: 'artifactKindDocument',
  other: 'artifactKindArtifact',
};

/** The file dialog; a chosen file waits as an attachment on the welcome page for a new task. */
async function attachForNewTask(): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await openDialog({ multiple: false });
  } catch {
    getUiStore().getState().notify('error', 'artifactPickFailed');
    return;
  }
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path) return;
  const s = getUiStore().getState();
  s.addContextAttachment(fileAttachment(path));
  s.setActiveSession(null);
}

function useArtifactEntries() {
  const sessions = useSessions();
  const read = useMemo(() => artifactSessions(Array.isArray(sessions.data) ? sessions.data : []), [sessions.data]);
  const entries = useQuery({
    queryKey: ['sidebar-artifacts', ...read.map((s) => `${s.id}:${s.updated_at_ms ?? ''}`)],
    queryFn: async () => {
      const lists = await Promise.all(read.map((s) => sessionApi.items(s.root_thread_id ?? '', ARTIFACT_ITEMS_PER_SESSION, 0)));
      return buildArtifactEntries(read.map((session, i) => ({ session, items: Array.isArray(lists[i]) ? lists[i] : [] })));
    },
    enabled: sessions.isSuccess,
  });
  const error = sessions.error ?? entries.error;
  return {
    entries: entries.data ?? [],
    loading: !error && (sessions.isPending || entries.isPending),
    error: error ? errorSentence(error) || String(error) : null,
  };
}

export function ArtifactsPage() {
  const { t, language } = useLanguage();
  const [search, setSearch] = useState('');
  const { entries, loading, error } = useArtifactEntries();
  const shownName = (e: ArtifactEntry) => (e.unnamed ? t(KIND_NAME_KEYS[e.kind]) : e.fileName);
  const shown = entries.filter((e) => matchesArtifactSearch(e, search, shownName(e), language));
  const date = new Intl.DateTimeFormat(language, { dateStyle: 'medium' });

  return (
    <div className="ws-projects" data-testid="artifacts-page">
      <header className="ws-projects-head">
        <h1>{t('artifacts')}</h1>
        <button type="button" className="ws-button" data-testid="artifacts-add" onClick={() => void attachForNewTask()}>
          <Plus size={15} />
          {t('addArtifact')}
        </button>
      </header>
      <label className="ws-search">
        <Search size={15} />
        <input
          data-testid="artifacts-search"
          data-page-search
          aria-label={t('searchArtifacts')}
          placeholder={t('searchArtifacts')}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </label>
      {shown.length > 0 ? (
        <ul className="art-list" data-testid="artifacts-list">
          {shown.map((entry) => {
            const Icon = KIND_ICONS[entry.kind];
            return (
              <li key={entry.id}>
                <button
                  type="button"
                  className="art-row"
                  data-testid="artifact-row"
                  data-artifact-id={entry.id}
                  onClick={() => getUiStore().getState().setActiveSession(entry.sessionId)}
                >
                  <Icon size={20} className="art-icon" aria-hidden="true" />
                  <span className="art-text">
                    <span className="art-name">{shownName(entry)}</span>
                    <span className="art-source">
                      {t('artifactSource')} {entry.sessionTitle}
                    </span>
                  </span>
                  <time className="art-date" dateTime={new Date(entry.createdAtMs).toISOString()}>
                    {date.format(entry.createdAtMs)}
                  </time>
                </button>
              </li>
            );
          })}
        </ul>
      ) : (
        <div className="ws-empty" data-testid="artifacts-empty">
          {loading ? (
            <p>{t('loading')}</p>
          ) : error ? (
            <p className="art-error" role="alert">
              {t('artifactsLoadFailed', { reason: error })}
            </p>
          ) : entries.length > 0 ? (
            <p>{t('noArtifactMatches')}</p>
          ) : (
            <>
              <File size={28} aria-hidden="true" />
              <h2>{t('noArtifacts')}</h2>
              <p>{t('noArtifactsHint')}</p>
              <button type="button" className="primary art-prepare" data-testid="artifacts-prepare" onClick={() => void attachForNewTask()}>
                {t('prepareArtifact')}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
