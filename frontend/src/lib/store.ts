// A small observable state holder shared by the frame controller and the components.
export class Store<S extends object> {
  private listeners = new Set<(s: S) => void>();
  /** `quiet`: keys that no subscriber reads. A change of those alone is kept and tells nobody. */
  constructor(private state: S, private readonly quiet: ReadonlySet<keyof S> = new Set()) {}
  get(): S { return this.state; }
  set(patch: Partial<S> | ((s: S) => Partial<S>)) {
    const p = typeof patch === 'function' ? patch(this.state) : patch;
    let changed = false;
    let told = false;
    for (const k of Object.keys(p) as (keyof S)[]) {
      if (Object.is(this.state[k], p[k])) continue;
      changed = true;
      if (!this.quiet.has(k)) { told = true; break; }
    }
    if (!changed) return;
    this.state = { ...this.state, ...p };
    if (!told) return;
    for (const l of [...this.listeners]) l(this.state);
  }
  subscribe(l: (s: S) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
}

/** A gate that is open or closed and holds at most one waiting action. */
export class LaunchGate {
  private open = false;
  private waiting: (() => void) | undefined;
  get isOpen() { return this.open; }
  init(ctx: { autostart?: boolean; windowShown?: boolean }) { if (!ctx.autostart || ctx.windowShown) this.openGate(); }
  openGate() {
    if (this.open) return;
    this.open = true;
    const w = this.waiting;
    this.waiting = undefined;
    w?.();
  }
  request(action: () => void) { if (this.open) action(); else this.waiting = action; }
  cancel() { this.waiting = undefined; }
}

/** Local storage under the storage scope; failures of the web view's storage are ignored. */
export class ScopedStorage {
  scope = 'zelmar';
  constructor(private readonly backing: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | undefined) {}
  private key(k: string) { return `${this.scope}.${k}`; }
  get(k: string): string | null { try { return this.backing?.getItem(this.key(k)) ?? null; } catch { return null; } }
  set(k: string, v: string) { try { this.backing?.setItem(this.key(k), v); } catch { /* storage full or disabled */ } }
  remove(k: string) { try { this.backing?.removeItem(this.key(k)); } catch { /* ignore */ } }
}

export class MemoryStorage implements Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> {
  readonly map = new Map<string, string>();
  getItem(k: string) { return this.map.get(k) ?? null; }
  setItem(k: string, v: string) { this.map.set(k, String(v)); }
  removeItem(k: string) { this.map.delete(k); }
}
