// The model dialog's data: the form, the saved provider and model pair once there is one, the key
// shown or hidden (read from the store only when asked), and saving with an optional test run. The
// API key lives only in this hook's state and goes with the dialog on close.
import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { getUiStore } from '../state/store';
import { useLanguage } from '../i18n';
import { invalidateTestReadings } from './queries';
import { modelsApi, type Brand, type Model, type Provider } from './api';
import { PROTOCOLS, emptyForm, errorText, formFromModel, planSave, switchProtocol, testFailure, type JsonSection, type ModelForm, type TestReading } from './logic';

export type DialogTarget = { mode: 'create' } | { mode: 'edit'; model: Model; provider: Provider };

export interface ModelDialogProps {
  target: DialogTarget;
  brands: Brand[];
  models: Model[];
  onSaved(): void;
  /** A save that needs nothing more of the user (its test, when asked for, passed). */
  onDone?(): void;
  onClose(): void;
}

export type SectionKey = 'extraParameters' | 'customHeaders' | 'modelHeaders';

export function useModelDialog({ target, brands, onSaved, onDone, onClose }: ModelDialogProps) {
  const { t } = useLanguage();
  const [saved, setSaved] = useState<{ model: Model; provider: Provider } | null>(
    target.mode === 'edit' ? { model: target.model, provider: target.provider } : null,
  );
  const [form, setForm] = useState<ModelForm>(() =>
    target.mode === 'edit' ? formFromModel(target.model, target.provider) : emptyForm(),
  );
  const [keyVisible, setKeyVisible] = useState(false);
  const [revealedKey, setRevealedKey] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [testResult, setTestResult] = useState<TestReading | null>(null);
  // The provider's own words of a failed test, shown on demand.
  const [testDetail, setTestDetail] = useState<string | null>(null);
  const client = useQueryClient();
  // A test still running when the dialog goes (the page changed under it) says its outcome in a
  // notice instead of the dialog's line.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const errorLine = useRef<HTMLParagraphElement>(null);
  // The dialog body scrolls in a short window: bring a new error line into view.
  useEffect(() => {
    if (error) errorLine.current?.scrollIntoView({ block: 'nearest' });
  }, [error]);
  const editing = saved !== null;
  const storedMode = saved?.model.endpoint_mode;
  const endpointHidden = form.protocol === 'anthropic' && storedMode !== 'custom';

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const patch = (p: Partial<ModelForm>) => setForm((f) => ({ ...f, ...p }));
  const patchSection = (key: SectionKey, p: Partial<JsonSection>) => setForm((f) => ({ ...f, [key]: { ...f[key], ...p } }));

  const onEye = async () => {
    if (editing && !keyVisible && form.apiKey === '') {
      try {
        const key = await modelsApi.revealApiKey(saved!.provider.id);
        setRevealedKey(key);
        patch({ apiKey: key });
        setKeyVisible(true);
      } catch (e) {
        setError(errorText(e));
      }
      return;
    }
    setKeyVisible((v) => !v);
  };

  const save = async (andTest: boolean) => {
    setError('');
    setTestResult(null);
    setTestDetail(null);
    const plan = planSave(form, { creating: !editing, storedEndpointMode: storedMode, label: (k) => t(k) });
    if (!plan.ok) {
      setError(t(plan.error));
      return;
    }
    const v = plan.value;
    setBusy(true);
    let pair: { model: Model; provider: Provider };
    try {
      if (saved) {
        const providerInput: Parameters<typeof modelsApi.updateProvider>[0] = {
          id: saved.provider.id,
          base_url: v.baseUrl,
          default_headers_json: v.defaultHeadersJson,
        };
        if (v.apiKey && v.apiKey !== revealedKey) providerInput.api_key = v.apiKey;
        if (form.brandId !== (saved.provider.brand_id ?? '')) providerInput.brand_id = form.brandId;
        const provider = await modelsApi.updateProvider(providerInput);
        const model = await modelsApi.updateModel({ id: saved.model.id, ...v.model });
        pair = { provider, model };
      } else {
        const providerInput: Parameters<typeof modelsApi.createProvider>[0] = {
          name: v.displayName,
          protocol: form.protocol,
          base_url: v.baseUrl,
          api_key: v.apiKey,
          default_headers_json: v.defaultHeadersJson,
          timeout_ms: 30000,
          max_retries: 2,
        };
        if (form.brandId) providerInput.brand_id = form.brandId;
        const provider = await modelsApi.createProvider(providerInput);
        const { notes, ...rest } = v.model;
        let model: Model;
        try {
          model = await modelsApi.createModel({ provider_id: provider.id, ...rest, ...(notes ? { notes } : {}) });
        } catch (modelError) {
          // No provider may stay behind without the model it was made for.
          await modelsApi.deleteProvider(provider.id).catch(() => undefined);
          throw modelError;
        }
        pair = { provider, model };
      }
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      return;
    }
    setSaved(pair);
    setForm((f) => ({ ...f, brandId: pair.provider.brand_id ?? '' }));
    onSaved();
    if (andTest) {
      let reason: string | null = null;
      let detail: string | null = null;
      try {
        const result = await modelsApi.testProvider(pair.provider.id, pair.model.id);
        if (result.status !== 'success') {
          const failure = testFailure(result, pair.provider.name);
          reason = failure.sentence ?? t('testFailed');
          detail = failure.detail;
        } else setTestResult(result);
      } catch (e) {
        reason = errorText(e);
      }
      // The test left its run and the model's health in the store: the cards read them back.
      void invalidateTestReadings(client);
      if (reason !== null) {
        // A provider that failed its test is not taken into use behind the user's back: the
        // dialog stays open on the failure, and nothing returns to the chat that sent them here.
        if (!mounted.current) {
          getUiStore().getState().notify('error', t('savedButTestFailedNotice', { reason }));
          return;
        }
        setBusy(false);
        setError(t('savedButTestFailed', { reason }));
        setTestDetail(detail !== reason ? detail : null);
        return;
      }
      getUiStore().getState().notify('success', 'modelTestPassed');
    }
    setBusy(false);
    onDone?.();
    onClose();
  };

  const onProtocol = (protocol: 'openai' | 'anthropic') => {
    if (editing || protocol === form.protocol) return;
    const brand = brands.find((b) => b.id === form.brandId);
    setForm((f) => switchProtocol(f, protocol, brand?.default_protocol));
  };

  return {
    form,
    setForm,
    patch,
    patchSection,
    saved,
    editing,
    endpointHidden,
    modes: PROTOCOLS[form.protocol].modes,
    enabledBrands: brands.filter((b) => b.enabled),
    keyVisible,
    onEye,
    busy,
    error,
    errorLine,
    testResult,
    testDetail,
    save,
    onProtocol,
  };
}

export type ModelDialogState = ReturnType<typeof useModelDialog>;
