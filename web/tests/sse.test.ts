import { describe, expect, it } from 'vitest';
import { SseParser } from '../src/bridge/sse';

describe('SseParser', () => {
  const cases: { name: string; chunks: string[]; events: string[] }[] = [
    { name: 'one event', chunks: ['data: {"a":1}\n\n'], events: ['{"a":1}'] },
    { name: 'split anywhere', chunks: ['da', 'ta: {"a"', ':1}\n', '\n'], events: ['{"a":1}'] },
    { name: 'comments skipped', chunks: [': connected\n\n: keep-alive\n\ndata: x\n\n'], events: ['x'] },
    { name: 'several in one chunk', chunks: ['data: 1\n\ndata: 2\n\ndata: 3\n\n'], events: ['1', '2', '3'] },
    { name: 'multi-line data joined', chunks: ['data: a\ndata: b\n\n'], events: ['a\nb'] },
    { name: 'CRLF line ends', chunks: ['data: y\r\n\r\n'], events: ['y'] },
    { name: 'incomplete event waits', chunks: ['data: z\n'], events: [] },
    { name: 'no space after colon', chunks: ['data:q\n\n'], events: ['q'] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const parser = new SseParser();
      const got = c.chunks.flatMap((chunk) => parser.push(chunk));
      expect(got).toEqual(c.events);
    });
  }
});
