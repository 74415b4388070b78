import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  skillsDescription: 'Skills des Arbeitsbereichs.',
  uploadSkill: 'Skill hochladen',
  skillUploadHint: 'Hochgeladene Skills werden lokal gespeichert und bleiben deaktiviert, bis Sie sie aktivieren.',
  skillPermissionHint:
    'Prüfen Sie die Berechtigungen, bevor Sie einen Skill aktivieren. Von Benutzern hochgeladene Skills werden vor dem Import geprüft.',
  skillPermissionRisk:
    'Dieser Skill enthält Befehle, die auf das Netzwerk zugreifen, eine Shell ausführen oder geheime Umgebungsvariablen lesen können. Prüfen Sie ihn vor dem Aktivieren.',
  enabled: 'Aktiviert',
  enableSkill: 'Aktivieren',
  disableSkill: 'Deaktivieren',
  source: 'Quelle',
  userUpload: 'Vom Benutzer hochgeladen',
  uninstall: 'Deinstallieren',
  confirmUninstall: 'Diesen Skill und seine lokalen Dateien entfernen?',
  skillFileRequired: 'Wählen Sie eine Datei namens SKILL.md.',
  skillParserError: 'Parserfehler: SKILL.md muss eine Markdown-Überschrift und Inhalt enthalten.',
};

export default texts;
