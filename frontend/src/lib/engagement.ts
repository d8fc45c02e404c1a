// Rules of the promo-code, referral, messages and devices sheets. Every text
// the service sends here (titles, bodies, device names, codes, links) is data
// for text nodes, never markup.

import { formatNumber } from './i18n';

import type { DeviceOutput, NotificationOutput, ReferralMilestoneOutput } from '../generated/records';
import type { Devices } from './frame/state';

/** The devices sheet's count and limit, "count / limit", in the digits of the interface language. */
export function deviceCountText(language: string, d: { deviceCount?: number; deviceLimit?: number }): string {
  return `${formatNumber(language, d.deviceCount ?? 0)} / ${formatNumber(language, d.deviceLimit ?? 0)}`;
}

/** The cooldown after a rate-limited redeem: the seconds the service asked for, 30 when it named none. */
export class RedeemCooldown {
  private until = 0;
  constructor(private now: () => number = () => Date.now()) {}
  start(retryAfter: unknown): number {
    const seconds = typeof retryAfter === 'number' && Number.isFinite(retryAfter) && retryAfter > 0 ? Math.ceil(retryAfter) : 30;
    this.until = this.now() + seconds * 1000;
    return seconds;
  }
  get active(): boolean { return this.now() < this.until; }
  /** Seconds left, rounded up. */
  get left(): number { return Math.max(0, Math.ceil((this.until - this.now()) / 1000)); }
}

/** The code to redeem, or undefined for a blank one. */
export function redeemInput(value: string): string | undefined {
  const code = value.trim();
  return code ? code : undefined;
}

export function milestoneText(m: ReferralMilestoneOutput | undefined, language: string): string {
  const num = (n: number) => new Intl.NumberFormat(language === 'zh-Hans' ? 'zh-CN' : language).format(n);
  const days = Number(m?.rewardDays) || 0;
  let reward: string;
  if (language === 'en') reward = `${days}d`;
  else {
    try { reward = new Intl.NumberFormat(language === 'zh-Hans' ? 'zh-CN' : language, { style: 'unit', unit: 'day', unitDisplay: 'short' }).format(days); } catch { reward = `${days}d`; }
  }
  return `${num(Number(m?.count) || 0)} · +${reward}`;
}

/** A message's date as a long date in the language, else its raw text. */
export function messageDate(m: NotificationOutput | undefined, language: string): string {
  const raw = typeof m?.publishedAt === 'string' && m.publishedAt ? m.publishedAt : typeof m?.createdAt === 'string' ? m.createdAt : '';
  const ms = Date.parse(raw);
  if (!raw || Number.isNaN(ms)) return raw;
  try { return new Intl.DateTimeFormat(language === 'zh-Hans' ? 'zh-CN' : language, { dateStyle: 'long' }).format(ms); } catch { return raw; }
}

export function markRead(list: NotificationOutput[], id: string): NotificationOutput[] {
  return list.map((m) => (m.id === id ? { ...m, isRead: true } : m));
}

export function withoutDevice(d: Devices, id: string) {
  return { ...d, devices: d.devices.filter((x) => x.id !== id), deviceCount: Math.max(0, d.deviceCount - 1) };
}

export function withDevice(d: Devices, device: DeviceOutput) {
  return { ...d, devices: d.devices.map((x) => (x.id === device?.id ? device : x)) };
}
