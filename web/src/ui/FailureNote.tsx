// A failure as a person reads it: a sentence of the interface's language saying what failed, the
// reason when the native text is one the page knows, and the native text itself behind Details.
import { useState } from 'react';
import { useLanguage } from '../i18n';
import type { Told as Failure } from '../i18n/errors';
import './failureNote.css';

export function FailureNote({ failure, testId }: { failure: Failure; testId?: string }) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  // A known reason says all the native text says; the text is still there for whoever asks.
  const detail = failure.detail && failure.detail !== failure.reason ? failure.detail : null;
  return (
    <div className="failure-note" role="alert" data-testid={testId}>
      <span className="failure-sentence" data-testid="failure-sentence">
        {failure.sentence}
      </span>
      {failure.reason && (
        <span className="failure-reason" data-testid="failure-reason">
          {' '}
          {failure.reason}
        </span>
      )}
      {detail && (
        <>
          {' '}
          <button type="button" className="failure-toggle" aria-expanded={open} data-testid="failure-details" onClick={() => setOpen((o) => !o)}>
            {open ? t('hideDetails') : t('showDetails')}
          </button>
          {open && (
            <pre className="failure-detail" data-testid="failure-detail">
              {detail}
            </pre>
          )}
        </>
      )}
    </div>
  );
}
