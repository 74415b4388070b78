// The message input: a growing text field with the slash menu, the mention picker, attachment
// chips, the model chip and the send/stop button. Two variants: "session" (foot of the session
// view, collapses when idle) and "welcome" (the welcome page supplies its own send action).
// The text, the attachments and every setting belong to the caller or the interface state; the
// composer itself keeps only the transient state of its menus, focus and input method.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
  type RefObject,
} from 'react';
import { ArrowUp, File, Folder, Hash, Paperclip, Square, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import type { ContextAttachment } from '../state/store';
import type { ContextUsage } from '../context/usage';
import type { ModelInfo, ProviderInfo } from './logic';
import { MentionPicker, SlashMenu } from './ComposerMenus';
import { ModelChip } from './ModelChip';
import { useComposerMenus } from './useComposerMenus';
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
  /** Shown instead of `placeholder` when that does not fit on the field's one line. */
  shortPlaceholder?: string;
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
  /**
   * Text the caller put back into the field (a message that could not be sent): focused and
   * selected, so what is typed next replaces it. A new `key` selects again.
   */
  restored?: { key: number; start: number; end: number } | null;
}

const MAX_FIELD_HEIGHT = 180;

export function Composer(props: ComposerProps) {
  const { t } = useLanguage();
  const { value, onValueChange, variant, mode, disabled = false, isStreaming = false, canSend, attachments } = props;
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const composingRef = useRef(false);
  const menus = useComposerMenus({ value, onValueChange, disabled, fieldRef });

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

  const restored = props.restored;
  useLayoutEffect(() => {
    const el = fieldRef.current;
    if (!el || !restored) return;
    el.focus();
    el.setSelectionRange(restored.start, restored.end);
    // A new restore has a new key; the range belongs to it.
  }, [restored?.key]);

  const placeholder = useFittingPlaceholder(fieldRef, props.placeholder, props.shortPlaceholder);

  const sendable = canSend && !disabled;
  const [hintAlert, setHintAlert] = useState(false);
  useEffect(() => setHintAlert(false), [props.sendDisabledReason]);

  const onKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    // Nothing reacts while an input method is composing (its Enter confirms the candidate).
    if (composingRef.current || e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (menus.menuKeyDown(e)) return;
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

  return (
    <div className={`kc-composer kc-${variant} kc-mode-${mode} ${disabled ? 'kc-disabled' : ''}`} data-testid="composer" onMouseDown={onRootMouseDown}>
      {menus.slash.visible && <SlashMenu menu={menus.slash} />}
      {menus.mention.visible && <MentionPicker menu={menus.mention} />}
      <div className="kc-box">
        {props.headerRow}
        {attachments.length > 0 && <AttachmentChips attachments={attachments} disabled={disabled} onRemove={props.onRemoveAttachment} />}
        {props.attachedRow}
        <div className="kc-input-row">
          <textarea
            ref={fieldRef}
            className="kc-field"
            rows={1}
            value={value}
            disabled={disabled}
            placeholder={placeholder}
            autoFocus={props.autoFocus}
            aria-label={props.placeholder || t('send')}
            data-testid="composer-input"
            onChange={(e) => {
              onValueChange(e.target.value);
              menus.examine(e.target.value, e.target.selectionStart ?? e.target.value.length);
            }}
            onKeyDown={onKeyDown}
            onKeyUp={(e) => {
              if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Enter' || e.key === 'Escape') return;
              menus.examineField();
            }}
            onClick={menus.examineField}
            onCompositionStart={() => {
              composingRef.current = true;
            }}
            onCompositionEnd={() => {
              composingRef.current = false;
            }}
          />
        </div>
        <ComposerToolbar {...props} sendable={sendable} />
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

/**
 * The long placeholder while it fits on the empty field's one line, else the short one: a
 * placeholder wrapped onto a second line would be cut by the one-line field.
 */
function useFittingPlaceholder(fieldRef: RefObject<HTMLTextAreaElement | null>, long?: string, short?: string): string | undefined {
  const [fits, setFits] = useState(true);
  useLayoutEffect(() => {
    const field = fieldRef.current;
    if (!field || !long || !short) return;
    const canvas = document.createElement('canvas').getContext('2d');
    const measure = () => {
      const style = getComputedStyle(field);
      const room = field.clientWidth - parseFloat(style.paddingLeft || '0') - parseFloat(style.paddingRight || '0');
      if (!canvas || room <= 0) return;
      canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      setFits(canvas.measureText(long).width <= room);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(field);
    return () => observer.disconnect();
  }, [fieldRef, long, short]);
  return fits || !short ? long : short;
}

function AttachmentChips({ attachments, disabled, onRemove }: { attachments: readonly ContextAttachment[]; disabled: boolean; onRemove: (id: string) => void }) {
  const { t } = useLanguage();
  return (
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
            onClick={() => onRemove(a.id)}
          >
            <X size={12} />
          </button>
        </span>
      ))}
    </div>
  );
}

/** The mode, effort and model stay in sight: a new user finds them without focusing the field. */
function ComposerToolbar(props: ComposerProps & { sendable: boolean }) {
  const { t } = useLanguage();
  const disabled = props.disabled ?? false;
  const sendLabel = !props.sendable && props.sendDisabledReason ? props.sendDisabledReason : t('send');
  return (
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
        {props.mode === 'code' && props.onTogglePlanMode && (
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
        <ModelChip {...props} contextUsage={props.contextUsage ?? null} />
        <SendOrStop {...props} sendLabel={sendLabel} />
      </div>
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
