// The page's bridge: one client on the page's own origin (the cookie set by the tokenised first
// load authorises it). `invoke` is typed by the command table: its arguments and its reply.
import { BridgeClient } from './client';
import type { CommandArgs, CommandName, CommandResults } from './commands.gen';
import type { PluginArgs, PluginResults } from './plugins';

export type { CommandArgs, CommandName, CommandResults } from './commands.gen';
export { BRIDGE_UNREACHABLE, BridgeClient, type ConnectionState } from './client';
export { CommandFailure, failureOf, readFailure, type Failure, type FailureCode } from './failure';

/** Every name the page may call: the command table's and the shell's operations. */
export type Invokable = CommandName | keyof PluginArgs;
export type ArgsOf<N extends Invokable> = N extends CommandName ? CommandArgs[N] : N extends keyof PluginArgs ? PluginArgs[N] : never;
export type ResultOf<N extends Invokable> = N extends CommandName
  ? CommandResults[N]
  : N extends keyof PluginResults
    ? PluginResults[N]
    : never;

const client = new BridgeClient();

export function invoke<N extends Invokable>(name: N, args?: ArgsOf<N>): Promise<ResultOf<N>> {
  // The reply is the command's JSON as the table declares it.
  return client.invoke(name, args ?? {}) as Promise<ResultOf<N>>;
}

/** The page's connection to the native side, and its changes. */
export const connection = {
  state: () => client.connection(),
  subscribe: (listener: (state: import('./client').ConnectionState) => void) => client.onConnection(listener),
};

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return client.listen(event, handler);
}

/** The route of the bridge that serves pictures of the registered workspace folders. */
export const WORKSPACE_IMAGE_ROUTE = '/workspace-image';

/**
 * The address of a local picture for the page (same origin, so the page's policy admits it). The
 * bridge answers only for raster images inside a registered workspace folder.
 */
export function fileUrl(path: string): string {
  return `${WORKSPACE_IMAGE_ROUTE}?path=${encodeURIComponent(path)}`;
}
