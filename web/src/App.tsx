import { EditContextMenu } from './frame/EditContextMenu';
import { LockGate } from './frame/LockGate';
import { MainLayout } from './frame/MainLayout';

// The interface's root: the lock gate around the main layout, and the context menu of editable
// fields, which serves the lock screen as well.
export function App() {
  return (
    <>
      <LockGate main={<MainLayout />} />
      <EditContextMenu />
    </>
  );
}
