// The skills screen's calls, with the arguments exactly as the native commands read them.
import { invoke } from '../bridge';
import type { DiscoveredSkill, InstalledSkill } from './logic';

export const skillsApi = {
  listSkills: async () => ((await invoke('list_skills', {})) as DiscoveredSkill[] | null) ?? [],
  listInstalled: async () => ((await invoke('skill_list', {})) as InstalledSkill[] | null) ?? [],
  install: (sourcePath: string) => invoke('skill_install', { sourcePath }),
  setEnabled: (name: string, enabled: boolean) => invoke('set_skill_enabled', { name, enabled }),
  remove: (id: string) => invoke('skill_remove', { id }),
};
