import { describe, expect, it } from 'vitest';
import { AppError } from '../src/lib/apperror';
import { NetworkNotices, type NetworkStatus } from '../src/lib/notices';
import { errorText, helpArticle, launchToastKey, networkBody } from '../src/lib/errors';
import { bindTexts } from '../src/lib/i18n';

const net = (code: string, extra: Record<string, unknown> = {}) => new AppError({ kind: 'network', message: 'x', networkCode: code, ...extra });

function harness(statuses: NetworkStatus[] = [], validate: boolean[] = []) {
  let now = 1_000_000;
  const reports: unknown[][] = [];
  const changes: (string | undefined)[] = [];
  const n = new NetworkNotices({
    now: () => now,
    getNetworkStatus: async () => statuses.shift() ?? { available: true },
    validateNetworkRecovery: async () => validate.shift() ?? false,
    reportNetworkError: async (...a) => { reports.push(a); },
    onChange: (notice) => changes.push(notice?.code),
  });
  return { n, reports, changes, advance: (ms: number) => { now += ms; }, setNow: (v: number) => { now = v; } };
}

describe('presenting network failures', () => {
  it.each([
    ['page_navigation', 'N3', false], ['background_refresh', 'N2', false], ['prefetch', 'N4', false], ['latency_probe', 'N3', false],
    ['network_path_change', 'N2', false], ['page_navigation', 'N1', true], ['background_refresh', 'T1', true], ['retry', 'N3', true], [undefined, 'N2', true],
  ] as const)('trigger %s with %s shows: %s', (trigger, code, shows) => {
    const { n } = harness();
    expect(n.present(net(code), { trigger })).toBe(true);
    expect(n.notice?.code).toBe(shows ? code : undefined);
  });

  it('a suppressed N2 is reported as not shown from the background', () => {
    const { n, reports } = harness();
    n.present(net('N2'), { trigger: 'background_refresh' });
    expect(reports).toEqual([['N2', 'background_refresh', false, 'background_source']]);
  });

  it('a tab-visit refresh failing with N1 shows and reports it', () => {
    const { n, reports } = harness();
    n.present(net('N1'), { trigger: 'page_navigation' });
    expect(n.displayed).toBe(true);
    expect(reports).toEqual([['N1', 'page_navigation', true, '']]);
  });

  it('the same N1 twice within 10 s is reported once; after 10 s again', () => {
    const { n, reports, advance } = harness();
    n.present(net('N1'));
    advance(9_999);
    n.present(net('N1'));
    expect(reports).toHaveLength(1);
    advance(1);
    n.present(net('N1'));
    expect(reports).toHaveLength(2);
  });

  it('a failure without a presentable code is no network error', () => {
    const { n } = harness();
    expect(n.present(net('S1'))).toBe(false);
    expect(n.present(new Error('plain'))).toBe(false);
    expect(n.notice).toBeUndefined();
  });

  it.each([
    [undefined, false, 'retry'], [undefined, true, 'user_connect'], ['bootstrap', true, 'bootstrap'],
  ] as const)('trigger given %s, connection %s reports %s', (trigger, connection, want) => {
    const { n, reports } = harness();
    n.present(net('N2'), { trigger, connection });
    expect(reports[0][1]).toBe(want);
  });
});

describe('clearing', () => {
  it('an N2 notice survives an unrelated success and clears when its own retry succeeds', async () => {
    const { n } = harness([{ available: true }], [true]);
    let retried = 0;
    n.present(net('N2'), { retry: () => { retried++; n.clear(); } });
    n.clear();
    expect(n.notice?.code).toBe('N2');
    await n.watchRound();
    expect(retried).toBe(1);
    expect(n.notice).toBeUndefined();
  });

  it('other notices clear at once; a connection notice clears when connected', () => {
    const { n } = harness();
    n.present(net('N3'));
    n.clear();
    expect(n.notice).toBeUndefined();
    n.present(net('N4'), { connection: true });
    n.connectionStateChanged('connected');
    expect(n.notice).toBeUndefined();
    n.present(net('N2'), { connection: true });
    n.connectionStateChanged('connected');
    expect(n.notice?.code).toBe('N2');
    n.forget();
    expect(n.notice).toBeUndefined();
  });

  it('dismissing hides the notice but the watch keeps it', () => {
    const { n } = harness();
    n.present(net('N3'));
    n.dismiss();
    expect([n.displayed, n.notice?.code]).toEqual([false, 'N3']);
  });
});

describe('recovery watch', () => {
  it('V2 status replaces an N3 notice with a connection V2 notice', async () => {
    const { n } = harness([{ available: false, code: 'V2' }]);
    n.present(net('N3'), { retry: () => undefined });
    await n.watchRound();
    expect(n.notice).toEqual({ code: 'V2', connection: true, authRequired: false });
  });

  it('V2 clears when the network is available again', async () => {
    const { n } = harness([{ available: true }]);
    n.present(net('V2'), { connection: true });
    await n.watchRound();
    expect(n.notice).toBeUndefined();
  });

  it('N3 retries automatically only after 30 s, with the restored trigger', async () => {
    const statuses: NetworkStatus[] = [];
    const { n, advance, reports } = harness(statuses);
    let runs = 0;
    const retry = () => { runs++; n.present(net('N1')); };
    n.present(net('N3'), { retry });
    statuses.push({ available: true, code: 'N3' });
    await n.watchRound();
    expect(runs).toBe(0);
    advance(30_000);
    statuses.push({ available: true, code: 'N3' });
    await n.watchRound();
    expect(runs).toBe(1);
    expect(reports.at(-1)).toEqual(['N1', 'network_restored', true, '']);
  });

  it('T1 retries at once on a clock change and clears when the status is clean', async () => {
    const statuses: NetworkStatus[] = [];
    const { n, advance, setNow } = harness(statuses);
    let runs = 0;
    n.present(net('T1'), { retry: () => { runs++; } });
    advance(1_000);
    statuses.push({ available: true, code: 'T1' });
    await n.watchRound();
    expect(runs).toBe(0);
    // The wall clock was corrected (backwards by an hour); the device reports the change.
    setNow(1_000_000 - 3_600_000);
    statuses.push({ available: true, code: 'T1', clockChanged: true });
    await n.watchRound();
    expect(runs).toBe(1);
    expect(n.notice?.code).toBe('T1');
    statuses.push({ available: true, recovered: true });
    await n.watchRound();
    expect(runs).toBe(2);
    expect(n.notice).toBeUndefined();
  });

  it('a notice without a retry action is simply cleared on recovery', async () => {
    const { n } = harness([], [true]);
    n.present(net('N1'));
    await n.watchRound();
    expect(n.notice).toBeUndefined();
  });

  it('rounds never overlap', async () => {
    let calls = 0;
    let release!: () => void;
    const n = new NetworkNotices({
      now: () => 0, validateNetworkRecovery: async () => false, reportNetworkError: async () => undefined, onChange: () => undefined,
      getNetworkStatus: () => { calls++; return new Promise((r) => { release = () => r({ available: true }); }); },
    });
    const a = n.watchRound();
    await n.watchRound();
    release();
    await a;
    expect(calls).toBe(1);
  });
});

describe('error texts and help articles', () => {
  const t = bindTexts('en');
  it.each([
    [{ kind: 'internal', code: 'LOCAL_SERVICE_UNAVAILABLE' }, 'Background service is not running'],
    [{ kind: 'x', code: 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE', reason: 'checkout_open' }, 'A payment is still open on another account. Finish or cancel it first.'],
    [{ kind: 'network', networkCode: 'N4' }, 'Slow connection The request timed out on this network. Try again or switch networks.'],
    [{ kind: 'sandbox_permission', message: 'network-manager' }, 'Sandbox permission missing: network-manager'],
    [{ kind: 'rate_limited', retryAfter: 0 }, 'Too many attempts. Try again later.'],
    [{ kind: 'rate_limited', retryAfter: 9 }, 'Too many attempts. Try again in 9s.'],
    [{ kind: 'service_unavailable' }, 'Network unavailable. Check your connection and retry.'],
    [{ kind: 'session_invalid' }, "Your login expired. Sign in again or continue with this device's account."],
    [{ kind: 'traffic_exceeded' }, 'Traffic is used up. Upgrade or contact support'],
    [{ kind: 'maintenance' }, 'Service maintenance in progress. Please try again later.'],
    [{ kind: 'not_implemented' }, 'Checkout is unavailable right now'],
    [{ kind: 'weird' }, 'Something went wrong. Try again later.'],
  ])('%j', (rec, want) => expect(errorText(new AppError(rec), t)).toBe(want));

  it.each([
    [{ kind: 'x', code: 'LOCAL_SERVICE_UNAVAILABLE', networkCode: 'N1' }, undefined, 59],
    [{ kind: 'network', networkCode: 'V2' }, undefined, 44], [{ kind: 'network', networkCode: 'A1' }, undefined, 59],
    [{ kind: 'network', networkCode: 'N3' }, undefined, 43], [{ kind: 'network', networkCode: 'T1' }, 'connect', undefined],
    [{ kind: 'otp_invalid' }, undefined, 28], [{ kind: 'login_required' }, undefined, 31], [{ kind: 'device_limit_exceeded' }, undefined, 37],
    [{ kind: 'node_offline' }, undefined, 47], [{ kind: 'upgrade_required' }, undefined, 49], [{ kind: 'probe_failed' }, undefined, 44],
    [{ kind: 'traffic_exceeded' }, undefined, 61], [{ kind: 'forced_update' }, undefined, 109], [{ kind: 'maintenance' }, undefined, 110],
    [{ kind: 'rate_limited' }, 'otp', 27], [{ kind: 'rate_limited' }, undefined, undefined], [{ kind: 'internal' }, 'connect', 43],
    [{ kind: 'server_error' }, undefined, undefined], [{ kind: 'other' }, 'connect', undefined],
  ] as const)('%j in %s gives %s', (rec, ctx, want) => expect(helpArticle(new AppError(rec as any), ctx)).toBe(want));

  it('network body and launch toasts', () => {
    expect(networkBody(new AppError({ kind: 'x' }), t)).toBe('Something went wrong. Try again later.');
    expect(launchToastKey(new AppError({ kind: 'traffic_exceeded' }), true)).toBe('toast.trafficExhausted');
    expect(launchToastKey(new AppError({ kind: 'traffic_exceeded' }), false)).toBe('toast.sharedOnlyPrompt');
    expect(launchToastKey(new AppError({ kind: 'access_denied', reason: 'shared_only' }), true)).toBe('toast.sharedOnlyPrompt');
    expect(launchToastKey(new AppError({ kind: 'access_denied', reason: 'locked' }), true)).toBe('toast.accessDenied');
    expect(launchToastKey(new AppError({ kind: 'node_offline' }), true)).toBeUndefined();
  });
});
