// The guest identity notice: while the page is ready, visible, past its
// launch gate and without a toast, it asks every 2.5 seconds whether the
// guest identity was replaced; then it toasts and takes the new session.
import type { FrameController } from '../frame';
import { emptyServerList } from './state';

export const GUEST_NOTICE_MS = 2500;

export class GuestNotice {
  private timer: unknown;
  private running = false;

  constructor(private readonly frame: FrameController) {}

  /** Starts or stops the loop as the state asks. */
  follow() {
    const f = this.frame;
    const s = f.state;
    const should = s.bootState === 'ready' && s.windowVisible && f.launch.readyGate.isOpen && !s.toast;
    if (should && !this.running) {
      this.running = true;
      void this.round();
    } else if (!should && this.running) {
      this.running = false;
      this.clear();
    }
  }

  stop() { this.clear(); }

  private clear() {
    if (this.timer !== undefined) this.frame.clock.clearTimeout(this.timer);
    this.timer = undefined;
  }

  private async round() {
    const f = this.frame;
    const changed = await f.backend.takeGuestIdentityNotice().catch(() => false);
    if (!this.running) return;
    if (changed === true) {
      f.showToast(f.t('toast.guestIdentityUpdated'));
      const st = await f.backend.getSessionState().catch(() => undefined);
      if (st) {
        f.serverLoader.abandon();
        f.setSession(st.session ?? f.state.session);
        f.store.set({ sessionState: st, serversLoading: false, serversFailed: false, profile: undefined, trafficState: undefined, servers: emptyServerList() });
        f.backend.refreshEntitlements().catch(() => undefined);
      }
    }
    if (!this.running) return;
    this.timer = f.clock.setTimeout(() => { this.timer = undefined; if (this.running) void this.round(); }, GUEST_NOTICE_MS);
  }
}
