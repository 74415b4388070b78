// The skills screen's calls, with the arguments exactly as the native commands read them.
import { invoke } from '../bridge';

export const skillsApi = {
  listSkills: async () => (await invoke('list_skills', {})) ?? [],
  listInstalled: async () => (await invoke('skill_list', {})) ?? [],
  install: (sourcePath: string) => invoke('skill_install', { sourcePath }),
  setEnabled: (name: string, enabled: boolean) => invoke('set_skill_enabled', { name, enabled }),
  remove: (id: string) => invoke('skill_remove', { id }),
};
