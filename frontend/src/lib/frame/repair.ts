// Background-service repair: one pending action (the failed connect) and a
// change counter, so that an action parked or dismissed meanwhile is not run.
import type { FrameController } from '../frame';
import { errorText } from '../errors';

export class ServiceRepair {
  private pending: (() => unknown) | undefined;
  private changes = 0;

  constructor(private readonly frame: FrameController) {}

  /** The connect control parks its failed action here when the service is not running. */
  park(action: () => unknown) {
    this.pending = action;
    this.changes++;
    this.frame.store.set({ serviceUnavailable: true });
  }

  dismiss() {
    this.pending = undefined;
    this.changes++;
    this.frame.store.set({ serviceUnavailable: false });
  }

  async run(): Promise<void> {
    const f = this.frame;
    if (f.state.repairing || !this.pending) return;
    f.store.set({ repairing: true });
    const changes = this.changes;
    try {
      await f.backend.repairBackgroundService();
      const action = this.pending;
      if (changes === this.changes) {
        this.pending = undefined;
        f.store.set({ serviceUnavailable: false });
        if (action) await action();
      }
    } catch (e) {
      f.showToast(errorText(e, f.t), 59);
    } finally {
      f.store.set({ repairing: false });
    }
  }
}
