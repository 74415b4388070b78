// Path text helpers shared by the screens (paths arrive with either separator).

/** The last non-empty segment of a path; the path itself when it has none ("/", ""). */
export function lastPathSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}
