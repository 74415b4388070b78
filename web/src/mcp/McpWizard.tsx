// The add-server wizard: a name and transport, then the connection details with a test run.
import { X } from 'lucide-react';
import { useLanguage } from '../i18n';
import type { McpPanelState } from './useMcpPanel';
import { RadioButton } from '../ui/ChoiceButton';

export function McpWizard({ wizard }: { wizard: McpPanelState['wizard'] }) {
  const { t } = useLanguage();
  const { step, setStep, form, test, change, closeWizard, save, runTest, onWizardKey } = wizard;
  return (
    <section className="mcp-wizard" data-testid="mcp-wizard" data-step={step} onKeyDown={onWizardKey} aria-label={t('addServer')}>
      <header>
        <h3>{step === 1 ? t('chooseTransport') : t('connectionDetails')}</h3>
        <ol className="mcp-steps">
          <li className={step === 1 ? 'active' : ''}>1 · {t('serverBasics')}</li>
          <li className={step === 2 ? 'active' : ''}>2 · {t('configuration')}</li>
        </ol>
        <button type="button" className="icon" aria-label={t('close')} title={t('close')} data-testid="mcp-wizard-close" onClick={closeWizard}>
          <X size={14} />
        </button>
      </header>
      {step === 1 ? (
        <>
          <label className="field">
            <span>{t('serverName')}</span>
            <input data-testid="mcp-name" value={form.name} placeholder={t('serverNamePlaceholder')} autoFocus onChange={(e) => change({ name: e.target.value })} />
          </label>
          <div className="mcp-transports" role="radiogroup" aria-label={t('chooseTransport')}>
            {(['stdio', 'http'] as const).map((kind) => (
              <RadioButton key={kind} selected={form.kind === kind} data-testid={`mcp-kind-${kind}`} onSelect={() => change({ kind })}>
                <strong>{kind === 'stdio' ? 'stdio' : 'HTTP'}</strong>
                <span>{t(kind === 'stdio' ? 'stdioDescription' : 'httpDescription')}</span>
              </RadioButton>
            ))}
          </div>
          <footer>
            <button type="button" onClick={closeWizard}>
              {t('cancel')}
            </button>
            <button type="button" className="primary" data-testid="mcp-next" disabled={form.name.trim() === ''} onClick={() => setStep(2)}>
              {t('next')}
            </button>
          </footer>
        </>
      ) : (
        <>
          {form.kind === 'stdio' ? (
            <>
              <label className="field">
                <span>{t('commandLabel')}</span>
                <input data-testid="mcp-command" value={form.command} placeholder={t('commandPlaceholder')} onChange={(e) => change({ command: e.target.value })} />
              </label>
              <label className="field">
                <span>{t('argumentsLabel')}</span>
                <input data-testid="mcp-args" value={form.args} placeholder={t('argumentsPlaceholder')} onChange={(e) => change({ args: e.target.value })} />
              </label>
            </>
          ) : (
            <label className="field">
              <span>{t('serverUrl')}</span>
              <input data-testid="mcp-url" value={form.url} placeholder="https://example.com/mcp" onChange={(e) => change({ url: e.target.value })} />
            </label>
          )}
          <label className="field">
            <span>{t('environmentLabel')}</span>
            <textarea data-testid="mcp-env" rows={3} value={form.env} placeholder="KEY=value" onChange={(e) => change({ env: e.target.value })} />
          </label>
          <label className="field">
            <span>{t('timeoutLabel')}</span>
            <input data-testid="mcp-timeout" type="number" min={1000} value={form.timeoutMs} onChange={(e) => change({ timeoutMs: e.target.value })} />
          </label>
          {test.kind === 'success' && <p className="test-success" data-testid="mcp-test-result" data-status="success">{test.message}</p>}
          {test.kind === 'error' && <p className="test-failed" data-testid="mcp-test-result" data-status="error">{test.message}</p>}
          <footer>
            <button type="button" data-testid="mcp-back" onClick={() => setStep(1)}>
              {t('back')}
            </button>
            <button type="button" data-testid="mcp-test" disabled={test.kind === 'testing'} onClick={() => void runTest()}>
              {test.kind === 'testing' ? t('testing') : t('testServerConnection')}
            </button>
            <button type="button" className="primary" data-testid="mcp-save" onClick={() => void save()}>
              {t('save')}
            </button>
          </footer>
        </>
      )}
    </section>
  );
}
