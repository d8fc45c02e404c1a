// The checkout the frame follows while the payment runs in the user's browser:
// its status, the one confirmation that may run at a time, and the warning
// before a second purchase while an earlier payment may still be processing.
import { normalizeError } from './apperror';
import { isFixedTerm } from './plans';

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

export interface CheckoutBackend {
  startDirectCheckout(planId: string, variant: string): Promise<Json>;
  awaitCheckoutConfirmation(attempt?: number): Promise<Json>;
  dismissCheckout(attempt?: number): Promise<Json>;
  getCheckoutStatus(): Promise<Json>;
}

export interface CheckoutHooks {
  toast(key: string, article?: number): void;
  refreshProfile(): Promise<unknown> | void;
  applyProfile?(profile: Json, traffic: Json): void;
}

const sameCheckout = (a: Json, b: Json) =>
  !!a && !!b && (a.checkoutAttempt || b.checkoutAttempt ? a.checkoutAttempt === b.checkoutAttempt : !!a.idempotencyKey && a.idempotencyKey === b.idempotencyKey);

export class CheckoutTracker {
  status: Json = undefined;
  /** The confirmed fixed term, for the account screen. */
  fixedTerm: { variant: string; expiresAt: string } | undefined;
  /** A confirmation ended while the payment was still processing. */
  mayStillProcess = false;
  private flight: Promise<Json> | undefined;
  private generation = 0;
  private listeners = new Set<(s: Json) => void>();

  constructor(private backend: CheckoutBackend, private hooks: CheckoutHooks) {}

  subscribe(fn: (s: Json) => void) { this.listeners.add(fn); return () => { this.listeners.delete(fn); }; }
  private set(s: Json) { this.status = s; for (const fn of [...this.listeners]) fn(s); }

  /** A new account identity forgets the checkout and any confirmation under way. */
  reset() {
    this.generation++;
    this.flight = undefined;
    this.fixedTerm = undefined;
    this.mayStillProcess = false;
    this.set(undefined);
  }

  /** Starts a direct checkout; the status becomes pending with the answer's key. */
  async start(planId: string, variant: string): Promise<Json> {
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
  confirm(cameBackWithSuccess = false, given: Json = this.status): Promise<Json> {
    this.flight ??= this.runConfirm(cameBackWithSuccess, given).finally(() => { if (this.flight === run) this.flight = undefined; });
    const run = this.flight;
    return run;
  }

  private async runConfirm(cameBackWithSuccess: boolean, given: Json): Promise<Json> {
    const gen = this.generation;
    if (cameBackWithSuccess && this.status?.state === 'pending' && sameCheckout(this.status, given)) this.set({ ...this.status, checking: true });
    let answer: Json;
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
      if (isFixedTerm(answer.variant) && answer.premiumExpiresAt) this.fixedTerm = { variant: answer.variant, expiresAt: answer.premiumExpiresAt };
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
  abandon() {
    if (this.status?.state === 'pending' && !this.status.checking) this.set({ state: 'idle', planId: this.status.planId, variant: this.status.variant, attempts: this.status.attempts ?? 0, abandoned: true });
  }

  /** A second purchase asks first while an earlier payment may still be processing. */
  get warnBeforePurchase(): boolean {
    return this.mayStillProcess || this.status?.state === 'processing';
  }
}
