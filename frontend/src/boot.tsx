// The interface proper: the frame, the quit dialog and the page-wide rules,
// loaded by the entry once the first bridge calls are on their way.
import { render } from 'preact';
import { Backend } from './lib/backend';
import { FrameController, documentVersion } from './lib/frame';
import type { Runtime } from './lib/runtime';
import { drawOnceBooted } from './lib/frame/firstDraw';
import { App } from './ui/App';
import { holdPaywallTrigger } from './ui/lazy';
import { QuitPrompt } from './ui/QuitPrompt';
import { scheduleFlags } from './ui/flags';

export function mount(runtime: Runtime) {
  const backend = new Backend(runtime);
  const frame = new FrameController({
    backend,
    storage: (() => { try { return window.localStorage; } catch { return undefined; } })(),
    hash: location.hash,
    replaceHash: (h) => history.replaceState(null, '', h),
    documentVisible: () => document.visibilityState === 'visible',
    initialVersion: documentVersion(),
  });

  // Copy, cut, the context menu, dragging and selection only inside editable fields.
  const editable = (t: EventTarget | null) =>
    t instanceof HTMLElement && (t.closest('input, textarea, [contenteditable=""], [contenteditable="true"]') !== null);
  for (const type of ['copy', 'cut', 'contextmenu', 'dragstart', 'selectstart']) {
    document.addEventListener(type, (e) => { if (!editable(e.target)) e.preventDefault(); });
  }
  window.addEventListener('focus', () => frame.windowFocused());
  document.addEventListener('visibilitychange', () => frame.visibilityChanged());

  const root = document.getElementById('root')!;
  // The quit question is heard from the start, before the frame is drawn.
  const quit = document.createElement('div');
  root.after(quit);
  render(<QuitPrompt backend={backend} />, quit);
  holdPaywallTrigger(frame);
  frame.start();
  drawOnceBooted(frame.store, frame.clock, () => render(<App frame={frame} />, root));
  scheduleFlags();
}
