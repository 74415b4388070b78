// The code-editor component, loaded only with the workbench: its language workers (built as
// worker chunks among the embedded assets) and the two editor themes after the page's colours.
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import JsonWorker from 'monaco-editor/language/json/json.worker.js?worker';
import CssWorker from 'monaco-editor/language/css/css.worker.js?worker';
import HtmlWorker from 'monaco-editor/language/html/html.worker.js?worker';
import TsWorker from 'monaco-editor/language/typescript/ts.worker.js?worker';
import { editorThemeColours } from './logic';

const WORKERS: Record<string, new () => Worker> = {
  json: JsonWorker,
  css: CssWorker,
  scss: CssWorker,
  less: CssWorker,
  html: HtmlWorker,
  handlebars: HtmlWorker,
  razor: HtmlWorker,
  typescript: TsWorker,
  javascript: TsWorker,
};

(self as unknown as { MonacoEnvironment: monaco.Environment }).MonacoEnvironment = {
  getWorker(_moduleId: string, label: string) {
    const Make = WORKERS[label] ?? EditorWorker;
    return new Make();
  },
};

export const LIGHT_THEME = 'kestrune-light';
export const DARK_THEME = 'kestrune-dark';

/** Builds both themes from the page's current colours and shows the one of the page's theme. */
export function applyEditorTheme(dark: boolean): string {
  const style = getComputedStyle(document.documentElement);
  const colours = editorThemeColours(dark, style.getPropertyValue('--surface'), style.getPropertyValue('--foreground'));
  const name = dark ? DARK_THEME : LIGHT_THEME;
  monaco.editor.defineTheme(name, {
    base: dark ? 'vs-dark' : 'vs',
    inherit: true,
    rules: [],
    colors: { 'editor.background': colours.background, 'editor.foreground': colours.foreground },
  });
  monaco.editor.setTheme(name);
  return name;
}

export { monaco };
