import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  favoriteModel: 'Favourite model',
};

export default texts;
