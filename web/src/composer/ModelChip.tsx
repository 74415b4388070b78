// The model chip: a split button. The main part opens the popover (provider, model, effort,
// context window, compaction); the arrow opens the model menu.
import { useEffect, useState } from 'react';
import { Check, ChevronDown, ChevronRight } from 'lucide-react';
import { useLanguage } from '../i18n';
import { useUi, getUiStore, type ThinkingEffort } from '../state/store';
import { BrandGlyph } from '../models/BrandGlyph';
import { modelCardGlyph } from '../models/brand';
import { useBrands } from '../models/queries';
import type { Brand } from '../models/api';
import { ContextSection } from '../context/ContextSection';
import type { ContextUsage } from '../context/usage';
import { placeholderUsage } from '../context/usage';
import { Popup } from './Popup';
import {
  AUTO_MODEL,
  effectiveModel,
  groupModels,
  markedModelId,
  modelLabel,
  type ModelInfo,
  type ProviderInfo,
} from './logic';

export const EFFORT_KEYS: Record<ThinkingEffort, string> = {
  low: 'lowEffort',
  medium: 'mediumEffort',
  high: 'highEffort',
};

function ModelGlyph({ model, providers, brands }: { model: ModelInfo; providers: readonly ProviderInfo[]; brands: readonly Brand[] }) {
  const provider = providers.find((p) => p.id === model.provider_id);
  const glyph = modelCardGlyph(
    { model_key: model.model_key ?? '', display_name: model.display_name ?? '' },
    provider ? { name: provider.name, brand_id: provider.brand_id ?? null } : undefined,
    brands,
  );
  return <BrandGlyph glyph={glyph} size={14} />;
}

export function ModelChip(props: {
  models: readonly ModelInfo[];
  providers: readonly ProviderInfo[];
  selectedModelId: string | null;
  onSelectModel: (id: string) => void;
  onConfigureModels?: () => void;
  contextUsage: ContextUsage | null;
  onCompactContext?: () => void;
}) {
  const { t } = useLanguage();
  const { models, providers, selectedModelId } = props;
  const brands = useBrands().data ?? [];
  const thinkingEnabled = useUi((s) => s.thinkingEnabled);
  const thinkingEffort = useUi((s) => s.thinkingEffort);
  const [menuOpen, setMenuOpen] = useState(false);
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [effortOpen, setEffortOpen] = useState(false);
  const [openMenuNext, setOpenMenuNext] = useState(false);

  // The popover closes first; the menu opens on the next tick.
  useEffect(() => {
    if (!openMenuNext) return;
    const timer = setTimeout(() => {
      setOpenMenuNext(false);
      setMenuOpen(true);
    }, 0);
    return () => clearTimeout(timer);
  }, [openMenuNext]);

  const isAuto = selectedModelId === AUTO_MODEL;
  const model = effectiveModel(models, selectedModelId);
  const marked = markedModelId(models, selectedModelId);
  const providerName = (id: string | null | undefined) => providers.find((p) => p.id === id)?.name ?? t('other');
  const name = isAuto ? t('permissionAuto') : model ? modelLabel(model) : t('noModel');
  const usage = props.contextUsage ?? placeholderUsage(model?.context_window_tokens ?? null);

  const setEffort = (effort: ThinkingEffort | null) => {
    const ui = getUiStore().getState();
    if (effort === null) {
      ui.setThinkingEnabled(false);
      return;
    }
    ui.setThinkingEnabled(true);
    ui.setThinkingEffort(effort);
  };

  const select = (id: string) => {
    setMenuOpen(false);
    props.onSelectModel(id);
  };

  return (
    <div className="kc-model-chip" data-testid="model-chip">
      <button
        type="button"
        className="kc-chip-main"
        data-popup-trigger
        aria-haspopup="dialog"
        aria-expanded={popoverOpen}
        onClick={() => {
          setMenuOpen(false);
          setPopoverOpen((o) => !o);
        }}
      >
        {isAuto ? <span className="kc-auto-glyph">{t('permissionAuto')}</span> : model ? <ModelGlyph model={model} providers={providers} brands={brands} /> : null}
        <span className="kc-model-name">{name}</span>
        {thinkingEnabled && <span className="kc-effort-tag">{t(EFFORT_KEYS[thinkingEffort])}</span>}
      </button>
      <button
        type="button"
        className="kc-chip-arrow"
        data-popup-trigger
        aria-label={t('model')}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={() => {
          setPopoverOpen(false);
          setMenuOpen((o) => !o);
        }}
        data-testid="model-menu-button"
      >
        <ChevronDown size={13} />
      </button>
      <Popup open={menuOpen} onClose={() => setMenuOpen(false)} className="kc-model-menu" label={t('model')} align="end">
        {models.length === 0 && props.onConfigureModels ? (
          <button
            type="button"
            role="menuitem"
            className="kc-menu-item"
            onClick={() => {
              setMenuOpen(false);
              props.onConfigureModels?.();
            }}
          >
            {t('modelConfiguration')}
          </button>
        ) : (
          <>
            <button type="button" role="menuitemradio" aria-checked={marked === AUTO_MODEL} className="kc-menu-item" onClick={() => select(AUTO_MODEL)}>
              <span className="kc-auto-glyph">{t('permissionAuto')}</span>
              <span className="kc-menu-label">{t('permissionAuto')}</span>
              {marked === AUTO_MODEL && <Check size={13} className="kc-check" />}
            </button>
            {groupModels(models).map((g) => (
              <div key={g.providerId ?? '__other'} role="group" aria-label={g.providerId ? providerName(g.providerId) : t('other')}>
                <div className="kc-menu-heading">{g.providerId ? providerName(g.providerId) : t('other')}</div>
                {g.models.map((m) => (
                  <button
                    key={m.id}
                    type="button"
                    role="menuitemradio"
                    aria-checked={marked === m.id}
                    className="kc-menu-item"
                    onClick={() => select(m.id)}
                  >
                    <ModelGlyph model={m} providers={providers} brands={brands} />
                    <span className="kc-menu-label">{modelLabel(m)}</span>
                    {marked === m.id && <Check size={13} className="kc-check" />}
                  </button>
                ))}
              </div>
            ))}
          </>
        )}
      </Popup>
      <Popup open={popoverOpen} onClose={() => setPopoverOpen(false)} className="kc-model-popover" role="dialog" label={t('model')} align="end">
        {[
          { key: t('provider'), value: isAuto ? 'Auto' : model ? providerName(model.provider_id) : t('other') },
          { key: t('model'), value: name },
        ].map((row) => (
          <button
            key={row.key}
            type="button"
            className="kc-pop-row"
            onClick={() => {
              setPopoverOpen(false);
              setOpenMenuNext(true);
            }}
          >
            <span className="kc-pop-key">{row.key}</span>
            <span className="kc-pop-value">{row.value}</span>
            <ChevronRight size={13} />
          </button>
        ))}
        <button type="button" className="kc-pop-row" aria-expanded={effortOpen} onClick={() => setEffortOpen((o) => !o)}>
          <span className="kc-pop-key">{t('thinkingEffort')}</span>
          <span className="kc-pop-value">{thinkingEnabled ? t(EFFORT_KEYS[thinkingEffort]) : t('effortOff')}</span>
          {effortOpen ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
        </button>
        {effortOpen && (
          <div className="kc-effort-choices" role="radiogroup" aria-label={t('thinkingEffort')}>
            <button type="button" role="radio" aria-checked={!thinkingEnabled} className="kc-effort-choice" onClick={() => setEffort(null)}>
              {t('effortOff')}
            </button>
            {(['low', 'medium', 'high'] as const).map((e) => (
              <button
                key={e}
                type="button"
                role="radio"
                aria-checked={thinkingEnabled && thinkingEffort === e}
                className="kc-effort-choice"
                onClick={() => setEffort(e)}
              >
                {t(EFFORT_KEYS[e])}
              </button>
            ))}
          </div>
        )}
        <ContextSection usage={usage} />
        <button
          type="button"
          className="kc-pop-action"
          disabled={!props.onCompactContext}
          onClick={() => {
            setPopoverOpen(false);
            props.onCompactContext?.();
          }}
        >
          {t('compactContextAction')}
        </button>
      </Popup>
    </div>
  );
}
