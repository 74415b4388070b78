// Reading a file for a new editor tab: a raster picture is shown through its file address, so
// its bytes are never read as text (the native side refuses binary files).
import { editorApi } from './api';
import { isRasterImagePath } from './logic';

export async function tabContent(path: string): Promise<string> {
  if (isRasterImagePath(path)) return '';
  const text = await editorApi.readFile(path);
  return typeof text === 'string' ? text : '';
}
