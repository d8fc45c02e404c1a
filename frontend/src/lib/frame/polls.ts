// The frame's polls: traffic counters and the network status every second,
// the recovery round (status, progress, mode, current connection) every half
// second, and the connection state every 2.5 seconds with the automatic
// reconnect after a drop.
import type { FrameController } from '../frame';
import type { ConnectionModeOutput, ConnectProgress, CurrentConnectionOutput, NetworkStatusOutput, RecoveryStatusOutput } from '../../generated/records';
import { Periodic, PollTimers } from './periodic';
import { connectRunning, findNode, isShared, sameRecord, type FrameState } from './state';

/** A drop: a connected tunnel went down while the user did not stop it, traffic was left and no recovery ladder runs. */
export function isDrop(prev: string, next: string, status: RecoveryStatusOutput | undefined): boolean {
  return prev === 'connected' && (next === 'disconnected' || next === 'failed') && !!status
    && !status.userDisconnected && !status.trafficExceeded && !status.ladder;
}

/** The polls send their reads as one request when they start together. The recovery round runs every half second;
 * the other polls start with the next one due within that time, which keeps their periods and puts their reads in
 * its request. The network status joins only while the recovery rounds answer promptly: a daemon that is slow to
 * answer them holds up at most one network status, after which it goes on its own. */
const RECOVERY_LANE = { lane: 'polls' };
const JOINS_RECOVERY = { lane: 'polls', joinWithin: 500 };
const ALONE = {};
/** A recovery round that takes longer than this keeps the network status apart until one is quick again. */
const SLOW_RECOVERY_MS = 250;

export class FramePolls {
  /** The user stopped the tunnel or the traffic ran out: no automatic reconnect until the next connect. */
  private autoReconnectOff = false;
  private exhaustedMarked = false;
  /** The connection state the state poll compares a new answer with. */
  previousState = 'disconnected';
  private counters: Periodic[] = [];
  private readonly recovery: Periodic;
  private readonly connection: Periodic;
  /** One timer for every poll, so that rounds due together leave together. */
  private readonly timers: PollTimers;
  private recoverySlow = false;

  constructor(private readonly frame: FrameController) {
    this.timers = new PollTimers(frame.clock, (fn) => frame.backend.together(fn));
    this.recovery = new Periodic(this.timers, frame.clock, 500, async () => {
      const started = frame.clock.now();
      try { await this.recoveryRound(); } finally { this.recoverySlow = frame.clock.now() - started > SLOW_RECOVERY_MS; }
    }, RECOVERY_LANE);
    this.connection = new Periodic(this.timers, frame.clock, 2500, () => this.connectionStateRound(), JOINS_RECOVERY);
  }

  private get state() { return this.frame.state; }
  private get store() { return this.frame.store; }

  start() {
    const trafficRound = async () => {
      const s = await this.frame.backend.getTrafficStats().catch(() => undefined);
      const traffic = { bytesSent: Number(s?.bytesSent) || 0, bytesRecv: Number(s?.bytesRecv) || 0 };
      const was = this.state.traffic;
      // Equal counters change nothing: the interface is not drawn again for them.
      if (traffic.bytesSent !== was.bytesSent || traffic.bytesRecv !== was.bytesRecv) this.store.set({ traffic });
    };
    this.counters = [
      new Periodic(this.timers, this.frame.clock, 1000, trafficRound, JOINS_RECOVERY),
      new Periodic(this.timers, this.frame.clock, 1000, () => this.frame.notices.watchRound(),
        () => (this.recoverySlow ? ALONE : JOINS_RECOVERY)),
    ];
    const t0 = this.frame.clock.now();
    for (const p of this.counters) p.start(undefined, t0);
    this.recovery.start(undefined, t0);
  }

  stop() { for (const p of [...this.counters, this.recovery, this.connection]) p.stop(); }

  restartRecovery() { this.recovery.start(); }

  /** The state poll runs only once the boot is done; a change of what it compares restarts it from the shown state. */
  followConnection(s: FrameState) {
    if (s.bootState === 'ready') {
      this.previousState = s.connectionState;
      this.connection.start();
    } else this.connection.stop();
  }

  /** A user's connect: automatic reconnection applies again. */
  connectStarted() { this.autoReconnectOff = false; }

  /** A new account identity: its exhausted traffic is prompted for again. */
  identityChanged() { this.exhaustedMarked = false; }

  private async recoveryRound() {
    const f = this.frame;
    const b = f.backend;
    const rev = f.accountRevision;
    // The round's four reads leave together; their answers are taken in order.
    const [statusRead, progressRead, modeRead, currentRead] = b.together(() => [
      b.getRecoveryStatus().catch(() => undefined),
      b.getConnectProgress().then((v: ConnectProgress) => ({ ok: true as const, v }), () => ({ ok: false as const, v: undefined })),
      b.getConnectionMode().catch(() => undefined),
      b.getCurrentConnection().catch(() => undefined),
    ]);
    const status: RecoveryStatusOutput | undefined = await statusRead;
    if (rev !== f.accountRevision) return;
    if (status) {
      // An answer equal to the stored one keeps the stored record, so nothing is drawn again for it.
      const patch: Partial<FrameState> = { recovery: sameRecord(status, this.state.recovery) ? this.state.recovery : status };
      if ('serviceUnavailable' in status) patch.serviceUnavailable = !!status.serviceUnavailable;
      this.store.set(patch);
      if (status.userDisconnected || status.trafficExceeded) this.autoReconnectOff = true;
      if (status.trafficExceeded) {
        if (f.control.isUseFreeAttempt()) this.exhaustedMarked = true;
        else if (!this.exhaustedMarked) {
          this.exhaustedMarked = true;
          this.store.set({ connectionState: 'disconnected', connectionKnown: true });
          if (this.state.bootState === 'ready') f.requestExhaustedPrompt();
          const ts = await b.getTrafficState().catch(() => undefined);
          if (rev === f.accountRevision && ts) this.store.set({ trafficState: ts });
        }
      } else this.exhaustedMarked = false;
      if (status.switchedNodeId) {
        const node = findNode(this.state.servers, status.switchedNodeId);
        this.store.set({ selectedNodeId: status.switchedNodeId });
        if (!isShared(node)) f.storage.set('lastSelectedServerId', status.switchedNodeId);
        f.showToast(f.t('toast.blockedSwitched', { node: node?.shortName || node?.name || status.switchedNodeId }));
      }
    }
    const progressAnswer = await progressRead;
    if (!progressAnswer.ok) return;
    const progress: ConnectProgress = progressAnswer.v;
    const mode: ConnectionModeOutput | undefined = await modeRead;
    if (mode) {
      const patch: Partial<FrameState> = { mode: mode.mode === 'manual' ? 'manual' : 'auto' };
      if (mode.nodeId) patch.selectedNodeId = mode.nodeId;
      if (this.state.servers && mode.autoSelectAvailable !== undefined && this.state.servers.autoSelectAvailable !== mode.autoSelectAvailable) {
        patch.servers = { ...this.state.servers, autoSelectAvailable: mode.autoSelectAvailable };
      }
      this.store.set(patch);
    }
    const cur: CurrentConnectionOutput | undefined = await currentRead;
    if (cur?.nodeId) {
      this.store.set({ connectedNodeId: cur.nodeId, currentConnection: sameRecord(cur, this.state.currentConnection) ? this.state.currentConnection : cur,
        connectedAuto: !!cur.autoSelect });
    }
    if (!status?.recovering && !status?.failed && progress?.promptAutoSelect && !f.control.state.stopping) f.control.raisePrompt();
    if (!connectRunning(progress)) {
      if (this.state.progress && this.state.progress.phase !== progress?.phase) this.store.set({ progress: undefined });
      return;
    }
    this.store.set({ progress });
    if (!status?.recovering && progress.switching && !this.state.connectBusy) f.showToast(f.t('toast.stalledSwitching'), 44);
  }

  private async connectionStateRound() {
    const f = this.frame;
    const b = f.backend;
    const [state, status] = await Promise.all(b.together(() => [
      b.getConnectionState().catch(() => undefined), b.getRecoveryStatus().catch(() => undefined)]));
    this.store.set({ serviceUnavailable: !state || status?.serviceUnavailable === true });
    if (!state) return;
    const prev = this.previousState;
    if (status?.userDisconnected || status?.trafficExceeded) this.autoReconnectOff = true;
    const drop = isDrop(prev, state, status);
    this.previousState = state;
    const record = await f.since.recordFor(state);
    this.store.set({ connectionState: state, connectionKnown: true, ...record }); // a changed state restarts the poll from here
    const s = this.state;
    const autoInUse = s.mode === 'auto' && !!s.servers?.autoSelectAvailable;
    if (s.flags.keepConnectedEnabled || !drop || this.autoReconnectOff || !s.settings.autoReconnectEnabled || !f.control.mayReconnect || s.connectBusy
      || (!autoInUse && !s.selectedNodeId)) return;
    const progress: ConnectProgress | undefined = await b.getConnectProgress().catch(() => undefined);
    if (connectRunning(progress)) return;
    const net: NetworkStatusOutput | undefined = await b.getNetworkStatus().catch(() => undefined);
    if (net?.code === 'V2' || net?.code === 'N1') return;
    const again: RecoveryStatusOutput | undefined = await b.getRecoveryStatus().catch(() => undefined);
    if (!isDrop('connected', this.state.connectionState, again)) return;
    f.showToast(f.t('toast.connectionDropped'), 43);
    const auto = this.state.connectedAuto;
    void f.reconnect(auto, this.state.connectedNodeId || this.state.selectedNodeId);
  }
}
