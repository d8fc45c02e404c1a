// A poll on the frame's clock.

export interface Clock {
  now(): number; // monotonic milliseconds
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

export const systemClock: Clock = {
  now: () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** The polls' one timer: rounds due at the same moment start together, in one task, so that the polls of one
 * period wake the page (and the shell) once between them. */
export class PollTimers {
  private due: { at: number; fn: () => void; cancelled?: boolean }[] = [];
  private handle: unknown;
  private armedAt = Infinity;
  constructor(private readonly clock: Clock) {}
  add(at: number, fn: () => void): unknown {
    const entry = { at, fn };
    let i = this.due.length;
    while (i > 0 && this.due[i - 1].at > at) i--; // in time order; equal times keep their order
    this.due.splice(i, 0, entry);
    this.arm();
    return entry;
  }
  cancel(entry: unknown) {
    const e = entry as { at: number; fn: () => void; cancelled?: boolean };
    e.cancelled = true; // also when it is due in the running batch
    const i = this.due.indexOf(e);
    if (i >= 0) this.due.splice(i, 1);
  }
  private arm() {
    const first = this.due[0];
    if (!first || first.at >= this.armedAt) return;
    if (this.handle !== undefined) this.clock.clearTimeout(this.handle);
    this.armedAt = first.at;
    this.handle = this.clock.setTimeout(() => this.fire(), Math.max(0, first.at - this.clock.now()));
  }
  private fire() {
    // Everything due by the moment the timer was set for runs now (a timer may come a little early).
    const upTo = Math.max(this.armedAt, this.clock.now());
    this.handle = undefined;
    this.armedAt = Infinity;
    let n = 0;
    while (n < this.due.length && this.due[n].at <= upTo) n++;
    const run = this.due.splice(0, n);
    for (const e of run) if (!e.cancelled) e.fn();
    this.arm();
  }
}

/** A poll: one round at a time; the next one is due a period after the previous one was, or a period after it
 * ended when it ran longer than that. Due times are whole milliseconds, so polls started together stay together. */
export class Periodic {
  private handle: unknown;
  private generation = 0;
  constructor(private readonly timers: PollTimers, private readonly clock: Clock, private readonly ms: number,
    private readonly round: () => Promise<void> | void) {}
  /** (Re)starts the poll; a round running now finishes but schedules nothing. */
  start(initialDelay = this.ms, from = this.clock.now()) {
    this.stop();
    this.schedule(this.generation, Math.ceil(from + initialDelay));
  }
  stop() {
    this.generation++;
    if (this.handle !== undefined) this.timers.cancel(this.handle);
    this.handle = undefined;
  }
  private schedule(generation: number, at: number) {
    this.handle = this.timers.add(at, async () => {
      this.handle = undefined;
      try { await this.round(); } catch (e) { console.error('poll failed', e); }
      if (generation !== this.generation) return;
      const now = this.clock.now();
      this.schedule(generation, now <= at + this.ms ? at + this.ms : Math.ceil(now + this.ms));
    });
  }
}
