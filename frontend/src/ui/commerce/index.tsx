// The commercial sheets, loaded on first use.
import type { FrameController } from '../../lib/frame';
import { PlansSheet } from './PlansSheet';
import { commerceOf } from './tracker';

export { commerceOf };

export function CommerceSheetHost({ frame, name }: { frame: FrameController; name: string }) {
  const close = () => frame.store.set({ sheet: undefined });
  switch (name) {
    case 'plans': return <PlansSheet frame={frame} onClose={close} />;
    default: return null;
  }
}
