// The connected-since time: from the connection record's start when that
// record belongs to the running tunnel, else from when this page saw the
// tunnel come up; kept while a stop is under way or failed.
import type { FrameController } from '../frame';
import type { CurrentConnectionOutput } from '../../generated/records';
import { recordedStart, sameRecord, type FrameState } from './state';

/** The start of a connection record that counts for the connected node, or undefined; a record older than the last time the
 * tunnel was seen down belongs to an earlier tunnel. */
export function recordStart(cur: CurrentConnectionOutput | undefined, connectedNodeId: string, downAt: number | undefined, now: number): number | undefined {
  if (!cur?.nodeId || (connectedNodeId && cur.nodeId !== connectedNodeId)) return undefined;
  const start = recordedStart(cur.startedAt);
  if (start === undefined || (downAt !== undefined && start < downAt)) return undefined;
  return Math.min(start, now);
}

export class ConnectedSince {
  private fromRecord = false;
  private downAt: number | undefined;

  constructor(private readonly frame: FrameController, private readonly wallNow: () => number) {}

  private startOf(cur: CurrentConnectionOutput | undefined, connectedNodeId: string) {
    return recordStart(cur, connectedNodeId, this.downAt, this.wallNow());
  }

  private recorded() { return this.startOf(this.frame.state.currentConnection, this.frame.state.connectedNodeId); }

  /** The connection record to show in the same frame as a state that turns "connected", so the time and the
   * server are the tunnel's own from the first frame that calls it protected. */
  async recordFor(state: string | undefined): Promise<Partial<FrameState>> {
    const f = this.frame;
    if (state !== 'connected' || f.state.connectionState === 'connected') return {};
    const cur: CurrentConnectionOutput | undefined = await f.backend.getCurrentConnection().catch(() => undefined);
    if (!cur?.nodeId) return {};
    const since = this.startOf(cur, cur.nodeId);
    return { connectedNodeId: cur.nodeId, currentConnection: sameRecord(cur, f.state.currentConnection) ? f.state.currentConnection : cur,
      connectedAuto: !!cur.autoSelect, ...(since !== undefined ? { connectedSince: since } : {}) };
  }

  /** The connection state changed to the one in s. */
  stateChanged(s: FrameState) {
    const store = this.frame.store;
    if (s.connectionState === 'connected' && s.connectedSince === undefined) {
      const recorded = this.recorded();
      this.fromRecord = recorded !== undefined;
      store.set({ connectedSince: recorded ?? this.wallNow() });
    }
    // A stop under way or one that failed leaves the tunnel up: its time keeps counting.
    const tunnelUp = s.connectionState === 'connected' || s.connectionState === 'connecting'
      || s.connectionState === 'disconnecting' || this.frame.state.stopFailed;
    if (!tunnelUp) {
      this.fromRecord = false;
      if (this.frame.state.connectedSince !== undefined) store.set({ connectedSince: undefined });
    }
  }

  /** After every change: notes when the tunnel is down, and moves the time to the record's start once the record is read
   * (a tunnel kept over a relaunch has run since before this page). */
  follow() {
    const now = this.frame.state;
    if (now.connectionKnown && !this.fromRecord && (now.connectionState === 'disconnected' || now.connectionState === 'failed') && !now.stopFailed) {
      this.downAt = this.wallNow();
    }
    if (!this.fromRecord && this.frame.state.connectionState === 'connected' && this.frame.state.connectedSince !== undefined) {
      const recorded = this.recorded();
      if (recorded !== undefined) {
        this.fromRecord = true;
        this.frame.store.set({ connectedSince: recorded });
      }
    }
  }
}
