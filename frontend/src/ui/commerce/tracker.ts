// The commercial screens' hold on the frame: one checkout tracker per frame,
// the paywall funnel, the foreground checkout check and the one opener of
// addresses from the service.
import { CheckoutTracker } from '../../lib/checkout';
import { normalizeError } from '../../lib/apperror';
import type { FrameController } from '../../lib/frame';
import { secureAddress, signInBeforePaywall } from '../../lib/plans';

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

/** Opens an address in the user's browser through the shell; only https addresses go out. */
export function openAddress(url: unknown): boolean {
  const safe = secureAddress(url);
  if (!safe) return false;
  window.open(safe, '_blank', 'noopener');
  return true;
}

export async function refreshEntitlements(frame: FrameController): Promise<Json> {
  const profile = await frame.backend.refreshEntitlements();
  frame.store.set({ profile });
  frame.backend.getTrafficState().then((trafficState: Json) => frame.store.set({ trafficState }), () => undefined);
  return profile;
}

interface PaywallSession { trigger: string; shown: boolean; gated: boolean; result?: string }

class Commerce {
  readonly tracker: CheckoutTracker;
  private funnel: PaywallSession | undefined;
  private lastSheet: string | undefined;

  constructor(private frame: FrameController, firstTrigger?: string) {
    this.tracker = new CheckoutTracker(frame.backend, {
      toast: (key, article) => frame.showToast(frame.t(key), article),
      refreshProfile: () => refreshEntitlements(frame),
      applyProfile: (profile, traffic) => frame.store.set(traffic ? { profile, trafficState: traffic } : { profile }),
    });
    this.lastSheet = frame.store.get().sheet;
    if (firstTrigger) this.funnel = { trigger: firstTrigger, shown: false, gated: false };
    frame.openPaywall = (context, trigger) => {
      if (!this.funnel?.shown) this.funnel = { trigger, shown: false, gated: false };
      const s = frame.store.get();
      if (signInBeforePaywall(s.flags, s.profile, s.session)) {
        this.gate();
        frame.store.set({ paywallContext: context, sheet: 'login' });
      } else frame.store.set({ paywallContext: context, sheet: 'plans' });
    };
    frame.clearCheckout = () => this.tracker.reset();
    frame.checkoutForegroundCheck = () => this.foreground();
    frame.store.subscribe((s) => this.sheetChanged(s.sheet));
    this.sheetChanged(this.lastSheet, true);
  }

  private report(event: string, plan = '') {
    if (this.funnel) this.frame.backend.reportPaywallEvent(event, this.funnel.trigger, plan).catch(() => undefined);
  }

  gate() {
    if (!this.funnel) return;
    this.funnel.gated = true;
    this.report('direct_checkout_auth_gate');
  }

  planTapped(variant: string) { if (this.funnel?.shown) this.report('paywall_plan_tapped', variant); }
  continueFree() { if (this.funnel?.shown) this.funnel.result = 'continue_free'; }

  private sheetChanged(sheet: string | undefined, first = false) {
    const prev = first ? undefined : this.lastSheet;
    if (!first && sheet === prev) return;
    this.lastSheet = sheet;
    if (sheet === 'plans' && prev !== 'plans') {
      this.funnel ??= { trigger: 'payment_status', shown: false, gated: false };
      if (prev === 'login' && this.funnel.gated) { this.funnel.gated = false; this.report('direct_checkout_auth_completed'); }
      if (!this.funnel.shown) { this.funnel.shown = true; this.report('paywall_shown'); }
      if (this.frame.store.get().flags.stripeDirectAppCheckoutEnabled !== true) {
        this.frame.backend.refreshAppConfig().then((c: Json) => { if (c && !c.error) this.frame.applyConfig(c); }, () => undefined);
      }
      return;
    }
    const ends = (prev === 'plans' && sheet !== 'login') || (prev === 'login' && sheet !== 'plans' && this.funnel?.gated);
    if (ends && this.funnel) {
      const s = this.funnel;
      this.funnel = undefined;
      if (s.shown) {
        if (s.result) this.frame.backend.reportPaywallDismissed(s.trigger, s.result).catch(() => undefined);
        else this.frame.backend.reportPaywallEvent('paywall_dismissed', s.trigger, '').catch(() => undefined);
      }
    }
  }

  /** On focus and on a checkout return: confirms a pending or processing checkout once the user is back. */
  private async foreground() {
    const b = this.frame.backend;
    try {
      const links: string[] = await b.takeDeepLinks().catch(() => []);
      const status: Json = await b.getCheckoutStatus();
      const returns = links.map((l: Json) => (typeof l === 'string' ? safeJson(l) : l)).filter((l: Json) => l?.kind === 'checkout_return');
      const matching = returns.find((r: Json) => r.checkoutAttempt === status?.checkoutAttempt);
      const tooEarly = !matching && status?.state === 'pending' && Date.parse(status.startedAt) > Date.now() - 1000;
      if (!status?.refreshOnly && !tooEarly && status?.checkoutAttempt && (status.state === 'pending' || status.state === 'processing')) {
        if (matching?.result === 'cancel' && status.state === 'pending') this.tracker.abandon();
        else if (!this.tracker.status || this.tracker.status.state === 'pending') {
          const answer = await this.tracker.confirm(matching?.result === 'success', { ...(this.tracker.status ?? {}), ...status });
          if (!answer) await refreshEntitlements(this.frame).catch(() => undefined);
        }
      }
    } catch (e) {
      if (normalizeError(e).kind === 'login_required') this.frame.store.set({ bootState: 'loginRequired' } as Json);
    }
  }
}

function safeJson(s: string): Json { try { return JSON.parse(s); } catch { return undefined; } }

const commerce = new WeakMap<FrameController, Commerce>();

export function commerceOf(frame: FrameController, firstTrigger?: string): Commerce {
  let c = commerce.get(frame);
  if (!c) { c = new Commerce(frame, firstTrigger); commerce.set(frame, c); }
  return c;
}

export const trackerOf = (frame: FrameController) => commerceOf(frame).tracker;
