// The inspector's session tabs: the side chat, the context, the team tasks and the sub-agents.
import { ContextTab } from './ContextTab';
import { SideChatTab } from './SideChat';
import { SubagentsTab, TasksTab } from './TaskTabs';
import './inspector.css';

export const slots = {
  'inspector:session': SideChatTab,
  'inspector:context': ContextTab,
  'inspector:tasks': TasksTab,
  'inspector:subagents': SubagentsTab,
};
