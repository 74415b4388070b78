import { describe, expect, it } from 'vitest';
import {
  isFileReference,
  isPathLike,
  isSafeLink,
  languageOf,
  linkPaths,
  parseBlocks,
  parseInline,
  resolveReferencePath,
  splitReference,
} from '../src/message/markdown';

describe('blocks', () => {
  it('reads headings, lists, tables, quotes and paragraphs in order', () => {
    const text = ['# Title', '', '- a', '1. b', '', '| h1 | h2 |', '|---|:-:|', '| x | y |', '', '> q1', '>q2', '', 'p1', 'p2'].join('\n');
    expect(parseBlocks(text)).toEqual([
      { type: 'heading', level: 1, text: 'Title' },
      { type: 'list', ordered: false, items: ['a', 'b'] },
      { type: 'table', header: ['h1', 'h2'], rows: [['x', 'y']] },
      { type: 'quote', lines: ['q1', 'q2'] },
      { type: 'paragraph', lines: ['p1', 'p2'] },
    ]);
  });

  it.each([
    ['#### four', { type: 'heading', level: 4, text: 'four' }],
    ['##### five', { type: 'paragraph', lines: ['##### five'] }],
    ['1) first\n- second', { type: 'list', ordered: true, items: ['first', 'second'] }],
    ['| only | header |', { type: 'paragraph', lines: ['| only | header |'] }],
  ])('%j', (text, block) => {
    expect(parseBlocks(text)).toEqual([block]);
  });

  it('a table header becomes a table once its separator arrives', () => {
    expect(parseBlocks('| a | b |\n')[0].type).toBe('paragraph');
    expect(parseBlocks('| a | b |\n| - | - |')[0]).toEqual({ type: 'table', header: ['a', 'b'], rows: [] });
  });

  it('a paragraph stops at a following heading or list', () => {
    expect(parseBlocks('text\n## Head\nmore\n- item').map((b) => b.type)).toEqual(['paragraph', 'heading', 'paragraph', 'list']);
  });

  it('fenced code: language, final line break dropped, unfinished fence shown at once', () => {
    expect(parseBlocks('before\n```ts\nconst a = 1;\n```\nafter')).toEqual([
      { type: 'paragraph', lines: ['before'] },
      { type: 'code', language: 'ts', code: 'const a = 1;' },
      { type: 'paragraph', lines: ['after'] },
    ]);
    expect(parseBlocks('```py\nprint(1)\nprint(')).toEqual([{ type: 'code', language: 'py', code: 'print(1)\nprint(' }]);
    expect(parseBlocks('``````')).toEqual([]);
  });
});

describe('inline', () => {
  it('cuts bold, code, links and emphasis in order of preference', () => {
    expect(parseInline('a **b** `c` [d](https://e.f) *g* h')).toEqual([
      { type: 'text', text: 'a ' },
      { type: 'bold', text: 'b' },
      { type: 'text', text: ' ' },
      { type: 'code', text: 'c' },
      { type: 'text', text: ' ' },
      { type: 'link', label: 'd', target: 'https://e.f' },
      { type: 'text', text: ' ' },
      { type: 'emphasis', text: 'g' },
      { type: 'text', text: ' h' },
    ]);
  });

  it('a lone asterisk before a blank is not emphasis', () => {
    expect(parseInline('2 * 3 * 4')).toEqual([{ type: 'text', text: '2 * 3 * 4' }]);
  });
});

describe('links', () => {
  it.each([
    ['https://example.com', true],
    ['HTTP://example.com', true],
    ['mailto:a@b.c', true],
    ['tel:+123', true],
    ['javascript:alert(1)', false],
    ['data:text/html,x', false],
    ['file:///etc/passwd', false],
    ['vbscript:x', false],
    ['//evil.example', false],
  ])('%s clickable: %s', (target, safe) => {
    expect(isSafeLink(target)).toBe(safe);
  });
});

describe('paths', () => {
  it('links a relative path with line and column, and not a bare name without a line', () => {
    expect(linkPaths('see src/app/main.ts:42:7 now')).toEqual([
      { type: 'text', text: 'see ' },
      { type: 'file', text: 'src/app/main.ts:42:7' },
      { type: 'text', text: ' now' },
    ]);
    expect(linkPaths('open main.ts please')).toEqual([{ type: 'text', text: 'open main.ts please' }]);
    expect(linkPaths('open main.ts:3 please')[1]).toEqual({ type: 'file', text: 'main.ts:3' });
  });

  it('does not link a web address ending in a file name; links a drive path', () => {
    expect(linkPaths('get https://example.com/a/b.js here').every((p) => p.type === 'text')).toBe(true);
    expect(linkPaths('at C:\\work\\x.rs ok')[1]).toEqual({ type: 'file', text: 'C:\\work\\x.rs' });
  });

  it.each([
    ['src/a.ts', true],
    ['a.ts', false],
    ['a.ts:12', true],
    ['"./x/y.md:3"', true],
    ['`cargo test --all`', false],
    ['https://x.y/z.ts', false],
    ['', false],
  ])('file reference %j: %s', (text, ok) => {
    expect(isFileReference(text)).toBe(ok);
  });

  it.each([
    ['npm run build --watch', false],
    ['ls | grep x', false],
    ['/etc/hosts', true],
    ['notes.txt', true],
    ['my notes.txt', false],
    ['\\\\server\\share', true],
  ])('path test %j: %s', (text, ok) => {
    expect(isPathLike(text)).toBe(ok);
  });

  it('splits line and column and resolves against the workspace', () => {
    expect(splitReference('src/a.ts:42:7')).toEqual({ path: 'src/a.ts', line: 42, column: 7 });
    expect(splitReference('src/a.ts:9')).toEqual({ path: 'src/a.ts', line: 9, column: undefined });
    expect(resolveReferencePath('src/a.ts', '/home/u/proj/')).toBe('/home/u/proj/src/a.ts');
    expect(resolveReferencePath('/abs/a.ts', '/home/u/proj')).toBe('/abs/a.ts');
    expect(resolveReferencePath('src\\a.ts', 'C:\\proj')).toBe('C:\\proj\\src\\a.ts');
    expect(resolveReferencePath('a.ts', null)).toBe('a.ts');
  });

  it.each([
    ['x/main.rs', 'rust'],
    ['A.TSX', 'typescript'],
    ['c.yml', 'yaml'],
    ['Makefile', 'plaintext'],
    ['z.unknown', 'plaintext'],
  ])('language of %s is %s', (path, language) => {
    expect(languageOf(path)).toBe(language);
  });
});
