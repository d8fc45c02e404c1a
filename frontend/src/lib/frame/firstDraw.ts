// The interface's first drawing. Drawing the booting screen and laying it out
// holds the page's thread for longer than the boot's first answers take to
// come back, and every later round of the boot waits behind it. A boot that
// ends quickly is therefore drawn once, as the screen it ends on; a slow one
// shows the booting screen once the grace period is over.
import type { Store } from '../store';
import type { Clock } from './periodic';
import type { BootState } from './state';

export const FIRST_DRAW_GRACE_MS = 150;

export function drawOnceBooted<S extends { bootState: BootState }>(store: Store<S>, clock: Clock, draw: () => void,
  graceMs = FIRST_DRAW_GRACE_MS): void {
  let drawn = false;
  let timer: unknown;
  let unsubscribe = () => {};
  const once = () => {
    if (drawn) return;
    drawn = true;
    unsubscribe();
    clock.clearTimeout(timer);
    draw();
  };
  if (store.get().bootState !== 'booting') return once();
  // After the change's own task, so that the answers it applies land in the one drawing.
  unsubscribe = store.subscribe((s) => { if (s.bootState !== 'booting') queueMicrotask(once); });
  timer = clock.setTimeout(once, graceMs);
}
