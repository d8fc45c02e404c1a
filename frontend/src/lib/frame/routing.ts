// Routing preferences: reads and saves go through one serial queue; a read
// started before the latest save is not applied.
import type { FrameController } from '../frame';
import { routingStatusName, routingStatusText } from '../i18n';
import type { RoutingPreferencesOutput } from '../../generated/records';

export class RoutingQueue {
  private queue: Promise<void> = Promise.resolve();
  private saves = 0;

  constructor(private readonly frame: FrameController) {}

  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.queue.then(fn, fn);
    this.queue = run.then(() => undefined, () => undefined);
    return run;
  }

  read(): Promise<void> {
    const saves = this.saves;
    return this.serial(async () => {
      const r = await this.frame.backend.getRoutingPreferences().catch(() => undefined);
      if (r && saves === this.saves) this.frame.store.set({ routing: r });
    });
  }

  save(input: unknown): Promise<RoutingPreferencesOutput> {
    this.saves++;
    return this.serial(async () => {
      const f = this.frame;
      const r = await f.backend.saveRoutingPreferences(input);
      f.store.set({ routing: r });
      f.showToast(r?.pendingReason ? routingStatusText(f.language, routingStatusName(r.pendingReason)) : f.t('toast.routingSaved'));
      return r;
    });
  }
}
