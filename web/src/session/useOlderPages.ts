// Older pages of the session timeline on scrolling up: one page at a time, and what is on screen
// stays where it is when a page is put in front of it.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import type { ItemRecord } from '../bridge/records';
import { itemsOfPages, type useThreadItems } from './threadItems';

export function useOlderPages(
  pages: ReturnType<typeof useThreadItems>,
  items: ItemRecord[],
  threadRef: RefObject<string | null>,
  scrollRef: RefObject<HTMLDivElement | null>,
  scrollToRef: RefObject<((top: number) => void) | null>,
) {
  const [olderLoading, setOlderLoading] = useState(false);
  const loadingOlder = useRef(false);

  const lastLoadDone = useCallback(() => {
    loadingOlder.current = false;
    setOlderLoading(false);
  }, []);

  // Older page: keep what is on screen where it is by the growth of the scroll height since the
  // previous layout. The geometry is remembered after every layout and every scroll. The move
  // goes through the list: until the browser tells it of a move by its next scroll event, the
  // list would correct the rows it measures above the view from the position before the move,
  // and put the view back at the top.
  const geometry = useRef({ height: 0, top: 0 });
  const firstOrdinal = useRef<number | undefined>(undefined);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const first = items[0]?.ordinal;
    const prepended = first !== undefined && firstOrdinal.current !== undefined && first < firstOrdinal.current;
    firstOrdinal.current = first;
    if (!el || !prepended || !loadingOlder.current) return;
    const top = geometry.current.top + (el.scrollHeight - geometry.current.height);
    if (scrollToRef.current) scrollToRef.current(top);
    else el.scrollTop = top;
    lastLoadDone();
  }, [items, lastLoadDone, scrollRef, scrollToRef]);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (el) geometry.current = { height: el.scrollHeight, top: el.scrollTop };
  });

  // Read through refs: a scroll event can come between a page's arrival and the next render.
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const pagesRef = useRef(pages);
  pagesRef.current = pages;
  const loadOlder = useCallback(async () => {
    const thread = threadRef.current;
    const query = pagesRef.current;
    const shown = itemsRef.current;
    if (!thread || loadingOlder.current || !query.hasNextPage || shown.length === 0 || !scrollRef.current) return;
    loadingOlder.current = true;
    setOlderLoading(true);
    let prepended = false;
    try {
      const result = await query.fetchNextPage();
      const next = itemsOfPages(result.data);
      prepended = threadRef.current === thread && next.length > 0 && next[0].ordinal < shown[0].ordinal;
      if (prepended) itemsRef.current = next;
    } catch {
      // scrolling to the top again tries again
    } finally {
      // With a page prepended, the loading mark stays until the view is anchored: a scroll
      // event from before that layout must not ask for the next page already.
      if (!prepended) lastLoadDone();
    }
  }, [lastLoadDone]);

  const rememberGeometry = useCallback((el: HTMLElement) => {
    geometry.current = { height: el.scrollHeight, top: el.scrollTop };
  }, []);

  return { olderLoading, loadOlder, rememberGeometry };
}
