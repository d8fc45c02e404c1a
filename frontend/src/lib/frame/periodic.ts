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

/** Runs fn so that the calls it makes before it returns leave as one request. */
export type Gather = <T>(fn: () => T) => T;

/** Where a poll's rounds go. `lane`: rounds of one lane that start together send their reads as one request; a
 * round without one sends its own, so that nothing else's answer holds it up. `joinWithin`: a round due while no
 * other round of its lane is starts with the lane's next round instead when that one is due within so many
 * milliseconds (a round that waits for none is what such rounds join). */
export interface PollLane { lane?: string; joinWithin?: number }

interface Due { at: number; fn: () => void; lane?: string; joinWithin: number; cancelled?: boolean }

/** The polls' one timer: rounds due at the same moment start together, in one task, so that the polls of one
 * period wake the page (and the shell) once between them. */
export class PollTimers {
  private due: Due[] = [];
  private handle: unknown;
  private armedAt = Infinity;
  constructor(private readonly clock: Clock, private readonly gather: Gather = (fn) => fn()) {}
  add(at: number, fn: () => void, lane: PollLane = {}): unknown {
    const entry: Due = { at, fn, lane: lane.lane, joinWithin: lane.lane === undefined ? 0 : lane.joinWithin ?? 0 };
    this.insert(entry);
    this.arm();
    return entry;
  }
  private insert(entry: Due) {
    let i = this.due.length;
    while (i > 0 && this.due[i - 1].at > entry.at) i--; // in time order; equal times keep their order
    this.due.splice(i, 0, entry);
  }
  cancel(entry: unknown) {
    const e = entry as Due;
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
    const due = this.due.splice(0, n);
    const anchored = new Set(due.filter((e) => e.lane !== undefined && !e.joinWithin && !e.cancelled).map((e) => e.lane));
    const run = due.filter((e) => !this.postpone(e, anchored));
    // In due order; a lane's rounds start one after another where its first one stood.
    const lanes = new Map<string, Due[]>();
    const order: (Due | Due[])[] = [];
    for (const e of run) {
      if (e.lane === undefined) { order.push(e); continue; }
      let group = lanes.get(e.lane);
      if (!group) { lanes.set(e.lane, (group = [])); order.push(group); }
      group.push(e);
    }
    const start = (e: Due) => { if (!e.cancelled) e.fn(); };
    for (const item of order) {
      if (!Array.isArray(item)) start(item);
      else if (item.length === 1) start(item[0]);
      else this.gather(() => { for (const e of item) start(e); });
    }
    this.arm();
  }
  /** Moves a due round that may join its lane's next one to that one's time; false when it starts now. */
  private postpone(e: Due, anchored: Set<string | undefined>): boolean {
    if (!e.joinWithin || e.cancelled || anchored.has(e.lane)) return false;
    const next = this.due.find((o) => o.lane === e.lane && !o.joinWithin && !o.cancelled);
    if (!next || next.at > e.at + e.joinWithin) return false;
    e.at = next.at;
    e.joinWithin = 0; // it starts then, with or without the other
    this.insert(e);
    return true;
  }
}

/** A poll: one round at a time; the next one is due a period after the previous one was, or a period after it
 * ended when it ran longer than that. Due times are whole milliseconds, so polls started together stay together.
 * Its lane is taken as each round is scheduled. */
export class Periodic {
  private handle: unknown;
  private generation = 0;
  constructor(private readonly timers: PollTimers, private readonly clock: Clock, private readonly ms: number,
    private readonly round: () => Promise<void> | void, private readonly lane: PollLane | (() => PollLane) = {}) {}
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
    }, typeof this.lane === 'function' ? this.lane() : this.lane);
  }
}
