// The first drawing waits for a quick boot and no longer than the grace period.
import { describe, expect, it } from 'vitest';
import { drawOnceBooted, FIRST_DRAW_GRACE_MS } from '../../src/lib/frame/firstDraw';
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
