import { useEffect } from 'react';
import { LockGate } from './frame/LockGate';
import { MainLayout } from './frame/MainLayout';
import { preloadChunks } from './i18n';

// The interface's root: the lock gate around the main layout.
export function App() {
  // The other languages are fetched once the interface is on screen, never before.
  useEffect(() => void preloadChunks(), []);
  return <LockGate main={<MainLayout />} />;
}
