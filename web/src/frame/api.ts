// The frame's calls: start-up, tray, close preference, lock PIN, user configuration and the
// window. Each sends exactly its argument object; failures reject with the command's error.
import { failureOf, invoke } from '../bridge';

export type WindowAction = 'drag' | 'minimize' | 'toggle-maximize' | 'close' | 'quit';

export const frameApi = {
  frontendListenersReady: () => invoke('frontend_listeners_ready', {}),
  getStartupHealth: () => invoke('get_startup_health', {}),
  refreshTrayMenu: () => invoke('refresh_tray_menu', {}),
  getTrayStatus: () => invoke('get_tray_status', {}),
  getClosePreference: () => invoke('get_close_preference', {}),
  setClosePreference: (preference: string) => invoke('set_close_preference', { preference }),
  quitApp: () => invoke('quit_app', {}),
  hasLocalPin: () => invoke('has_local_pin', {}),
  setLocalPin: (hash: string, salt: string) => invoke('set_local_pin', { hash, salt }),
  verifyLocalPin: (hash: string) => invoke('verify_local_pin', { hash }),
  /**
   * Whether the native side waits for the PIN. It then refuses everything but the lock screen's
   * commands, saying it is locked; reading the close preference, which every unlocked start reads
   * anyway, tells the two apart. An unreachable side counts as not locked.
   */
  nativeLocked: () =>
    invoke('get_close_preference', {}).then(
      () => false,
      (error: unknown) => failureOf(error)?.code === 'app_locked',
    ),
  getUserConfig: () => invoke('get_user_config', {}),
  updateUserConfig: (patch: Record<string, unknown>) => invoke('update_user_config', { patch }),
  openConfigFile: () => invoke('open_config_file', {}),
  /** A window operation; a failure is logged, never thrown. */
  async windowAction(action: WindowAction): Promise<void> {
    try {
      await invoke('window_action', { action });
    } catch (error) {
      console.error(`window_action(${action}) failed`, error);
    }
  },
  async setWindowMode(mode: 'login' | 'main'): Promise<void> {
    await invoke('set_window_mode', { mode }).catch(() => undefined);
  },
  async setFlightMode(active: boolean): Promise<void> {
    await invoke('set_window_flight_mode', { active }).catch(() => undefined);
  },
};

/** SHA-256 over salt + ":" + pin, lower-case hex. */
export async function pinDigest(pin: string, salt = ''): Promise<string> {
  const bytes = new TextEncoder().encode(`${salt}:${pin}`);
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}
