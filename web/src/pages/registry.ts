// Where the screens plug into the frame. Each file `src/**/*.slot.tsx` exports `slots`: a map
// from a slot name to the component that fills it, so screens land without touching the frame;
// `src/slots.ts` hands them all to `registerSlots` before the page renders.
//   "page:<PageId>"   the main view while that page is current ("page:session" for the open session)
//   "sidebar"         under the navigation in the sidebar (the session list)
//   "inspector:<tab>" one tab body of the inspector (files, context, tasks, …)
//   "overlay"         always mounted above the layout (pickers, dialogs)
//   "help:<id>"       the dialog of a Help menu item; an item without one is not offered
import type { ComponentType } from 'react';

export type SlotName = `page:${string}` | `inspector:${string}` | `help:${string}` | 'sidebar' | 'overlay';
export type SlotModule = { slots: Partial<Record<SlotName, ComponentType>> };

const table = new Map<SlotName, ComponentType[]>();

/**
 * Fills the table from the slot modules by path, in path order. The page's entry calls it with
 * every `*.slot.tsx` (see `src/slots.ts`): the frame reads the table and the screens import the
 * frame, so the frame's side never imports the screens.
 */
export function registerSlots(modules: Record<string, SlotModule>): void {
  for (const path of Object.keys(modules).sort()) {
    for (const [name, component] of Object.entries(modules[path].slots ?? {})) {
      if (!component) continue;
      const list = table.get(name as SlotName) ?? [];
      list.push(component);
      table.set(name as SlotName, list);
    }
  }
}

/** The first component registered for a slot, if any. */
export function slotComponent(name: SlotName): ComponentType | undefined {
  return table.get(name)?.[0];
}

/** Every component registered for a slot, in file order (overlays stack). */
export function slotComponents(name: SlotName): ComponentType[] {
  return table.get(name) ?? [];
}
