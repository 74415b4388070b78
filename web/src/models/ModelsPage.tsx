// The models page: header, search, and the cloud and local tabs. The cloud tab hosts the model
// configuration panel; the local tab manages the models that run on this device. The local
// queries poll, and the local progress events are listened to, only while this page is shown.
import { forgetReturn } from './returnPage';
import { useEffect, useRef, useState } from 'react';
import { Search } from 'lucide-react';
import { useLanguage } from '../i18n';
import { readKey } from '../lib/storage';
import { ModelsPanel } from './ModelsPanel';
import { isReservedModel, visibleModels, type ProtocolFilter } from './logic';
import { useDefaultModel, useModels, useProviders } from './queries';
import { useHubBrowse, useLocalProgress, useLocalQueries } from './local/data';
import { LocalTab, type LocalSubTab } from './local/LocalTab';
import { installedCountOf, isInstalled, matchesSearch } from './local/logic';
import { TabButton } from '../ui/ChoiceButton';
import './models.css';

const PROTOCOL_TAB_KEY = 'kestrune.models.protocolTab';

function storedProtocolTab(): ProtocolFilter {
  const raw = readKey(PROTOCOL_TAB_KEY);
  return raw === 'openai' || raw === 'anthropic' ? raw : 'all';
}

export function ModelsPage() {
  const { t } = useLanguage();
  const [tab, setTab] = useState<'cloud' | 'local'>('cloud');
  const [search, setSearch] = useState('');
  const [dialogOpen, setDialogOpen] = useState(false);
  const [subTab, setSubTab] = useState<LocalSubTab>('recommended');
  const [runtimeShown, setRuntimeShown] = useState(false);
  const local = useLocalQueries();
  const progress = useLocalProgress(local.activity.data);
  const catalog = local.catalog.data ?? [];
  const [initialFilter] = useState(storedProtocolTab);
  const searchRef = useRef<HTMLInputElement>(null);
  const providers = useProviders();
  const models = useModels();
  useDefaultModel();
  const noProvider = providers.data !== undefined && providers.data.length === 0;
  const cloudCount = (models.data ?? []).filter((m) => !isReservedModel(m)).length;
  // The count is of the list below the tabs as it stands, and is shown while a search narrows it:
  // with nothing typed there is no result to count, and the tabs carry their own counts.
  const searching = search.trim() !== '';
  const hub = useHubBrowse(search, searching && tab === 'local' && subTab === 'browse');
  const installedById = new Map((local.installed.data ?? []).map((r) => [r.model_id, r]));
  const matches =
    tab === 'cloud'
      ? visibleModels(models.data ?? [], providers.data ?? [], initialFilter, search).length
      : subTab === 'browse'
        ? hub.data?.length
        : catalog.filter((e) => matchesSearch(e, search) && (subTab !== 'installed' || isInstalled(installedById.get(e.id)))).length;

  // The dialog opens by itself once per mount when the provider list has loaded empty.
  const autoOpened = useRef(false);
  useEffect(() => {
    if (tab === 'cloud' && noProvider && !autoOpened.current) {
      autoOpened.current = true;
      setDialogOpen(true);
    }
  }, [tab, noProvider]);

  // The way back to the chat holds only while the user stays here.
  useEffect(() => forgetReturn, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div className="models-page" data-testid="models-page">
      <header className="models-header">
        <div>
          <h1>{t('models')}</h1>
          <p className="muted">{t('modelsDescription')}</p>
        </div>
        {tab === 'cloud' ? (
          <button type="button" className="primary" data-testid="models-add" onClick={() => setDialogOpen(true)}>
            {noProvider ? t('addProvider') : t('addModel')}
          </button>
        ) : (
          <div className="models-header-actions">
            <button type="button" className="secondary" aria-pressed={runtimeShown} data-testid="runtime-toggle" onClick={() => setRuntimeShown((v) => !v)}>
              {t('runtimeTitle')}
            </button>
            {/* The way to the hub's models, which their own tab below shows once it is open. */}
            {subTab !== 'browse' && (
              <button type="button" className="primary" data-testid="browse-models" onClick={() => setSubTab('browse')}>
                {t('browseModels')}
              </button>
            )}
          </div>
        )}
      </header>
      <div className="models-search">
        <Search size={15} />
        <input
          ref={searchRef}
          data-testid="models-search"
          data-page-search
          value={search}
          placeholder={tab === 'cloud' ? t('searchCloudModels') : t('searchLocalModels')}
          onChange={(e) => setSearch(e.target.value)}
        />
        <kbd>Ctrl K</kbd>
        {searching && matches !== undefined && (
          <span className="muted" data-testid="models-count">
            {t('modelResultCount', { count: matches })}
          </span>
        )}
      </div>
      <div className="models-tabs" role="tablist">
        <TabButton selected={tab === 'cloud'} data-testid="tab-cloud" onSelect={() => setTab('cloud')}>
          {t('cloudModels')} <span className="count">{cloudCount}</span>
        </TabButton>
        <TabButton selected={tab === 'local'} data-testid="tab-local" onSelect={() => setTab('local')}>
          {/* Like the cloud tab's, the count is of the user's own models: those installed here. */}
          {t('localModels')} <span className="count">{installedCountOf(catalog, local.installed.data ?? [])}</span>
        </TabButton>
      </div>
      {tab === 'cloud' ? (
        <>
          {noProvider && (
            <div className="models-info" data-testid="setup-bar">
              <span>
                <strong>{t('setupRequired')}</strong> · {t('providerSetupHint')}
              </span>
              <button type="button" className="secondary" onClick={() => setDialogOpen(true)}>
                {t('addProvider')}
              </button>
            </div>
          )}
          <ModelsPanel
            providers={providers.data}
            models={models.data}
            search={search}
            dialogOpen={dialogOpen}
            onDialogOpenChange={setDialogOpen}
            initialFilter={initialFilter}
          />
        </>
      ) : (
        <LocalTab
          search={search}
          subTab={subTab}
          onSubTab={setSubTab}
          runtimeShown={runtimeShown}
          onRuntimeShown={setRuntimeShown}
          queries={local}
          progress={progress}
        />
      )}
    </div>
  );
}
