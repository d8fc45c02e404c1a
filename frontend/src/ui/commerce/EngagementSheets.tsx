// The promo-code, referral, messages and devices sheets. Texts from the
// service are rendered as text nodes; addresses open only through the shell.
import { useEffect, useRef, useState } from 'preact/hooks';
import { normalizeError } from '../../lib/apperror';
import { deviceDescription } from '../../lib/account';
import { RedeemCooldown, deviceCountText, markRead, messageDate, milestoneText, redeemInput, withDevice, withoutDevice } from '../../lib/engagement';
import { errorText, helpURL } from '../../lib/errors';
import type { FrameController } from '../../lib/frame';
import { messageAction, type InAppRoute } from '../../lib/links';
import { useStore, useTexts } from '../context';
import { Sheet, copyText } from '../account/parts';
import { openAddress, refreshEntitlements } from './tracker';

import type { DeviceOutput, NotificationOutput, ReferralStatusOutput } from '../../generated/records';

type Props = { frame: FrameController; onClose: () => void };

function useLive() {
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);
  return live;
}

export function RedeemSheet({ frame, onClose }: Props) {
  const { t } = useTexts();
  const live = useLive();
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const cooldown = useRef(new RedeemCooldown());
  const [cooling, setCooling] = useState(false);
  useEffect(() => {
    if (!cooling) return undefined;
    const h = setInterval(() => { if (!cooldown.current.active) setCooling(false); }, 500);
    return () => clearInterval(h);
  }, [cooling]);
  const submit = async () => {
    if (busy || cooling) return;
    const c = redeemInput(code);
    if (!c) { setMessage(t('redeem.empty')); return; }
    setBusy(true);
    setMessage('');
    try {
      const answer = await frame.backend.redeemCode(c);
      const profile = await refreshEntitlements(frame).catch(() => undefined);
      if (answer?.trafficState) frame.store.set({ trafficState: answer.trafficState });
      frame.showToast(t(profile ? 'toast.redeemSuccess' : 'toast.redeemSuccessServersDelayed'));
      if (live.current) setMessage(answer?.planName ? t('redeem.successPlan', { plan: answer.planName }) : t('toast.redeemSuccess'));
    } catch (e) {
      const err = normalizeError(e);
      if (!live.current) return;
      if (err.kind === 'rate_limited') {
        const seconds = cooldown.current.start(err.retryAfter);
        setCooling(true);
        setMessage(t('toast.rateLimited', { seconds }));
      } else setMessage(t('redeem.failed'));
    } finally { if (live.current) setBusy(false); }
  };
  return (
    <Sheet name="redeem" title={t('modal.redeem')} onClose={onClose}>
      <form class="codeForm" noValidate onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <label class="field"><span>{t('redeem.code')}</span>
          <input required autoCapitalize="characters" placeholder="ZELMAR-2027" value={code} style={{ textTransform: 'uppercase' }}
            onInput={(e) => setCode((e.target as HTMLInputElement).value)} /></label>
        <button type="submit" class="primary" disabled={busy || cooling}>{t(busy ? 'redeem.redeeming' : 'redeem.action')}</button>
        {message && <p class="messageLine" role="status">{message}</p>}
      </form>
    </Sheet>
  );
}

export function ReferralSheet({ frame, onClose }: Props) {
  const { t, language } = useTexts();
  const live = useLive();
  const [status, setStatus] = useState<Partial<ReferralStatusOutput>>();
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const [code, setCode] = useState('');
  useEffect(() => {
    frame.backend.getReferralStatus().then((x) => live.current && setStatus(x ?? {}), () => live.current && setMessage(t('referral.unavailable')));
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const copy = (value: string | undefined) => {
    if (!value) return;
    void copyText(value).then(() => frame.backend.trackFeatureUse('share').catch(() => undefined));
    setMessage(t('common.copied'));
  };
  const bind = async () => {
    const c = code.trim();
    if (!c || busy) return;
    setBusy(true);
    try {
      const x = await frame.backend.bindReferralCode(c);
      if (live.current) { setStatus(x); setMessage(t('referral.bound')); }
    } catch (e) {
      const text = errorText(e, t);
      if (live.current) setMessage(text === t('error.generic') ? t('referral.failed') : text);
    } finally { if (live.current) setBusy(false); }
  };
  const claim = async (count: number) => {
    if (busy) return;
    setBusy(true);
    try {
      const x = await frame.backend.claimReferralMilestone(count);
      void refreshEntitlements(frame).catch(() => undefined);
      if (live.current) setStatus(x);
    } catch { if (live.current) setMessage(t('referral.failed')); } finally { if (live.current) setBusy(false); }
  };
  const milestones = Array.isArray(status?.milestones) ? status.milestones : [];
  return (
    <Sheet name="referral" title={t('referral.title')} onClose={onClose}>
      {!status ? <p class="secondaryLine">{t('common.loading')}</p> : (
        <div class="referral">
          <button class="copyRow" data-copy="code" onClick={() => copy(status.referralCode)}>
            <span class="secondaryLine">{t('referral.code')}</span><span class="mono" dir="ltr">{status.referralCode || t('referral.unavailable')}</span></button>
          {status.referralLink && <button class="copyRow" data-copy="link" onClick={() => copy(status.referralLink)}>
            <span class="secondaryLine">{t('referral.link')}</span><span class="mono" dir="ltr">{status.referralLink}</span></button>}
          <p>{t('referral.completed', { count: status.completedReferralCount ?? 0 })}</p>
          {status.canBindReferral && !status.hasBoundReferral && (
            <form class="codeForm" noValidate onSubmit={(e) => { e.preventDefault(); void bind(); }}>
              <label class="field"><span>{t('referral.bindLabel')}</span><input required value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} /></label>
              <button type="submit" class="primary" disabled={busy || !code.trim()}>{t('referral.bind')}</button>
            </form>
          )}
          {milestones.length > 0 && <h3 class="sectionLabel">{t('referral.milestones')}</h3>}
          {milestones.map((m) => (
            <div class="milestone" key={m.count}>
              <span>{milestoneText(m, language)}</span>
              {m.claimable ? <button class="secondary smallButton" disabled={busy} onClick={() => void claim(m.count)}>{t('referral.claim')}</button>
                : <span class="secondaryLine">{m.status === 'claimed' ? t('referral.claimed') : String(m.status ?? '')}</span>}
            </div>
          ))}
        </div>
      )}
      {message && <p class="messageLine" role="status">{message}</p>}
    </Sheet>
  );
}

export function MessagesSheet({ frame, onClose }: Props) {
  const { t, language } = useTexts();
  const s = useStore(frame.store);
  const live = useLive();
  const [list, setList] = useState<NotificationOutput[] | undefined>();
  const [cursor, setCursor] = useState('');
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState<NotificationOutput>();
  const setUnread = (n: unknown) => { if (typeof n === 'number') frame.store.set({ unreadCount: n }); };
  const page = async (next: string) => {
    setBusy(true);
    try {
      const x = await frame.backend.getNotifications(next);
      if (!live.current) return;
      const msgs = Array.isArray(x?.messages) ? x.messages : [];
      setList((l) => (next ? [...(l ?? []), ...msgs] : msgs));
      setCursor(typeof x?.nextCursor === 'string' ? x.nextCursor : '');
      setUnread(x?.unreadCount);
    } catch { if (live.current && !next) setFailed(true); } finally { if (live.current) setBusy(false); }
  };
  useEffect(() => { void page(''); }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const openMessage = async (m: NotificationOutput) => {
    const full = await frame.backend.getNotification(m.id).catch(() => m);
    if (!m.isRead) {
      const r = await frame.backend.markNotificationRead(m.id).catch(() => undefined);
      setUnread(r?.unreadCount);
    }
    if (!live.current) return;
    setList((l) => markRead(l ?? [], m.id));
    setOpen({ ...m, ...(full ?? {}), isRead: true });
  };
  const markAll = async () => {
    const r = await frame.backend.markAllNotificationsRead().catch(() => undefined);
    if (!r || !live.current) return;
    setList((l) => (l ?? []).map((m) => ({ ...m, isRead: true })));
    setUnread(r.unreadCount);
  };
  const remove = async (m: NotificationOutput) => {
    try {
      await frame.backend.deleteNotification(m.id);
      if (!live.current) return;
      setList((l) => (l ?? []).filter((x) => x.id !== m.id));
      setOpen(undefined);
    } catch { /* the message stays */ }
  };
  const follow = (route: InAppRoute) => {
    const p = s.profile;
    if (route.to === 'paywall' && !p?.isPremium && !(p?.isLifetime)) {
      frame.store.set({ tab: 'account' });
      frame.openPaywall('default', route.trigger);
      return;
    }
    frame.store.set({ sheet: undefined, tab: route.to === 'home' ? 'home' : 'account' });
  };
  if (open) {
    const action = messageAction(open, t('notifications.openAction'));
    const url = typeof open.actionUrl === 'string' && open.actionUrl ? open.actionUrl : '';
    const safe = url && /^https:\/\//i.test(url);
    return (
      <Sheet name="notifications" title={t('modal.notifications')} onClose={onClose}>
        <div class="messageDetail">
          <button class="linkButton" onClick={() => setOpen(undefined)}>{t('common.back')}</button>
          <h3 class="messageTitle" dir="auto">{open.title}</h3>
          {open.body && <p class="messageBody" dir="auto">{open.body}</p>}
          <div class="sheetActions">
            {url && <button class="secondary" data-action="open-link" disabled={!safe} onClick={() => openAddress(url)}>{t('common.openLink')}</button>}
            {action && <button class="primary" data-action="in-app" onClick={() => follow(action.route)}>{action.label}</button>}
            <button class="danger" onClick={() => void remove(open)}>{t('common.delete')}</button>
          </div>
        </div>
      </Sheet>
    );
  }
  return (
    <Sheet name="notifications" title={t('modal.notifications')} onClose={onClose}>
      {list === undefined && !failed ? <div class="plansLoading"><strong>{t('notifications.loadingTitle')}</strong><p class="secondaryLine">{t('notifications.loadingBody')}</p></div>
        : failed ? <div class="plansEmpty"><strong>{t('notifications.failedTitle')}</strong><p class="secondaryLine">{t('notifications.loadFailed')}</p></div>
          : !list?.length ? <div class="plansEmpty"><strong>{t('notifications.emptyTitle')}</strong><p class="secondaryLine">{t('notifications.emptyBody')}</p></div>
            : (
              <>
                <div class="messageToolbar"><span class="secondaryLine">{t('notifications.unread', { count: s.unreadCount })}</span>
                  <button class="linkButton" onClick={() => void markAll()}>{t('notifications.markAllRead')}</button></div>
                <div class="messageList">
                  {list.map((m) => (
                    <button key={m.id} class={`messageRow${m.isRead ? ' read' : ''}`} data-message-id={m.id} onClick={() => void openMessage(m)}>
                      <span class="messageTitle" dir="auto">{m.title}</span>
                      {m.body && <span class="messageBody" dir="auto">{m.body}</span>}
                      <span class="secondaryLine">{messageDate(m, language)}</span>
                    </button>
                  ))}
                </div>
                {cursor && <button class="secondary" disabled={busy} onClick={() => void page(cursor)}>{t(busy ? 'notifications.loadingMore' : 'notifications.loadMore')}</button>}
              </>
            )}
    </Sheet>
  );
}

export function DevicesSheet({ frame, onClose }: Props) {
  const { t, language } = useTexts();
  const s = useStore(frame.store);
  const c = useStore(frame.control.store);
  const live = useLive();
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const [renaming, setRenaming] = useState<DeviceOutput>();
  const [name, setName] = useState('');
  useEffect(() => { void frame.loadDevices(); }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const hint = c.deviceLimitHint;
  const d = s.devices;
  const guest = s.session?.isGuest !== false;
  const rename = async () => {
    const n = name.trim();
    if (!n || busy || !renaming) return;
    setBusy(true);
    try {
      const device = await frame.backend.renameDevice(renaming.id, n);
      frame.store.set({ devices: withDevice(frame.store.get().devices, device ?? { ...renaming, name: n }) });
      if (live.current) setRenaming(undefined);
    } catch { if (live.current) setMessage(t('devices.renameFailed')); } finally { if (live.current) setBusy(false); }
  };
  const remove = async (device: DeviceOutput) => {
    if (busy) return;
    setBusy(true);
    try {
      await frame.backend.removeDevice(device.id);
      frame.store.set({ devices: withoutDevice(frame.store.get().devices, device.id) });
    } catch { if (live.current) setMessage(t('toast.devicesFailed')); } finally { if (live.current) setBusy(false); }
  };
  return (
    <Sheet name="devices" title={t('modal.devices')} onClose={onClose}>
      {hint && <p class="rowWarning deviceHint" role="alert">{hint} <button class="linkButton" onClick={() => openAddress(helpURL(37))}>{t('common.viewHelp')}</button></p>}
      {s.devicesLoading && !d.devices.length ? <div class="plansLoading"><strong>{t('devices.loadingTitle')}</strong><p class="secondaryLine">{t('devices.loadingBody')}</p></div>
        : s.devicesError && !hint ? (
          <div class="plansEmpty"><strong>{t('devices.failedTitle')}</strong><p class="secondaryLine">{s.devicesError}</p>
            <button class="secondary" onClick={() => void frame.loadDevices()}>{t('common.retry')}</button></div>
        ) : !d.devices.length ? (
          <div class="plansEmpty"><strong>{t(guest ? 'account.bindEmail' : 'devices.emptyTitle')}</strong><p class="secondaryLine">{t(guest ? 'account.bindEmailBody' : 'devices.emptyBody')}</p></div>
        ) : (
          <>
            <div class="messageToolbar"><strong>{t('devices.title')}</strong><span class="secondaryLine" dir="ltr">{deviceCountText(language, d)}</span></div>
            <div class="messageList">
              {d.devices.map((x) => (
                <div class="deviceRow" key={x.id} data-device-id={x.id}>
                  {renaming?.id === x.id ? (
                    <form class="codeForm" noValidate onSubmit={(e) => { e.preventDefault(); void rename(); }}>
                      <label class="field"><span>{t('devices.name')}</span><input required value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></label>
                      <div class="sheetActions"><button type="button" class="secondary" onClick={() => setRenaming(undefined)}>{t('common.cancel')}</button>
                        <button type="submit" class="primary" disabled={busy}>{t(busy ? 'common.saving' : 'common.save')}</button></div>
                    </form>
                  ) : (
                    <>
                      <span class="deviceText"><span class="deviceName" dir="auto">{x.name}</span>
                        <span class="secondaryLine" dir="auto">{deviceDescription(x)}{x.isCurrent ? ` · ${t('common.current')}` : ''}</span></span>
                      <span class="deviceActions">
                        {x.canRename && <button class="secondary smallButton" data-action="rename" title={t('devices.name')} aria-label={t('devices.name')} onClick={() => { setRenaming(x); setName(x.name ?? ''); }}>✎</button>}
                        {x.canRemove ? <button class="danger smallButton" data-action="remove" aria-label={t('common.delete')} disabled={busy} onClick={() => void remove(x)}>×</button>
                          : x.isCurrent && <button class="danger smallButton" disabled title={t('devices.currentCannotRemove')} aria-label={t('devices.currentCannotRemove')}>×</button>}
                      </span>
                    </>
                  )}
                </div>
              ))}
            </div>
          </>
        )}
      {message && <p class="messageLine" role="status">{message}</p>}
    </Sheet>
  );
}
