import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  organizeSidebar: 'Organise sidebar',
};

export default texts;
