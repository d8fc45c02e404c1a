// The account's devices: read for a signed-in account, none for a guest.
import type { FrameController } from '../frame';
import { noDevices } from './state';

export async function loadDevices(frame: FrameController): Promise<void> {
  const session = frame.state.session;
  if (!session?.isLoggedIn || session.isGuest !== false) {
    frame.store.set({ devices: noDevices(), devicesLoading: false, devicesError: '' });
    return;
  }
  const rev = frame.accountRevision;
  frame.store.set({ devicesLoading: true, devicesError: '' });
  try {
    const d = await frame.backend.getDevices();
    if (rev !== frame.accountRevision) return;
    frame.store.set({ devices: { devices: Array.isArray(d?.devices) ? d.devices : [], deviceCount: Number(d?.deviceCount) || 0, deviceLimit: Number(d?.deviceLimit) || 1 } });
  } catch {
    if (rev === frame.accountRevision) frame.store.set({ devicesError: frame.t('toast.devicesFailed') });
  } finally {
    if (rev === frame.accountRevision) frame.store.set({ devicesLoading: false });
  }
}
