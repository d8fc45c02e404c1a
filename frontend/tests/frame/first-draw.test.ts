// The first drawing waits for a quick boot and no longer than the grace period.
import { describe, expect, it } from 'vitest';
import { afterFirstFrame, drawOnceBooted, FIRST_DRAW_GRACE_MS, FIRST_FRAME_LIMIT_MS } from '../../src/lib/frame/firstDraw';
import type { BootState } from '../../src/lib/frame/state';
import { Store } from '../../src/lib/store';
import { FakeClock } from '../fakes';

function setUp(bootState: BootState) {
  const store = new Store<{ bootState: BootState; other: number }>({ bootState, other: 0 });
  const clock = new FakeClock();
  const draws: BootState[] = [];
  drawOnceBooted(store, clock, () => draws.push(store.get().bootState));
  return { store, clock, draws };
}

describe('the first drawing', () => {
  it('a boot that ends within the grace is drawn once, as the screen it ends on', async () => {
    const { store, clock, draws } = setUp('booting');
    store.set({ other: 1 });
    await clock.advance(FIRST_DRAW_GRACE_MS / 2);
    expect(draws).toEqual([]);
    store.set({ bootState: 'loginRequired' });
    await clock.advance(0);
    expect(draws).toEqual(['loginRequired']);
    store.set({ bootState: 'ready' });
    await clock.advance(FIRST_DRAW_GRACE_MS * 2);
    expect([draws, clock.pending()]).toEqual([['loginRequired'], 0]);
  });

  it('a slow boot shows the booting screen after the grace; a page that is past booting draws at once', async () => {
    const slow = setUp('booting');
    await slow.clock.advance(FIRST_DRAW_GRACE_MS - 1);
    expect(slow.draws).toEqual([]);
    await slow.clock.advance(1);
    slow.store.set({ bootState: 'ready' });
    await slow.clock.advance(0);
    expect(slow.draws).toEqual(['booting']);

    expect(setUp('failed').draws).toEqual(['failed']);
  });
});

describe('the interface loads after the first frame', () => {
  function host(hidden: boolean) {
    const clock = new FakeClock();
    const frames: (() => void)[] = [];
    const loads: number[] = [];
    const h = { hidden: () => hidden, requestFrame: (fn: () => void) => frames.push(fn), clock };
    afterFirstFrame(h, () => loads.push(clock.now()));
    return { clock, frames, loads };
  }

  it('a shown view loads it on its first frame, once, and leaves no timer', async () => {
    const { clock, frames, loads } = host(false);
    await clock.advance(10);
    expect(loads).toEqual([]);
    frames.forEach((f) => f());
    frames.forEach((f) => f());
    await clock.advance(FIRST_FRAME_LIMIT_MS * 2);
    expect([loads, clock.pending()]).toEqual([[10], 0]);
  });

  it('a hidden view, which draws no frames, loads it at once; a view that draws none in time loads it at the limit', async () => {
    const hidden = host(true);
    expect([hidden.loads, hidden.frames.length, hidden.clock.pending()]).toEqual([[0], 0, 0]);
    const stalled = host(false);
    await stalled.clock.advance(FIRST_FRAME_LIMIT_MS);
    stalled.frames.forEach((f) => f());
    expect(stalled.loads).toEqual([FIRST_FRAME_LIMIT_MS]);
  });
});
