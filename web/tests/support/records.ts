// Whole records for the tests, made from the page's field table: every member a record requires
// with a plain value of its kind (an empty text, 0, false, null for a value that may be null, an
// empty list), then the members a test cares about.
import { RECORDS, type RecordName, type RecordOf } from '../../src/bridge/records';

function plainValue(field: string): unknown {
  const f = field.replace(/^~/, '');
  if (f.endsWith('?')) return null;
  if (f.endsWith('[]')) return [];
  if (f.startsWith('{')) return {};
  if (f.startsWith('(')) return f.slice(1, -1).split(',').map(plainValue);
  if (f.startsWith('=')) return f.slice(1).split('|')[0];
  if (f.includes('|')) return plainValue(f.split('|')[0]);
  switch (f) {
    case 'text':
      return '';
    case 'int':
    case 'num':
      return 0;
    case 'bool':
      return false;
    case 'json':
    case 'null':
      return null;
    case 'object':
      return {};
  }
  return plainRecord(f as RecordName);
}

function plainRecord(name: RecordName): unknown {
  const declared: Record<string, string> | string = RECORDS[name];
  if (typeof declared === 'string') return plainValue(declared);
  const out: Record<string, unknown> = {};
  for (const [key, field] of Object.entries(declared)) {
    if (key !== '*' && !field.startsWith('~')) out[key] = plainValue(field);
  }
  return out;
}

/** The record `name` with plain values, then `members` over them. */
export function sampleRecord<N extends RecordName>(name: N, members: Partial<RecordOf<N>> = {}): RecordOf<N> {
  return { ...(plainRecord(name) as object), ...members } as RecordOf<N>;
}
