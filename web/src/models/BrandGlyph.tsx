// A brand glyph drawn through a CSS mask: the SVG is only ever an image (data URL), never
// markup, and the visible colour is the current text colour.
import type { CSSProperties } from 'react';
import { svgDataUrl, type Glyph } from './brand';

export function BrandGlyph({ glyph, size = 20, label }: { glyph: Glyph; size?: number; label?: string }) {
  if (glyph.kind === 'text') {
    return (
      <span className="brand-glyph brand-glyph-text" style={{ width: size, height: size }} aria-label={label} data-glyph="text">
        {glyph.text}
      </span>
    );
  }
  const url = `url("${svgDataUrl(glyph.svg)}")`;
  const style: CSSProperties = { width: size, height: size, maskImage: url, WebkitMaskImage: url };
  return <span className="brand-glyph" style={style} role="img" aria-label={label} data-glyph="svg" />;
}
