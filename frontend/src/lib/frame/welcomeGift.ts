// The welcome gift: shown once per campaign and account (the shown campaigns
// are kept in storage, the last 20), acknowledged to the App once shown.
import type { FrameController } from '../frame';
import type { FrameState } from './state';

/** The campaigns a stored list names; anything unreadable names none. */
export function parseShownGifts(raw: string | null): string[] {
  try {
    const v = JSON.parse(raw ?? '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch { return []; }
}

/** The stored list once a campaign is shown: that campaign last, at most the last 20. */
export const withShownGift = (list: string[], campaignId: string): string[] => [...list.filter((c) => c !== campaignId), campaignId].slice(-20);

export class WelcomeGift {
  private handled = new Set<string>();
  private acked = new Set<string>();
  private acking = new Set<string>();

  constructor(private readonly frame: FrameController) {}

  private key() { return `welcomeGiftShown.${this.frame.state.profile?.id ?? ''}`; }

  shown(): string[] { return parseShownGifts(this.frame.storage.get(this.key())); }

  /** Shows the profile's gift once the boot is done, or acknowledges one shown before. */
  decide() {
    const f = this.frame;
    const s = f.state;
    const gift = s.profile?.welcomeGift;
    if (s.bootState !== 'ready' || !gift?.campaignId || !(gift.days > 0)) return;
    if (!s.flags.welcomeGiftEnabled || this.acked.has(gift.campaignId)) return;
    if (this.handled.has(gift.campaignId) || this.shown().includes(gift.campaignId)) {
      this.ack(gift.campaignId);
      return;
    }
    this.handled.add(gift.campaignId);
    f.storage.set(this.key(), JSON.stringify(withShownGift(this.shown(), gift.campaignId)));
    f.store.set({ welcomeGift: { ...gift, profileId: s.profile?.id } });
  }

  /** The profile in s changed: a gift shown for another profile closes, and the new profile's gift is decided. */
  profileChanged(s: FrameState) {
    if (s.welcomeGift && s.profile?.id !== s.welcomeGift.profileId) this.frame.store.set({ welcomeGift: undefined });
    this.decide();
  }

  ack(campaignId: string) {
    if (this.acked.has(campaignId) || this.acking.has(campaignId)) return;
    this.acking.add(campaignId);
    this.frame.backend.ackWelcomeGift(campaignId)
      .then(() => { this.acked.add(campaignId); }, () => undefined)
      .finally(() => this.acking.delete(campaignId));
  }

  /** The gift's button: home, and an automatic connect when none runs and automatic selection is offered. */
  async experience() {
    const f = this.frame;
    f.store.set({ welcomeGift: undefined });
    f.selectTab('home');
    const s = f.state;
    if (s.connectBusy || s.connectionState === 'connected' || s.connectionState === 'connecting' || !s.servers?.autoSelectAvailable) return;
    try { await f.backend.setConnectionMode('auto', ''); } catch { return; }
    f.store.set({ mode: 'auto' });
    await f.control.connect({ auto: true });
  }
}
