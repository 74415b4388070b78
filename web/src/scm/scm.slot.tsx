// The source control page (also reached as "git") and the inspector's git and diff tabs.
import { InspectorDiff } from './InspectorDiff';
import { InspectorGit } from './InspectorGit';
import { SourceControlPage } from './SourceControlPage';

export const slots = {
  'page:source-control': SourceControlPage,
  'page:git': SourceControlPage,
  'inspector:git': InspectorGit,
  'inspector:diff': InspectorDiff,
};
