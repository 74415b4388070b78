// The model chip: a split button. The main part opens the popover (provider, model, effort,
// context window, compaction); the arrow opens the model menu.
import { Check, ChevronDown, ChevronRight } from 'lucide-react';
import { useLanguage } from '../i18n';
import type { ThinkingEffort } from '../state/store';
import { BrandGlyph } from '../models/BrandGlyph';
import { modelCardGlyph } from '../models/brand';
import type { Brand } from '../models/api';
import { ContextSection } from '../context/ContextSection';
import { Popup } from './Popup';
import { AUTO_MODEL, groupModels, modelLabel, type ModelInfo, type ProviderInfo } from './logic';
import { useModelChip, type ModelChipProps, type ModelChipState } from './useModelChip';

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

export function ModelChip(props: ModelChipProps) {
  const { t } = useLanguage();
  const chip = useModelChip(props);
  const { isAuto, model, thinkingEnabled, thinkingEffort } = chip;

  return (
    <div className="kc-model-chip" data-testid="model-chip">
      <button type="button" className="kc-chip-main" data-popup-trigger aria-haspopup="dialog" aria-expanded={chip.popoverOpen} onClick={chip.togglePopover}>
        {isAuto ? <span className="kc-auto-glyph">{t('permissionAuto')}</span> : model ? <ModelGlyph model={model} providers={props.providers} brands={chip.brands} /> : null}
        <span className="kc-model-name">{chip.name}</span>
        {thinkingEnabled && <span className="kc-effort-tag">{t(EFFORT_KEYS[thinkingEffort])}</span>}
      </button>
      <button
        type="button"
        className="kc-chip-arrow"
        data-popup-trigger
        aria-label={t('model')}
        aria-haspopup="menu"
        aria-expanded={chip.menuOpen}
        onClick={chip.toggleMenu}
        data-testid="model-menu-button"
      >
        <ChevronDown size={13} />
      </button>
      <Popup open={chip.menuOpen} onClose={chip.closeMenu} className="kc-model-menu" label={t('model')} align="end">
        <ModelMenuItems chip={chip} models={props.models} providers={props.providers} onConfigureModels={props.onConfigureModels} />
      </Popup>
      <Popup open={chip.popoverOpen} onClose={chip.closePopover} className="kc-model-popover" role="dialog" label={t('model')} align="end">
        <ModelPopoverBody chip={chip} onCompactContext={props.onCompactContext} />
      </Popup>
    </div>
  );
}

/** The model menu: Auto and the enabled models by provider, or the way to configure models when there are none. */
function ModelMenuItems({ chip, models, providers, onConfigureModels }: { chip: ModelChipState; models: readonly ModelInfo[]; providers: readonly ProviderInfo[]; onConfigureModels?: () => void }) {
  const { t } = useLanguage();
  const { marked, providerName, select } = chip;
  if (models.length === 0 && onConfigureModels) {
    return (
      <button
        type="button"
        role="menuitem"
        className="kc-menu-item"
        onClick={() => {
          chip.closeMenu();
          onConfigureModels();
        }}
      >
        {t('modelConfiguration')}
      </button>
    );
  }
  return (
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
            <button key={m.id} type="button" role="menuitemradio" aria-checked={marked === m.id} className="kc-menu-item" onClick={() => select(m.id)}>
              <ModelGlyph model={m} providers={providers} brands={chip.brands} />
              <span className="kc-menu-label">{modelLabel(m)}</span>
              {marked === m.id && <Check size={13} className="kc-check" />}
            </button>
          ))}
        </div>
      ))}
    </>
  );
}

/** The popover: provider and model rows that lead to the menu, the thinking effort, the context window and compaction. */
function ModelPopoverBody({ chip, onCompactContext }: { chip: ModelChipState; onCompactContext?: () => void }) {
  const { t } = useLanguage();
  const { isAuto, model, thinkingEnabled, thinkingEffort, effortOpen } = chip;
  return (
    <>
      {[
        { key: t('provider'), value: isAuto ? 'Auto' : model ? chip.providerName(model.provider_id) : t('other') },
        { key: t('model'), value: chip.name },
      ].map((row) => (
        <button key={row.key} type="button" className="kc-pop-row" onClick={chip.popoverToMenu}>
          <span className="kc-pop-key">{row.key}</span>
          <span className="kc-pop-value">{row.value}</span>
          <ChevronRight size={13} />
        </button>
      ))}
      <button type="button" className="kc-pop-row" aria-expanded={effortOpen} onClick={chip.toggleEffort}>
        <span className="kc-pop-key">{t('thinkingEffort')}</span>
        <span className="kc-pop-value">{thinkingEnabled ? t(EFFORT_KEYS[thinkingEffort]) : t('effortOff')}</span>
        {effortOpen ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
      </button>
      {effortOpen && (
        <div className="kc-effort-choices" role="radiogroup" aria-label={t('thinkingEffort')}>
          <button type="button" role="radio" aria-checked={!thinkingEnabled} className="kc-effort-choice" onClick={() => chip.setEffort(null)}>
            {t('effortOff')}
          </button>
          {(['low', 'medium', 'high'] as const).map((e) => (
            <button key={e} type="button" role="radio" aria-checked={thinkingEnabled && thinkingEffort === e} className="kc-effort-choice" onClick={() => chip.setEffort(e)}>
              {t(EFFORT_KEYS[e])}
            </button>
          ))}
        </div>
      )}
      <ContextSection usage={chip.usage} />
      <button
        type="button"
        className="kc-pop-action"
        disabled={!onCompactContext}
        onClick={() => {
          chip.closePopover();
          onCompactContext?.();
        }}
      >
        {t('compactContextAction')}
      </button>
    </>
  );
}
