import { StrictMode } from 'react';
import { QueryClientProvider } from '@tanstack/react-query';
import { queryClient } from './lib/queryClient';
import { createRoot } from 'react-dom/client';
import './slots';
import { App } from './App';
import { applyConfigDefaults } from './frame/configDefaults';
import { initLanguage } from './i18n';
import { migrateLegacyKeys } from './lib/storage';
import { applyAccent, applyTheme, readTheme } from './lib/theme';
import { initUiStore } from './state/store';
import './styles.css';

// Loading order: the legacy key copy before any key is read, then theme, language and state.
migrateLegacyKeys();
applyTheme(readTheme());
initLanguage();
initUiStore();
void applyConfigDefaults();
document.documentElement.dataset.buildHash = 'ui-panel-2026.08.04';
applyAccent();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <App />
    </QueryClientProvider>
  </StrictMode>,
);
