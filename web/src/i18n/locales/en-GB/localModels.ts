import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  quantization: 'Quantisation',
};

export default texts;
