// The composer's menus as data: the slash token and the mention token under the caret, which menu
// shows, its highlighted row, what a pick does to the text and the context, and the keys that move
// through a menu. The field itself stays with the composer; this hook only reads and sets its text.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from 'react';
import { getUiStore, useUi } from '../state/store';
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
  type SlashCommand,
  type SlashToken,
} from './logic';
import { useMentionSearch, type MentionCandidate } from './mentionSearch';

export interface ComposerMenusInput {
  value: string;
  onValueChange: (value: string) => void;
  disabled: boolean;
  fieldRef: RefObject<HTMLTextAreaElement | null>;
}

export function useComposerMenus({ value, onValueChange, disabled, fieldRef }: ComposerMenusInput) {
  const workspacePath = useUi((s) => s.workspacePath);
  const pendingCaret = useRef<number | null>(null);
  const [slash, setSlash] = useState<SlashToken | null>(null);
  const [slashHighlight, setSlashHighlight] = useState(0);
  const [slashDismissedAt, setSlashDismissedAt] = useState<number | null>(null);
  const [mention, setMention] = useState<MentionToken | null>(null);
  const [mentionDismissedAt, setMentionDismissedAt] = useState<number | null>(null);
  const [mentionKind, setMentionKind] = useState<MentionKind>('file');
  const [mentionHighlight, setMentionHighlight] = useState(0);

  // Caret placement after a programmatic text change (menu picks).
  useLayoutEffect(() => {
    const el = fieldRef.current;
    if (el && pendingCaret.current !== null) {
      const c = pendingCaret.current;
      pendingCaret.current = null;
      el.focus();
      el.setSelectionRange(c, c);
    }
  }, [value, fieldRef]);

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

  /** Arrow keys, Escape and Enter while a menu is open; true when the key was the menu's. */
  const menuKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>): boolean => {
    const menu = slashVisible
      ? { count: slashItems.length, hl: slashHighlight, set: setSlashHighlight, pick: () => slashItems[slashHighlight] && pickSlash(slashItems[slashHighlight]), dismiss: () => setSlashDismissedAt(slash?.start ?? null) }
      : mentionVisible
        ? { count: search.candidates.length, hl: mentionHighlight, set: setMentionHighlight, pick: () => search.candidates[mentionHighlight] && pickMention(search.candidates[mentionHighlight]), dismiss: () => setMentionDismissedAt(mention?.start ?? null) }
        : null;
    if (!menu) return false;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (menu.count > 0) menu.set((menu.hl + (e.key === 'ArrowDown' ? 1 : menu.count - 1)) % menu.count);
      return true;
    }
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      menu.dismiss();
      return true;
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      menu.pick();
      return true;
    }
    return false;
  };

  return {
    examine,
    examineField,
    menuKeyDown,
    slash: { visible: slashVisible, items: slashItems, highlight: slashHighlight, pick: pickSlash },
    mention: {
      visible: mentionVisible,
      kind: mentionKind,
      setKind: setMentionKind,
      searching: search.searching,
      candidates: search.candidates,
      highlight: mentionHighlight,
      pick: pickMention,
    },
  };
}

export type ComposerMenus = ReturnType<typeof useComposerMenus>;
