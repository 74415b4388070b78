// The pull-request view of the source control page: filter tabs, a local search, the rows and
// the detail of the chosen one, all read from the GitHub program's JSON.
import { ExternalLink, Filter, RefreshCw, Search } from 'lucide-react';
import { useLanguage } from '../i18n';
import type { PrState, PullRequest, PullRequestDetail } from './logic';
import { IconButton } from '../ui/IconButton';
import { relativeText } from './relative';
import { usePullRequests, type PrFilter } from './usePullRequests';
import { TabButton } from '../ui/ChoiceButton';

const FILTERS: ReadonlyArray<readonly [PrFilter, string]> = [
  ['all', 'all'],
  ['review', 'scmPrReviewing'],
  ['mine', 'scmPrCreatedByMe'],
];

const STATE_TEXT: Record<PrState, string> = { draft: 'scmPrDraft', merged: 'scmPrMerged', closed: 'scmPrClosed', open: 'scmPrOpen' };

const updated = (pr: PullRequest) => {
  const ms = Date.parse(pr.updatedAt);
  return Number.isFinite(ms) ? relativeText(ms) : '';
};

export function PullRequestsView({ folder }: { folder: string }) {
  const { t } = useLanguage();
  const prs = usePullRequests(folder);
  const { filter, loading, rows, selected } = prs;

  return (
    <div className="scm-prs" data-testid="scm-prs">
      <div className="scm-left">
        <div className="scm-toolbar">
          <div className="scm-switch" role="tablist">
            {FILTERS.map(([id, key]) => (
              <TabButton key={id} selected={filter === id} data-testid={`scm-pr-filter-${id}`} onSelect={() => prs.setFilter(id)}>
                {t(key)}
              </TabButton>
            ))}
          </div>
          <span className="scm-spacer" />
          <IconButton className="icon" label={t('refresh')} data-testid="scm-pr-refresh" onClick={prs.reload}>
            <RefreshCw size={14} className={loading ? 'scm-spinning' : undefined} />
          </IconButton>
        </div>
        <div className="scm-toolbar">
          <label className="ws-search scm-pr-search">
            <Search size={14} />
            <input data-testid="scm-pr-search" data-page-search placeholder={t('scmSearchPullRequest')} aria-label={t('scmSearchPullRequest')} value={prs.search} onChange={(e) => prs.setSearch(e.target.value)} />
          </label>
          {/* Filtering is the tabs' and the search's; the button only names that place. */}
          <IconButton className="icon" label={t('scmFilterPullRequests')} data-testid="scm-pr-filter-button" onClick={() => document.querySelector<HTMLInputElement>('[data-testid=scm-pr-search]')?.focus()}>
            <Filter size={14} />
          </IconButton>
        </div>
        {prs.error && (
          <div className="scm-alert" role="alert" data-testid="scm-pr-error">
            {prs.error}
          </div>
        )}
        <div className="scm-pr-list" data-testid="scm-pr-list">
          {loading ? (
            <div className="scm-muted">{t('loading')}</div>
          ) : rows.length === 0 ? (
            <div className="scm-muted" data-testid="scm-pr-empty">
              {t('scmNoPullRequests')}
            </div>
          ) : (
            rows.map((pr) => (
              <button type="button" key={pr.number} className={`scm-pr-row${selected === pr.number ? ' active' : ''}`} data-testid="scm-pr-row" onClick={() => prs.setSelected(pr.number)}>
                <span className="scm-pr-title">
                  <span className={`scm-dot scm-dot-${pr.state}`} />#{pr.number} {pr.title}
                </span>
                <span className="scm-pr-meta">
                  {pr.author} · {pr.headRefName} · {updated(pr)} · {t(STATE_TEXT[pr.state])}
                </span>
              </button>
            ))
          )}
        </div>
      </div>
      <div className="scm-diff-pane scm-pr-detail" data-testid="scm-pr-detail">
        {selected === null ? (
          <div className="frame-empty">{t('scmSelectPullRequest')}</div>
        ) : prs.detailError ? (
          <div className="scm-alert" role="alert" data-testid="scm-pr-detail-error">
            {prs.detailError}
          </div>
        ) : !prs.detail ? (
          <div className="frame-empty">{t('loading')}</div>
        ) : (
          <PullRequestBody detail={prs.detail} onOpen={(url) => void prs.open(url)} />
        )}
      </div>
    </div>
  );
}

function PullRequestBody({ detail, onOpen }: { detail: PullRequestDetail; onOpen: (url: string) => void }) {
  const { t } = useLanguage();
  return (
    <div className="scm-pr-body">
      <h2>
        #{detail.number} {detail.title}
      </h2>
      <div className="scm-pr-facts">
        <span className={`scm-badge scm-badge-${detail.state}`}>{t(STATE_TEXT[detail.state])}</span>
        <span>{detail.author}</span>
        <span>
          {detail.headRefName} → {detail.baseRefName}
        </span>
        <span>{updated(detail)}</span>
        <span className="scm-line-added">+{detail.additions}</span>
        <span className="scm-line-removed">-{detail.deletions}</span>
        <span>{t('filesChangedCount', { count: detail.changedFiles })}</span>
      </div>
      {detail.url && (
        <button type="button" className="ws-button" data-testid="scm-pr-open" onClick={() => onOpen(detail.url)}>
          <ExternalLink size={14} />
          {t('scmOpenInBrowser')}
        </button>
      )}
      <pre className="scm-pr-text" data-testid="scm-pr-text">
        {detail.body}
      </pre>
    </div>
  );
}
