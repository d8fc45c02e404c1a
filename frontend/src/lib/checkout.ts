// The checkout the frame follows while the payment runs in the user's browser:
// its status, the one confirmation that may run at a time, and the warning
// before a second purchase while an earlier payment may still be processing.
import { normalizeError } from './apperror';
import { isFixedTerm } from './plans';

import type {
  AppConfigOutput, CheckoutEntitlementsOutput, CheckoutStatusOutput, DeepLinkOutput, ForegroundOutput, ServerListOutput, SessionStateOutput, StripeCheckoutOutput,
  TrafficStateOutput, UserProfileOutput,
} from '../generated/records';

/** The App's checkout status, and whether the page is checking it right now. */
export type ShownCheckout = CheckoutStatusOutput & { checking?: boolean };

export interface CheckoutBackend {
  startDirectCheckout(planId: string, variant: string): Promise<StripeCheckoutOutput>;
  awaitCheckoutConfirmation(attempt?: number): Promise<CheckoutStatusOutput>;
  dismissCheckout(attempt?: number): Promise<unknown>;
  getCheckoutStatus(): Promise<CheckoutStatusOutput>;
}

export interface CheckoutHooks {
  toast(key: string, article?: number): void;
  refreshProfile(): Promise<unknown> | void;
  applyProfile?(profile: UserProfileOutput, traffic: TrafficStateOutput | null | undefined): void;
}

// The same checkout: the same attempt when both know theirs, else the same idempotency key.
const sameCheckout = (a: ShownCheckout | undefined, b: ShownCheckout | undefined) =>
  !!a && !!b && (a.checkoutAttempt && b.checkoutAttempt ? a.checkoutAttempt === b.checkoutAttempt : !!a.idempotencyKey && a.idempotencyKey === b.idempotencyKey);

export class CheckoutTracker {
  status: ShownCheckout | undefined = undefined;
  /** The confirmed fixed term, for the account screen. */
  fixedTerm: { variant: string; expiresAt: string } | undefined;
  /** A confirmation ended while the payment was still processing. */
  mayStillProcess = false;
  private flight: Promise<ShownCheckout | undefined> | undefined;
  private generation = 0;
  private listeners = new Set<(s: ShownCheckout | undefined) => void>();

  constructor(private backend: CheckoutBackend, private hooks: CheckoutHooks) {}

  subscribe(fn: (s: ShownCheckout | undefined) => void) { this.listeners.add(fn); return () => { this.listeners.delete(fn); }; }
  private set(s: ShownCheckout | undefined) { this.status = s; for (const fn of [...this.listeners]) fn(s); }

  /** A new account identity forgets the checkout and any confirmation under way. */
  reset() {
    this.generation++;
    this.flight = undefined;
    this.fixedTerm = undefined;
    this.mayStillProcess = false;
    this.set(undefined);
  }

  /** Starts a direct checkout; the status becomes pending with the answer's key. */
  async start(planId: string, variant: string): Promise<StripeCheckoutOutput> {
    const gen = this.generation;
    const answer = await this.backend.startDirectCheckout(planId, variant);
    if (gen !== this.generation) throw Object.assign(new Error(JSON.stringify({ kind: 'stale_response' })), {});
    this.generation++;
    this.flight = undefined;
    this.mayStillProcess = false;
    this.set({ state: 'pending', planId: answer?.planId || planId, variant: answer?.variant || variant, idempotencyKey: answer?.idempotencyKey, attempts: 0 });
    return answer;
  }

  /** Waits for the backend's confirmation of the shown checkout; a second request joins the running one. */
  confirm(cameBackWithSuccess = false, given: ShownCheckout | undefined = this.status): Promise<ShownCheckout | undefined> {
    this.flight ??= this.runConfirm(cameBackWithSuccess, given).finally(() => { if (this.flight === run) this.flight = undefined; });
    const run = this.flight;
    return run;
  }

  private async runConfirm(cameBackWithSuccess: boolean, given: ShownCheckout | undefined): Promise<ShownCheckout | undefined> {
    const gen = this.generation;
    if (cameBackWithSuccess && this.status?.state === 'pending' && sameCheckout(this.status, given)) this.set({ ...this.status, checking: true });
    let answer: ShownCheckout | undefined;
    try {
      answer = await this.backend.awaitCheckoutConfirmation(given?.checkoutAttempt || undefined);
    } catch (e) {
      const standIn = given?.restored && given?.state === 'processing' && normalizeError(e).kind !== 'stale_response';
      answer = standIn ? given : undefined;
    }
    if (gen !== this.generation) return undefined;
    if (!answer) {
      if (this.status?.checking) this.set({ ...this.status, checking: false });
      return undefined;
    }
    const wasPending = this.status?.state === 'pending';
    this.set(this.status?.abandoned && answer.abandoned ? this.status : answer);
    if ((answer.restored || answer.state === 'failed') && answer.profile) this.hooks.applyProfile?.(answer.profile, answer.traffic);
    if (answer.state === 'confirmed') {
      if (isFixedTerm(answer.variant) && answer.premiumExpiresAt) this.fixedTerm = { variant: answer.variant ?? '', expiresAt: answer.premiumExpiresAt };
      this.mayStillProcess = false;
      this.hooks.toast('toast.checkoutConfirmed');
      if (!answer.restored) void Promise.resolve(this.hooks.refreshProfile()).catch(() => undefined);
      await this.backend.dismissCheckout(answer.checkoutAttempt || undefined).catch(() => undefined);
      if (gen === this.generation) this.set(undefined);
    } else if (answer.state === 'processing') {
      // The wait ran out while the payment was still pending: it may yet go through.
      if (wasPending || !answer.restored) this.mayStillProcess = true;
      this.hooks.toast('toast.checkoutProcessing', 75);
    }
    return answer;
  }

  /** Marks the shown pending checkout as abandoned after the user came back from a cancelled payment. */
  abandon(of: ShownCheckout | undefined = this.status) {
    const shown = this.status;
    if (shown?.state === 'pending' && !shown.checking && sameCheckout(shown, of)) {
      this.set({ state: 'idle', planId: shown.planId, variant: shown.variant, attempts: shown.attempts ?? 0, abandoned: true });
    }
  }

  /** Shows a status the backend reported (a restored checkout after a restart, or a fresh one). */
  show(status: ShownCheckout | undefined) { this.set(status); }

  /** Drops a shown restored "processing" checkout of that attempt (of any attempt without one). */
  dropRestored(attempt?: number) {
    const shown = this.status;
    if (shown?.restored && shown.state === 'processing' && (!attempt || shown.checkoutAttempt === attempt)) this.set(undefined);
  }

  /** The checkout an answer of the foreground call carries: a restored one replaces only a restored processing one of its attempt. */
  adopt(given: unknown) {
    if (!given || typeof given !== 'object') return;
    const checkout = given as ShownCheckout;
    if (!checkout.restored) { this.set(checkout); return; }
    const shown = this.status;
    if (shown?.restored && shown.state === 'processing' && shown.checkoutAttempt === checkout.checkoutAttempt) this.set(checkout);
  }

  /** A second purchase asks first while an earlier payment may still be processing. */
  get warnBeforePurchase(): boolean {
    return this.mayStillProcess || this.status?.state === 'processing';
  }
}

// ----- foreground check -----

export interface ForegroundBackend {
  takeDeepLinks(): Promise<DeepLinkOutput[]>;
  getCheckoutStatus(): Promise<CheckoutStatusOutput>;
  checkCheckoutEntitlements(attempt: number): Promise<CheckoutEntitlementsOutput | null>;
  getCachedServers(): Promise<ServerListOutput>;
  getSessionState(): Promise<SessionStateOutput>;
  onForeground(): Promise<ForegroundOutput>;
}

export interface ForegroundHooks {
  now(): number;
  /** The account revision; it moves with every new account identity. */
  revision(): number;
  refreshEntitlements(): Promise<unknown>;
  applyProfile(profile: UserProfileOutput, traffic: TrafficStateOutput | null | undefined): void;
  applyServers(list: ServerListOutput): void;
  /** Applies the answer's configuration as the boot does; false when it blocks or reports an error. */
  applyConfig(config: AppConfigOutput): boolean;
  setUnread(count: number): void;
  /** Stores the session state and its session (the identity rule). */
  setSessionState(state: SessionStateOutput): void;
  loginRequired(): void;
  /** Presents a failure as a network failure of a background refresh. */
  failed(err: unknown): void;
}

interface Scratch { owner?: number }

const parsedTime = (v: unknown) => (typeof v === 'string' ? Date.parse(v) : Number.NaN);

/**
 * The check that runs when the user comes back to the window: it ties checkout
 * returns to the waiting checkout, confirms or refreshes, and applies the
 * backend's foreground answer. Requests during a run fold into one more run.
 */
export class ForegroundCheck {
  private running: Promise<void> | undefined;
  private again: number | undefined;
  /** The restored attempt already handled, with the account revision that handled it. */
  private handled: { revision: number; attempt: number } | undefined;
  /** The last entitlement check a success return started; the run does not wait for it. */
  entitlementCheck: Promise<void> | undefined;

  constructor(private backend: ForegroundBackend, private tracker: CheckoutTracker, private hooks: ForegroundHooks) {}

  request(): Promise<void> {
    const at = this.hooks.now();
    if (this.running) { this.again = at; return this.running; }
    const scratch: Scratch = {};
    this.running = (async () => {
      let next: number | undefined = at;
      while (next !== undefined) {
        this.again = undefined;
        await this.run(next, scratch);
        next = this.again;
      }
    })().finally(() => { this.running = undefined; });
    return this.running;
  }

  /** Checks the entitlements a successful return reports, applying them only while nothing moved. */
  async checkEntitlements(attempt: number): Promise<void> {
    const rev = this.hooks.revision();
    let checked: CheckoutEntitlementsOutput | null;
    try { checked = await this.backend.checkCheckoutEntitlements(attempt); } catch { return; }
    if (!checked || rev !== this.hooks.revision()) return;
    const [list, status, state] = await Promise.all([
      this.backend.getCachedServers().catch(() => undefined),
      this.backend.getCheckoutStatus().catch(() => undefined),
      this.backend.getSessionState().catch(() => undefined),
    ]);
    if (rev !== this.hooks.revision()) return;
    const profile = checked.profile;
    const session = state?.session;
    if (!profile || status?.checkoutAttempt !== attempt || state?.generation !== checked.generation) return;
    if (!session?.userId || session.userId !== profile.id) return;
    this.hooks.applyProfile(profile, profile.trafficState);
    if (list) this.hooks.applyServers(list);
  }

  private async run(requestedAt: number, scratch: Scratch): Promise<void> {
    const api = this.backend;
    const rev = this.hooks.revision();
    const moved = () => rev !== this.hooks.revision();
    try {
      const links = await api.takeDeepLinks().catch(() => []);
      if (moved()) return;
      const status: ShownCheckout = (await api.getCheckoutStatus()) ?? { state: '', attempts: 0 };
      if (moved()) return;
      const returns: DeepLinkOutput[] = (Array.isArray(links) ? links : []).filter((l) => l?.kind === 'checkout_return');
      const attempt = status.checkoutAttempt || 0;
      const matching = attempt ? returns.find((r) => r.checkoutAttempt === attempt) : undefined;
      const success = attempt ? returns.find((r) => r.result === 'success' && r.entitlementAttempt === attempt) : undefined;
      const refreshOnly = !!status.refreshOnly || (returns.length > 0 && !matching);
      const started = parsedTime(status.startedAt);
      const tooEarly = !matching && status.state === 'pending' && !Number.isNaN(started) && requestedAt - started < 1000;

      if (status.restored && status.state === 'processing' && attempt && !refreshOnly && !matching) {
        if (this.handled?.revision === rev && this.handled.attempt === attempt) {
          if (returns.length) await this.hooks.refreshEntitlements().catch(() => undefined);
        } else {
          this.tracker.show(status);
          this.handled = { revision: rev, attempt };
          scratch.owner = rev;
          await this.tracker.confirm(false, status);
        }
      } else if (success) {
        this.entitlementCheck = this.checkEntitlements(attempt);
      } else if (!refreshOnly && !tooEarly && attempt && (status.state === 'pending' || status.state === 'processing')) {
        if (matching?.result === 'cancel' && status.state === 'pending') this.tracker.abandon(status);
        const answer = await this.tracker.confirm(matching?.result === 'success', status);
        if (moved()) return;
        if (!answer) await this.hooks.refreshEntitlements().catch(() => undefined);
      } else if (!(scratch.owner === rev && status.state === 'idle' && !returns.length)) {
        await this.hooks.refreshEntitlements().catch(() => undefined);
      }
      if (moved()) return;

      const fg: ForegroundOutput | undefined = await api.onForeground();
      if (moved() || !fg) return;
      if (!fg.checkout && (status.state === 'idle' || status.restored)) {
        const idle: CheckoutStatusOutput | undefined = status.state === 'idle' ? status : await api.getCheckoutStatus().catch(() => undefined);
        if (moved()) return;
        if (idle?.state === 'idle') this.tracker.dropRestored(idle.checkoutAttempt || undefined);
      }
      if (fg.appConfig && !this.hooks.applyConfig(fg.appConfig)) return;
      if (fg.unreadKnown) this.hooks.setUnread(Number(fg.unreadCount) || 0);
      if (fg.session) {
        this.hooks.setSessionState(fg.session);
        if (fg.session.phase === 'login_required') { this.hooks.loginRequired(); return; }
      }
      if (fg.checkout) this.tracker.adopt(fg.checkout);
    } catch (e) {
      if (moved()) return;
      if (normalizeError(e).kind === 'login_required') this.hooks.loginRequired();
      else this.hooks.failed(e);
    }
  }
}
