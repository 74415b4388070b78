// The stored items of a thread in the query cache, paged from the newest end: the first page is
// the latest items, each next page the items before the oldest one shown. A refresh after a turn
// replaces only the latest page and keeps the older items already shown.
import { useInfiniteQuery, type InfiniteData, type QueryClient } from '@tanstack/react-query';
import type { ItemRecord, TurnUsageRecord } from '../bridge/records';
import { sessionApi } from './api';
import { mergePages } from './timeline';

export const ITEMS_PAGE = 100;

export interface ItemPage {
  items: ItemRecord[];
  /** Whether older items may lie before this page. */
  more: boolean;
  /** The token usage of the page's turns, read with its items. */
  usages?: TurnUsageRecord[];
}

export type ItemPages = InfiniteData<ItemPage, number | null>;

export const threadItemsKey = (threadId: string | null) => ['thread-items', threadId] as const;

/** Every item of the pages, oldest first, each once. */
export function itemsOfPages(data: ItemPages | undefined): ItemRecord[] {
  if (!data) return [];
  const [latest, ...older] = data.pages;
  return mergePages(older.reverse().flatMap((p) => p.items), latest?.items ?? []);
}

function oldestOrdinal(pages: ItemPage[]): number | undefined {
  let lowest: number | undefined;
  for (const p of pages) for (const i of p.items) if (lowest === undefined || i.ordinal < lowest) lowest = i.ordinal;
  return lowest;
}

/** The token usage of every turn the pages hold, by turn id; the latest page's figures win. */
export function usagesOfPages(data: ItemPages | undefined): Record<string, { input: number; output: number }> {
  const out: Record<string, { input: number; output: number }> = {};
  if (!data) return out;
  for (const page of [...data.pages].reverse()) {
    for (const u of page.usages ?? []) {
      if (typeof u.turn_id !== 'string') continue;
      out[u.turn_id] = {
        input: typeof u.input_tokens === 'number' ? u.input_tokens : 0,
        output: typeof u.output_tokens === 'number' ? u.output_tokens : 0,
      };
    }
  }
  return out;
}

/** The model that answered a turn, as its stored calls name it. */
export interface StoredTurnModel {
  providerId: string | null;
  modelId: string | null;
  /** The provider's name and the model's key when the call was made, for ids the catalogue no longer has. */
  providerName: string | null;
  modelKey: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The model of every turn the pages hold that called one, by turn id; the latest page's rows win. */
export function turnModelsOfPages(data: ItemPages | undefined): Record<string, StoredTurnModel> {
  const out: Record<string, StoredTurnModel> = {};
  if (!data) return out;
  for (const page of [...data.pages].reverse()) {
    for (const u of page.usages ?? []) {
      if (typeof u.turn_id !== 'string') continue;
      const model = { providerId: text(u.provider_id), modelId: text(u.model_id), providerName: text(u.provider_name), modelKey: text(u.model_key) };
      if (model.providerId || model.modelId) out[u.turn_id] = model;
      else delete out[u.turn_id];
    }
  }
  return out;
}

/**
 * The pages after a refresh: the new latest page first, then every item shown before that is
 * older than it (none is lost when the latest page moves on by more than the new items), with
 * the usage already read for their turns.
 */
export function withLatestPage(previous: ItemPages | undefined, latest: ItemRecord[], usages: TurnUsageRecord[] = []): ItemPages {
  const first: ItemPage = { items: latest, more: latest.length >= ITEMS_PAGE, usages };
  if (!previous || latest.length === 0) return { pages: [first], pageParams: [null] };
  const lowest = Math.min(...latest.map((i) => i.ordinal));
  const shown = itemsOfPages(previous).filter((i) => i.ordinal < lowest);
  if (shown.length === 0) return { pages: [first], pageParams: [null] };
  const last = previous.pages[previous.pages.length - 1];
  const olderTurns = new Set(shown.map((i) => i.turn_id));
  const olderUsages = previous.pages.flatMap((p) => p.usages ?? []).filter((u) => olderTurns.has(u.turn_id ?? null));
  return {
    pages: [{ ...first, more: true }, { items: shown, more: last?.more ?? false, usages: olderUsages }],
    pageParams: [null, lowest],
  };
}

/**
 * The usage of the turns of a page of items: only those turns are asked for, so a long thread
 * costs what the view shows. Usage is a side figure: when it cannot be read the items still show.
 */
async function usagesOf(threadId: string, items: ItemRecord[]): Promise<TurnUsageRecord[]> {
  const turnIds = [...new Set(items.map((i) => i.turn_id).filter((t): t is string => typeof t === 'string' && t !== ''))];
  if (turnIds.length === 0) return [];
  try {
    return await sessionApi.turnUsages(threadId, turnIds);
  } catch {
    return [];
  }
}

/** Fetches the latest page of the thread and puts it in front of the cached pages. */
export async function refreshLatestItems(client: QueryClient, threadId: string): Promise<void> {
  const latest = await sessionApi.latestItems(threadId, ITEMS_PAGE);
  const usages = await usagesOf(threadId, latest);
  client.setQueryData<ItemPages>(threadItemsKey(threadId), (previous) => withLatestPage(previous, latest, usages));
}

export function useThreadItems(threadId: string | null) {
  return useInfiniteQuery<ItemPage, Error, ItemPages, ReturnType<typeof threadItemsKey>, number | null>({
    queryKey: threadItemsKey(threadId),
    enabled: Boolean(threadId),
    initialPageParam: null as number | null,
    queryFn: async ({ pageParam }): Promise<ItemPage> => {
      const thread = threadId as string;
      const items =
        pageParam === null ? await sessionApi.latestItems(thread, ITEMS_PAGE) : await sessionApi.itemsBefore(thread, pageParam, ITEMS_PAGE);
      return { items, more: items.length >= ITEMS_PAGE, usages: await usagesOf(thread, items) };
    },
    getNextPageParam: (last, pages) => (last.more ? oldestOrdinal(pages) : undefined),
    // The view refreshes on turn events; an open view is the only reader, and a view opened anew
    // starts from the latest page.
    staleTime: Infinity,
    gcTime: 0,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
    retry: false,
  });
}
