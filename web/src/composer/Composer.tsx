// The message input: a growing text field with the slash menu, the mention picker, attachment
// chips, the model chip and the send/stop button. Two variants: "session" (foot of the session
// view, collapses when idle) and "welcome" (the welcome page supplies its own send action).
// The text, the attachments and every setting belong to the caller or the interface state; the
// composer itself keeps only the transient state of its menus, focus and input method.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
} from 'react';
import { ArrowUp, File, Folder, Hash, Paperclip, Square, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { getUiStore, useUi, type ContextAttachment } from '../state/store';
import type { ContextUsage } from '../context/usage';
import {
  filterSlashCommands,
  findMentionToken,
  findSlashToken,
  removeRange,
  replaceRange,
  fileAttachment,
  folderAttachment,
  symbolAttachment,
  type MentionKind,
  type MentionToken,
  type ModelInfo,
  type ProviderInfo,
  type SlashCommand,
  type SlashToken,
} from './logic';
import { useMentionSearch, type MentionCandidate } from './mentionSearch';
import { ModelChip } from './ModelChip';
import './composer.css';

export interface ComposerProps {
  mode: 'chat' | 'code';
  variant: 'session' | 'welcome';
  value: string;
  onValueChange: (value: string) => void;
  onSend: () => void;
  onStop?: () => void;
  isStreaming?: boolean;
  disabled?: boolean;
  canSend: boolean;
  sendDisabledReason?: string;
  placeholder?: string;
  autoFocus?: boolean;
  attachments: readonly ContextAttachment[];
  onRemoveAttachment: (id: string) => void;
  onAttach?: () => void;
  models: readonly ModelInfo[];
  providers: readonly ProviderInfo[];
  selectedModelId: string | null;
  onSelectModel: (id: string) => void;
  onConfigureModels?: () => void;
  contextUsage?: ContextUsage | null;
  onCompactContext?: () => void;
  headerRow?: ReactNode;
  contextBar?: ReactNode;
  leadingControls?: ReactNode;
  trailingControls?: ReactNode;
  attachedRow?: ReactNode;
  planModeActive?: boolean;
  onTogglePlanMode?: () => void;
}

const MAX_FIELD_HEIGHT = 180;

export function Composer(props: ComposerProps) {
  const { t } = useLanguage();
  const {
    value,
    onValueChange,
    variant,
    mode,
    disabled = false,
    isStreaming = false,
    canSend,
    attachments,
  } = props;
  const workspacePath = useUi((s) => s.workspacePath);
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const composingRef = useRef(false);
  const pendingCaret = useRef<number | null>(null);

  const [slash, setSlash] = useState<SlashToken | null>(null);
  const [slashHighlight, setSlashHighlight] = useState(0);
  const [slashDismissedAt, setSlashDismissedAt] = useState<number | null>(null);
  const [mention, setMention] = useState<MentionToken | null>(null);
  const [mentionDismissedAt, setMentionDismissedAt] = useState<number | null>(null);
  const [mentionKind, setMentionKind] = useState<MentionKind>('file');
  const [mentionHighlight, setMentionHighlight] = useState(0);
  // Field height follows the content up to the limit (the code welcome variant starts taller).
  const fixedTall = variant === 'welcome' && mode === 'code';
  useLayoutEffect(() => {
    const el = fieldRef.current;
    if (!el) return;
    el.style.height = 'auto';
    const limit = fixedTall ? 320 : MAX_FIELD_HEIGHT;
    el.style.height = `${Math.min(limit, el.scrollHeight)}px`;
    el.style.overflowY = el.scrollHeight > limit ? 'auto' : 'hidden';
  }, [value, fixedTall]);

  // Caret placement after a programmatic text change (menu picks).
  useLayoutEffect(() => {
    const el = fieldRef.current;
    if (el && pendingCaret.current !== null) {
      const c = pendingCaret.current;
      pendingCaret.current = null;
      el.focus();
      el.setSelectionRange(c, c);
    }
  }, [value]);

  // The latest tokens, for comparisons inside `examine` (which must not read stale state).
  const slashRef = useRef<SlashToken | null>(null);
  const mentionRef = useRef<MentionToken | null>(null);

  /** Looks at the text before the caret: a slash token first, else a mention token. */
  const examine = useCallback((text: string, caret: number) => {
    const s = findSlashToken(text, caret);
    const prevSlash = slashRef.current;
    if (!s || !prevSlash || prevSlash.query !== s.query) setSlashHighlight(0);
    if (!s || !prevSlash || prevSlash.start !== s.start) setSlashDismissedAt(null);
    slashRef.current = s;
    setSlash(s);
    const m = s ? null : findMentionToken(text, caret);
    const prevMention = mentionRef.current;
    if (m && (!prevMention || prevMention.start !== m.start)) setMentionKind(m.kind ?? 'file');
    else if (m?.kind && m.kind !== prevMention?.kind) setMentionKind(m.kind);
    if (!m || !prevMention || prevMention.start !== m.start) setMentionDismissedAt(null);
    mentionRef.current = m;
    setMention(m);
  }, []);

  const examineField = () => {
    const el = fieldRef.current;
    if (el) examine(el.value, el.selectionStart ?? el.value.length);
  };

  const slashItems = slash ? filterSlashCommands(slash.query) : [];
  const slashVisible = Boolean(slash) && slash?.start !== slashDismissedAt && !disabled;
  const mentionVisible =
    Boolean(mention) && !slash && Boolean(workspacePath) && mention?.start !== mentionDismissedAt && !disabled;

  const search = useMentionSearch({
    active: mentionVisible,
    rootPath: workspacePath,
    query: mention?.query ?? '',
    kind: mentionKind,
    tokenStart: mention?.start ?? -1,
  });
  useEffect(() => setMentionHighlight(0), [search.candidates]);

  const setText = (text: string, caret: number) => {
    pendingCaret.current = caret;
    onValueChange(text);
    examine(text, caret);
  };

  const pickSlash = (command: SlashCommand) => {
    if (!slash) return;
    const ui = getUiStore().getState();
    if (command.page) {
      const r = removeRange(value, slash.start, slash.end);
      setText(r.text, r.caret);
      ui.setPage(command.page);
      return;
    }
    const r = replaceRange(value, slash.start, slash.end, command.insert);
    if (command.id === 'plan') ui.setPermissionMode('plan');
    setText(r.text, r.caret);
  };

  const pickMention = (candidate: MentionCandidate) => {
    if (!mention) return;
    const ui = getUiStore().getState();
    if (candidate.kind === 'symbol') ui.addContextAttachment(symbolAttachment(candidate.symbol));
    else if (candidate.kind === 'folder') ui.addContextAttachment(folderAttachment(candidate.entry.path, candidate.entry.name));
    else ui.addContextAttachment(fileAttachment(candidate.entry.path, candidate.entry.name));
    const start = mention.start;
    const r = removeRange(value, mention.start, mention.end);
    setMentionDismissedAt(start);
    search.clear();
    setText(r.text, r.caret);
  };

  const sendable = canSend && !disabled;
  const [hintAlert, setHintAlert] = useState(false);
  useEffect(() => setHintAlert(false), [props.sendDisabledReason]);

  const onKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    // Nothing reacts while an input method is composing (its Enter confirms the candidate).
    if (composingRef.current || e.nativeEvent.isComposing || e.keyCode === 229) return;
    const menu = slashVisible
      ? { count: slashItems.length, hl: slashHighlight, set: setSlashHighlight, pick: () => slashItems[slashHighlight] && pickSlash(slashItems[slashHighlight]), dismiss: () => setSlashDismissedAt(slash?.start ?? null) }
      : mentionVisible
        ? { count: search.candidates.length, hl: mentionHighlight, set: setMentionHighlight, pick: () => search.candidates[mentionHighlight] && pickMention(search.candidates[mentionHighlight]), dismiss: () => setMentionDismissedAt(mention?.start ?? null) }
        : null;
    if (menu) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        if (menu.count > 0) menu.set((menu.hl + (e.key === 'ArrowDown' ? 1 : menu.count - 1)) % menu.count);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        menu.dismiss();
        return;
      }
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        menu.pick();
        return;
      }
    }
    if (e.key === 'Tab' && e.shiftKey && props.onTogglePlanMode) {
      e.preventDefault();
      props.onTogglePlanMode();
      return;
    }
    if (e.key === 'Backspace' && value === '' && attachments.length > 0) {
      e.preventDefault();
      props.onRemoveAttachment(attachments[attachments.length - 1].id);
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      if (sendable && !isStreaming) props.onSend();
      // Enter that cannot send says why, where the eye already is.
      else if (!isStreaming && props.sendDisabledReason && value.trim()) setHintAlert(true);
    }
  };

  const onRootMouseDown = (e: ReactMouseEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    if (target.closest('textarea, button, input, select, a, label, [role="menu"], [role="dialog"], [role="listbox"]')) return;
    e.preventDefault();
    fieldRef.current?.focus();
  };

  const sendLabel = !sendable && props.sendDisabledReason ? props.sendDisabledReason : t('send');
  const mentionHeading =
    mentionKind === 'folder' ? t('addFolderContext') : mentionKind === 'symbol' ? t('addSymbolContext') : t('addFileContext');

  return (
    <div
      ref={rootRef}
      className={`kc-composer kc-${variant} kc-mode-${mode} ${disabled ? 'kc-disabled' : ''}`}
      data-testid="composer"
      onMouseDown={onRootMouseDown}
    >
      {slashVisible && (
        <div className="kc-menu" role="listbox" aria-label={t('command')} data-testid="slash-menu">
          <div className="kc-menu-heading">{t('command')}</div>
          {slashItems.length === 0 && <div className="kc-menu-empty">{t('noResults')}</div>}
          {slashItems.map((c, i) => (
            <button
              key={c.id}
              type="button"
              role="option"
              aria-selected={i === slashHighlight}
              className={`kc-menu-item ${i === slashHighlight ? 'kc-active' : ''}`}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => pickSlash(c)}
            >
              <span className="kc-menu-insert">{c.insert}</span>
              <span className="kc-menu-label">{t(c.labelKey)}</span>
            </button>
          ))}
        </div>
      )}
      {mentionVisible && (
        <div className="kc-menu kc-mention" role="listbox" aria-label={mentionHeading} data-testid="mention-picker">
          <div className="kc-menu-heading">{mentionHeading}</div>
          <div className="kc-tabs" role="tablist">
            {(['file', 'folder', 'symbol'] as const).map((k) => (
              <button
                key={k}
                type="button"
                role="tab"
                aria-selected={mentionKind === k}
                className={`kc-tab ${mentionKind === k ? 'kc-active' : ''}`}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => setMentionKind(k)}
              >
                {k === 'file' ? <File size={13} /> : k === 'folder' ? <Folder size={13} /> : <Hash size={13} />}
                {k === 'file' ? t('files') : k === 'folder' ? t('folder') : t('symbols')}
              </button>
            ))}
          </div>
          {search.searching ? (
            <div className="kc-menu-empty">{t('searchingShort')}</div>
          ) : search.candidates.length === 0 ? (
            <div className="kc-menu-empty">{t('noResults')}</div>
          ) : (
            search.candidates.map((c, i) => (
              <button
                key={c.key}
                type="button"
                role="option"
                aria-selected={i === mentionHighlight}
                className={`kc-menu-item ${i === mentionHighlight ? 'kc-active' : ''}`}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => pickMention(c)}
              >
                <span className="kc-menu-label">{c.label}</span>
                <span className="kc-menu-detail">{c.detail}</span>
              </button>
            ))
          )}
        </div>
      )}
      <div className="kc-box">
        {props.headerRow}
        {attachments.length > 0 && (
          <div className="kc-chips" data-testid="attachment-chips">
            {attachments.map((a) => (
              <span key={a.id} className={`kc-chip kc-chip-${a.type}`} title={a.path ?? a.label}>
                {a.type === 'folder' ? <Folder size={12} /> : a.type === 'symbol' ? <Hash size={12} /> : <File size={12} />}
                <span className="kc-chip-label">{a.label}</span>
                <button
                  type="button"
                  className="kc-chip-remove"
                  aria-label={`${t('removeAttachment')}: ${a.label}`}
                  title={`${t('removeAttachment')}: ${a.label}`}
                  disabled={disabled}
                  onClick={() => props.onRemoveAttachment(a.id)}
                >
                  <X size={12} />
                </button>
              </span>
            ))}
          </div>
        )}
        {props.attachedRow}
        <div className="kc-input-row">
          <textarea
            ref={fieldRef}
            className="kc-field"
            rows={1}
            value={value}
            disabled={disabled}
            placeholder={props.placeholder}
            autoFocus={props.autoFocus}
            aria-label={props.placeholder || t('send')}
            data-testid="composer-input"
            onChange={(e) => {
              onValueChange(e.target.value);
              examine(e.target.value, e.target.selectionStart ?? e.target.value.length);
            }}
            onKeyDown={onKeyDown}
            onKeyUp={(e) => {
              if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Enter' || e.key === 'Escape') return;
              examineField();
            }}
            onClick={examineField}
            onCompositionStart={() => {
              composingRef.current = true;
            }}
            onCompositionEnd={() => {
              composingRef.current = false;
            }}
          />
        </div>
        {/* The mode, effort and model stay in sight: a new user finds them without focusing the field. */}
        <div className="kc-toolbar">
          <div className="kc-toolbar-start">
            <button
              type="button"
              className="kc-icon-btn"
              aria-label={t('attach')}
              title={t('attach')}
              disabled={disabled || !props.onAttach}
              onClick={() => props.onAttach?.()}
              data-testid="attach-button"
            >
              <Paperclip size={15} />
            </button>
            {props.leadingControls}
            {mode === 'code' && props.onTogglePlanMode && (
              <button
                type="button"
                className={`kc-pill ${props.planModeActive ? 'kc-pressed' : ''}`}
                aria-pressed={Boolean(props.planModeActive)}
                onClick={props.onTogglePlanMode}
                data-testid="plan-pill"
              >
                {t('permissionPlan')}
                <kbd>⇧Tab</kbd>
              </button>
            )}
          </div>
          <div className="kc-toolbar-end">
            {props.trailingControls}
            <ModelChip
              models={props.models}
              providers={props.providers}
              selectedModelId={props.selectedModelId}
              onSelectModel={props.onSelectModel}
              onConfigureModels={props.onConfigureModels}
              contextUsage={props.contextUsage ?? null}
              onCompactContext={props.onCompactContext}
            />
            <SendOrStop {...props} sendable={sendable} sendLabel={sendLabel} />
          </div>
        </div>
      </div>
      {props.sendDisabledReason && (
        <p className={`kc-hint${hintAlert ? ' kc-hint-alert' : ''}`} role="status" data-testid="composer-hint">
          {props.sendDisabledReason}
        </p>
      )}
      {variant === 'session' && props.contextBar}
    </div>
  );
}

function SendOrStop(props: ComposerProps & { sendable: boolean; sendLabel: string }) {
  const { t } = useLanguage();
  if (props.isStreaming) {
    return (
      <button
        type="button"
        className="kc-send kc-stop"
        aria-label={t('stop')}
        title={t('stop')}
        onClick={() => props.onStop?.()}
        data-testid="stop-button"
      >
        <Square size={13} fill="currentColor" />
      </button>
    );
  }
  return (
    <button
      type="button"
      className="kc-send"
      aria-label={props.sendLabel}
      title={props.sendLabel}
      disabled={!props.sendable}
      onClick={() => props.onSend()}
      data-testid="send-button"
    >
      <ArrowUp size={16} />
    </button>
  );
}
