// Free-traffic quota reminders: identity and scope, the stored levels per
// cycle, eligibility and the level to show, and the traffic-state timer's plan.

import type { CurrentConnectionOutput, SessionOutput, SessionStateOutput, TrafficStateOutput, UserProfileOutput } from '../generated/records';

type Traffic = TrafficStateOutput | null | undefined;

export type Level = 80 | 90;
export type Shown = Record<string, Level[]>;

const CYCLE = /^(cycle|month):/;

/** Reads the stored value: cycle members only, levels 80 and 90 without repeats, the last 4 members. */
export function readShown(raw: string | null): Shown {
  let v: unknown;
  try { v = JSON.parse(raw ?? '{}'); } catch { return {}; }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
  const entries = Object.entries(v as Record<string, unknown>).filter(([k, l]) => CYCLE.test(k) && Array.isArray(l))
    .map(([k, l]): [string, Level[]] => [k, [...new Set((l as unknown[]).filter((x): x is Level => x === 80 || x === 90))]]);
  return Object.fromEntries(entries.slice(-4));
}

/** The stored value after recording a level: the last 3 other cycles, the current cycle last. */
export function recordShown(shown: Shown, cycle: string, level: Level): Shown {
  const current = [...new Set([...(shown[cycle] ?? []), level])];
  const others = Object.entries(shown).filter(([k]) => k !== cycle).slice(-3);
  return Object.fromEntries([...others, [cycle, current]]);
}

export function cycleName(trafficState: Traffic, now: Date): string {
  const id = trafficState?.quotaCycleId;
  if (id !== undefined && id !== null && id !== '') return `cycle:${id}`;
  return `month:${String(now.getUTCFullYear()).padStart(4, '0')}-${String(now.getUTCMonth() + 1).padStart(2, '0')}`;
}

export interface IdentityInput { bootState: string; sessionState: SessionStateOutput | undefined; session: SessionOutput | undefined; profile: UserProfileOutput | undefined; trafficFromSession: boolean }

/** The account key of the reminders, or undefined when there is no identity. */
export function reminderIdentity({ bootState, sessionState, session, profile, trafficFromSession }: IdentityInput): string | undefined {
  if (bootState !== 'ready' || !session?.isLoggedIn || !trafficFromSession) return undefined;
  const phase = sessionState?.phase;
  if (phase !== undefined && phase !== 'ready') return undefined;
  const owner = profile?.id;
  if (profile && session?.userId && owner !== undefined && owner !== session.userId) return undefined;
  return profile?.id || session?.deviceId || undefined;
}

export const reminderKey = (scope: string, account: string) => `${scope}.quotaReminder.${account}`;

export interface Eligibility { trafficState: Traffic; premium: boolean; quotaFlag: boolean; trafficExceeded: boolean }

export function eligible({ trafficState: t, premium, quotaFlag, trafficExceeded }: Eligibility): boolean {
  return !!t && !premium && quotaFlag && !trafficExceeded && !t.isUnlimited && !t.isExhausted && Number(t.trafficLimit) > 0;
}

export type NodeKind = 'shared' | 'metered' | 'unknown';
export function activeNodeKind(connection: Pick<CurrentConnectionOutput, 'category' | 'sectionKey'> | undefined): NodeKind {
  if (connection?.category === 'free_shared' || connection?.sectionKey === 'free_shared_nodes') return 'shared';
  if (connection?.category === 'independent_free' || connection?.category === 'independent_pro') return 'metered';
  return 'unknown';
}

/** The level to show now, or undefined. */
export function reminderLevel(input: Eligibility & { connected: boolean; nodeKind: NodeKind; shown: Level[] }): Level | undefined {
  if (!eligible(input) || (input.connected && input.nodeKind !== 'metered')) return undefined;
  const used = Number(input.trafficState?.trafficUsed) || 0;
  const limit = Number(input.trafficState?.trafficLimit);
  if (used * 100 >= limit * 90 && !input.shown.includes(90)) return 90;
  if (used * 100 >= limit * 80 && !input.shown.includes(80) && !input.shown.includes(90)) return 80;
  return undefined;
}

/** Whether the traffic-state timer keeps fetching. */
export function timerRuns(input: { connectionState: string; nodeKind: NodeKind; scope: string | undefined; eligible: boolean; shown90: boolean }): boolean {
  return input.connectionState === 'connected' && input.nodeKind === 'metered' && !!input.scope && input.eligible && !input.shown90;
}

/** Whether the traffic-exhausted card shows (beyond the frame's visibility conditions). */
export function exhaustedCard(input: { state: string; quotaFlag: boolean; premium: boolean; lifetime: boolean; trafficState: Traffic }): boolean {
  const t = input.trafficState;
  if (input.state !== 'disconnected' && input.state !== 'failed') return false;
  if (!input.quotaFlag || input.premium || input.lifetime || !t || t.isUnlimited) return false;
  return !!t.isExhausted || Number(t.trafficRemaining) <= 0;
}
