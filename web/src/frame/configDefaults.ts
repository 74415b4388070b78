// The defaults of the configuration file that the page takes over (the permission mode the user
// has not chosen yet). Read at start and again on entering the main layout: while the app is
// locked the read is refused.
import { getUiStore } from '../state/store';
import { frameApi } from './api';

export async function applyConfigDefaults(): Promise<void> {
  try {
    const reply = await frameApi.getUserConfig();
    getUiStore().getState().applyConfigDefaults(reply?.config);
  } catch {
    // defaults stay as they are
  }
}
