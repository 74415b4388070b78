// Workspace operations shared by the screens: register, choose and open a folder, the workspace
// id of a new session, and the recent-folder record.
import { pickFolder } from '../lib/dialog';
import { getUiStore } from '../state/store';
import { refusalText, workspaceApi } from './api';
import { recordRecentFolder as recordRecent, sameFolder } from '../state/recent';

// The refusals shown so far: a folder accepted afterwards takes them off the screen.
const refusalsShown = new Set<string>();

/**
 * Registers a folder with the native side. When the interface's folder is still that folder the
 * reply's id becomes `activeWorkspaceId`. A failure shows its text as an error toast, which an
 * accepted folder then clears.
 */
export async function registerFolder(path: string): Promise<string | null> {
  try {
    const record = await workspaceApi.registerWorkspace(path);
    const id = typeof record?.id === 'string' ? record.id : null;
    const state = getUiStore().getState();
    if (id && sameFolder(state.workspacePath, path)) state.setActiveWorkspaceId(id);
    if (id) {
      for (const toast of state.toasts) if (refusalsShown.has(toast.message)) state.dismissToast(toast.id);
      refusalsShown.clear();
    }
    return id;
  } catch (error) {
    const text = refusalText(error);
    refusalsShown.add(text);
    getUiStore().getState().notify('error', text);
    return null;
  }
}

/**
 * Registers the folder and, once the native side accepted it, makes it the workspace folder
 * (recorded as recent by the store). A refused folder changes nothing but the toast saying why.
 */
export async function chooseFolder(path: string): Promise<string | null> {
  const id = await registerFolder(path);
  if (!id) return null;
  const state = getUiStore().getState();
  state.setWorkspacePath(path);
  state.setActiveWorkspaceId(id);
  return id;
}

/** The folder dialog; a chosen folder is chosen as above and returned. Cancel, refusal or failure: null. */
export async function openFolder(): Promise<string | null> {
  const path = await pickFolder().catch(() => null);
  if (!path) return null;
  return (await chooseFolder(path)) ? path : null;
}

/** None without a folder; the known id; else the id from registering the folder. */
export async function workspaceIdForNewSession(): Promise<string | null> {
  const { workspacePath, activeWorkspaceId } = getUiStore().getState();
  if (!workspacePath) return null;
  if (activeWorkspaceId) return activeWorkspaceId;
  return registerFolder(workspacePath);
}

export function recordRecentFolder(path: string): void {
  recordRecent(path);
}
