// The skills screen's join of what the native side discovers with what the user installed.

import type { DiscoveredSkill, InstalledSkill } from '../bridge/records';

export type { DiscoveredSkill, InstalledSkill };

/** The installed row of a discovered skill: the one of the same name, else the one whose id is that name. */
export function installedRowOf<R extends Pick<InstalledSkill, 'id' | 'name'>>(skill: Pick<DiscoveredSkill, 'name'>, rows: readonly R[]): R | undefined {
  return rows.find((row) => row.name === skill.name) ?? rows.find((row) => row.id === skill.name);
}

// Refusals of the native side that the screen words in the interface's language: a file that is
// no SKILL.md, and what a SKILL.md that cannot be installed lacks.
const WORDED: ReadonlyArray<readonly [RegExp, string]> = [
  [/^skillFileRequired$/, 'skillFileRequired'],
  [/^SKILL\.md has no front matter:/, 'skillNoFrontMatter'],
  [/^SKILL\.md gives no name:/, 'skillNoName'],
  [/^SKILL\.md gives no description:/, 'skillNoDescription'],
  [/^SKILL\.md has no instructions:/, 'skillNoInstructions'],
];

/** The dictionary key standing for a command's error text, when the screen has one. */
export function skillErrorKey(text: string): string | null {
  return WORDED.find(([pattern]) => pattern.test(text))?.[1] ?? null;
}
