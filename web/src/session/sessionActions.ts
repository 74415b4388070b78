// What the session list's rows, groups and menus do: open, rename, pin, archive, delete, a new
// task in a workspace, archive all of a workspace and remove it from the sidebar. Questions go to
// the list's confirm dialog; failures are not shown, the list is refetched in any case.
import { useCallback, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useLanguage } from '../i18n';
import { getUiStore, useUi } from '../state/store';
import { workspaceApi } from '../workspace/api';
import { sessionApi } from './api';
import { SESSIONS_KEY, WORKSPACES_KEY, type SessionRecord } from './queries';
import type { SessionGroup } from './sessionGroups';

export interface Confirmation {
  text: string;
  action: () => Promise<void> | void;
}

export function useSessionActions(sessions: readonly SessionRecord[] | undefined, setConfirm: (c: Confirmation) => void) {
  const { t } = useLanguage();
  const client = useQueryClient();
  const agentMode = useUi((s) => s.agentMode);
  const activeSessionId = useUi((s) => s.activeSessionId);
  const [creating, setCreating] = useState(false);
  const [archivingAll, setArchivingAll] = useState(false);
  const [removing, setRemoving] = useState(false);
  const refetch = useCallback(() => client.invalidateQueries({ queryKey: SESSIONS_KEY }), [client]);

  const open = (s: SessionRecord) => {
    const ui = getUiStore().getState();
    ui.setActiveSession(s.id);
    // A pick in the narrow window's drawer is done with it, also when the session was open.
    ui.setMobileSidebarOpen(false);
  };
    const closeIfActive = (ids: string[]) => {
      if (activeSessionId && ids.includes(activeSessionId)) getUiStore().getState().setActiveSession(null);
    };

    const act = async (work: () => Promise<unknown>) => {
      try {
        await work();
      } catch {
        // failures are not shown; the list keeps its content until the next refetch
      }
      await refetch();
    };

    const newTaskIn = async (group: SessionGroup) => {
      setCreating(true);
      try {
        const created = await sessionApi.createSession({ title: t('newChat'), mode: agentMode, workspace_id: group.key });
        await refetch();
        if (created?.id) getUiStore().getState().setActiveSession(created.id);
      } catch {
        // not shown
      } finally {
        setCreating(false);
      }
    };

    /** Asks first; then `work` runs with its busy flag up, and the list is refetched in any case. */
    const confirmThen = (text: string, setBusy: (busy: boolean) => void, work: () => Promise<unknown>) =>
      setConfirm({
        text,
        action: async () => {
          setBusy(true);
          await act(work);
          setBusy(false);
        },
      });

    const archiveAll = (group: SessionGroup) =>
      confirmThen(t('confirmArchiveAllInGroup', { name: group.name }), setArchivingAll, async () => {
        // Every unarchived session of the workspace, of every mode and whatever the search.
        const targets = (sessions ?? []).filter((s) => s.workspace_id === group.key && !s.is_archived);
        try {
          for (const s of targets) await sessionApi.archiveSession(s.id, true);
        } finally {
          closeIfActive(targets.map((s) => s.id));
        }
      });

    const removeFromSidebar = (group: SessionGroup) =>
      confirmThen(t('confirmRemoveFromSidebar', { name: group.name }), setRemoving, async () => {
        try {
          await workspaceApi.removeWorkspace(group.key);
        } finally {
          await client.invalidateQueries({ queryKey: WORKSPACES_KEY });
        }
      });

  const rename = async (s: SessionRecord, title: string) => {
    await sessionApi.renameSession(s.id, title);
    await refetch();
  };
  const togglePin = (s: SessionRecord) => void act(() => sessionApi.pinSession(s.id, !s.is_pinned));
  const toggleArchive = (s: SessionRecord) =>
    void act(async () => {
      await sessionApi.archiveSession(s.id, !s.is_archived);
      if (!s.is_archived) closeIfActive([s.id]);
    });
  const remove = (s: SessionRecord) =>
    setConfirm({
      text: t('deleteSession'),
      action: () =>
        act(async () => {
          await sessionApi.deleteSession(s.id);
          getUiStore().getState().forgetSessions([s.id]);
          closeIfActive([s.id]);
        }),
    });

  return { open, rename, togglePin, toggleArchive, remove, newTaskIn, archiveAll, removeFromSidebar, creating, archivingAll, removing };
}
