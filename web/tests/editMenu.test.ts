import { describe, expect, it } from 'vitest';
import { placeMenu } from '../src/frame/EditContextMenu';

describe('context menu placement', () => {
  // A 160×120 menu in a 900×700 window.
  it.each([
    ['where the pointer is', 100, 100, { left: 100, top: 100 }],
    ['pushed left from the right edge', 890, 100, { left: 736, top: 100 }],
    ['pushed up from the bottom edge', 100, 690, { left: 100, top: 576 }],
    ['pushed from the corner', 899, 699, { left: 736, top: 576 }],
    ['kept off the top left', -10, 0, { left: 4, top: 4 }],
    ['exactly fitting', 736, 576, { left: 736, top: 576 }],
  ])('%s', (_name, x, y, expected) => {
    expect(placeMenu(x, y, 160, 120, 900, 700)).toEqual(expected);
  });

  it('a window smaller than the menu keeps its top left corner 4 px in', () => {
    expect(placeMenu(50, 50, 160, 120, 100, 80)).toEqual({ left: 4, top: 4 });
  });
});
