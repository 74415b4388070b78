import { IntegrationsPage } from './McpPanel';

export const slots = { 'page:integrations': IntegrationsPage, 'page:mcp': IntegrationsPage };
