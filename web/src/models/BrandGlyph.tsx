// A brand glyph drawn through a CSS mask: the SVG is only ever an image (data URL), never
// markup, and the visible colour is the current text colour.
import type { CSSProperties } from 'react';
import { svgDataUrl, type Glyph } from './brand';

export function BrandGlyph({ glyph, size = 20, label }: { glyph: Glyph; size?: number; label?: string }) {
  if (glyph.kind === 'text') {
    return (
      // Two letters never spill out of a small badge into the text beside it: the badge grows to
      // fit them, and small badges get smaller letters. Without a label it is decoration only.
      <span
        className="brand-glyph brand-glyph-text"
        style={{ minWidth: size, height: size, fontSize: Math.min(10, Math.max(8, Math.round(size / 2))) }}
        aria-label={label}
        aria-hidden={label ? undefined : true}
        data-glyph="text"
      >
        {glyph.text}
      </span>
    );
  }
  const url = `url("${svgDataUrl(glyph.svg)}")`;
  const style: CSSProperties = { width: size, height: size, maskImage: url, WebkitMaskImage: url };
  return <span className="brand-glyph" style={style} role="img" aria-label={label} data-glyph="svg" />;
}
