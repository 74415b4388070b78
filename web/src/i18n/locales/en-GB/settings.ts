import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  customize: 'Customise',
  settingsDesktopDescription: 'Tray, close behaviour and workspace',
  behavior: 'Behaviour',
};

export default texts;
