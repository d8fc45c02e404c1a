// The account tab: who the user is, membership, usage, every setting row,
// support links, the inline device list and the sign-out. Rules live in
// lib/account and lib/accountActions; this file only draws them.
import { useEffect, useState } from 'preact/hooks';
import {
  HELP_CENTER_URL, PRIVACY_URL, TERMS_URL, accountSummary, deviceDescription, dnsLabel, isGuestSession, languageName, membership,
  protocolSettingLabel, routingModeKey, shortId, statusText, trafficLine, type Settings,
} from '../../lib/account';
import { settingsSaver, signOut, toggleReporting } from '../../lib/accountActions';
import { errorText } from '../../lib/errors';
import type { FrameController } from '../../lib/frame';
import { formatNumber, routingStatusName, routingStatusText } from '../../lib/i18n';
import { useStore, useTexts } from '../context';
import { Icon, Row, SectionLabel, useCopied } from './parts';
import type { DeviceOutput, Preferences } from '../../generated/records';


export function AccountView({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const { t, language } = useTexts();
  const d = useDiagnosticsEnabled(frame);
  const [portalBusy, setPortalBusy] = useState(false);
  const [idCopied, copyId] = useCopied();
  const [rowCopied, copyRow] = useCopied();
  const guest = isGuestSession(s.session);
  const settings = s.settings;
  const saver = settingsSaver(frame);
  const busy = s.settingsBusy;
  const save = (change: Settings) => void saver.save(change);
  const openSheet = (sheet: string) => frame.store.set({ sheet });
  const userId = String(s.session?.userId ?? '');
  const m = membership({ profile: s.profile, session: s.session, flags: s.flags, channel: 'direct', nowMs: Date.now() }, language, t);
  const premium = !!s.profile?.isPremium;
  const unlimited = premium || !!(s.trafficState ?? s.profile?.trafficState)?.isUnlimited;
  const quotaShown = s.flags.freeTrafficQuotaEnabled !== false || premium || unlimited;
  const bindStatus = String(s.profile?.directCheckoutEmailBindStatus ?? '').trim().toLowerCase();
  const reporting = s.reporting && typeof s.reporting === 'object' ? s.reporting : undefined;
  const launchSupported = !!s.launchContext?.launchAtLoginSupported;
  const summary = accountSummary(s.profile, s.session);

  const openPortal = async () => {
    if (portalBusy) return;
    setPortalBusy(true);
    try { await frame.backend.openCustomerPortal(); } catch (e) {
      const text = errorText(e, t);
      frame.showToast(text === t('error.generic') ? t('subscription.portalFailed') : text);
    } finally { setPortalBusy(false); }
  };

  return (
    <section class="accountView">
      <header class="accountHeading">
        <h1>{t('account.title')}</h1>
        <span class="badge2">{t(guest ? 'account.guest' : 'account.bound')}</span>
      </header>

      {!guest && (
        <section class="card rowCard summaryCard">
          <Icon name="id" />
          <div class="cardText">
            <span class="secondaryLine">{t(summary.labelKey)}</span>
            <strong class="summaryValue" dir="auto">{summary.value}</strong>
            <span class="secondaryLine">{statusText(s.profile?.status, t)} · {t('account.synced')}</span>
          </div>
          <button class="secondary smallButton" onClick={() => openSheet('changePassword')}>{t('account.changePassword')}</button>
        </section>
      )}

      {guest && (bindStatus === 'email_taken' || bindStatus === 'email_missing') && (
        <GuestCheckoutNotice status={bindStatus} onBind={() => openSheet('login')} />
      )}

      {guest && (
        <section class="card bindCard">
          <div class="cardText wrap">
            <strong>{t('account.bindEmail')}</strong>
            <span class="secondaryLine">{t('account.bindEmailBody')}</span>
          </div>
          <button class="primary smallButton" onClick={() => openSheet('login')}>{t('account.bind')}</button>
        </section>
      )}
      {guest && userId && (
        <section class="card rowCard supportCard">
          <div class="cardText">
            <span class="secondaryLine">{t('account.userId')}</span>
            <strong class="mono" dir="ltr">{shortId(userId)}</strong>
          </div>
          <button class="secondary smallButton copyButton" onClick={() => copyId(userId)}>{idCopied ? `✓ ${t('common.copied')}` : t('common.copy')}</button>
        </section>
      )}

      <section class="card membershipCard">
        <div class="cardText wrap">
          <strong>{t(m.titleKey)}</strong>
          <span class="secondaryLine">{m.detail}</span>
          {m.lines.map((l) => <span key={l.text} class={l.warning ? 'rowWarning' : 'secondaryLine'}>{l.text}</span>)}
        </div>
        {m.buttons.length > 0 && (
          <div class="cardActions">
            {m.buttons.map((b) => {
              if (b === 'manage') return <button key={b} class="primary" aria-busy={portalBusy} onClick={() => void openPortal()}>{t(portalBusy ? 'subscription.openingCheckout' : 'account.manageSubscription')}</button>;
              if (b === 'refresh') return <button key={b} class="secondary" onClick={() => frame.openPaywall('default', 'account')}>{t('subscription.refreshStatus')}</button>;
              if (b === 'lifetime') return <button key={b} class="secondary" onClick={() => frame.openPaywall('default', 'account_lifetime')}>{t('lifetime.accountEntry')}</button>;
              return <button key={b} class="primary" onClick={() => frame.openPaywall('default', 'account')}>{t(b === 'extend' ? 'account.extendPro' : 'account.upgradePro')}</button>;
            })}
          </div>
        )}
      </section>

      <section class="card rowCard usageCard">
        <Icon name="chart" />
        <div class="cardText">
          <strong>{t('account.dataUsage')}</strong>
          <span class="secondaryLine usageValue" dir="auto">{quotaShown ? trafficLine({ language, profile: s.profile, trafficState: s.trafficState, connectionState: s.connectionState, traffic: s.traffic }, t) : t('account.trafficHidden')}</span>
        </div>
        <span class="badge2">{premium || unlimited ? 'VIP' : t('servers.filterFree')}</span>
      </section>

      <SectionLabel text={t('account.privacySecurity')} />
      <div class="rowGroup">
        <Row icon="lan" title={t('settings.allowLAN')} detail={t('settings.allowLANDetail')} warning={settings.killSwitchEnabled ? t('settings.allowLANWarning') : undefined}
          toggle={!!settings.allowLANEnabled} settingId="allow-lan" disabled={busy}
          onClick={() => save({ allowLANEnabled: !settings.allowLANEnabled, allowLANExplicit: true })} />
        <Row icon="dns" title={t('settings.dns')} value={dnsLabel(settings.dnsOption, t)} chevron onClick={() => openSheet('dns')} />
        <Row icon="route" title={t('settings.routing')} value={t(routingModeKey(s.routing?.mode))}
          detail={s.routing?.pendingReason ? routingStatusText(language, routingStatusName(s.routing.pendingReason)) : undefined} chevron onClick={() => openSheet('routing')} />
      </div>

      {reporting && (
        <>
          <SectionLabel text={t('reporting.title')} />
          <ReportingRows frame={frame} />
        </>
      )}

      <SectionLabel text={t('account.connection')} />
      <div class="rowGroup">
        {s.flags.keepConnectedEnabled === true && (
          <Row icon="link" title={t('settings.keepConnected')} detail={t('settings.keepConnectedDetail')} toggle={!!settings.keepConnectedEnabled} settingId="keep-connected"
            disabled={busy} onClick={() => save({ keepConnectedEnabled: !settings.keepConnectedEnabled, keepConnectedExplicit: true })} />
        )}
        <Row icon="refresh" title={t('account.autoReconnect')} detail={t('account.autoReconnectDetail')} toggle={!!settings.autoReconnectEnabled} disabled={busy}
          onClick={() => save({ autoReconnectEnabled: !settings.autoReconnectEnabled })} />
        <Row icon="protocol" title={t('settings.protocol')} value={protocolSettingLabel(settings.preferredProtocol, t)} chevron onClick={() => openSheet('protocol')} />
      </div>

      <SectionLabel text={t('account.general')} />
      <div class="rowGroup">
        <Row icon="gift" title={t('settings.redeem')} chevron onClick={() => openSheet('redeem')} />
        {s.flags.referralEnabled && <Row icon="users" title={t('account.referral')} chevron onClick={() => openSheet('referral')} />}
        {!guest && userId && <Row icon="id" title={t('account.userId')} value={rowCopied ? t('common.copied') : shortId(userId)} onClick={() => copyRow(userId)} />}
        <Row icon="bell" title={t('settings.notifications')} value={s.unreadCount > 0 ? formatNumber(language, s.unreadCount) : undefined} chevron onClick={() => openSheet('notifications')} />
        {launchSupported && (
          <Row icon="power" title={t('settings.launchAtLogin')} detail={t('account.launchAtLoginDetailLinux')} toggle={!!settings.launchAtLoginEnabled} disabled={busy}
            onClick={() => save({ launchAtLoginEnabled: !settings.launchAtLoginEnabled })} />
        )}
        {launchSupported && settings.launchAtLoginEnabled && (
          <Row icon="play" title={t('settings.connectOnLaunch')} detail={t('account.connectOnLaunchDetail')} toggle={!!settings.connectOnLaunchEnabled} settingId="connect-on-launch"
            disabled={busy} onClick={() => save({ connectOnLaunchEnabled: !settings.connectOnLaunchEnabled })} />
        )}
        <Row icon="globe" title={t('settings.language')} value={languageName(settings.language)} settingId="language" chevron onClick={() => openSheet('language')} />
      </div>

      <SectionLabel text={t('account.support')} />
      <div class="rowGroup">
        <Row icon="help" title={t('settings.helpCenter')} chevron onClick={() => frame.backend.openURL(HELP_CENTER_URL)} />
        <Row icon="bug" title={t('settings.debugLogs')} chevron onClick={() => openSheet('debug')} />
        {d && <Row icon="pulse" title={t('diagnostics.title')} chevron onClick={() => frame.openDiagnostics('user')} />}
        <Row icon="chat" title={t('feedback.title')} chevron onClick={() => frame.openFeedback()} />
        <Row icon="doc" title={t('settings.terms')} chevron onClick={() => frame.backend.openURL(TERMS_URL)} />
        <Row icon="lock" title={t('settings.privacy')} chevron onClick={() => frame.backend.openURL(PRIVACY_URL)} />
      </div>

      {!guest && <InlineDevices frame={frame} />}

      <div class="rowGroup dangerGroup">
        <Row icon="exit" title={t(guest ? 'account.clearSession' : 'account.signOut')} settingId={guest ? undefined : 'logout'} danger onClick={() => void signOut(frame)} />
        {!guest && <Row icon="trash" title={t('account.deleteAccount')} danger onClick={() => openSheet('deleteAccount')} />}
      </div>
    </section>
  );
}

/** Whether diagnostics upload is enabled (the controller loads after start). */
function useDiagnosticsEnabled(frame: FrameController): boolean {
  useStore(frame.store); // draws again once the controller is loaded
  const d = frame.diagnostics;
  const [enabled, setEnabled] = useState(d?.state.enabled ?? false);
  useEffect(() => {
    if (!d) return undefined;
    setEnabled(d.state.enabled);
    return d.subscribe((x) => setEnabled(x.enabled));
  }, [d]);
  return enabled;
}

export function ReportingRows({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const { t } = useTexts();
  const r: Partial<Preferences> = s.reporting ?? {};
  return (
    <div class="reportingBlock">
      <div class="rowGroup">
        <Row icon="chart" title={t('reporting.usage')} detail={t('reporting.usageDetail')} toggle={!!r.usage_analytics} settingId="usage-analytics"
          disabled={s.reportingBusy} onClick={() => void toggleReporting(frame, 'usage_analytics')} />
        <Row icon="bug" title={t('reporting.crash')} detail={t('reporting.crashDetail')} toggle={!!r.crash_reports} settingId="crash-reports"
          disabled={s.reportingBusy} onClick={() => void toggleReporting(frame, 'crash_reports')} />
      </div>
      <p class="privacyCopy">{t('reporting.excluded')}</p>
      <p class="privacyCopy">{t('reporting.processors')}</p>
      <p class="privacyCopy">{t('reporting.controls')}</p>
      <a class="helpLink" href={PRIVACY_URL} onClick={(e) => { e.preventDefault(); frame.backend.openURL(PRIVACY_URL); }}>{t('reporting.privacy')}</a>
      {s.reportingError && <p class="errorLine" role="alert">{s.reportingError}</p>}
    </div>
  );
}

function GuestCheckoutNotice({ status, onBind }: { status: string; onBind: () => void }) {
  const { t } = useTexts();
  const [original, setOriginal] = useState(false);
  const taken = status === 'email_taken';
  return (
    <section class="card guestNotice">
      <div class="cardText wrap">
        <strong>{t(taken ? 'guestCheckout.emailTaken' : 'guestCheckout.emailMissing')}</strong>
        {original && <span class="secondaryLine">{t('guestCheckout.useOriginalAccountBody')}</span>}
        <div class="cardActions">
          {taken ? (
            <>
              <button class="primary" data-bind-action="bindOtherEmail" onClick={onBind}>{t('guestCheckout.bindOtherEmail')}</button>
              <button class="secondary" data-bind-action="useOriginalAccount" onClick={() => setOriginal(!original)}>{t('guestCheckout.useOriginalAccount')}</button>
            </>
          ) : <button class="primary" data-bind-action="bindEmail" onClick={onBind}>{t('guestCheckout.bindEmail')}</button>}
        </div>
      </div>
    </section>
  );
}

function InlineDevices({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const { t, language } = useTexts();
  const [busyId, setBusyId] = useState('');
  const list = s.devices;
  const rename = async (dev: DeviceOutput) => {
    const answer = window.prompt(t('devices.name'), String(dev.name ?? ''));
    if (answer === null) return;
    const name = answer.trim();
    if (!name || name === String(dev.name ?? '').trim()) return;
    setBusyId(dev.id);
    try {
      const updated = await frame.backend.renameDevice(dev.id, name);
      const cur = frame.state.devices;
      frame.store.set({ devices: { ...cur, devices: cur.devices.map((x) => (x.id === dev.id ? { ...x, ...(updated ?? { name }) } : x)) } });
    } catch (e) {
      frame.showToast(errorText(e, t));
    } finally { setBusyId(''); }
  };
  const remove = async (dev: DeviceOutput) => {
    if (!window.confirm(t('devices.removeConfirm', { name: String(dev.name ?? '') }))) return;
    setBusyId(dev.id);
    try {
      await frame.backend.removeDevice(dev.id);
      const cur = frame.state.devices;
      frame.store.set({ devices: { ...cur, devices: cur.devices.filter((x) => x.id !== dev.id), deviceCount: Math.max(0, cur.deviceCount - 1) } });
    } catch (e) {
      frame.showToast(errorText(e, t));
    } finally { setBusyId(''); }
  };
  let body;
  if (s.devicesLoading) body = <div class="deviceState"><div class="spinner small" aria-hidden="true" /><strong>{t('devices.loadingTitle')}</strong><span class="secondaryLine">{t('devices.loadingBody')}</span></div>;
  else if (s.devicesError) body = (
    <div class="deviceState"><strong>{t('devices.failedTitle')}</strong><span class="secondaryLine">{s.devicesError}</span>
      <button class="secondary smallButton" onClick={() => void frame.loadDevices()}>{t('common.retry')}</button></div>
  );
  else if (list.devices.length === 0) body = <div class="deviceState"><strong>{t('devices.emptyTitle')}</strong><span class="secondaryLine">{t('devices.emptyBody')}</span></div>;
  else body = (
    <>
      <div class="deviceHeader"><span>{t('devices.title')}</span><span>{formatNumber(language, list.deviceCount)}/{formatNumber(language, list.deviceLimit)}</span></div>
      {list.devices.map((dev) => (
        <div class="deviceRow" key={dev.id} data-device-id={dev.id}>
          <div class="cardText">
            <strong dir="auto">{String(dev.name ?? '')}</strong>
            <span class="secondaryLine" dir="auto">{deviceDescription(dev)}</span>
          </div>
          {dev.isCurrent && <span class="badge2">{t('common.current')}</span>}
          {dev.canRename && <button class="iconButton" aria-label={t('devices.name')} title={t('devices.name')} disabled={busyId === dev.id} onClick={() => void rename(dev)}>✎</button>}
          {dev.canRemove && <button class="iconButton" aria-label={t('common.delete')} title={t('common.delete')} disabled={busyId === dev.id} onClick={() => void remove(dev)}>×</button>}
        </div>
      ))}
    </>
  );
  return (
    <>
      <SectionLabel text={t('devices.title')} />
      <section class="card deviceList">{body}</section>
    </>
  );
}
