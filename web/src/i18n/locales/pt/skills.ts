import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  skillsDescription: 'Habilidades do espaço de trabalho.',
  uploadSkill: 'Enviar habilidade',
  skillUploadHint: 'As habilidades enviadas são armazenadas localmente e ficam desativadas até que você as ative.',
  skillPermissionHint:
    'Revise as permissões antes de ativar uma habilidade. As habilidades enviadas pelo usuário são validadas antes da importação.',
  skillPermissionRisk:
    'Esta habilidade contém comandos que podem acessar a rede, executar um shell ou ler segredos do ambiente. Revise-a antes de ativar.',
  enabled: 'Ativada',
  enableSkill: 'Ativar',
  disableSkill: 'Desativar',
  source: 'Origem',
  userUpload: 'Enviada pelo usuário',
  uninstall: 'Desinstalar',
  confirmUninstall: 'Remover esta habilidade e seus arquivos locais?',
  skillFileRequired: 'Selecione um arquivo chamado SKILL.md.',
  skillParserError: 'Erro de análise: o SKILL.md deve conter um título em Markdown e conteúdo.',
};

export default texts;
