// The page's bridge: one client on the page's own origin (the cookie set by the tokenised first
// load authorises it).
import { BridgeClient } from './client';
import type { CommandArgs, CommandName } from './commands.gen';

export type { CommandArgs, CommandName } from './commands.gen';
export { BridgeClient } from './client';

const client = new BridgeClient();

export function invoke<N extends CommandName>(name: N, args?: CommandArgs[N]): Promise<unknown>;
export function invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
export function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return client.invoke(name, args);
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return client.listen(event, handler);
}
