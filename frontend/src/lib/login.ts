// The e-mail code form's rules (send, verify, cooldown, messages) and the
// login-required gate's texts. Framework-free; the gate and the sheet draw it.
import { normalizeError, type AppError } from './apperror';
import { errorText, helpArticle } from './errors';
import type { TextFn } from './i18n';
import { Store } from './store';
import type { OTPCodeOutput, SessionOutput } from '../generated/records';

/** When a code's resend cooldown ends (epoch milliseconds; 0 for none): a `resendAfter` above 1e9 is a time in epoch seconds, a smaller positive one a number of seconds. */
export function cooldownEnd(resendAfter: unknown, nowMs: number): number {
  const v = Number(resendAfter);
  if (!Number.isFinite(v) || v <= 0) return 0;
  return v > 1e9 ? v * 1000 : nowMs + v * 1000;
}

/** Whole seconds left of a cooldown, rounded up. */
export const cooldownSeconds = (endMs: number, nowMs: number): number => (endMs > nowMs ? Math.ceil((endMs - nowMs) / 1000) : 0);

export interface GateTexts { titleKey: string; bodyKey: string; canContinue: boolean }

export function gateTexts(loginReason: unknown): GateTexts {
  switch (loginReason) {
    case 'email_login_required': return { titleKey: 'session.emailLoginRequiredTitle', bodyKey: 'session.emailLoginRequiredBody', canContinue: false };
    case 'session_expired': return { titleKey: 'session.loginRequiredTitle', bodyKey: 'session.expiredBody', canContinue: true };
    case 'payment_email_confirmed_elsewhere': return { titleKey: 'session.loginRequiredTitle', bodyKey: 'session.paymentEmailConfirmedBody', canContinue: false };
    default: return { titleKey: 'session.loginRequiredTitle', bodyKey: 'session.loginRequiredBody', canContinue: true };
  }
}

/** The guest-merge notice of an error: its text key and its actions. */
export interface MergeNotice { key: string; actions: string[] }
export function mergeNotice(e: AppError): MergeNotice | undefined {
  if (e.code !== 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE') return undefined;
  return e.reason === 'checkout_open' ? { key: 'guestCheckout.checkoutOpen', actions: [] } : { key: 'guestCheckout.purchaseExists', actions: ['bindOtherEmail', 'contactSupport'] };
}

export interface CodeFormState {
  email: string;
  code: string;
  sent: boolean;
  message: string;
  article: number | undefined;
  notice: MergeNotice | undefined;
  busy: boolean;
  cooldownUntil: number;
}

export interface CodeFormDeps {
  /** The login action: without a code it sends one, with a code it verifies. */
  login(email: string, code?: string): Promise<OTPCodeOutput | SessionOutput>;
  /** The verified code's session. */
  done(session: SessionOutput): void | Promise<void>;
  now(): number; // epoch milliseconds
  t: () => TextFn;
}

export class CodeForm {
  readonly store: Store<CodeFormState>;
  constructor(private readonly deps: CodeFormDeps, initialEmail = '') {
    this.store = new Store<CodeFormState>({ email: initialEmail, code: '', sent: false, message: '', article: undefined, notice: undefined, busy: false, cooldownUntil: 0 });
  }
  get state() { return this.store.get(); }

  /** Fills the e-mail once, while the field is still empty. */
  offerEmail(email: string) { if (email && !this.state.email) this.store.set({ email }); }
  setEmail(email: string) { this.store.set({ email }); }
  setCode(code: string) { this.store.set({ code }); }

  /** The button's text and whether it is disabled. */
  button(nowMs: number): { key: string; seconds?: number; disabled: boolean } {
    const s = this.state;
    const left = cooldownSeconds(s.cooldownUntil, nowMs);
    const typed = s.code.trim() !== '';
    const disabled = s.busy || (!typed && left > 0);
    if (typed) return { key: 'login.verifyBind', disabled };
    if (left > 0) return { key: 'login.resendIn', seconds: left, disabled };
    return { key: s.sent ? 'login.resend' : 'login.sendCode', disabled };
  }

  /** The bind action of the notice: empties the form. */
  reset() { this.store.set({ notice: undefined, email: '', code: '', sent: false, message: '', cooldownUntil: 0, article: undefined }); }

  async submit(): Promise<void> {
    const s = this.state;
    if (s.busy) return;
    const code = s.code.trim();
    const email = s.email.trim();
    if (!code && cooldownSeconds(s.cooldownUntil, this.deps.now()) > 0) return;
    this.store.set({ busy: true, article: undefined, notice: undefined });
    try {
      if (!code) {
        const answer = await this.deps.login(email) as OTPCodeOutput | undefined;
        this.store.set({ sent: true, message: this.deps.t()('login.codeSent'), cooldownUntil: cooldownEnd(answer?.resendAfter, this.deps.now()) });
      } else {
        const answer = await this.deps.login(email, code) as SessionOutput;
        this.store.set({ message: '' });
        await this.deps.done(answer);
      }
    } catch (failure) {
      this.failed(normalizeError(failure), !!code);
    } finally {
      this.store.set({ busy: false });
    }
  }

  private failed(e: AppError, verifying: boolean) {
    const t = this.deps.t();
    const patch: Partial<CodeFormState> = { article: helpArticle(e, 'otp'), notice: mergeNotice(e) };
    if (e.kind === 'rate_limited') {
      const seconds = e.retryAfter > 0 ? e.retryAfter : 30;
      patch.cooldownUntil = this.deps.now() + seconds * 1000;
      patch.message = verifying || e.retryAfter > 0 ? t('toast.rateLimited', { seconds }) : t('error.rateLimited');
    } else if (verifying && e.kind === 'otp_invalid') patch.message = t('login.invalidCode');
    else if (e.kind === 'validation') patch.message = t('login.failed');
    else {
      const text = errorText(e, t);
      patch.message = text === t('error.generic') ? t('login.failed') : text;
    }
    this.store.set(patch);
  }
}
