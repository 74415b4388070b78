// Keyboard and pointer rules of the three resize separators (sidebar, inspector, dock).
import { INSPECTOR_WIDTH, SIDEBAR_WIDTH, dockHeightLimits } from '../lib/storage';

export type ResizeTarget = 'sidebar' | 'inspector' | 'dock';

const clamp = (v: number, min: number, max: number) => Math.min(max, Math.max(min, v));

export function limitsOf(target: ResizeTarget, windowHeight: number): { min: number; max: number } {
  if (target === 'sidebar') return SIDEBAR_WIDTH;
  if (target === 'inspector') return INSPECTOR_WIDTH;
  return dockHeightLimits(windowHeight);
}

/**
 * The size after a key press, or null for keys the separator ignores. Arrows move 16 px (40 with
 * Shift). The sidebar grows with Right, the inspector with Left (its separator is its left edge),
 * the dock with Up. Home and End jump to the sidebar's 236/420, the inspector's 860/340 and the
 * dock's half window/120.
 */
export function keyResize(target: ResizeTarget, size: number, key: string, shift: boolean, windowHeight: number): number | null {
  const { min, max } = limitsOf(target, windowHeight);
  const step = shift ? 40 : 16;
  const grow = target === 'sidebar' ? 'ArrowRight' : target === 'inspector' ? 'ArrowLeft' : 'ArrowUp';
  const shrink = target === 'sidebar' ? 'ArrowLeft' : target === 'inspector' ? 'ArrowRight' : 'ArrowDown';
  if (key === grow) return clamp(size + step, min, max);
  if (key === shrink) return clamp(size - step, min, max);
  if (key === 'Home') return target === 'sidebar' ? min : max;
  if (key === 'End') return target === 'sidebar' ? max : min;
  return null;
}

/** The size while dragging, from the pointer position and the window size. */
export function pointerResize(
  target: ResizeTarget,
  pointer: { x: number; y: number },
  origin: { left: number; bottom: number },
  window: { width: number; height: number },
): number {
  const { min, max } = limitsOf(target, window.height);
  if (target === 'sidebar') return clamp(pointer.x - origin.left, min, max);
  if (target === 'inspector') return clamp(window.width - pointer.x, min, max);
  return clamp(origin.bottom - pointer.y, min, max);
}

/** The least width the page beside the inspector keeps: room for the composer and its Send button. */
export const MAIN_COLUMN_MIN = 360;
/** The inspector gives way down to this width, below its own least, before the page does. */
export const INSPECTOR_FLOOR = 300;

/**
 * The inspector's width on screen: the stored width, narrowed while the window (less the sidebar
 * beside it) cannot also give the page its least width. The stored width is kept for a wider window.
 */
export function fittedInspectorWidth(stored: number, windowWidth: number, sidebarWidth: number): number {
  const room = windowWidth - sidebarWidth - MAIN_COLUMN_MIN;
  return Math.max(INSPECTOR_FLOOR, Math.min(stored, room));
}
