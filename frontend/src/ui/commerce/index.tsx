// The plans, promo-code, referral, messages and devices sheets, loaded on first use.
import type { FrameController } from '../../lib/frame';
import '../account/account.css';
import { PlansSheet } from './PlansSheet';
import { DevicesSheet, MessagesSheet, RedeemSheet, ReferralSheet } from './EngagementSheets';
import { commerceOf } from './tracker';

export { commerceOf };

export function CommerceSheetHost({ frame, name }: { frame: FrameController; name: string }) {
  const close = () => frame.store.set({ sheet: undefined });
  switch (name) {
    case 'plans': return <PlansSheet frame={frame} onClose={close} />;
    case 'redeem': return <RedeemSheet frame={frame} onClose={close} />;
    case 'referral': return <ReferralSheet frame={frame} onClose={close} />;
    case 'notifications': return <MessagesSheet frame={frame} onClose={close} />;
    case 'devices': return <DevicesSheet frame={frame} onClose={close} />;
    default: return null;
  }
}
