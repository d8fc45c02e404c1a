import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { AppError, normalizeError } from '../src/lib/apperror';
import { Backend } from '../src/lib/backend';
import { CallFailure, createShellRuntime, withEarlyCalls, type Runtime } from '../src/lib/runtime';
import { Methods } from '../src/generated/methods';

const fixtures = JSON.parse(readFileSync(new URL('../../tests/data/bridge/decoder-cases.json', import.meta.url), 'utf8'));

function failureOf(f: { text?: string; value?: unknown; cause?: unknown }): unknown {
  if ('value' in f) return f.value;
  const e = new CallFailure(f.text ?? '');
  if (f.cause !== undefined) (e as { cause?: unknown }).cause = f.cause;
  return e;
}

describe('failure decoder (shared fixtures)', () => {
  it.each(fixtures.cases.map((c: any) => [c.name, c]))('%s', (_n, c: any) => {
    const err = normalizeError(failureOf(c.failure));
    expect(err).toBeInstanceOf(AppError);
    expect(err.name).toBe('AppError');
    expect(err.kind).toBe(c.expect.kind);
    expect(err.message).toBe(c.expect.message);
    expect(err.networkCode).toBe(c.expect.networkCode);
    for (const k of ['code', 'reason', 'retryAfter', 'triedNodes'] as const) {
      if (k in c.expect) expect(err[k]).toBe(c.expect[k]);
    }
    expect(normalizeError(err)).toBe(err);
  });

  it('fills the defaults of a bare record', () => {
    const e = new AppError({});
    expect([e.kind, e.status, e.code, e.retryAfter, e.deviceLimit, e.upgradePrompt, e.networkCode, e.message])
      .toEqual(['unknown', 0, '', 0, 0, false, undefined, 'unknown']);
  });
});

function fakeRuntime(answers: Record<string, unknown>) {
  const calls: { name: string; args: unknown[] }[] = [];
  const byId = new Map(Object.entries(Methods).map(([n, m]) => [m.id, n]));
  const rt: Runtime = {
    async call(id, args) {
      const name = byId.get(id)!;
      calls.push({ name, args });
      const a = answers[name];
      if (a instanceof Error) throw a;
      return a ?? null;
    },
    emit() {}, on: () => () => {}, openURL() {},
  };
  return { rt, calls };
}

describe('wrapper operations', () => {
  (globalThis as any).window ??= globalThis;
  (globalThis as any).document ??= {};

  it.each([
    ['await without attempt', (b: Backend) => b.awaitCheckoutConfirmation(), 'AwaitCheckoutConfirmation', []],
    ['await with attempt 0', (b: Backend) => b.awaitCheckoutConfirmation(0), 'AwaitCheckoutAttemptConfirmation', [0]],
    ['dismiss with attempt 0', (b: Backend) => b.dismissCheckout(0), 'DismissCheckoutAttempt', [0]],
    ['stop tunnel default reason', (b: Backend) => b.stopTunnel(), 'StopTunnel', ['user']],
    ['load servers default trigger', (b: Backend) => b.loadServers(true, false), 'LoadServersFrom', [true, false, '']],
    ['report network error default reason', (b: Backend) => b.reportNetworkError('N1', 'retry', true), 'ReportNetworkError', ['N1', 'retry', true, '']],
    ['notifications default cursor', (b: Backend) => b.getNotifications(), 'GetNotifications', ['']],
    ['plans with retry', (b: Backend) => b.getSubscriptionPlans(true), 'RetrySubscriptionPlans', []],
  ])('%s', async (_n, op, method, args) => {
    const { rt, calls } = fakeRuntime({});
    await op(new Backend(rt));
    expect(calls.at(-1)).toEqual({ name: method, args });
  });

  it.each([
    ['TakeDeepLinks', (b: Backend) => b.takeDeepLinks()],
    ['GetSubscriptionPlans', (b: Backend) => b.getSubscriptionPlans()],
    ['GetRoutingTemplates', (b: Backend) => b.getRoutingTemplates()],
  ])('%s answering null gives an empty list', async (_n, op) => {
    const { rt } = fakeRuntime({});
    expect(await op(new Backend(rt))).toEqual([]);
  });

  it('dedicated lists default to empty lists', async () => {
    const { rt } = fakeRuntime({ GetDedicatedNodes: { quota: 1 } });
    expect(await new Backend(rt).getDedicatedNodes()).toEqual({ quota: 1, nodes: [] });
  });

  it('upload diagnostics tracks the feature first and ignores its failure', async () => {
    const { rt, calls } = fakeRuntime({ TrackFeatureUse: new CallFailure('{"kind":"internal"}') });
    await new Backend(rt).uploadDiagnostics('user', 'f1');
    expect(calls.map((c) => c.name)).toEqual(['TrackFeatureUse', 'UploadDiagnostics']);
    expect(calls[1].args).toEqual(['user', 'f1', '']);
  });

  it('failures reach the caller as AppError', async () => {
    const { rt } = fakeRuntime({ ConnectNode: new CallFailure('{"kind":"RuntimeError","message":"x","cause":{"kind":"node_offline","message":"off"}}') });
    await expect(new Backend(rt).connectNode('a')).rejects.toMatchObject({ name: 'AppError', kind: 'node_offline' });
  });
});

describe('method identifiers', () => {
  it('match FNV-1a of the qualified name', () => {
    // Known vector computed independently for the package path of the desktop package.
    const fnv = (s: string) => { let h = 2166136261; for (const b of new TextEncoder().encode(s)) { h ^= b; h = Math.imul(h, 16777619) >>> 0; } return h; };
    expect(fnv('')).toBe(2166136261);
    expect(fnv('a')).toBe(0xe40c292c);
    expect(Methods.ConnectNode.id).toBe(fnv('tavro-win/internal/desktop.App.ConnectNode'));
    expect(new Set(Object.values(Methods).map((m) => m.id)).size).toBe(Object.keys(Methods).length);
    expect('ServiceShutdown' in Methods).toBe(false);
  });
});

describe('shared method identifier vectors', () => {
  const { vectors } = JSON.parse(readFileSync(new URL('../../tests/data/bridge/method-ids.json', import.meta.url), 'utf8'));
  it.each(vectors.filter((v: any) => v.name).map((v: any) => [v.name, v]))('%s', (name, v: any) => {
    expect((Methods as any)[name].id).toBe(v.id);
  });
});

describe('early boot calls', () => {
  // A runtime whose answers are numbered by call; fail names ids that fail.
  function counting(fail: number[] = []) {
    const sent: { id: number; args: unknown[] }[] = [];
    const runtime: Runtime = {
      call: async (id, args) => {
        sent.push({ id, args });
        if (fail.includes(id)) throw new CallFailure(JSON.stringify({ kind: 'RuntimeError', cause: { kind: 'internal' } }));
        return `${id}#${sent.length}`;
      },
      emit: () => undefined, on: () => () => undefined, openURL: () => undefined,
    };
    return { sent, runtime };
  }

  it('sends at once and hands each answer to the first later call only', async () => {
    const { sent, runtime } = counting();
    const early = withEarlyCalls(runtime, [1, 2]);
    expect(sent.map((s) => s.id)).toEqual([1, 2]);
    expect(await early.call(2, [])).toBe('2#2');
    expect(await early.call(1, [])).toBe('1#1');
    expect(sent.length).toBe(2);
    // A second call, and a call with arguments, go to the shell.
    expect(await early.call(1, [])).toBe('1#3');
    expect(await early.call(2, ['x'])).toBe('2#4');
    expect(sent.at(-1)).toEqual({ id: 2, args: ['x'] });
  });

  it('a failed early call fails the call that takes it, and nothing before', async () => {
    const { runtime } = counting([7]);
    const early = withEarlyCalls(runtime, [7]);
    await new Promise((r) => setTimeout(r, 0));
    await expect(early.call(7, [])).rejects.toBeInstanceOf(CallFailure);
    await expect(early.call(7, [])).rejects.toBeInstanceOf(CallFailure);
  });
});

describe('following early calls', () => {
  // A runtime whose calls wait until the test answers them by id.
  function held() {
    const sent: number[] = [];
    const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
    const runtime: Runtime = {
      call: (id) => new Promise((resolve, reject) => { sent.push(id); pending.set(id, { resolve, reject }); }),
      emit: () => undefined, on: () => () => undefined, openURL: () => undefined,
    };
    const settle = async (id: number, ok: boolean) => {
      const p = pending.get(id)!;
      pending.delete(id);
      if (ok) p.resolve(`${id}!`); else p.reject(new CallFailure(JSON.stringify({ kind: 'RuntimeError', cause: { kind: 'internal' } })));
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return { sent, runtime, settle };
  }

  it('leaves once the calls it follows have answered or settled, and the later call takes its answer', async () => {
    const { sent, runtime, settle } = held();
    const early = withEarlyCalls(runtime, [1, 2], [{ id: 3, after: [1], settled: [2] }]);
    expect(sent).toEqual([1, 2]);
    await settle(1, true);
    expect(sent).toEqual([1, 2]);
    await settle(2, false); // a failure of a settled call lets it leave
    expect(sent).toEqual([1, 2, 3]);
    const taken = early.call(3, []);
    await settle(3, true);
    expect(await taken).toBe('3!');
    expect(sent).toEqual([1, 2, 3]);
  });

  it('does not leave when a call it follows fails, unless it was asked for meanwhile', async () => {
    const cases = [{ askedFirst: false }, { askedFirst: true }];
    for (const { askedFirst } of cases) {
      const { sent, runtime, settle } = held();
      const early = withEarlyCalls(runtime, [1], [{ id: 3, after: [1] }]);
      const asked = askedFirst ? early.call(3, []) : undefined;
      await settle(1, false);
      if (!askedFirst) {
        expect(sent).toEqual([1]);
        const later = early.call(3, []);
        expect(sent).toEqual([1, 3]);
        await settle(3, true);
        expect(await later).toBe('3!');
      } else {
        expect(sent).toEqual([1, 3]);
        await settle(3, true);
        expect(await asked).toBe('3!');
      }
    }
  });
});

describe('gathered calls', () => {
  afterEach(() => vi.unstubAllGlobals());
  // The shell's scheme as the page's fetch sees it: /call answers one call,
  // /calls a list of {status, body} in order; answer decides each call's reply.
  function shell(answer: (id: number, args: unknown[]) => { status: number; body: string }) {
    const requests: { url: string; body: any }[] = []; // eslint-disable-line @typescript-eslint/no-explicit-any
    vi.stubGlobal('window', {});
    vi.stubGlobal('document', {});
    vi.stubGlobal('location', { protocol: 'zelmar-ui:' });
    vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
      const body = JSON.parse(init.body);
      requests.push({ url, body });
      const reply = url.endsWith('/calls')
        ? { status: 200, body: JSON.stringify(body.calls.map((c: { id: number; args: unknown[] }) => answer(c.id, c.args))) }
        : answer(body.id, body.args);
      return { status: reply.status, text: async () => reply.body };
    });
    return requests;
  }
  const failure = JSON.stringify({ message: 'x', cause: { kind: 'network', message: 'offline' }, kind: 'RuntimeError' });

  it('calls made inside one gathering leave as one request and each answers on its own', async () => {
    const requests = shell((id, args) => (id === 2 ? { status: 500, body: failure } : { status: 200, body: JSON.stringify({ id, args }) }));
    const runtime = createShellRuntime();
    const [a, b, c] = runtime.gather!(() => [runtime.call(1, []), runtime.call(2, []), runtime.call(3, ['n'])]);
    expect(await a).toEqual({ id: 1, args: [] });
    await expect(b).rejects.toEqual(new CallFailure(failure));
    expect(await c).toEqual({ id: 3, args: ['n'] });
    expect(requests).toEqual([{ url: 'zelmar-ui://app/calls', body: { calls: [{ id: 1, args: [] }, { id: 2, args: [] }, { id: 3, args: ['n'] }] } }]);
    // Outside a gathering, and a gathering of one, a call is a plain call.
    expect(await runtime.call(4, [])).toEqual({ id: 4, args: [] });
    const [d] = runtime.gather!(() => [runtime.call(5, [])]);
    expect(await d).toEqual({ id: 5, args: [] });
    expect(requests.slice(1).map((r) => r.url)).toEqual(['zelmar-ui://app/call', 'zelmar-ui://app/call']);
  });

  it('a refused gathering fails every call in it with the shell\'s record', async () => {
    const requests = shell(() => ({ status: 200, body: 'null' }));
    vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
      requests.push({ url, body: JSON.parse(init.body) });
      return { status: 400, text: async () => '{"kind":"TypeError","message":"malformed bridge call"}' };
    });
    const runtime = createShellRuntime();
    const calls = runtime.gather!(() => [runtime.call(1, []), runtime.call(2, [])]);
    for (const c of calls) await expect(c).rejects.toEqual(new CallFailure('{"kind":"TypeError","message":"malformed bridge call"}'));
    expect(requests).toHaveLength(1);
  });

  it('the wrapper gathers through the early-call runtime, and a runtime without gathering just runs', async () => {
    const requests = shell((id) => ({ status: 200, body: String(id) }));
    const backend = new Backend(withEarlyCalls(createShellRuntime(), []));
    const [x, y] = backend.together(() => [backend.getRecoveryStatus(), backend.getConnectProgress()]);
    expect([await x, await y]).toEqual([Methods.GetRecoveryStatus.id, Methods.GetConnectProgress.id]);
    expect(requests.map((r) => r.url)).toEqual(['zelmar-ui://app/calls']);
    const plain = new Backend({ call: async (id) => id, emit: () => undefined, on: () => () => undefined, openURL: () => undefined });
    expect(await plain.together(() => plain.getAppInfo())).toBe(Methods.GetAppInfo.id);
  });
});
