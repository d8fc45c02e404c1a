// The window and the shell's events: visibility (the document's and the
// shell's hide and minimise), focus and the foreground check it starts, and
// the events the tray, the checkout return and the diagnostics send.
import type { FrameController } from '../frame';

export class Foreground {
  /** The shell hid or minimised the window. */
  private hiddenMark = false;

  constructor(private readonly frame: FrameController, private readonly documentVisible: (() => boolean) | undefined) {}

  /** Whether the window shows now. */
  visible() { return this.documentVisible ? this.documentVisible() : true; }

  /** Subscribes to the shell's events; answers the unsubscribers. */
  subscribe(): (() => void)[] {
    const f = this.frame;
    const out: (() => void)[] = [];
    const on = (name: string, fn: (d: unknown) => void) => out.push(f.backend.on(name, fn));
    on('app:window-shown', () => f.launch.windowShown());
    on('checkout:foreground', () => this.foreground(false));
    on('checkout:return', () => f.checkoutForegroundCheck());
    on('tray:upgrade', () => f.openPaywall('default', 'tray_upgrade'));
    on('tray:recent-server', (data) => {
      const d = data as { action?: string } | undefined;
      if (d?.action === 'locked') f.openPaywall('default', 'locked_server');
      else if (d?.action === 'unavailable') {
        f.showToast(f.t('servers.noFreeCountry'));
        if (f.state.servers?.autoSelectAvailable) f.control.raisePrompt();
      }
    });
    on('diagnostics:open', () => f.openDiagnostics('user'));
    on('app:open-failed', () => f.showToast(f.t('subscription.browserFailed')));
    on('windows:WindowHide', () => this.hidden(true));
    on('windows:WindowMinimise', () => this.hidden(true));
    on('windows:WindowShow', () => this.hidden(false));
    on('windows:WindowUnMinimise', () => this.hidden(false));
    return out;
  }

  private hidden(on: boolean) { this.hiddenMark = on; this.refresh(); }

  private refresh() {
    const f = this.frame;
    const was = f.state.windowVisible;
    f.store.set({ windowVisible: this.visible() && !this.hiddenMark });
    if (!was && f.state.windowVisible) f.quota.wake();
  }

  focused() {
    this.hiddenMark = false;
    this.refresh();
    this.frame.diagnostics?.focused();
    this.foreground(true);
  }

  visibilityChanged() { this.refresh(); }

  /** The user is back: the orphan check, the servers tab's list and the checkout check run again. */
  private foreground(focus: boolean) {
    const f = this.frame;
    if (f.state.bootState !== 'ready') return;
    void focus;
    void f.orphanCheck('foreground');
    if (f.state.tab === 'servers') void f.loadServers(false, true, 'background_refresh');
    void f.checkoutForegroundCheck();
  }
}
