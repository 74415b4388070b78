// The shell's file and folder dialogs. With a native window they are the shell's own choosers
// ("plugin:dialog|open" / "plugin:dialog|save"); headless (a plain browser on the bridge) the page
// shows its own picker over list_directory, and the screens get the same result shapes either way.
import { createStore } from 'zustand/vanilla';
import { shellApi } from './api';
import type { OpenDialogOptions, SaveDialogOptions } from '../bridge/dialogOptions';

export type { OpenDialogOptions, SaveDialogOptions } from '../bridge/dialogOptions';

export type OpenResult = string | string[] | null;

/** One request for the in-page picker; `resolve` ends it (null = cancelled). */
export type PickerRequest =
  | { kind: 'open'; options: OpenDialogOptions; resolve: (value: OpenResult) => void }
  | { kind: 'save'; options: SaveDialogOptions; resolve: (value: string | null) => void };

export interface PickerState {
  request: PickerRequest | null;
}

/** The open in-page picker request, if any; the picker overlay renders it. */
export const pickerRequests = createStore<PickerState>()(() => ({ request: null }));

let nativeWindow: Promise<boolean> | null = null;

/**
 * Whether a native window hosts the page: an empty list means headless. The answer is kept; a
 * failed call counts as headless this time and is asked again next time.
 */
export function hasNativeWindow(): Promise<boolean> {
  nativeWindow ??= shellApi.windows().then(
    (list) => Array.isArray(list) && list.length > 0,
    () => {
      nativeWindow = null;
      return false;
    },
  );
  return nativeWindow;
}

/** For tests: forget the cached answer. */
export function resetDialogHost(): void {
  nativeWindow = null;
}

function showPicker<T extends OpenResult>(make: (resolve: (value: T) => void) => PickerRequest): Promise<T> {
  return new Promise<T>((resolve) => {
    // A new request replaces an open one, which counts as cancelled.
    const previous = pickerRequests.getState().request;
    const finish = (value: T) => {
      if (pickerRequests.getState().request === request) pickerRequests.setState({ request: null });
      resolve(value);
    };
    const request = make(finish);
    pickerRequests.setState({ request });
    previous?.resolve(null as never);
  });
}

export async function openDialog(options: OpenDialogOptions): Promise<OpenResult> {
  if (await hasNativeWindow()) {
    const value = await shellApi.openDialog(options);
    if (typeof value === 'string') return value;
    if (Array.isArray(value)) return value.filter((v): v is string => typeof v === 'string');
    return null;
  }
  return showPicker<OpenResult>((resolve) => ({ kind: 'open', options, resolve }));
}

/** The folder dialog for one folder: its path, or null when cancelled. A failing dialog throws. */
export async function pickFolder(): Promise<string | null> {
  const picked = await openDialog({ directory: true, multiple: false });
  return (Array.isArray(picked) ? picked[0] : picked) || null;
}

export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  if (await hasNativeWindow()) {
    const value = await shellApi.saveDialog(options);
    return typeof value === 'string' ? value : null;
  }
  return showPicker<string | null>((resolve) => ({ kind: 'save', options, resolve: resolve as (v: string | null) => void }));
}
