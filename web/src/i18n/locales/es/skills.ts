import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  skillsDescription: 'Habilidades del espacio de trabajo.',
  uploadSkill: 'Subir habilidad',
  skillUploadHint: 'Las habilidades subidas se guardan localmente y permanecen deshabilitadas hasta que las habilite.',
  skillPermissionHint:
    'Revise los permisos antes de habilitar una habilidad. Las habilidades subidas por el usuario se validan antes de importarlas.',
  skillPermissionRisk:
    'Esta habilidad contiene comandos que pueden acceder a la red, ejecutar un shell o leer secretos del entorno. Revísela antes de habilitarla.',
  enabled: 'Habilitada',
  enableSkill: 'Habilitar',
  disableSkill: 'Deshabilitar',
  source: 'Origen',
  userUpload: 'Subida por el usuario',
  uninstall: 'Desinstalar',
  confirmUninstall: '¿Quitar esta habilidad y sus archivos locales?',
  skillFileRequired: 'Seleccione un archivo llamado SKILL.md.',
  skillParserError: 'Error de análisis: SKILL.md debe contener un encabezado de Markdown y contenido.',
};

export default texts;
