// Hunks of a diff as text: a header per hunk and its lines classed by their first character.
import type { DiffHunk } from '../bridge/records';
import { hunkHeader, lineClass } from './logic';

export function DiffHunks({ hunks }: { hunks: readonly DiffHunk[] }) {
  return (
    <div className="scm-diff" data-testid="scm-diff">
      {hunks.map((h, i) => (
        <div className="scm-hunk" key={`${h.file}-${i}`}>
          <div className="scm-hunk-head" data-testid="scm-hunk-head">
            {hunkHeader(h)}
          </div>
          {h.lines.map((line, j) => (
            <div key={j} className={`scm-line scm-line-${lineClass(line)}`} data-testid="scm-diff-line">
              {line === '' ? ' ' : line}
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}
