// The interface's own context menu. The browser's menu is suppressed on the whole document;
// editable fields get Cut, Copy, Paste and Select All, and the inspector offers Copy of the page's
// selection. Parts with a menu of their own (the terminal, the file tree, the code editor) keep it.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useLanguage } from '../i18n';
import './editMenu.css';

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLElement;

export interface EditMenuState {
  x: number;
  y: number;
  /** The field right-clicked; null for the inspector's Copy of the page selection. */
  field: Field | null;
  canCut: boolean;
  canCopy: boolean;
  canPaste: boolean;
}

/** The gap kept between the menu and the window's edges. */
export const EDGE_GAP = 4;

// Inputs that hold text a person types; a check box has nothing to cut or paste.
const TEXT_INPUTS = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);

/** The editable field a right-click landed in: an enabled text input or text area, or an editable element. */
export function editableField(target: EventTarget | null): Field | null {
  if (!(target instanceof Element)) return null;
  const field = target.closest('input, textarea');
  if (field instanceof HTMLTextAreaElement) return field.disabled ? null : field;
  if (field instanceof HTMLInputElement) return !field.disabled && TEXT_INPUTS.has(field.type) ? field : null;
  const editable = target.closest('[contenteditable]');
  return editable instanceof HTMLElement && editable.isContentEditable ? editable : null;
}

function isTextControl(field: Field): field is HTMLInputElement | HTMLTextAreaElement {
  return field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;
}

/** The text selected inside the field (some input types have no selection to read). */
export function selectedText(field: Field): string {
  if (isTextControl(field)) {
    try {
      const { selectionStart: start, selectionEnd: end } = field;
      return start === null || end === null ? '' : field.value.slice(start, end);
    } catch {
      return '';
    }
  }
  const selection = window.getSelection();
  return selection && selection.anchorNode && field.contains(selection.anchorNode) ? selection.toString() : '';
}

/** What the menu offers for a field: a password's text is never copied out of it. */
export function fieldMenu(field: Field, x: number, y: number): EditMenuState {
  const readOnly = isTextControl(field) && field.readOnly;
  const secret = field instanceof HTMLInputElement && field.type === 'password';
  const selected = !secret && selectedText(field) !== '';
  return { x, y, field, canCut: selected && !readOnly, canCopy: selected, canPaste: !readOnly };
}

/** The menu's top-left corner, moved so the whole menu stays `EDGE_GAP` inside the window. */
export function placeMenu(x: number, y: number, width: number, height: number, windowWidth: number, windowHeight: number): { left: number; top: number } {
  const clamp = (v: number, size: number, room: number) => Math.max(EDGE_GAP, Math.min(v, room - size - EDGE_GAP));
  return { left: clamp(x, width, windowWidth), top: clamp(y, height, windowHeight) };
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

async function cut(field: Field): Promise<void> {
  // The text leaves the field only once it is on the clipboard.
  if (!(await copyText(selectedText(field)))) return;
  field.focus();
  document.execCommand('delete');
}

async function paste(field: Field): Promise<void> {
  let text: string;
  try {
    text = await navigator.clipboard.readText();
  } catch {
    return;
  }
  if (!text) return;
  field.focus();
  // Inserted as typed input, so the field's own handlers and undo see it.
  document.execCommand('insertText', false, text);
}

function selectAll(field: Field): void {
  field.focus();
  if (isTextControl(field)) field.select();
  else window.getSelection()?.selectAllChildren(field);
}

export function EditContextMenu() {
  const { t } = useLanguage();
  const [menu, setMenu] = useState<EditMenuState | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);

  useEffect(() => {
    const onContextMenu = (e: MouseEvent) => {
      // A part that opened a menu of its own has said so.
      if (e.defaultPrevented) return;
      e.preventDefault();
      if (ref.current?.contains(e.target as Node)) return;
      const field = editableField(e.target);
      if (field) return setMenu(fieldMenu(field, e.clientX, e.clientY));
      if (e.target instanceof Element && e.target.closest('.inspector')) {
        const selection = window.getSelection()?.toString() ?? '';
        return setMenu({ x: e.clientX, y: e.clientY, field: null, canCut: false, canCopy: selection !== '', canPaste: false });
      }
      setMenu(null);
    };
    document.addEventListener('contextmenu', onContextMenu);
    return () => document.removeEventListener('contextmenu', onContextMenu);
  }, []);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    // A resize event comes with the frame after the change, so one can report a change made
    // before the menu opened (and placed itself for the new size): only another size closes it.
    const width = window.innerWidth;
    const height = window.innerHeight;
    const onResize = () => {
      if (window.innerWidth !== width || window.innerHeight !== height) close();
    };
    const onDown = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      close();
    };
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('keydown', onKey, true);
    window.addEventListener('scroll', close, true);
    window.addEventListener('resize', onResize);
    window.addEventListener('blur', close);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('scroll', close, true);
      window.removeEventListener('resize', onResize);
      window.removeEventListener('blur', close);
    };
  }, [menu]);

  useLayoutEffect(() => {
    if (!menu || !ref.current) return setPlace(null);
    const box = ref.current.getBoundingClientRect();
    setPlace(placeMenu(menu.x, menu.y, box.width, box.height, window.innerWidth, window.innerHeight));
  }, [menu]);

  if (!menu) return null;
  const act = (action: () => void | Promise<void>) => () => {
    setMenu(null);
    void action();
  };
  const field = menu.field;
  return (
    <div
      ref={ref}
      className="edit-menu"
      role="menu"
      data-testid="edit-menu"
      style={place ? { left: place.left, top: place.top } : { left: menu.x, top: menu.y, visibility: 'hidden' }}
    >
      {field && (
        <button type="button" role="menuitem" data-testid="edit-menu-cut" disabled={!menu.canCut} onMouseDown={(e) => e.preventDefault()} onClick={act(() => cut(field))}>
          {t('cut')}
        </button>
      )}
      <button
        type="button"
        role="menuitem"
        data-testid="edit-menu-copy"
        disabled={!menu.canCopy}
        onMouseDown={(e) => e.preventDefault()}
        onClick={act(() => copyText(field ? selectedText(field) : (window.getSelection()?.toString() ?? '')).then(() => undefined))}
      >
        {t('copy')}
      </button>
      {field && (
        <>
          <button type="button" role="menuitem" data-testid="edit-menu-paste" disabled={!menu.canPaste} onMouseDown={(e) => e.preventDefault()} onClick={act(() => paste(field))}>
            {t('paste')}
          </button>
          <div className="menu-separator" role="separator" />
          <button type="button" role="menuitem" data-testid="edit-menu-select-all" onMouseDown={(e) => e.preventDefault()} onClick={act(() => selectAll(field))}>
            {t('selectAll')}
          </button>
        </>
      )}
    </div>
  );
}
