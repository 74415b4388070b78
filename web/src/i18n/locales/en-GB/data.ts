import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  diagnosticsRowDescription: 'Copies a sanitised report to the clipboard',
};

export default texts;
