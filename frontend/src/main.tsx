import { render } from 'preact';
import './styles.css';
import { Backend } from './lib/backend';
import { FrameController } from './lib/frame';
import { createShellRuntime } from './lib/runtime';
import { App } from './ui/App';
import { QuitPrompt } from './ui/QuitPrompt';
import { scheduleFlags } from './ui/flags';

const backend = new Backend(createShellRuntime());
const frame = new FrameController({
  backend,
  storage: (() => { try { return window.localStorage; } catch { return undefined; } })(),
  hash: location.hash,
  replaceHash: (h) => history.replaceState(null, '', h),
  documentVisible: () => document.visibilityState === 'visible',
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
render(<><App frame={frame} /><QuitPrompt backend={backend} /></>, root);
frame.start();
scheduleFlags();
