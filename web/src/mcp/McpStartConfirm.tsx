// The question before the first start of a server that came from a workspace's .mcp.json: the
// exact command line (or address) it will run, as written, the program that runs and the folder
// it starts in, and the names of what it receives.
// Values are never shown; the native side refuses the start without this confirmation.
import { useLanguage } from '../i18n';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import type { McpLaunch } from '../bridge/records';
import type { McpServer } from './logic';

export function McpStartConfirm({ server, onConfirm, onCancel }: { server: McpServer; onConfirm(): void; onCancel(): void }) {
  const { t } = useLanguage();
  const launch: Partial<McpLaunch> = server.launch ?? {};
  const http = launch.url !== undefined && launch.url !== null;
  const names = (list: string[] | undefined) => (list && list.length > 0 ? list.join(', ') : t('mcpConfirmNothing'));
  return (
    <ConfirmDialog
      title={t('mcpConfirmStartTitle')}
      text={t(http ? 'mcpConfirmStartUrl' : 'mcpConfirmStartCommand')}
      confirmLabel={t('mcpConfirmStartButton')}
      className="mcp-start-confirm"
      testId="mcp-start-confirm"
      confirmTestId="mcp-start-confirm-ok"
      onConfirm={onConfirm}
      onCancel={onCancel}
    >
      <pre className="mcp-start-target" data-testid="mcp-start-target">{http ? launch.url : launch.command_line}</pre>
      {!http && launch.program ? (
        <p className="muted" data-testid="mcp-start-program">
          {t('mcpConfirmProgram', { program: launch.program })}
        </p>
      ) : null}
      {!http && launch.folder ? (
        <p className="muted" data-testid="mcp-start-folder">
          {t('mcpConfirmFolder', { folder: launch.folder })}
        </p>
      ) : null}
      {!http && launch.folder_outside ? (
        <p className="mcp-start-outside" role="alert" data-testid="mcp-start-folder-outside">
          {t('mcpConfirmFolderOutside')}
        </p>
      ) : null}
      <p className="muted" data-testid="mcp-start-variables">
        {t(http ? 'mcpConfirmHeaders' : 'mcpConfirmVariables', { names: names(launch.variables) })}
      </p>
      <p className="muted" data-testid="mcp-start-references">
        {t('mcpConfirmReferences', { names: names(launch.references) })}
      </p>
      {launch.project_file ? (
        <p className="muted" data-testid="mcp-start-source">
          {t('mcpConfirmSource', { file: launch.project_file })}
        </p>
      ) : null}
    </ConfirmDialog>
  );
}
