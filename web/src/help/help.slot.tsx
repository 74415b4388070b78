// The Help menu's dialog over the layout; each item is offered because its page is here.
import { ShortcutsSection } from '../settings/Sections';
import { AboutHelp, HelpDialog, UpdateCheckHelp } from './HelpDialog';

export const slots = {
  overlay: HelpDialog,
  'help:shortcuts': ShortcutsSection,
  'help:checkUpdates': UpdateCheckHelp,
  'help:aboutZuv': AboutHelp,
};
