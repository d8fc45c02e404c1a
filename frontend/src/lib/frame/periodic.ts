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

/** A poll: one round at a time, the next one a period after the previous round ended. */
export class Periodic {
  private handle: unknown;
  private generation = 0;
  constructor(private readonly clock: Clock, private readonly ms: number, private readonly round: () => Promise<void> | void) {}
  /** (Re)starts the poll; a round running now finishes but schedules nothing. */
  start(initialDelay = this.ms) {
    this.stop();
    this.schedule(this.generation, initialDelay);
  }
  stop() {
    this.generation++;
    if (this.handle !== undefined) this.clock.clearTimeout(this.handle);
    this.handle = undefined;
  }
  private schedule(generation: number, ms: number) {
    this.handle = this.clock.setTimeout(async () => {
      this.handle = undefined;
      try { await this.round(); } catch (e) { console.error('poll failed', e); }
      if (generation === this.generation) this.schedule(generation, this.ms);
    }, ms);
  }
}
