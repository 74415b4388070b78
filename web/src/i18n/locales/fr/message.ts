import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  code: 'Code source',
  copy: 'Copier',
  copied: 'Copié',
  openInEditor: 'Ouvrir dans l’éditeur',
};

export default texts;
