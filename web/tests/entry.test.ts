import { describe, expect, it } from 'vitest';
import { PEAK_SCALE, flightFrames, peakScale, type Box } from '../src/frame/entryTransition';

const logo: Box = { left: 696, top: 300, width: 48, height: 48 };
const mark: Box = { left: 8, top: 9, width: 22, height: 22 };
const centre = (b: Box) => ({ x: b.left + b.width / 2, y: b.top + b.height / 2 });

describe('the logo flight', () => {
  it.each([
    ['the main window', logo, mark, { width: 1280, height: 800 }],
    ['a large screen', logo, mark, { width: 2560, height: 1440 }],
    ['a small window', { left: 400, top: 200, width: 48, height: 48 }, mark, { width: 900, height: 700 }],
    ['a mark right of the logo', { left: 100, top: 400, width: 48, height: 48 }, { left: 900, top: 20, width: 22, height: 22 }, { width: 1280, height: 800 }],
  ])('in %s starts on the logo, lands level on the mark at its size, and peaks in between', (_label, from, to, viewport) => {
    const frames = flightFrames(from, to, viewport);
    const first = frames[0];
    const last = frames.at(-1)!;
    expect(first).toMatchObject({ offset: 0, x: 0, y: 0, scale: 1 });
    expect(first.rotate).toBeCloseTo(0, 9);
    expect(last.offset).toBe(1);
    expect(last.x).toBeCloseTo(centre(to).x - centre(from).x, 6);
    expect(last.y).toBeCloseTo(centre(to).y - centre(from).y, 6);
    expect(last.scale).toBeCloseTo(to.width / from.width, 6);
    expect(last.rotate).toBeCloseTo(0, 6);
    // Offsets rise evenly from 0 to 1.
    frames.forEach((f, i) => expect(f.offset).toBeCloseTo(i / (frames.length - 1), 9));
    const peak = Math.max(...frames.map((f) => f.scale));
    expect(peak).toBeGreaterThanOrEqual(PEAK_SCALE.min - 1e-9);
    expect(peak).toBeLessThanOrEqual(PEAK_SCALE.max + 1e-9);
    // At its largest the logo stays inside the window.
    for (const f of frames) {
      const half = (from.width * f.scale) / 2;
      const cx = centre(from).x + f.x;
      const cy = centre(from).y + f.y;
      expect(cx - half).toBeGreaterThan(-half * 0.5);
      expect(cy - half).toBeGreaterThan(-half * 0.5);
      expect(cx + half).toBeLessThan(viewport.width + half * 0.5);
    }
  });

  it.each([
    [{ width: 1280, height: 800 }, 48, 800 / 4 / 48],
    [{ width: 680, height: 520 }, 48, PEAK_SCALE.min],
    [{ width: 3840, height: 2160 }, 48, PEAK_SCALE.max],
    [{ width: 1280, height: 800 }, 0, PEAK_SCALE.max],
  ])('the peak size in a %j window for a %i px logo is %d times', (viewport, width, expected) => {
    expect(peakScale({ left: 0, top: 0, width, height: width }, viewport)).toBeCloseTo(expected, 9);
  });
});
