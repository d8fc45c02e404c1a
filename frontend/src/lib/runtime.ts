// The page's side of the shell's page runtime: calls by method identifier,
// named events in both directions and opening addresses in the browser.
import { AppError } from './apperror';

export interface Runtime {
  call(id: number, args: unknown[]): Promise<unknown>;
  emit(name: string, data?: unknown): void;
  on(name: string, callback: (event: { name: string; data: unknown }) => void): () => void;
  openURL(url: string): void;
}

/** A failed call: its message is the body the shell answered (the call-error record's JSON). */
export class CallFailure extends Error {}

export const CALL_URL = 'zelmar-ui://app/call';
export const EVENT_HANDLER = 'zelmarEvent';

type Listener = (event: { name: string; data: unknown }) => void;

interface WebkitHost {
  webkit?: { messageHandlers?: Record<string, { postMessage(m: unknown): void } | undefined> };
  __zelmarEmit?: (name: string, data: unknown) => void;
}

function callURL(): string {
  // Inside the shell the page is served from zelmar-ui://app/; a page served over
  // http (development and the browser tests) talks to its own origin's /call.
  return typeof location !== 'undefined' && location.protocol !== 'zelmar-ui:' ? '/call' : CALL_URL;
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
  return {
    async call(id, args) {
      if (typeof window === 'undefined' || typeof document === 'undefined') {
        throw new AppError({ kind: 'internal', message: 'the shell page runtime is unavailable' });
      }
      const res = await fetch(callURL(), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, args }),
      });
      const body = await res.text();
      if (res.status !== 200) throw new CallFailure(body || `call failed with status ${res.status}`);
      return body.trim() === '' ? null : JSON.parse(body);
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
 * Sends the given argument-less calls at once; the first later call of each
 * takes that answer (or failure), and every other call goes to the shell as
 * usual.
 */
export function withEarlyCalls(runtime: Runtime, ids: number[]): Runtime {
  const early = new Map<number, Promise<unknown>>();
  for (const id of ids) {
    const answer = runtime.call(id, []);
    answer.catch(() => undefined); // the failure belongs to the call that takes it
    early.set(id, answer);
  }
  return {
    call(id, args) {
      const answer = args.length === 0 ? early.get(id) : undefined;
      if (!answer) return runtime.call(id, args);
      early.delete(id);
      return answer;
    },
    emit: (name, data) => runtime.emit(name, data),
    on: (name, callback) => runtime.on(name, callback),
    openURL: (url) => runtime.openURL(url),
  };
}
