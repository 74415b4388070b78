// Appearance controls: the theme radio group (with the animated change) and the accent swatches.
import { useState, type MouseEvent } from 'react';
import { flushSync } from 'react-dom';
import { Monitor, Moon, Sun } from 'lucide-react';
import { useLanguage } from '../i18n';
import { ACCENTS, ACCENT_SWATCHES, isDark, readAccent, setAccent, type Accent, type Theme } from '../lib/theme';
import { getUiStore, useUi } from '../state/store';
import { RadioButton } from '../ui/ChoiceButton';

/**
 * The reveal circle of the theme change: centre in percent of the window, radius as a percentage
 * of √(w² + h²) / √2 reaching the farthest corner.
 */
export function revealCircle(origin: { x: number; y: number }, width: number, height: number): { x: number; y: number; r: number } {
  const far = Math.max(
    Math.hypot(origin.x, origin.y),
    Math.hypot(width - origin.x, origin.y),
    Math.hypot(origin.x, height - origin.y),
    Math.hypot(width - origin.x, height - origin.y),
  );
  const reference = Math.sqrt(width * width + height * height) / Math.SQRT2;
  return { x: (origin.x / width) * 100, y: (origin.y / height) * 100, r: reference > 0 ? (far / reference) * 100 : 100 };
}

type ViewTransitionDocument = Document & {
  startViewTransition?: (update: () => void) => { ready: Promise<void>; finished: Promise<void> };
};

/** Theme change from the appearance control: a circular reveal where the web view supports it. */
export function changeThemeAnimated(value: Theme, origin?: { x: number; y: number }): void {
  const store = getUiStore().getState();
  const current = store.theme;
  if (value === current) return;
  if (isDark(value) === isDark(current)) return store.setTheme(value);
  const doc = document as ViewTransitionDocument;
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
  if (!doc.startViewTransition || reduced) return store.setTheme(value);
  const root = document.documentElement;
  const toDark = isDark(value);
  const circle = revealCircle(origin ?? { x: window.innerWidth / 2, y: window.innerHeight / 2 }, window.innerWidth, window.innerHeight);
  root.classList.add('theme-transition');
  const transition = doc.startViewTransition(() => flushSync(() => store.setTheme(value)));
  const full = `circle(${circle.r}% at ${circle.x}% ${circle.y}%)`;
  const none = `circle(0% at ${circle.x}% ${circle.y}%)`;
  transition.ready
    .then(() => {
      root.animate(
        { clipPath: toDark ? [full, none] : [none, full] },
        {
          duration: 400,
          easing: 'ease-in',
          fill: 'both',
          pseudoElement: toDark ? '::view-transition-old(root)' : '::view-transition-new(root)',
        },
      );
    })
    .catch(() => undefined);
  transition.finished.finally(() => root.classList.remove('theme-transition')).catch(() => undefined);
}

const THEME_ICONS = { system: Monitor, light: Sun, dark: Moon } as const;

export function AppearanceControls() {
  const { t } = useLanguage();
  const theme = useUi((s) => s.theme);
  const [accent, setAccentState] = useState<Accent>(readAccent);
  const centre = (e: MouseEvent<HTMLElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };
  return (
    <div className="appearance" data-testid="appearance">
      <div className="setting-row">
        <span>{t('theme')}</span>
        <div className="theme-group" role="radiogroup" aria-label={t('theme')}>
          {(['system', 'light', 'dark'] as Theme[]).map((value) => {
            const Icon = THEME_ICONS[value];
            return (
              <RadioButton
                key={value}
                selected={theme === value}
                aria-label={t(value)}
                data-testid={`theme-${value}`}
                title={t(value)}
                onSelect={(e) => changeThemeAnimated(value, centre(e))}
              >
                <Icon size={14} />
              </RadioButton>
            );
          })}
        </div>
      </div>
      <div className="setting-row">
        <span>{t('accentColor')}</span>
        <div className="accent-group" role="radiogroup" aria-label={t('accentColor')}>
          {ACCENTS.map((key) => (
            <button
              type="button"
              role="radio"
              key={key}
              aria-checked={accent === key}
              aria-label={ACCENT_SWATCHES[key].label}
              title={ACCENT_SWATCHES[key].label}
              className={`swatch${accent === key ? ' active' : ''}`}
              style={{ background: ACCENT_SWATCHES[key].swatch }}
              data-testid={`accent-${key}`}
              onClick={() => {
                setAccent(key);
                setAccentState(key);
              }}
            />
          ))}
        </div>
      </div>
    </div>
  );
}
