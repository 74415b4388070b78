// Opening a file reference from a message or a tool row: the inspector switches to the asked tab,
// the file is read and an editor tab opens on it (at the referenced line when one was given).
import { isRasterImagePath } from '../editor/logic';
import { workspaceApi } from '../workspace/api';
import { getUiStore } from '../state/store';
import { translate } from '../i18n';
import { languageOf, lastSegment, resolveReferencePath, splitReference } from './markdown';

/** The text of `read_file_content`: the reply itself, or its "content" member. */
function fileText(reply: unknown): string {
  if (typeof reply === 'string') return reply;
  const r = reply as { content?: unknown } | null;
  return typeof r?.content === 'string' ? r.content : '';
}

async function openResolved(path: string, tab: 'files' | 'diff', cursor?: { line: number; column: number }): Promise<void> {
  const state = getUiStore().getState();
  state.setInspectorTab(tab);
  try {
    // A picture is shown through its file address; its bytes are not text.
    const content = isRasterImagePath(path) ? '' : fileText(await workspaceApi.readFileContent(path));
    getUiStore().getState().openTab({
      id: path,
      path,
      name: lastSegment(path),
      isDirty: false,
      content,
      originalContent: content,
      language: languageOf(path),
      ...(cursor ? { cursor } : {}),
    });
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error ?? '');
    getUiStore().getState().notify('error', text || translate('failed'));
  }
}

/** Opens "path[:line[:column]]" (relative paths against the workspace folder). */
export function openFileReference(reference: string, tab: 'files' | 'diff' = 'files'): Promise<void> {
  const ref = splitReference(reference);
  const path = resolveReferencePath(ref.path, getUiStore().getState().workspacePath);
  const cursor = ref.line !== undefined ? { line: ref.line, column: ref.column ?? 1 } : undefined;
  return openResolved(path, tab, cursor);
}

/** Opens a tool row's target as it is: no line split, no cursor. */
export function openToolTarget(path: string, tab: 'files' | 'diff' = 'files'): Promise<void> {
  return openResolved(resolveReferencePath(path.trim(), getUiStore().getState().workspacePath), tab);
}
