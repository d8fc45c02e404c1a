// The commercial screens' hold on the frame: one checkout tracker per frame,
// the paywall funnel, the foreground checkout check and the one opener of
// addresses from the service.
import { CheckoutTracker, ForegroundCheck } from '../../lib/checkout';
import type { FrameController } from '../../lib/frame';
import { secureAddress, signInBeforePaywall } from '../../lib/plans';

import type { UserProfileOutput } from '../../generated/records';

/** Opens an address in the user's browser through the shell; only https addresses go out. */
export function openAddress(url: unknown): boolean {
  const safe = secureAddress(url);
  if (!safe) return false;
  window.open(safe, '_blank', 'noopener');
  return true;
}

/** Refreshes the profile and its traffic; an answer read under an earlier account is dropped. */
export async function refreshEntitlements(frame: FrameController): Promise<UserProfileOutput | undefined> {
  const rev = frame.accountRevision;
  const profile = await frame.backend.refreshEntitlements();
  if (rev !== frame.accountRevision) return undefined;
  frame.store.set({ profile });
  frame.backend.getTrafficState().then((trafficState) => { if (rev === frame.accountRevision) frame.store.set({ trafficState }); }, () => undefined);
  return profile;
}

interface PaywallSession { trigger: string; shown: boolean; gated: boolean; result?: string }

class Commerce {
  readonly tracker: CheckoutTracker;
  readonly foreground: ForegroundCheck;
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
    this.foreground = new ForegroundCheck(frame.backend, this.tracker, {
      now: () => frame.clock.now(),
      revision: () => frame.accountRevision,
      refreshEntitlements: () => refreshEntitlements(frame),
      applyProfile: (profile, traffic) => frame.store.set(traffic ? { profile, trafficState: traffic } : { profile }),
      applyServers: (servers) => frame.store.set({ servers }),
      applyConfig: (config) => {
        const gate = frame.applyConfig(config);
        if (gate) frame.store.set({ bootState: gate });
        return !gate && !config?.error;
      },
      setUnread: (unreadCount) => frame.store.set({ unreadCount }),
      setSessionState: (sessionState) => {
        if (sessionState?.session) frame.setSession(sessionState.session);
        frame.store.set({ sessionState });
      },
      loginRequired: () => frame.store.set({ bootState: 'loginRequired' }),
      failed: (e) => { frame.notices.present(e, { trigger: 'background_refresh', retry: () => frame.loadServers(true, false, 'retry') }); },
    });
    frame.checkoutForegroundCheck = () => this.foreground.request();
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
        this.frame.backend.refreshAppConfig().then((c) => { if (c && !c.error) this.frame.applyConfig(c); }, () => undefined);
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

}

const commerce = new WeakMap<FrameController, Commerce>();

export function commerceOf(frame: FrameController, firstTrigger?: string): Commerce {
  let c = commerce.get(frame);
  if (!c) { c = new Commerce(frame, firstTrigger); commerce.set(frame, c); }
  return c;
}

export const trackerOf = (frame: FrameController) => commerceOf(frame).tracker;
