// The server loader: only the latest load applies; a list still being built
// by the service is asked for again after 30 seconds; a guest identity being
// rebuilt holds the error back.
import type { FrameController } from '../frame';
import { normalizeError } from '../apperror';
import { errorText, helpArticle } from '../errors';
import type { ServerListOutput, SessionStateOutput } from '../../generated/records';
import { defaultSelection, findNode, selectable, type FrameState } from './state';

export const EMPTY_RETRY_MS = 30_000;

/** A guest identity being rebuilt with no retry planned: a failed list read then waits for it. */
export const isGuestRebuild = (st: SessionStateOutput | undefined) => st?.phase === 'rebuilding' && st?.session?.isGuest && !st?.nextRetryAt;

export class ServerLoader {
  private counter = 0;
  private emptyRetry: unknown;

  constructor(private readonly frame: FrameController) {}

  /** Drops the loads under way: their answers are no longer applied. */
  abandon() { this.counter++; }

  /** Asks again in 30 seconds while the list says its content is pending. */
  armEmptyRetry(list: ServerListOutput | undefined) {
    const clock = this.frame.clock;
    if (this.emptyRetry !== undefined) clock.clearTimeout(this.emptyRetry);
    this.emptyRetry = undefined;
    if (list?.emptyPending) this.emptyRetry = clock.setTimeout(() => { this.emptyRetry = undefined; void this.load(true, true, 'background_refresh'); }, EMPTY_RETRY_MS);
  }

  async load(force: boolean, background: boolean, trigger: string, ownRetry = false): Promise<void> {
    const f = this.frame;
    const b = f.backend;
    const store = f.store;
    const number = ++this.counter;
    const latest = () => number === this.counter;
    store.set({ serversLoading: true });
    const done = () => { if (latest()) store.set({ serversLoading: false }); };
    const first = await b.getSessionState().catch(() => undefined);
    if (!latest()) return;
    let list: ServerListOutput | undefined;
    try {
      list = await b.loadServers(force, background, trigger);
    } catch (e) {
      if (!latest()) return;
      const err = normalizeError(e);
      if (err.kind === 'stale_response') { done(); return; }
      const st = await b.getSessionState().catch(() => undefined);
      if (!latest()) return;
      store.set({ sessionState: st });
      if (isGuestRebuild(st)) { done(); return; }
      if (err.kind === 'login_required') { store.set({ bootState: 'loginRequired' }); done(); return; }
      store.set({ serversFailed: true });
      const presented = f.notices.present(err, { trigger, retry: () => this.load(true, false, 'retry', true) });
      if (!presented && !background) f.showToast(errorText(err, f.t), helpArticle(err));
      done();
      return;
    }
    if (!latest()) return;
    if (list?.refreshFailed) {
      const second = await b.getSessionState().catch(() => undefined);
      if (!latest()) return;
      store.set({ sessionState: second });
      if (isGuestRebuild(second)) { done(); return; }
      if (first?.session?.isGuest && second?.phase === 'ready' && second?.generation !== first?.generation) {
        return this.load(force, background, trigger, ownRetry);
      }
    } else if (isGuestRebuild(first)) {
      const st = await b.getSessionState().catch(() => undefined);
      if (!latest()) return;
      store.set({ sessionState: st });
    }
    const patch: Partial<FrameState> = { servers: list, serversFailed: false };
    if (list?.connectionMode === 'auto' || list?.connectionMode === 'manual') patch.mode = list.connectionMode;
    const current = findNode(list, f.state.selectedNodeId);
    patch.selectedNodeId = current && selectable(current) ? f.state.selectedNodeId : defaultSelection(list, f.state.selectedNodeId);
    store.set(patch);
    this.armEmptyRetry(list);
    if (!list?.refreshFailed && !list?.emptyPending && (ownRetry || f.state.notice?.code !== 'N2')) f.notices.clear();
    done();
  }
}
