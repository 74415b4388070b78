import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  code: 'Código',
  copy: 'Copiar',
  copied: 'Copiado',
  openInEditor: 'Abrir en el editor',
};

export default texts;
