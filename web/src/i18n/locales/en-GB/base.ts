import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  minimize: 'Minimise',
  maximize: 'Maximise',
  trayOption: 'Minimise to tray',
  appearanceDescription: 'Theme mode and accent colour',
  accentColor: 'Accent colour',
};

export default texts;
