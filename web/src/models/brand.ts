// The brand matcher: which brand glyph a model or provider is drawn with. Glyphs are never
// inserted as markup; they become CSS mask images (data URLs), so monochrome "currentColor"
// drawings take the text colour in both themes.
import type { Brand, Provider } from './api';

/** The brand of providers of no known brand; the model dialog offers it as its first entry. */
export const GENERIC_BRAND_ID = 'generic';

// Family word → brand id, walked in order; null ends the walk without a brand ("ollama" must not
// match "llama"). A word names a family only as a whole word of the text, digits after it allowed
// ("llama3", "qwen2"): "metaphor" or "glmx" name none.
const NEEDLES: ReadonlyArray<readonly [string, string | null]> = [
  ['deepseek', 'deepseek'],
  ['qwen', 'qwen'],
  ['qwq', 'qwen'],
  ['kimi', 'kimi'],
  ['moonshot', 'moonshot'],
  ['minimax', 'minimax'],
  ['chatglm', 'zhipu'],
  ['zhipu', 'zhipu'],
  ['glm', 'zhipu'],
  ['mixtral', 'mistral'],
  ['mistral', 'mistral'],
  ['grok', 'xai'],
  ['xai', 'xai'],
  ['ollama', null],
  ['llama', 'meta'],
  ['meta', 'meta'],
  ['gemini', 'google'],
  ['google', 'google'],
  ['claude', 'anthropic'],
  ['anthropic', 'anthropic'],
  ['openrouter', 'openrouter'],
  ['groq', 'groq'],
  ['chatgpt', 'openai'],
  ['openai', 'openai'],
  ['gpt', 'openai'],
];

/** The text's words in lower case, split at every character that is neither a letter nor a digit. */
function familyWords(text: string): string[] {
  return text.toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);
}

/** Whether `word` is the family word `family`, alone or followed by digits only. */
const isFamily = (word: string, family: string) => word.startsWith(family) && /^\d*$/.test(word.slice(family.length));

/** The first family in the table's order that a whole word of `words` names, or undefined for none. */
function findFamily<T>(words: string[], table: ReadonlyArray<readonly [string, T]>): T | undefined {
  for (const [family, value] of table) if (words.some((w) => isFamily(w, family))) return value;
  return undefined;
}

/** The brand id of the known family the text names as a whole word, or null. */
export function matchBrandId(text: string): string | null {
  return findFamily(familyWords(text), NEEDLES) ?? null;
}

const svg = (body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;

// Built-in monochrome glyphs, drawn for this application.
export const BUILT_IN_GLYPHS: Record<string, string> = {
  openai: svg('<path d="M12 3l7.8 4.5v9L12 21l-7.8-4.5v-9z"/><circle cx="12" cy="12" r="3"/>'),
  anthropic: svg('<path d="M7 20L12 4l5 16"/><path d="M9 14h6"/>'),
  google: svg('<path d="M12 3c.8 4.6 4.4 8.2 9 9-4.6.8-8.2 4.4-9 9-.8-4.6-4.4-8.2-9-9 4.6-.8 8.2-4.4 9-9z"/>'),
  deepseek: svg('<path d="M3 12c3-5 8-6 12-4 3 1.5 5 4 6 7-4 1-8 1-11-1"/><circle cx="15" cy="10" r="1"/>'),
  qwen: svg('<path d="M12 3l8 4.6v8.8L12 21l-8-4.6V7.6z"/><path d="M12 8l4 6H8z"/>'),
  kimi: svg('<path d="M6 4v16"/><path d="M18 4l-9 8 9 8"/>'),
  moonshot: svg('<path d="M15 3a9 9 0 1 0 6 15A7 7 0 0 1 15 3z"/>'),
  minimax: svg('<path d="M3 18V8l4.5 7L12 8l4.5 7L21 8v10"/>'),
  zhipu: svg('<circle cx="12" cy="12" r="8"/><path d="M8 9h8l-8 6h8"/>'),
  mistral: svg('<path d="M4 4h4v4H4zM16 4h4v4h-4zM4 10h16M4 16h4M16 16h4M10 16h4M4 20h16"/>'),
  meta: svg('<path d="M3 15c1-6 4-8 6-5s4 7 6 7 4-2 4-5-2-5-4-3-5 7-8 7-4-1-4-1z"/>'),
  xai: svg('<path d="M5 4l14 16M19 4L5 20"/>'),
  groq: svg('<circle cx="11" cy="11" r="6"/><path d="M17 11v9"/>'),
  openrouter: svg('<path d="M3 12h6l4-6h8M13 18h8M9 12l4 6"/><path d="M18 3l3 3-3 3M18 15l3 3-3 3"/>'),
};

const PROTOCOL_GLYPHS: Record<string, string> = {
  openai: BUILT_IN_GLYPHS.openai,
  anthropic: BUILT_IN_GLYPHS.anthropic,
};

const SVG_NAMESPACE = 'http://www.w3.org/2000/svg';

/**
 * An SVG text as a data URL usable as a CSS mask image. Drawn as an image it must name the SVG
 * namespace, which the store's icon cleaning does not keep: without it the image is empty.
 */
export function svgDataUrl(svgText: string): string {
  const named = /^\s*<svg\b[^>]*\sxmlns\s*=/.test(svgText) ? svgText : svgText.replace(/^(\s*<svg)\b/, `$1 xmlns="${SVG_NAMESPACE}"`);
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(named)}`;
}

export type Glyph = { kind: 'svg'; svg: string } | { kind: 'text'; text: string };

/**
 * Up to two initials of a name: the first letter of each of its first two words, words starting
 * with a letter first ("walk-model" gives "WM", "phi-3-mini" "PM", "Loop" "L", "通义千问" "通").
 */
export function nameInitials(name: string): string {
  const words = name
    .replace(/(\p{Ll})(\p{Lu})/gu, '$1 $2')
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);
  const lettered = words.filter((w) => /^\p{L}/u.test(w));
  const chosen = (lettered.length > 0 ? lettered : words).slice(0, 2);
  return chosen.map((w) => Array.from(w)[0].toUpperCase()).join('');
}

/**
 * The text badge drawn when neither a brand icon nor a built-in glyph exists: a known family's
 * mark found in the fallback text, else the initials of the name (the fallback text when no name
 * is given). Initials of the name, not its first two letters: a badge that spells the start of
 * the name beside it says nothing.
 */
export function textBadge(fallbackText: string, name: string = fallbackText): string {
  const table: ReadonlyArray<readonly [string, string]> = [
    ['deepseek', 'DS'],
    ['qwen', 'QW'],
    ['kimi', 'K'],
    ['minimax', 'MM'],
    ['anthropic', 'A'],
    ['gemini', 'G'],
    ['gpt', 'OAI'],
  ];
  return findFamily(familyWords(fallbackText), table) ?? (nameInitials(name) || 'AI');
}

function enabledBrand(brands: readonly Brand[], id: string | null | undefined): Brand | undefined {
  if (!id) return undefined;
  return brands.find((b) => b.id === id && b.enabled);
}

/** Steps 1-3 of the matcher: the brand a text (and optionally its provider) is drawn with. */
export function resolveBrand(text: string, brands: readonly Brand[], providerBrandId?: string | null): Brand | undefined {
  const matched = enabledBrand(brands, matchBrandId(text));
  if (matched && matched.icon_svg) return matched;
  return enabledBrand(brands, providerBrandId);
}

/** The glyph of a model card (or any model with a matching text, a fallback text and its name). */
export function modelGlyph(
  matchText: string,
  fallbackText: string,
  brands: readonly Brand[],
  providerBrandId?: string | null,
  name: string = fallbackText,
): Glyph {
  const brand = resolveBrand(matchText, brands, providerBrandId);
  if (brand?.icon_svg) return { kind: 'svg', svg: brand.icon_svg };
  const builtIn = matchBrandId(fallbackText);
  if (builtIn && BUILT_IN_GLYPHS[builtIn]) return { kind: 'svg', svg: BUILT_IN_GLYPHS[builtIn] };
  return { kind: 'text', text: textBadge(fallbackText, name) };
}

export function modelCardGlyph(
  model: { model_key: string; display_name: string },
  provider: Pick<Provider, 'name' | 'brand_id'> | undefined,
  brands: readonly Brand[],
): Glyph {
  const matchText = `${model.model_key} ${model.display_name}`;
  const fallback = `${provider?.name ?? ''}-${model.model_key} ${model.display_name}`;
  return modelGlyph(matchText, fallback, brands, provider?.brand_id, model.display_name.trim() || model.model_key);
}

/**
 * The provider badge of a card: the brand's icon and name, else the protocol's. The generic brand
 * is named in the page's language (`genericLabel`), as the dialog's brand list names it.
 */
export function providerBadge(
  provider: Pick<Provider, 'name' | 'brand_id' | 'protocol'>,
  brands: readonly Brand[],
  genericLabel = 'Generic',
): { svg: string; label: string } {
  const brand = resolveBrand(provider.name, brands, provider.brand_id);
  const protocolLabel = provider.protocol === 'anthropic' ? 'Anthropic' : 'OpenAI';
  const protocolSvg = PROTOCOL_GLYPHS[provider.protocol] ?? PROTOCOL_GLYPHS.openai;
  const label = !brand ? protocolLabel : brand.id === GENERIC_BRAND_ID ? genericLabel : brand.display_name;
  return { svg: brand?.icon_svg ? brand.icon_svg : protocolSvg, label };
}
