// The launch: the launch context, the two gates an autostart without a
// window holds closed until the window shows (the ready state and prompts),
// and the connect on launch the App plans once the boot has ended.
import type { FrameController } from '../frame';
import { LaunchGate } from '../store';
import type { LaunchConnectPlanOutput, LaunchContextOutput } from '../../generated/records';

export class Launch {
  readonly readyGate = new LaunchGate();
  readonly promptGate = new LaunchGate();
  private planTaken = false;
  private plan: LaunchConnectPlanOutput | undefined;

  constructor(private readonly frame: FrameController) {}

  async init() {
    const f = this.frame;
    let ctx: LaunchContextOutput | undefined;
    try { ctx = await f.backend.getLaunchContext(); } catch { ctx = { autostart: false, windowShown: true, launchAtLoginSupported: false }; }
    f.store.set({ launchContext: ctx });
    this.readyGate.init(ctx ?? {});
    this.promptGate.init(ctx ?? {});
    this.refreshGates();
    this.maybeConnect();
  }

  /** The window showed: both gates open. */
  windowShown() { this.readyGate.openGate(); this.promptGate.openGate(); this.refreshGates(); }

  /** A new account identity: what waited at the gates is dropped. */
  cancel() { this.promptGate.cancel(); this.readyGate.cancel(); }

  private refreshGates() { if (this.readyGate.isOpen && !this.frame.state.launchReady) this.frame.store.set({ launchReady: true }); }

  /** Once per run, after the boot has ended and the launch context asks for it. */
  async maybeConnect() {
    const f = this.frame;
    const s = f.state;
    if (this.planTaken || !s.launchContext?.autostart || s.bootState === 'booting') return;
    this.planTaken = true;
    try {
      const plan = await f.backend.prepareLaunchConnect({
        lastSelectedNodeId: f.storage.get('lastSelectedServerId') ?? '', uiReady: f.state.bootState === 'ready' });
      if (plan?.connect) this.plan = plan;
    } catch { /* no launch connect */ }
    const plan = this.plan;
    this.plan = undefined;
    if (plan && !f.state.connectBusy && f.state.bootState === 'ready') {
      void f.control.connect({ onLaunch: true, nodeId: plan.nodeId ?? '', auto: plan.mode === 'auto' });
    }
  }

  /** The used-up traffic's paywall, once the prompt gate opens. */
  requestExhaustedPrompt() {
    const f = this.frame;
    this.promptGate.request(() => {
      const s = f.state;
      const quotaOn = s.flags.freeTrafficQuotaEnabled !== false || !!s.profile?.isPremium || !!s.trafficState?.isUnlimited;
      if (quotaOn && s.sheet !== 'login') f.openPaywall('trafficExhausted', 'traffic_exhausted');
    });
  }
}
