// What an edit will do, drawn for the approval card and for a pending edit in the timeline: the
// content a file gets (its first lines and size) and a replacement as a diff.
import { getLanguage, useLanguage } from '../i18n';
import './approvals.css';
import { byteSize, firstLines, lineTotal, patchLines, withContext } from './logic';

const PREVIEW_LINES = 8;

/** "279 bytes", "4.2 KB", "1.3 MB", in the interface's language. */
export function sizeText(bytes: number, t: (key: string, values?: Record<string, string | number>) => string): string {
  if (bytes < 1024) return t('sizeBytes', { count: bytes });
  const format = (n: number) => n.toLocaleString(getLanguage(), { maximumFractionDigits: 1 });
  if (bytes < 1024 * 1024) return t('sizeKilobytes', { size: format(bytes / 1024) });
  return t('sizeMegabytes', { size: format(bytes / (1024 * 1024)) });
}

/** The content a file will get: its first lines, how many more, and its size. */
export function ContentPreview({
  content,
  full = false,
  testId = 'approval-content',
  written = false,
}: {
  content: string;
  full?: boolean;
  testId?: string;
  /** The content of an edit already made, rather than one asked for. */
  written?: boolean;
}) {
  const { t } = useLanguage();
  const { lines, more } = firstLines(content, full ? Number.MAX_SAFE_INTEGER : PREVIEW_LINES);
  return (
    <div className="ka-effect">
      <div className="ka-effect-head">
        <span>{t(written ? 'contentWritten' : 'approvalContent')}</span>
        <span className="ka-size" data-testid="approval-size">
          {t('approvalLines', { count: lineTotal(content) })} · {sizeText(byteSize(content), t)}
        </span>
      </div>
      {content === '' ? (
        <div className="ka-empty">{t('approvalEmptyFile')}</div>
      ) : (
        <pre className="ka-preview" data-testid={testId}>
          {lines.join('\n')}
        </pre>
      )}
      {more > 0 && <div className="ka-more">{t('approvalMoreLines', { count: more })}</div>}
    </div>
  );
}

/** A replacement as a line diff: unchanged lines plain, removed and added ones marked. */
export function PatchDiff({ oldText, newText, all }: { oldText: string; newText: string; all: boolean }) {
  const { t } = useLanguage();
  return (
    <div className="ka-effect">
      <div className="ka-effect-head">
        <span>{t(all ? 'approvalPatchAll' : 'approvalPatch')}</span>
      </div>
      <pre className="ka-diff" data-testid="approval-diff">
        {withContext(patchLines(oldText, newText)).map((line, i) =>
          line.sign === 'gap' ? (
            <div key={i} className="ka-diff-line gap" data-testid="diff-gap">
              {t('diffUnchangedLines', { count: line.count })}
            </div>
          ) : (
            <div key={i} className={`ka-diff-line ${line.sign === '-' ? 'removed' : line.sign === '+' ? 'added' : 'same'}`}>
              {line.sign}
              {line.text}
            </div>
          ),
        )}
      </pre>
    </div>
  );
}
