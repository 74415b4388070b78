// The automation page: workflow automation does not exist yet, and the page says so.
import { Workflow } from 'lucide-react';
import { useLanguage } from '../i18n';
import '../workspace/workspace.css';
import './artifacts.css';

export function AutomationPage() {
  const { t } = useLanguage();
  return (
    <div className="ws-projects" data-testid="automation-page">
      <header className="ws-projects-head art-head-stacked">
        <h1>{t('automation')}</h1>
        <p>{t('automationDescription')}</p>
      </header>
      <section className="art-card" data-testid="automation-card">
        <Workflow size={24} className="art-icon" aria-hidden="true" />
        <div>
          <h2>{t('automationUnavailableTitle')}</h2>
          <p>{t('automationUnavailableDescription')}</p>
        </div>
      </section>
    </div>
  );
}
