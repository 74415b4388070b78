// Typed operations of the models screens over the command client. Argument objects are sent
// exactly as the native commands read them; optional fields are left out, never sent as null.
import { invoke } from '../api';

export type Protocol = 'openai' | 'anthropic';
export type EndpointMode = 'responses' | 'chat_completions' | 'messages' | 'custom';

export interface Provider {
  id: string;
  name: string;
  protocol: Protocol | string;
  base_url: string;
  brand_id: string | null;
  enabled: boolean;
  default_headers_json: string | null;
}

export interface Model {
  id: string;
  provider_id: string;
  model_key: string;
  display_name: string;
  endpoint_mode: EndpointMode | string;
  endpoint_path: string | null;
  context_window_tokens: number | null;
  max_output_tokens: number | null;
  reasoning_effort: string | null;
  request_overrides_json: string | null;
  request_headers_json: string | null;
  notes: string | null;
  enabled: boolean;
}

export interface Brand {
  id: string;
  display_name: string;
  enabled: boolean;
  icon_svg: string;
  default_protocol: string;
}

export interface ModelHealth {
  circuit_state?: string;
  consecutive_failures?: number;
  stale?: boolean;
}

export interface TestResult {
  status: string;
  first_token_ms?: number | null;
  total_ms?: number | null;
  tokens_per_second?: number | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
  output_sample?: string | null;
  error_message?: string | null;
  http_status?: number | null;
  failure_category?: string | null;
  raw_response_summary?: string | null;
}

export interface BatchEntry {
  model_id: string;
  status: string;
  result?: TestResult;
  error?: string;
}

export interface TestBatch {
  operation_id: string;
  status: string;
  total: number;
  completed: number;
  results: BatchEntry[];
}

export interface RemoteModel {
  id: string;
  display_name?: string | null;
  owned_by?: string | null;
  context_length?: number | null;
  max_completion_tokens?: number | null;
}

export interface RemoteModelList {
  endpoint?: string;
  models: RemoteModel[];
}

export interface CreateProviderInput {
  name: string;
  protocol: string;
  base_url: string;
  api_key?: string;
  default_headers_json: string;
  timeout_ms: number;
  max_retries: number;
  brand_id?: string;
}

export interface UpdateProviderInput {
  id: string;
  base_url: string;
  api_key?: string;
  default_headers_json: string;
  brand_id?: string;
}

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

export type CreateModelInput = ModelFields & { provider_id: string };
export type UpdateModelInput = ModelFields & { id: string };

/** The fixed prompt of every connection test. */
export const TEST_PROMPT = 'Reply with OK.';

// The remote model list commands are not registered by the native side yet; while this is false
// the fetch buttons and the remote picker stay hidden.
export const REMOTE_MODELS_AVAILABLE = false;

export const modelsApi = {
  listProviders: () => invoke('list_providers', {}) as Promise<Provider[]>,
  listModels: (providerId?: string) =>
    invoke('list_models', providerId ? { providerId } : {}) as Promise<Model[]>,
  listBrands: () => invoke('list_provider_brands', {}) as Promise<Brand[]>,
  getDefaultModel: () => invoke('get_default_model', {}) as Promise<string | null>,
  getModelHealth: (modelId: string) => invoke('get_model_health', { modelId }) as Promise<ModelHealth | null>,
  testProvider: (providerId: string, modelId: string) =>
    invoke('test_provider', { input: { provider_id: providerId, model_id: modelId, prompt: TEST_PROMPT } }) as Promise<TestResult>,
  testModelsBatch: (modelIds: string[]) =>
    invoke('test_models_batch', { input: { model_ids: modelIds, prompt: TEST_PROMPT } }) as Promise<TestBatch>,
  getModelTestBatch: (operationId: string) => invoke('get_model_test_batch', { operationId }) as Promise<TestBatch>,
  cancelModelTests: (operationId: string) => invoke('cancel_model_tests', { operationId }),
  cloneModel: (modelId: string) => invoke('clone_model', { modelId }) as Promise<Model>,
  setDefaultModel: (modelId: string) => invoke('set_default_model', { modelId }),
  deleteModel: (id: string) => invoke('delete_model', { id }),
  deleteProvider: (id: string) => invoke('delete_provider', { id }),
  createProvider: (input: CreateProviderInput) => invoke('create_provider', { input }) as Promise<Provider>,
  updateProvider: (input: UpdateProviderInput) => invoke('update_provider', { input }) as Promise<Provider>,
  createModel: (input: CreateModelInput) => invoke('create_model', { input }) as Promise<Model>,
  updateModel: (input: UpdateModelInput) => invoke('update_model', { input }) as Promise<Model>,
  revealApiKey: (providerId: string) => invoke('reveal_provider_api_key', { providerId }) as Promise<string>,
  listRemoteModels: (providerId: string) => invoke('list_remote_models', { providerId }) as Promise<RemoteModelList>,
  listRemoteModelsByConfig: (args: { protocol: string; baseUrl: string; apiKey: string; defaultHeadersJson?: string }) =>
    invoke('list_remote_models_by_config', args) as Promise<RemoteModelList>,
};
