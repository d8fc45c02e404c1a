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

/** How long `afterFirstFrame` waits for a frame: a view that has drawn nothing by then is not drawing yet. */
export const FIRST_FRAME_LIMIT_MS = 100;

export interface FrameHost {
  hidden(): boolean;
  requestFrame(fn: () => void): unknown;
  clock: Pick<Clock, 'setTimeout' | 'clearTimeout'>;
}

/** Runs `fn` once the view has drawn its first frame. The entry loads the interface proper this way: the
 * page's first frame (its style, layout and composition, with nothing in it yet) then comes before the
 * interface is parsed and run, instead of between the boot's first rounds. A hidden view draws no
 * frames: there `fn` runs at once, and it runs when no frame has come within the limit. */
export function afterFirstFrame(host: FrameHost, fn: () => void, limitMs = FIRST_FRAME_LIMIT_MS): void {
  if (host.hidden()) return fn();
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    host.clock.clearTimeout(timer);
    fn();
  };
  const timer = host.clock.setTimeout(once, limitMs);
  host.requestFrame(once);
}
