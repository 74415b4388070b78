// The command palette over the layout, opened from the keyboard, the menu or the store.
import { CommandPalette } from './CommandPalette';

export const slots = {
  overlay: CommandPalette,
};
