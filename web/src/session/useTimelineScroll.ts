// The session timeline's scrolling: only the visible rows are in the page (virtualised), the view
// sticks to the bottom while the user is there, older pages load near the top, and a button jumps
// back to the latest when the user has scrolled away.
import { createContext, useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';

const NEAR_BOTTOM_PX = 48;
const OLDER_PAGE_PX = 80;
const JUMP_BUTTON_PX = 120;
// How many frames an element a row grew or shrank around is held in place: the list measures the
// row's new size a frame or two after it changed.
const HOLD_FRAMES = 30;

/**
 * Holds an element where it is on screen while the row around it changes size (a long message
 * opened or folded): the view stops following the bottom and keeps the element still, so the user
 * reads on from where they clicked instead of landing at the row's far end.
 */
export const TimelineAnchorContext = createContext<((el: Element | null) => void) | null>(null);

export interface TimelineScrollInput {
  rows: readonly { key: string }[];
  /** Changes whenever the live block grows. */
  version: number;
  scrollRef: RefObject<HTMLDivElement | null>;
  /** Filled here: moves the view through the list. */
  scrollToRef: RefObject<((top: number) => void) | null>;
  stickRef: RefObject<boolean>;
  loadOlder: () => Promise<void> | void;
  rememberGeometry: (el: HTMLElement) => void;
}

export function useTimelineScroll({ rows, version, scrollRef, scrollToRef, stickRef, loadOlder, rememberGeometry }: TimelineScrollInput) {
  const [jumpShown, setJumpShown] = useState(false);
  const jumpingRef = useRef(false);
  const holdRef = useRef<{ el: Element; top: number; frames: number } | null>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 72,
    getItemKey: (i) => rows[i]?.key ?? i,
    overscan: 6,
  });

  // While the view sticks to the bottom it is scrolled there after every growth; the list's own
  // correction for rows measured above the viewport would only fight that (and read as a scroll
  // away from the bottom), so it applies only while the user reads older content.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = () => !stickRef.current && holdRef.current === null;

  // A move made elsewhere (an older page anchored) goes through the list, so that it knows the
  // new position at once and does not correct rows from the old one meanwhile.
  useLayoutEffect(() => {
    scrollToRef.current = (top) => virtualizer.scrollToOffset(top);
    return () => {
      scrollToRef.current = null;
    };
  }, [scrollToRef, virtualizer]);

  // Where the view was at its last scroll event, or where this hook itself last put it: the
  // browser tells of a move made here only with the next frame, and a move of the user's may come
  // first.
  const lastRef = useRef({ top: 0, height: 0 });

  const scrollToBottom = useCallback(() => {
    requestAnimationFrame(() => {
      const el = scrollRef.current;
      if (!el || !stickRef.current) return;
      el.scrollTop = el.scrollHeight;
      lastRef.current = { top: el.scrollTop, height: el.scrollHeight };
    });
  }, [scrollRef, stickRef]);

  const totalSize = virtualizer.getTotalSize();
  useEffect(() => {
    if (stickRef.current) scrollToBottom();
  }, [rows.length, version, totalSize, scrollToBottom]);

  // The view's own height changes too (the composer grows with a long text and shrinks when it is
  // sent): a view stuck to the bottom stays there.
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      if (stickRef.current) scrollToBottom();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [scrollRef, stickRef, scrollToBottom]);

  const onScroll = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    rememberGeometry(el);
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const near = distance < NEAR_BOTTOM_PX;
    // Only the user's move up leaves the bottom: content that grows below a view stuck there (a
    // new answer, a row measured anew) moves nothing, and content that shrank for a moment (the
    // live answer giving way to the stored one) pulls the view up without the user.
    const last = lastRef.current;
    const movedUp = el.scrollTop < last.top - 1 && el.scrollHeight >= last.height;
    lastRef.current = { top: el.scrollTop, height: el.scrollHeight };
    // A jump to the latest scrolls smoothly through rows that are measured on the way; it
    // keeps the view stuck to the bottom until it gets there.
    if (jumpingRef.current) {
      if (near) jumpingRef.current = false;
    } else {
      stickRef.current = near || (stickRef.current && !movedUp);
    }
    setJumpShown(!near && !stickRef.current && el.scrollHeight > el.clientHeight + JUMP_BUTTON_PX);
    if (el.scrollTop < OLDER_PAGE_PX) void loadOlder();
  }, [loadOlder, rememberGeometry, scrollRef, stickRef]);

  const holdInPlace = useCallback(
    (el: Element | null) => {
      const scroller = scrollRef.current;
      if (!el || !scroller) return;
      stickRef.current = false;
      jumpingRef.current = false;
      const offset = (target: Element, sc: HTMLElement) => target.getBoundingClientRect().top - sc.getBoundingClientRect().top;
      const first = holdRef.current === null;
      holdRef.current = { el, top: offset(el, scroller), frames: 0 };
      if (!first) return;
      const settle = () => {
        const hold = holdRef.current;
        const sc = scrollRef.current;
        if (!hold || !sc) return;
        if (hold.el.isConnected) {
          const moved = offset(hold.el, sc) - hold.top;
          if (Math.abs(moved) > 0.5) {
            sc.scrollTop += moved;
            lastRef.current = { top: sc.scrollTop, height: sc.scrollHeight };
          }
        }
        if (++hold.frames < HOLD_FRAMES) requestAnimationFrame(settle);
        else holdRef.current = null;
      };
      requestAnimationFrame(settle);
    },
    [scrollRef, stickRef],
  );

  const jumpToLatest = () => {
    stickRef.current = true;
    jumpingRef.current = true;
    setJumpShown(false);
    const el = scrollRef.current;
    el?.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  };


  return { virtualizer, totalSize, scrollToBottom, onScroll, jumpShown, jumpToLatest, holdInPlace };
}
