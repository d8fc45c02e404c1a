// The boot's start data: the profile, the traffic state and the server list,
// read from the cache while a restored checkout is still processing for the
// same account, else from the service with cached answers standing in for a
// network failure.
import type { FrameController } from '../frame';
import { normalizeError } from '../apperror';
import type { CheckoutStatusOutput, ServerListOutput, SessionOutput, TrafficStateOutput, UserProfileOutput } from '../../generated/records';
import { emptyServerList } from './state';

/** What the boot shows first besides the session and settings: the profile, the traffic state and the server list. */
export interface StartData {
  profile: UserProfileOutput | undefined;
  trafficState: TrafficStateOutput | null | undefined;
  servers: ServerListOutput | undefined;
  /** A cached answer stands in for one the service did not give: the network notice stays. */
  cachedUsed: boolean;
  /** The session to show; after the service's answers the boot reads it again (see usedCheckoutCache). */
  startSession: SessionOutput | undefined;
  /** The cached records stood in for a processing checkout: the session was read with them already. */
  usedCheckoutCache: boolean;
}

/** Reads the start data: the cached records while a restored checkout is still processing for this account, else the
 * service's answers with the cached ones standing in for a network failure. Undefined when the boot became stale. */
export async function readStartData(f: FrameController, session: SessionOutput | undefined, checkout: CheckoutStatusOutput | undefined,
  stale: () => boolean, retry: () => void): Promise<StartData | undefined> {
  const b = f.backend;
  let profile: UserProfileOutput | undefined;
  let trafficState: TrafficStateOutput | null | undefined;
  let servers: ServerListOutput | undefined;
  let cachedUsed = false;
  const startSession: SessionOutput | undefined = session;
  let usedCheckoutCache = false;
  if (checkout?.restored && checkout?.state === 'processing' && checkout?.checkoutAttempt && !checkout?.refreshOnly) {
    const [cp, cs] = await Promise.all([b.getCachedUserProfile().catch(() => undefined), b.getCachedServers().catch(() => emptyServerList())]);
    const st = await b.getSessionState().catch(() => undefined);
    if (stale()) return undefined;
    const stSession = st?.session;
    if (stSession?.isLoggedIn && stSession?.userId === session?.userId) {
      profile = cp?.id === session?.userId ? cp : undefined;
      servers = cs;
      cachedUsed = true;
      usedCheckoutCache = true;
    }
  }
  if (!usedCheckoutCache) {
    // The traffic state, the profile and the two server reads do not wait on each other (two of them go to
    // the service): they leave at once, and their answers are taken in the order below.
    const settled = <T>(p: Promise<T>) => p.then((v) => ({ ok: true as const, v }), (e: unknown) => ({ ok: false as const, e }));
    const trafficRead = settled(b.getTrafficState());
    const profileRead = settled(b.getUserProfile());
    const cachedRead = b.getCachedServers().catch(() => emptyServerList());
    const listRead = settled(b.loadServers(true, false, 'bootstrap'));
    const traffic = await trafficRead;
    if (traffic.ok) trafficState = traffic.v;
    else if (normalizeError(traffic.e).kind === 'login_required') throw traffic.e;
    if (stale()) return undefined;
    const profileAnswer = await profileRead;
    if (profileAnswer.ok) profile = profileAnswer.v;
    else {
      const err = normalizeError(profileAnswer.e);
      if (err.kind === 'login_required') throw err;
      f.notices.present(err, { trigger: 'bootstrap', retry });
      profile = await b.getCachedUserProfile().catch(() => undefined);
      cachedUsed = true;
    }
    if (stale()) return undefined;
    const cached = await cachedRead;
    if (stale()) return undefined;
    try {
      const list = await listRead;
      if (!list.ok) throw list.e;
      servers = list.v;
      if (servers?.refreshFailed) cachedUsed = true;
      f.store.set({ serversFailed: false });
    } catch (e) {
      const err = normalizeError(e);
      if (err.kind === 'login_required') throw err;
      if (!err.networkCode && !(cached?.sections?.length)) throw err;
      f.notices.present(err, { trigger: 'bootstrap', retry });
      servers = cached;
      cachedUsed = true;
      f.store.set({ serversFailed: true });
    }
    if (stale()) return undefined;
    f.serverLoader.armEmptyRetry(servers);
  }
  return { profile, trafficState, servers, cachedUsed, startSession, usedCheckoutCache };
}
