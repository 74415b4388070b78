// The terminal's colours and which link addresses it opens.
import { describe, expect, it } from 'vitest';
import { orderedSender } from '../src/terminal/ordered';
import { isWebAddress, terminalTheme, widenHex } from '../src/terminal/theme';

const vars = (values: Record<string, string>) => (name: string) => values[name] ?? '';

describe('terminal colours', () => {
  it.each([
    // dark, page variables, background, foreground, selection
    [false, { '--surface': '#fafafa', '--foreground': '#222', '--primary': '#18181b' }, '#fafafa', '#222', '#18181b4d'],
    [true, { '--surface': ' #101010 ', '--foreground': '#eee', '--primary': '#abc' }, '#101010', '#eee', '#aabbcc5c'],
    [false, { '--surface': 'white', '--foreground': 'rgb(0,0,0)', '--primary': '#12345' }, '#ffffff', '#111113', '#b08d1e4d'],
    [true, {}, '#121215', '#ededee', '#d4af375c'],
    [false, { '--surface': '#ffffffff' }, '#ffffff', '#111113', '#b08d1e4d'],
  ] as const)('dark %s with %j', (dark, values, background, foreground, selection) => {
    const theme = terminalTheme(dark, vars(values));
    expect(theme).toMatchObject({ background, foreground, cursor: foreground, cursorAccent: background, selectionBackground: selection });
  });

  it('takes the sixteen colours from the palette of the mode', () => {
    const light = terminalTheme(false, vars({}));
    const dark = terminalTheme(true, vars({}));
    expect([light.black, light.red, light.brightWhite]).toEqual(['#1a1a1e', '#b42318', '#8c8c94']);
    expect([dark.black, dark.blue, dark.brightCyan, dark.brightWhite]).toEqual(['#26262a', '#61afef', '#7fd1dc', '#f4f4f5']);
  });

  it('widens three hex digits to six', () => {
    expect(widenHex('#a1f')).toBe('#aa11ff');
    expect(widenHex('#a1b2c3')).toBe('#a1b2c3');
  });
});

describe('terminal links', () => {
  it.each([
    ['https://example.com/a?b=1', true],
    ['HTTP://EXAMPLE.COM', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['ftp://example.com', false],
    ['https://exa mple.com', false],
    ['', false],
  ])('%s opens: %s', (uri, opens) => expect(isWebAddress(uri)).toBe(opens));
});

describe('calls to a session', () => {
  it('go out one at a time in order, merging what comes meanwhile', async () => {
    const sent: string[] = [];
    const waiting: Array<() => void> = [];
    const send = orderedSender<string>(
      (value) => {
        sent.push(value);
        return new Promise<void>((resolve, reject) => waiting.push(value === 'b' ? () => reject(new Error('gone')) : resolve));
      },
      (a, b) => a + b,
    );
    send('e');
    send('x');
    send('i');
    expect(sent).toEqual(['e']);
    waiting.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['e', 'xi']);
    send('t');
    waiting.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['e', 'xi', 't']);
    // A failed call does not stop the ones after it.
    waiting.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
    send('b');
    send('c');
    await new Promise((r) => setTimeout(r, 0));
    waiting.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['e', 'xi', 't', 'b', 'c']);
  });
});
