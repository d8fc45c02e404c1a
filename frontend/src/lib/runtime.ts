// The page's side of the shell's page runtime: calls by method identifier,
// named events in both directions and opening addresses in the browser.
import { AppError } from './apperror';

export interface Runtime {
  call(id: number, args: unknown[]): Promise<unknown>;
  /** Runs fn; the calls it makes before it returns leave together, as one request, and are answered together. */
  gather?<T>(fn: () => T): T;
  emit(name: string, data?: unknown): void;
  on(name: string, callback: (event: { name: string; data: unknown }) => void): () => void;
  openURL(url: string): void;
}

/** A failed call: its message is the body the shell answered (the call-error record's JSON). */
export class CallFailure extends Error {}

export const CALL_URL = 'zelmar-ui://app/call';
export const CALLS_URL = 'zelmar-ui://app/calls';
export const EVENT_HANDLER = 'zelmarEvent';

type Listener = (event: { name: string; data: unknown }) => void;

interface WebkitHost {
  webkit?: { messageHandlers?: Record<string, { postMessage(m: unknown): void } | undefined> };
  __zelmarEmit?: (name: string, data: unknown) => void;
}

function callURL(batch = false): string {
  // Inside the shell the page is served from zelmar-ui://app/; a page served over
  // http (development and the browser tests) talks to its own origin's /call.
  const own = typeof location !== 'undefined' && location.protocol !== 'zelmar-ui:';
  if (batch) return own ? '/calls' : CALLS_URL;
  return own ? '/call' : CALL_URL;
}

interface Gathered {
  id: number;
  args: unknown[];
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

/** The answer of one call from its status and body text. */
function answerOf(status: number, body: string): unknown {
  if (status !== 200) throw new CallFailure(body || `call failed with status ${status}`);
  return body.trim() === '' ? null : JSON.parse(body);
}

async function post(url: string, payload: unknown): Promise<{ status: number; body: string }> {
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(payload) });
  return { status: res.status, body: await res.text() };
}

/** Sends gathered calls: one alone as a plain call, several as one request whose answer lists theirs in order. */
async function sendGathered(calls: Gathered[]) {
  if (calls.length === 1) {
    const [c] = calls;
    try {
      const { status, body } = await post(callURL(), { id: c.id, args: c.args });
      c.resolve(answerOf(status, body));
    } catch (e) {
      c.reject(e);
    }
    return;
  }
  let answers: { status: number; body: string }[];
  try {
    const reply = await post(callURL(true), { calls: calls.map((c) => ({ id: c.id, args: c.args })) });
    if (reply.status !== 200) throw new CallFailure(reply.body || `call failed with status ${reply.status}`);
    answers = JSON.parse(reply.body);
    if (!Array.isArray(answers) || answers.length !== calls.length) throw new CallFailure('malformed answer to gathered calls');
  } catch (e) {
    for (const c of calls) c.reject(e);
    return;
  }
  calls.forEach((c, i) => {
    try { c.resolve(answerOf(Number(answers[i]?.status), String(answers[i]?.body ?? ''))); } catch (e) { c.reject(e); }
  });
}

export function createShellRuntime(): Runtime {
  const listeners = new Map<string, Set<Listener>>();
  const host = (typeof window !== 'undefined' ? window : undefined) as (Window & WebkitHost) | undefined;
  if (host) {
    host.__zelmarEmit = (name: string, data: unknown) => {
      for (const l of [...(listeners.get(name) ?? [])]) {
        try {
          l({ name, data });
        } catch (e) {
          console.error('event listener failed', name, e);
        }
      }
    };
  }
  let gathering: Gathered[] | undefined;
  return {
    async call(id, args) {
      if (typeof window === 'undefined' || typeof document === 'undefined') {
        throw new AppError({ kind: 'internal', message: 'the shell page runtime is unavailable' });
      }
      if (gathering) return new Promise((resolve, reject) => gathering!.push({ id, args, resolve, reject }));
      const { status, body } = await post(callURL(), { id, args });
      return answerOf(status, body);
    },
    gather(fn) {
      if (gathering) return fn(); // already inside a gathering: its calls join that one
      gathering = [];
      try {
        return fn();
      } finally {
        const calls = gathering;
        gathering = undefined;
        if (calls.length) void sendGathered(calls);
      }
    },
    emit(name, data = null) {
      const handler = host?.webkit?.messageHandlers?.[EVENT_HANDLER];
      if (handler) handler.postMessage({ name, data });
    },
    on(name, callback) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(callback);
      return () => set!.delete(callback);
    },
    openURL(url) {
      if (typeof window !== 'undefined') window.open(url, '_blank', 'noopener');
    },
  };
}

/**
 * An argument-less call that leaves as soon as the calls it follows allow:
 * once every call of `after` has answered and every call of `settled` has
 * answered or failed. When one of `after` fails it does not leave at all,
 * unless the page has asked for it by then.
 */
export interface FollowingCall {
  id: number;
  after: number[];
  settled?: number[];
}

/**
 * Sends the given argument-less calls at once, and each following call once
 * the calls it follows allow; the first later call of each takes that answer
 * (or failure), and every other call goes to the shell as usual.
 */
export function withEarlyCalls(runtime: Runtime, ids: number[], following: FollowingCall[] = []): Runtime {
  const early = new Map<number, Promise<unknown>>();
  for (const id of ids) {
    const answer = runtime.call(id, []);
    answer.catch(() => undefined); // the failure belongs to the call that takes it
    early.set(id, answer);
  }
  const taken = new Set<number>();
  for (const f of following) {
    const gates = [...f.after.map((id) => early.get(id) ?? Promise.resolve()),
      ...(f.settled ?? []).map((id) => (early.get(id) ?? Promise.resolve()).catch(() => undefined))];
    const answer = Promise.all(gates).then(() => runtime.call(f.id, []), () => {
      if (taken.has(f.id)) return runtime.call(f.id, []);
      early.delete(f.id);
      return undefined;
    });
    answer.catch(() => undefined);
    early.set(f.id, answer);
  }
  return {
    call(id, args) {
      const answer = args.length === 0 ? early.get(id) : undefined;
      if (!answer) return runtime.call(id, args);
      early.delete(id);
      taken.add(id);
      return answer;
    },
    gather: (fn) => (runtime.gather ? runtime.gather(fn) : fn()),
    emit: (name, data) => runtime.emit(name, data),
    on: (name, callback) => runtime.on(name, callback),
    openURL: (url) => runtime.openURL(url),
  };
}
