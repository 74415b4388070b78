// The inspector's context tab: what the next turn carries (agent and model, usage, attachments,
// enabled skills, MCP tools) and the attachment editor.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { ChevronDown, ChevronRight, File, Folder, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { usePressOutside } from '../lib/dismiss';
import { getUiStore, useUi } from '../state/store';
import { useContextInfo } from '../context/queries';
import { useModels, useProviders } from '../models/queries';
import { mentionCandidates, type MentionCandidate } from '../composer/mentionSearch';
import { fileAttachment, folderAttachment, symbolAttachment, type ContextAttachment } from '../composer/logic';
import { useActiveSession, useAgents, useBuiltInTools, useEnabledSkills, useMcpToolLines } from './queries';
import { toolLabel } from '../i18n/toolNames';
import { agentName } from './logic';

export const ATTACH_SEARCH_DELAY_MS = 200;
const SYMBOL_SEARCH_FILES = 5;

function Section({ title, children, testId }: { title: string; children: ReactNode; testId: string }) {
  const [open, setOpen] = useState(true);
  return (
    <section className="insp-section" data-testid={testId}>
      <button type="button" className="insp-section-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <span>{title}</span>
      </button>
      {open && <div className="insp-section-body">{children}</div>}
    </section>
  );
}

function Lines({ lines, empty }: { lines: readonly string[]; empty: string }) {
  if (lines.length === 0) return <div className="muted insp-empty-row">{empty}</div>;
  return (
    <ul className="insp-lines">
      {lines.map((l, i) => (
        <li key={`${i}:${l}`}>{l}</li>
      ))}
    </ul>
  );
}

/** The built-in tools, counted and listed when unfolded, then the running servers' tools. */
function ToolLines({ builtIn, mcp }: { builtIn: readonly string[]; mcp: readonly string[] }) {
  const { t } = useLanguage();
  if (builtIn.length === 0) return <Lines lines={mcp} empty={t('noToolsDiscovered')} />;
  return (
    <>
      <details className="insp-tool-group" data-testid="context-built-in-tools">
        <summary>{t('builtInToolCount', { count: builtIn.length })}</summary>
        <Lines lines={builtIn.map(toolLabel)} empty="" />
      </details>
      {mcp.length > 0 && <Lines lines={mcp} empty="" />}
    </>
  );
}

function AgentLine() {
  const { t } = useLanguage();
  const agents = useAgents();
  const models = useModels();
  const providers = useProviders();
  const agent = agents.data?.[0];
  const model = agent?.default_model_id ? models.data?.find((m) => m.id === agent.default_model_id) : undefined;
  const modelName = model?.display_name || providers.data?.[0]?.name || t('noModel');
  return (
    <div className="insp-agent" data-testid="context-agent">
      <div className="insp-agent-name">{agentName(agent?.name, t) || t('unknown')}</div>
      <div className="muted">{modelName}</div>
    </div>
  );
}

function UsageRows() {
  const { t, language } = useLanguage();
  const { sessionId, rootThreadId } = useActiveSession();
  const info = useContextInfo(sessionId ? rootThreadId : null);
  if (!sessionId || !rootThreadId) return <div className="muted insp-empty-row">{t('noActiveSession')}</div>;
  if (!info.data) return <div className="muted insp-empty-row">{info.isError ? '—' : t('loading')}</div>;
  const d = info.data;
  if (!(d.estimated_tokens > 0 || d.included_items > 0)) return <div className="muted insp-empty-row">—</div>;
  const fmt = (n: number) => Math.round(n).toLocaleString(language);
  return (
    <ul className="insp-lines" data-testid="context-usage">
      <li>
        {t('contextNextRequest')}: {fmt(d.estimated_tokens)}
      </li>
      <li>
        {t('items')}: {fmt(d.included_items)}
      </li>
      {d.used_summary && <li>{t('compacted')}</li>}
      {d.truncated_items > 0 && (
        <li>
          {fmt(d.truncated_items)} {t('truncated')}
        </li>
      )}
    </ul>
  );
}

type DialogType = 'file' | 'folder' | 'symbol' | 'gitdiff' | 'terminal';

const ADD_BUTTONS: { type: DialogType; label: string; title: string; typeName: string }[] = [
  { type: 'file', label: 'files', title: 'addFileContext', typeName: 'files' },
  { type: 'folder', label: 'openFolder', title: 'addFolderContext', typeName: 'folders' },
  { type: 'symbol', label: 'symbols', title: 'addSymbolContext', typeName: 'symbols' },
  { type: 'gitdiff', label: 'diff', title: 'addGitDiff', typeName: 'diff' },
  { type: 'terminal', label: 'terminal', title: 'addTerminalOutput', typeName: 'terminal' },
];

function attachmentOf(c: MentionCandidate): ContextAttachment {
  if (c.kind === 'symbol') return symbolAttachment(c.symbol);
  return c.kind === 'folder' ? folderAttachment(c.entry.path, c.entry.name) : fileAttachment(c.entry.path, c.entry.name);
}

function AttachDialog({ type, onClose }: { type: DialogType; onClose(): void }) {
  const { t } = useLanguage();
  const workspacePath = useUi((s) => s.workspacePath);
  const [query, setQuery] = useState('');
  const [searching, setSearching] = useState(false);
  const [candidates, setCandidates] = useState<MentionCandidate[]>([]);
  const seq = useRef(0);
  const box = useRef<HTMLDivElement>(null);
  const searchable = type === 'file' || type === 'folder' || type === 'symbol';

  usePressOutside(true, onClose, () => [box.current]);

  useEffect(() => {
    const mine = ++seq.current;
    if (!searchable || query.trim() === '' || !workspacePath) {
      setSearching(false);
      setCandidates([]);
      return;
    }
    const timer = setTimeout(() => {
      setSearching(true);
      void mentionCandidates(workspacePath, query, type, SYMBOL_SEARCH_FILES).then((list) => {
        if (seq.current !== mine) return;
        setCandidates(list);
        setSearching(false);
      });
    }, ATTACH_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, workspacePath, type, searchable]);

  const add = (a: ContextAttachment) => {
    getUiStore().getState().addContextAttachment(a);
    onClose();
  };
  const typeName = ADD_BUTTONS.find((b) => b.type === type)?.typeName ?? type;
  return (
    <div className="insp-attach-dialog" ref={box} role="dialog" data-testid={`attach-dialog-${type}`}>
      <input
        autoFocus
        value={query}
        placeholder={`${t('search')} ${t(typeName)}…`}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => e.key === 'Escape' && onClose()}
      />
      {searchable ? (
        <div className="insp-attach-list">
          {searching && <div className="muted insp-empty-row">{t('searchingShort')}</div>}
          {!searching &&
            candidates.map((c) => (
              <button type="button" key={c.key} onClick={() => add(attachmentOf(c))} title={c.kind === 'symbol' ? c.symbol.path : c.entry.path}>
                {c.kind === 'folder' ? <Folder size={13} /> : <File size={13} />}
                <span>{c.label}</span>
                <span className="muted">{c.detail}</span>
              </button>
            ))}
        </div>
      ) : (
        <div className="insp-attach-list">
          <button
            type="button"
            onClick={() =>
              add({
                id: `${type}-${Date.now()}`,
                type,
                label: type === 'gitdiff' ? t('gitDiffLabel') : t('terminalOutputLabel'),
              })
            }
          >
            <File size={13} />
            <span>{type === 'gitdiff' ? t('addGitDiff') : t('addTerminalOutput')}</span>
          </button>
        </div>
      )}
    </div>
  );
}

export function AttachmentEditor() {
  const { t } = useLanguage();
  const attachments = useUi((s) => s.contextAttachments);
  const remove = useUi((s) => s.removeContextAttachment);
  const [dialog, setDialog] = useState<DialogType | null>(null);
  return (
    <div className="insp-attachments" data-testid="attachment-editor">
      {attachments.length > 0 && (
        <div className="insp-chips">
          {attachments.map((a) => (
            <span className="insp-chip" key={a.id} title={a.path ?? a.label} data-testid="attachment-chip">
              {a.type === 'folder' ? <Folder size={12} /> : <File size={12} />}
              <span className="insp-chip-label">{a.label}</span>
              <button type="button" className="icon" aria-label={t('remove')} title={t('remove')} onClick={() => remove(a.id)}>
                <X size={12} />
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="insp-add-buttons">
        {ADD_BUTTONS.map((b) => (
          <button type="button" key={b.type} title={t(b.title)} data-testid={`attach-${b.type}`} onClick={() => setDialog(b.type)}>
            {t(b.label)}
          </button>
        ))}
      </div>
      {dialog && <AttachDialog type={dialog} onClose={() => setDialog(null)} />}
    </div>
  );
}

export function ContextTab() {
  const { t } = useLanguage();
  const attachments = useUi((s) => s.contextAttachments);
  const skills = useEnabledSkills();
  const tools = useMcpToolLines();
  const builtIn = useBuiltInTools();
  const labels = (types: readonly ContextAttachment['type'][]) => attachments.filter((a) => types.includes(a.type)).map((a) => a.label);
  return (
    <div className="insp-context" data-testid="context-tab">
      <AgentLine />
      <Section title={t('usage')} testId="context-usage-section">
        <UsageRows />
      </Section>
      <Section title={t('files')} testId="context-files">
        <Lines lines={labels(['file', 'folder'])} empty={t('noFiles')} />
      </Section>
      <Section title={t('symbols')} testId="context-symbols">
        <Lines lines={labels(['symbol'])} empty={t('noSymbols')} />
      </Section>
      <Section title={t('mentions')} testId="context-mentions">
        <Lines lines={labels(['selection'])} empty={t('noMentions')} />
      </Section>
      <Section title={t('skills')} testId="context-skills">
        <Lines lines={skills.data ?? []} empty={t('noSkillsFound')} />
      </Section>
      <Section title={t('tools')} testId="context-tools">
        <ToolLines builtIn={builtIn.data ?? []} mcp={tools.data ?? []} />
      </Section>
      <Section title={t('attachments')} testId="context-attachments">
        <AttachmentEditor />
      </Section>
    </div>
  );
}
