// The network notice: which failures become a banner, the 10-second repeat
// guard per code, and the recovery watch with its automatic retries.
import { AppError, normalizeError, type NetworkCode } from './apperror';
import type { NetworkStatusOutput } from '../generated/records';

export interface Notice { code: NetworkCode; connection: boolean; authRequired: boolean }

/** The App's network status; the watch reads it member by member (a test may leave members out). */
export type NetworkStatus = Partial<NetworkStatusOutput>;

export interface NoticeDeps {
  now(): number;
  getNetworkStatus(): Promise<NetworkStatus>;
  validateNetworkRecovery(): Promise<boolean>;
  reportNetworkError(code: string, trigger: string, shown: boolean, reason: string): Promise<unknown>;
  onChange(notice: Notice | undefined, displayed: boolean): void;
}

export type RetryAction = () => Promise<unknown> | unknown;

const SUPPRESSED_TRIGGERS = new Set(['page_navigation', 'background_refresh', 'prefetch', 'latency_probe', 'network_path_change']);
const SUPPRESSIBLE_CODES = new Set(['N2', 'N3', 'N4']);
export const REPEAT_GUARD_MS = 10_000;
export const AUTO_RETRY_MS = 30_000;

/** The help article of a notice's own link. */
export function noticeArticle(code: NetworkCode): number | undefined {
  if (code === 'V2') return 44;
  if (code === 'A1') return 59;
  if (code === 'S2' || code === 'T1') return undefined;
  return 43;
}

export class NetworkNotices {
  notice: Notice | undefined;
  displayed = false;
  private retry: RetryAction | undefined;
  private lastShown = new Map<string, number>();
  private nextRetryAt = 0;
  private restoring = false;
  private ownN2Retry = false;
  private watching = false;

  constructor(private readonly deps: NoticeDeps) {}

  /** Whether a retry after the network came back is running. */
  get restoringNow() { return this.restoring; }

  private changed() { this.deps.onChange(this.notice, this.displayed); }

  /** Presents a failure; answers whether it was a network error. */
  present(failure: unknown, opts: { connection?: boolean; retry?: RetryAction; trigger?: string } = {}): boolean {
    const err = normalizeError(failure);
    const code = err.networkCode;
    if (!code) return false;
    const trigger = opts.trigger || (this.restoring ? 'network_restored' : opts.connection ? 'user_connect' : 'retry');
    if (SUPPRESSED_TRIGGERS.has(trigger) && SUPPRESSIBLE_CODES.has(code)) {
      if (code === 'N2') this.deps.reportNetworkError('N2', trigger, false, 'background_source').catch(() => undefined);
      return true;
    }
    if (opts.retry) this.retry = opts.retry;
    const now = this.deps.now();
    if (this.notice?.code !== code) this.nextRetryAt = now + AUTO_RETRY_MS;
    this.notice = { code, connection: !!opts.connection, authRequired: err.authRequired };
    const last = this.lastShown.get(code);
    if (last !== undefined && now - last < REPEAT_GUARD_MS && now >= last) {
      this.changed();
      return true;
    }
    this.lastShown.set(code, now);
    if (code === 'N1' || code === 'N2') this.deps.reportNetworkError(code, trigger, true, '').catch(() => undefined);
    this.displayed = true;
    this.changed();
    return true;
  }

  /** Clears after a success; an "N2" notice only while its own retry runs. */
  clear() {
    if (!this.notice) return;
    if (this.notice.code === 'N2' && !this.ownN2Retry) return;
    this.forget();
  }

  /** Clears without conditions (a user stop). */
  forget() {
    if (!this.notice && !this.retry) return;
    this.notice = undefined;
    this.retry = undefined;
    this.displayed = false;
    this.changed();
  }

  /** The user hides the banner; the watch keeps the code and retry action. */
  dismiss() {
    this.displayed = false;
    this.changed();
  }

  connectionStateChanged(state: string) {
    if (state === 'connected' && this.notice?.connection && this.notice.code !== 'V2' && this.notice.code !== 'N2') this.forget();
  }

  /** Runs the notice's retry action, e.g. from its retry button. */
  async runRetry() {
    const action = this.retry;
    if (action) await action();
  }

  /** One round of the recovery watch; a round is skipped while the previous one runs. */
  async watchRound(): Promise<void> {
    if (this.watching) return;
    this.watching = true;
    try {
      await this.round();
    } finally {
      this.watching = false;
    }
  }

  private async round() {
    let status: NetworkStatus;
    try {
      status = (await this.deps.getNetworkStatus()) ?? {};
    } catch {
      return;
    }
    if (status.code === 'V2') {
      if (this.notice?.code !== 'V2') this.present(new AppError({ kind: 'network', networkCode: 'V2' }), { connection: true });
      return;
    }
    const n = this.notice;
    let recovered: boolean;
    if (n && (n.code === 'N1' || n.code === 'N2')) {
      recovered = await this.deps.validateNetworkRecovery().then((v) => v === true, () => false);
    } else {
      recovered = !!status.available && !status.code && (!!status.recovered || n?.code === 'V2');
    }
    if (recovered) {
      if (!n) return;
      if (n.code === 'V2' || !this.retry) {
        this.forget();
        return;
      }
      await this.runMarked(n.code === 'N2');
      this.clockRule(n, status);
      return;
    }
    if (n && (n.code === 'N3' || n.code === 'T1')) {
      const now = this.deps.now();
      if (now >= this.nextRetryAt || (n.code === 'T1' && status.clockChanged)) {
        this.nextRetryAt = now + AUTO_RETRY_MS;
        await this.runMarked(false);
        this.clockRule(n, status);
      }
    }
  }

  private async runMarked(n2: boolean) {
    this.restoring = true;
    this.ownN2Retry = n2;
    try {
      await this.runRetry();
    } catch {
      // the action presents its own failure
    } finally {
      this.restoring = false;
      this.ownN2Retry = false;
    }
  }

  private clockRule(before: Notice, status: NetworkStatus) {
    if (before.code === 'T1' && this.notice?.code === 'T1' && status.available && !status.code) this.forget();
  }
}
