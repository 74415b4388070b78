import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  quantization: 'Quantisation',
  license: 'Licence',
};

export default texts;
