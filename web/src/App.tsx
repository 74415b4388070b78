import { useEffect } from 'react';
import { EditContextMenu } from './frame/EditContextMenu';
import { LockGate } from './frame/LockGate';
import { MainLayout } from './frame/MainLayout';
import { preloadChunks } from './i18n';

// The interface's root: the lock gate around the main layout, and the context menu of editable
// fields, which serves the lock screen as well.
export function App() {
  // The other languages are fetched once the interface is on screen, never before.
  useEffect(() => void preloadChunks(), []);
  return (
    <>
      <LockGate main={<MainLayout />} />
      <EditContextMenu />
    </>
  );
}
