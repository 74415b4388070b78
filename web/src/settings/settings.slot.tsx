import { SettingsWindow } from './SettingsWindow';

export const slots = { 'page:settings': SettingsWindow };
