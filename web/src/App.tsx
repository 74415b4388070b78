import { LockGate } from './frame/LockGate';
import { MainLayout } from './frame/MainLayout';

// The interface's root: the lock gate around the main layout.
export function App() {
  return <LockGate main={<MainLayout />} />;
}
