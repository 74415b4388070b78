// Typed operations over the bridge: one per command the frame uses, each sending exactly its
// argument object. Failures reject with the command's error string.
import { invoke, listen } from './bridge';

export { invoke, listen };

export interface StartupHealth {
  unclean_shutdown?: boolean;
}

export const api = {
  frontendListenersReady: () => invoke('frontend_listeners_ready', {}),
  getStartupHealth: () => invoke('get_startup_health', {}) as Promise<StartupHealth>,
  refreshTrayMenu: () => invoke('refresh_tray_menu', {}),
  getTrayStatus: () => invoke('get_tray_status', {}) as Promise<{ available?: boolean }>,
  getClosePreference: () => invoke('get_close_preference', {}) as Promise<{ preference?: string }>,
  setClosePreference: (preference: string) => invoke('set_close_preference', { preference }),
  quitApp: () => invoke('quit_app', {}),
  hasLocalPin: () => invoke('has_local_pin', {}) as Promise<boolean>,
  setLocalPin: (hash: string, salt: string) => invoke('set_local_pin', { hash, salt }),
  verifyLocalPin: (hash: string) => invoke('verify_local_pin', { hash }) as Promise<boolean>,
  getUserConfig: () => invoke('get_user_config', {}) as Promise<{ config?: Record<string, unknown> }>,
  updateUserConfig: (patch: Record<string, unknown>) => invoke('update_user_config', { patch }),
  openConfigFile: () => invoke('open_config_file', {}),
};

export const windowOps = {
  async action(action: 'drag' | 'minimize' | 'toggle-maximize' | 'close' | 'quit'): Promise<void> {
    try {
      await invoke('window_action', { action });
    } catch (error) {
      console.error(`window_action(${action}) failed`, error);
    }
  },
  async mode(mode: 'login' | 'main'): Promise<void> {
    await invoke('set_window_mode', { mode }).catch(() => undefined);
  },
  async flightMode(active: boolean): Promise<void> {
    await invoke('set_window_flight_mode', { active }).catch(() => undefined);
  },
};

/** SHA-256 over salt + ":" + pin, lower-case hex. */
export async function pinDigest(pin: string, salt = ''): Promise<string> {
  const bytes = new TextEncoder().encode(`${salt}:${pin}`);
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}
