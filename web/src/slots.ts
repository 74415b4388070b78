// Every screen's `*.slot.tsx`, handed to the frame's slot table before the page renders. The glob
// lives here, at the top of the page, because the screens import the frame: from the frame's own
// folders it would make an import cycle.
import { registerSlots, type SlotModule } from './pages/registry';

registerSlots(import.meta.glob<SlotModule>('./**/*.slot.tsx', { eager: true }));
