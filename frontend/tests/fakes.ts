// Test doubles: a scripted backend runtime and a manual clock.
import { Methods } from '../src/generated/methods';
import { Backend } from '../src/lib/backend';
import { CallFailure, type Runtime } from '../src/lib/runtime';
import type { Clock } from '../src/lib/frame/periodic';

export type Answer = unknown | ((...args: any[]) => unknown);

export const backendError = (record: Record<string, unknown>) =>
  new CallFailure(JSON.stringify({ message: JSON.stringify(record), cause: record, kind: 'RuntimeError' }));

export function scriptedBackend(answers: Record<string, Answer>) {
  (globalThis as any).window ??= globalThis;
  (globalThis as any).document ??= {};
  const byId = new Map(Object.entries(Methods).map(([n, m]) => [m.id, n]));
  const calls: { name: string; args: unknown[] }[] = [];
  const listeners = new Map<string, ((e: { name: string; data: unknown }) => void)[]>();
  const emitted: { name: string; data: unknown }[] = [];
  const runtime: Runtime = {
    async call(id, args) {
      const name = byId.get(id)!;
      calls.push({ name, args });
      const a = answers[name];
      const v = typeof a === 'function' ? await (a as (...x: unknown[]) => unknown)(...args) : a;
      if (v instanceof Error) throw v;
      return v ?? null;
    },
    emit(name, data) { emitted.push({ name, data }); },
    on(name, cb) { const l = listeners.get(name) ?? []; l.push(cb); listeners.set(name, l); return () => undefined; },
    openURL() {},
  };
  const fire = (name: string, data?: unknown) => (listeners.get(name) ?? []).forEach((l) => l({ name, data }));
  const count = (name: string) => calls.filter((c) => c.name === name).length;
  return { backend: new Backend(runtime), calls, count, fire, emitted };
}

export class FakeClock implements Clock {
  t = 0;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private next = 1;
  now() { return this.t; }
  setTimeout(fn: () => void, ms: number) { const id = this.next++; this.timers.push({ at: this.t + ms, fn, id }); return id; }
  clearTimeout(h: unknown) { this.timers = this.timers.filter((x) => x.id !== h); }
  pending() { return this.timers.length; }
  /** Advances time, running due timers in order and letting promises settle between them. */
  async advance(ms: number) {
    const end = this.t + ms;
    await flush();
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const due = this.timers[0];
      if (!due || due.at > end) break;
      this.timers.shift();
      this.t = due.at;
      due.fn();
      await flush();
    }
    this.t = end;
    await flush();
  }
}

export async function flush() {
  for (let i = 0; i < 30; i++) await new Promise<void>((r) => queueMicrotask(r));
}
