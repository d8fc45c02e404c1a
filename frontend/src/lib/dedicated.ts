// Rules of the dedicated-node card and sheets: error mapping, the reuse of a
// create's idempotency key across retries, the card kind, status texts and
// the creation steps. Region names come from the service and are text.

import type { DedicatedNodeOutput, DedicatedNodesOutput, DedicatedRegionsOutput, ServerListOutput, ServerOutput } from '../generated/records';

type Node = DedicatedNodeOutput | undefined;
type Nodes = Partial<DedicatedNodesOutput> | undefined;

export type DedicatedAction = 'hide' | 'intro' | 'manageReload' | 'regions' | 'reload' | 'refresh' | 'hideIpChange' | 'retry';

export function dedicatedError(err: { reason?: string; code?: string }): { action: DedicatedAction; key: string } {
  if (err.reason === 'dedicated_feature_off') return { action: 'hide', key: 'dedicated.error.generic' };
  switch ((err.code ?? '').toUpperCase()) {
    case 'DEDICATED_NOT_ENTITLED': return { action: 'intro', key: 'dedicated.error.notEntitled' };
    case 'DEDICATED_QUOTA_EXCEEDED': return { action: 'manageReload', key: 'dedicated.error.quota' };
    case 'DEDICATED_REGION_UNAVAILABLE': return { action: 'regions', key: 'dedicated.error.region' };
    case 'DEDICATED_PROMO_ENDED': return { action: 'reload', key: 'dedicated.error.promoEnded' };
    case 'DEDICATED_BUSY': return { action: 'refresh', key: 'dedicated.error.busy' };
    case 'DEDICATED_NOT_FOUND': return { action: 'refresh', key: 'dedicated.error.notFound' };
    case 'DEDICATED_IP_CHANGE_LIMIT': return { action: 'hideIpChange', key: 'dedicated.error.ipLimit' };
    default: return { action: 'retry', key: 'dedicated.error.generic' };
  }
}

const RETRYABLE_KINDS = new Set(['network', 'server_error', 'service_unavailable', 'rate_limited', 'cancelled', 'unknown', 'internal']);

/** The idempotency key of a create: reused while retries of the same region and protocol follow uncoded transient failures. */
export class CreateKeys {
  private pending: { regionKey: string; key: string } | undefined;
  constructor(private uuid: () => string = () => crypto.randomUUID()) {}
  static regionKey(region: string, protocol: string) { return protocol === 'wireguard' ? `${region}|wireguard` : region; }
  keyFor(region: string, protocol: string): string {
    const regionKey = CreateKeys.regionKey(region, protocol);
    if (this.pending?.regionKey !== regionKey) this.pending = { regionKey, key: this.uuid() };
    return this.pending.key;
  }
  succeeded() { this.pending = undefined; }
  failed(err: { code?: string; kind?: string }) {
    if (err.code || !RETRYABLE_KINDS.has(err.kind ?? '')) this.pending = undefined;
  }
}

export const IN_TRANSIT = new Set(['creating', 'checking', 'replacing', 'deleting']);
export const inTransit = (n: Node) => IN_TRANSIT.has(n?.status ?? '');
export const currentNode = (record: Nodes) => (Array.isArray(record?.nodes) ? record.nodes : []).find((n) => n?.status !== 'failed');
export const inFuture = (date: unknown, nowMs: number) => typeof date === 'string' && Date.parse(date) > nowMs;

export type CardKind = 'hidden' | 'node' | 'create' | 'promoEnded' | 'intro';

export function cardKind(record: Nodes, premium: boolean, promoUntil: unknown, nowMs: number): CardKind {
  if (!record?.enabled) return 'hidden';
  if (currentNode(record)) return 'node';
  if (premium) return inFuture(promoUntil, nowMs) ? 'create' : 'promoEnded';
  return 'intro';
}

export function statusKey(n: Node): string {
  switch (n?.status) {
    case 'ready': return n.trafficExhausted ? 'dedicated.status.exhausted' : 'dedicated.status.ready';
    case 'expired_grace': return 'dedicated.status.grace';
    case 'failed': return 'dedicated.status.failed';
    case 'replacing': return 'dedicated.status.replacing';
    case 'deleting': return 'dedicated.status.deleting';
    default: return 'dedicated.status.creating';
  }
}

export function expiringSoon(n: Node, nowMs: number): boolean {
  if (n?.status === 'expired_grace') return true;
  const left = Date.parse(n?.expiresAt ?? '') - nowMs;
  return left > 0 && left <= 259_200_000;
}

export const STEPS = ['allocating', 'deploying', 'checking', 'done'] as const;

/** The state of each creation step. */
export function stepStates(n: Node): ('done' | 'active' | 'pending')[] {
  if (n?.status === 'ready') return STEPS.map(() => 'done');
  const at = (STEPS as readonly string[]).indexOf(n?.progressStep ?? '');
  const active = at >= 0 ? at : n?.status === 'checking' ? 2 : 0;
  return STEPS.map((_, i) => (i < active ? 'done' : i === active ? 'active' : 'pending'));
}

export const gib = (bytes: unknown) => Math.round(((Number(bytes) || 0) / 1024 ** 3) * 10) / 10;
export const minutes = (seconds: unknown) => Math.max(1, Math.round((Number(seconds) || 0) / 60));

export function regionName(regions: Partial<DedicatedRegionsOutput> | undefined, id: string): string {
  const r = (Array.isArray(regions?.regions) ? regions.regions : []).find((x) => x?.regionId === id);
  return typeof r?.name === 'string' && r.name ? r.name : String(id ?? '').toUpperCase();
}

/** The server of a ready node in the server list's "dedicated_nodes" section. */
export function nodeServer(n: Node, servers: ServerListOutput | undefined): ServerOutput | undefined {
  if (n?.status !== 'ready' || n.trafficExhausted) return undefined;
  const section = (Array.isArray(servers?.sections) ? servers.sections : []).find((s) => s?.key === 'dedicated_nodes');
  const list: ServerOutput[] = Array.isArray(section?.servers) ? section.servers : [];
  const id = String(n.serverId ?? '').trim();
  return list.find((s) => id && (s.id === id || s.serverId === id)) ?? (list.length === 1 ? list[0] : undefined);
}

/** Merges a node answer: it replaces its older copy and moves to the front. */
export function mergeNode(record: Nodes, node: DedicatedNodeOutput): { record: Partial<DedicatedNodesOutput>; becameReady: boolean } {
  const nodes: DedicatedNodeOutput[] = Array.isArray(record?.nodes) ? record.nodes : [];
  const old = nodes.find((n) => n.id === node.id);
  return {
    record: { ...(record ?? {}), nodes: [node, ...nodes.filter((n) => n.id !== node.id)] },
    becameReady: !!old && (old.status === 'creating' || old.status === 'checking') && node.status === 'ready',
  };
}

export interface MergeOutcome {
  record: Partial<DedicatedNodesOutput>;
  /** The toast key to show, if any. */
  toast?: 'dedicated.readyToast' | 'dedicated.ipChangedToast';
  serversChanged: boolean;
  /** The address change in flight has ended. */
  ipChangeDone: boolean;
  /** The server to reconnect to: the connection ran through the node whose address changed. */
  reconnect?: string;
}

/**
 * What merging a node answer does: a node that finished creating announces
 * itself; a node that is ready again after an address change announces the
 * new address and, when the current connection runs through its server,
 * asks for a reconnect to it.
 */
export function mergeOutcome(record: Nodes, node: DedicatedNodeOutput, ipChange: boolean, servers: ServerListOutput | undefined, connection: { state: string; nodeId: string }): MergeOutcome {
  const m = mergeNode(record, node);
  if (ipChange && node?.status === 'ready') {
    const server = nodeServer(node, servers);
    const through = !!server && connection.state === 'connected' && (connection.nodeId === server.id || (!!server.serverId && connection.nodeId === server.serverId));
    return { record: m.record, toast: 'dedicated.ipChangedToast', serversChanged: true, ipChangeDone: true, reconnect: through ? server.id : undefined };
  }
  if (m.becameReady && !ipChange) return { record: m.record, toast: 'dedicated.readyToast', serversChanged: true, ipChangeDone: false, reconnect: undefined };
  return { record: m.record, toast: undefined, serversChanged: false, ipChangeDone: false, reconnect: undefined };
}
