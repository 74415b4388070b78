// The local tab's calls: the catalogue, the installed models, their downloads and the runtime.
import { invoke } from '../../bridge';
import { shellApi } from '../../lib/api';
import { LOCAL_PORT, type LaunchParameters } from './logic';

export const localApi = {
  catalog: () => invoke('local_model_catalog', {}),
  installed: () => invoke('local_model_installed', {}),
  activity: () => invoke('local_model_activity', {}),
  runtime: () => invoke('local_model_runtime', {}),
  hardware: () => invoke('local_model_hardware', {}),
  storage: () => invoke('local_model_storage', {}),
  endpoint: () => invoke('local_model_endpoint', {}),
  browse: (query: string) => invoke('local_model_browse', { query, limit: 20 }),
  parameters: (modelId: string) => invoke('local_model_parameters', { modelId }),
  estimate: (modelId: string, parameters: LaunchParameters) =>
    invoke('local_model_estimate', { modelId, parameters }),
  logs: (modelId: string) => invoke('local_model_logs', { modelId }),
  setParameters: (modelId: string, parameters: LaunchParameters) =>
    invoke('local_model_set_parameters', { modelId, parameters }),
  download: (args: { modelId: string; quantization: string; url: string; sha256?: string }) =>
    invoke('local_model_download', args),
  cancelDownload: (taskId: string) => invoke('local_model_cancel_download', { taskId }),
  start: (modelId: string) => invoke('local_model_start', { modelId, port: LOCAL_PORT }),
  stop: () => invoke('local_model_stop', {}),
  canDelete: (modelId: string) => invoke('local_model_can_delete', { modelId }),
  remove: (modelId: string) => invoke('local_model_delete', { modelId }),
  installRuntime: (force: boolean) => invoke('local_model_install_runtime', { force }),
  cancelRuntime: (taskId: string) => invoke('local_model_cancel_runtime', { taskId }),
  migrateStorage: (destination: string) => invoke('local_model_migrate_storage', { destination }),
  openPath: shellApi.openPath,
};
