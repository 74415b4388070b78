// The model chip's data: the chosen model (or Auto) and its provider, the thinking effort of the
// interface, the context usage shown in the popover, and which of the menu, the popover and the
// effort list is open, with the popover's hand-over to the model menu.
import { useEffect, useState } from 'react';
import { useLanguage } from '../i18n';
import { useUi, getUiStore, type ThinkingEffort } from '../state/store';
import { useBrands } from '../models/queries';
import type { ContextUsage } from '../context/usage';
import { placeholderUsage } from '../context/usage';
import { AUTO_MODEL, effectiveModel, markedModelId, modelLabel, type ModelInfo, type ProviderInfo } from './logic';

export interface ModelChipProps {
  models: readonly ModelInfo[];
  providers: readonly ProviderInfo[];
  selectedModelId: string | null;
  onSelectModel: (id: string) => void;
  onConfigureModels?: () => void;
  contextUsage: ContextUsage | null;
  onCompactContext?: () => void;
}

export type ModelChipState = ReturnType<typeof useModelChip>;

export function useModelChip(props: ModelChipProps) {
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
  const providerName = (id: string | null | undefined) => providers.find((p) => p.id === id)?.name ?? t('other');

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

  return {
    brands,
    thinkingEnabled,
    thinkingEffort,
    isAuto,
    model,
    marked: markedModelId(models, selectedModelId),
    name: isAuto ? t('permissionAuto') : model ? modelLabel(model) : t('noModel'),
    providerName,
    usage: props.contextUsage ?? placeholderUsage(model?.context_window_tokens ?? null),
    menuOpen,
    popoverOpen,
    effortOpen,
    toggleMenu: () => {
      setPopoverOpen(false);
      setMenuOpen((o) => !o);
    },
    closeMenu: () => setMenuOpen(false),
    togglePopover: () => {
      setMenuOpen(false);
      setPopoverOpen((o) => !o);
    },
    closePopover: () => setPopoverOpen(false),
    // From the popover's provider and model rows to the model menu.
    popoverToMenu: () => {
      setPopoverOpen(false);
      setOpenMenuNext(true);
    },
    toggleEffort: () => setEffortOpen((o) => !o),
    setEffort,
    select,
  };
}
