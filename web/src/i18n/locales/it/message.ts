import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  code: 'Codice',
  copy: 'Copia',
  copied: 'Copiato',
  openInEditor: "Apri nell'editor",
};

export default texts;
