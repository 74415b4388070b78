import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  searchArtifacts: '搜尋產出物…',
  addArtifact: '新增產出物',
  prepareArtifact: '準備產出物',
  artifactSource: '來自',
  noArtifacts: '尚無產出物',
  noArtifactsHint: '對話中使用的檔案會顯示在這裡。',
  noArtifactMatches: '沒有符合搜尋的產出物。',
  artifactsLoadFailed: '無法讀取產出物：{{reason}}',
  artifactPickFailed: '無法開啟檔案對話方塊。',
  artifactKindImage: '圖片',
  artifactKindAudio: '音訊',
  artifactKindVideo: '影片',
  artifactKindDocument: '文件',
  artifactKindArtifact: '產出物',
  automationDescription: '工作流程自動化。',
  automationUnavailableTitle: '自動化尚無法使用',
  automationUnavailableDescription: 'Kestrune 目前還無法建立或執行工作流程。等到真正的工作流程支援推出後，此頁面就會開放。',
};

export default texts;
