// One interface language's texts, loaded on demand as a chunk of its own.
import type { Dictionary } from '../dictionaries';

const parts = import.meta.glob<{ default: Dictionary }>('./en-GB/*.ts', { eager: true });
const texts: Dictionary = Object.assign({}, ...Object.keys(parts).sort().map((path) => parts[path].default));
export default texts;
