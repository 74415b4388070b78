// The context figures of a thread and the compaction action, shared by the composer's context
// bar, the model popover and the inspector.
import { useQuery } from '@tanstack/react-query';
import { contextApi } from './api';
import { queryClient } from '../lib/queryClient';
import { translate } from '../i18n';
import { getUiStore, useUi } from '../state/store';
import { useModels } from '../models/queries';
import { effectiveModel } from '../models/logic';
import { deriveUsage, placeholderUsage, type ContextInfo, type ContextUsage } from './usage';

export const contextInfoKey = (threadId: string | null | undefined) => ['context-info', threadId ?? null] as const;

export function fetchContextInfo(threadId: string): Promise<ContextInfo> {
  return contextApi.getContextInfo(threadId);
}

/** The context information of a thread (cache key "context-info" and the thread id). */
export function useContextInfo(threadId: string | null | undefined) {
  return useQuery({
    queryKey: contextInfoKey(threadId),
    queryFn: () => fetchContextInfo(threadId as string),
    enabled: Boolean(threadId),
  });
}

export function refetchContextInfo(threadId: string | null | undefined): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: contextInfoKey(threadId) });
}

/**
 * The usage of the shown thread against the selected model's window; before the figures arrive,
 * nothing used against the window of the chip's model (none for Auto).
 */
export function useContextUsage(threadId: string | null | undefined): { usage: ContextUsage; loaded: boolean } {
  const info = useContextInfo(threadId);
  const models = useModels().data ?? [];
  const selected = useUi((s) => s.selectedModelId);
  if (info.data) return { usage: deriveUsage(info.data, models, selected), loaded: true };
  return { usage: placeholderUsage(effectiveModel(models, selected)?.context_window_tokens), loaded: false };
}

/**
 * Compacts the shown thread: a toast without a thread, else `compact_context`, then the latest
 * page and the context figures are refreshed. A failure shows the toast "Failed".
 */
export async function compactThread(
  sessionId: string,
  threadId: string | null | undefined,
  refreshLatestPage?: () => Promise<unknown> | unknown,
): Promise<boolean> {
  const ui = getUiStore().getState();
  if (!threadId) {
    ui.notify('error', translate('noActiveSession'));
    return false;
  }
  try {
    await contextApi.compactContext(sessionId, threadId);
  } catch {
    ui.notify('error', translate('failed'));
    return false;
  }
  try {
    await refreshLatestPage?.();
  } finally {
    await refetchContextInfo(threadId);
  }
  return true;
}
