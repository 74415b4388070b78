// The models screens' calls. Argument objects are sent exactly as the native commands read them;
// optional fields are left out, never sent as null.
import { invoke } from '../bridge';

export type {
  BatchEntry,
  Brand,
  EndpointMode,
  Model,
  ModelHealth,
  Protocol,
  Provider,
  RemoteModel,
  RemoteModelList,
  RemoteModelCut,
  TestBatch,
  TestResult,
  StoredTestRun,
  CapabilityRecord,
  ProbeProfile,
} from '../bridge/records';
import type { CreateModelInput, CreateProviderInput, UpdateModelInput, UpdateProviderInput } from '../bridge/records';

/** The model dialog's fields, sent within `CreateModelInput` and `UpdateModelInput`. */
export interface ModelFields {
  model_key: string;
  display_name: string;
  endpoint_mode: string;
  endpoint_path: string;
  context_window_tokens?: number;
  max_output_tokens?: number;
  reasoning_effort?: string;
  request_overrides_json: string;
  request_headers_json: string;
  notes?: string;
}

/** The fixed prompt of every connection test. */
export const TEST_PROMPT = 'Reply with OK.';

export const modelsApi = {
  /** Stores a probe's sample file for no workspace. */
  ingestSample: (path: string) => invoke('ingest_artifact', { input: { path } }),
  listProviders: () => invoke('list_providers', {}),
  listModels: (providerId?: string) =>
    invoke('list_models', providerId ? { providerId } : {}),
  listBrands: () => invoke('list_provider_brands', {}),
  getDefaultModel: () => invoke('get_default_model', {}),
  getModelHealth: (modelId: string) => invoke('get_model_health', { modelId }),
  /** The model's newest stored test run, or null when it was never tested. */
  latestTest: async (modelId: string) =>
    (await invoke('list_model_tests', { modelId, limit: 1 }))[0] ?? null,
  testProvider: (providerId: string, modelId: string) =>
    invoke('test_provider', { input: { provider_id: providerId, model_id: modelId, prompt: TEST_PROMPT } }),
  testModelsBatch: (modelIds: string[]) =>
    invoke('test_models_batch', { input: { model_ids: modelIds, prompt: TEST_PROMPT } }),
  getModelTestBatch: (operationId: string) => invoke('get_model_test_batch', { operationId }),
  cancelModelTests: (operationId: string) => invoke('cancel_model_tests', { operationId }),
  cloneModel: (modelId: string) => invoke('clone_model', { modelId }),
  setDefaultModel: (modelId: string) => invoke('set_default_model', { modelId }),
  deleteModel: (id: string) => invoke('delete_model', { id }),
  deleteProvider: (id: string) => invoke('delete_provider', { id }),
  createProvider: (input: CreateProviderInput) => invoke('create_provider', { input }),
  updateProvider: (input: UpdateProviderInput) => invoke('update_provider', { input }),
  createModel: (input: CreateModelInput) => invoke('create_model', { input }),
  updateModel: (input: UpdateModelInput) => invoke('update_model', { input }),
  revealApiKey: (providerId: string) => invoke('reveal_provider_api_key', { providerId }),
  listRemoteModels: (providerId: string) => invoke('list_remote_models', { providerId }),
  listCapabilities: (modelId: string) => invoke('list_model_capabilities', { modelId }),
  /** A support level the user chose: stored with the source "user_declared". */
  setCapability: (modelId: string, capability: string, supportLevel: string) =>
    invoke('set_model_capability', { modelId, capability, supportLevel, source: 'user_declared' }),
  listProbeProfiles: () => invoke('list_model_probe_profiles', {}),
  /** Runs one profile with the sample; resolves with the model's records after the probe. */
  probeCapabilities: (modelId: string, profile: string, artifactId: string) =>
    invoke('probe_model_capabilities', { modelId, profile, artifactId }),
  listRemoteModelsByConfig: (args: { protocol: string; baseUrl: string; apiKey: string; defaultHeadersJson?: string }) =>
    invoke('list_remote_models_by_config', args),
};
