import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  code: 'Código',
  copy: 'Copiar',
  copied: 'Copiado',
  openInEditor: 'Abrir no editor',
};

export default texts;
