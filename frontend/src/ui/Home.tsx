// The home view: the connect button, the state in words, progress, recovery
// strips, the route and the card stack. Rules live in lib/home, lib/quota and
// lib/servers; this file only draws them.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { FrameController } from '../lib/frame';
import {
  connectButton, headingKey, isAutoRun, progressKey, shield, shownState, timerText, toggleLineKey, vipEntryVisible,
} from '../lib/home';
import { autoLabel, displayName, findServer, isSharedServer, locationLine, protocolLabel, routeFromConnection, type ServerLike } from '../lib/servers';
import { cycleName, eligible, exhaustedCard, readShown, recordShown, reminderIdentity, reminderKey, reminderLevel, activeNodeKind, type Level } from '../lib/quota';
import { useStore, useTexts } from './context';
import { Flag, HelpLink } from './parts';
import { NetworkNoticeView, StartupStatus } from './screens';
import { loadFlags } from './flags';


/** The current time, refreshed every second while `active`. */
export function useNow(active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const h = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(h);
  }, [active]);
  return now;
}

export function HomeView({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const c = useStore(frame.control.store);
  const { t, language } = useTexts();
  const marked = useRef(false);
  useEffect(() => {
    if (marked.current) return;
    marked.current = true;
    try { performance.mark('journey:home-visible'); } catch { /* no performance timeline */ }
    void loadFlags();
  }, []);
  const control = frame.control;
  const ready = s.bootState === 'ready';
  const recovery = s.recovery ?? {};
  // A boot that ended without reading the state (started from caches) shows the state it has.
  const state = shownState(c.actionState, recovery, s.connectionState, s.connectionKnown || s.bootState !== 'booting');
  const recovering = !!recovery.recovering;
  const paused = s.notice?.code === 'V2';
  const autoOn = s.mode === 'auto' && !!s.servers?.autoSelectAvailable;
  const autoShown = s.connectionState === 'connected' || (s.connectionState === 'connecting' && s.progress?.switching) ? s.connectedAuto : autoOn;
  const premium = !!s.profile?.isPremium;
  const progressInput = { shownState: state, progress: s.progress, autoOn };
  const ticking = isAutoRun(progressInput) || (state === 'connected' && !recovering);
  // A hidden window draws nothing: the clock stops there and reads the time again when the window shows.
  const now = useNow(ticking && s.windowVisible);
  const progress = progressKey({ ...progressInput, nowMs: now });
  const btn = connectButton({ shownState: state, bootReady: ready, busy: s.connectBusy, paused });

  const connectedId = s.connectionState === 'connected' ? s.connectedNodeId : '';
  let route: ServerLike | undefined = findServer(s.servers, connectedId || s.selectedNodeId);
  if (!route && connectedId && s.currentConnection?.nodeId === connectedId) route = routeFromConnection(s.currentConnection);
  const level = recovery.ladder?.level;
  const sh = shield(state, !!recovery.killSwitchBlocking);
  const quotaFlag = s.flags.freeTrafficQuotaEnabled !== false;
  const freeShared = s.servers?.freeSharedNodesEnabled === true || s.flags.freeSharedNodesEnabled === true;

  const identity = reminderIdentity({ bootState: s.bootState, sessionState: s.sessionState, session: s.session, profile: s.profile, trafficFromSession: !!s.trafficState });
  const showExhausted = !!identity && s.tab === 'home' && ready && s.launchReady && !s.connectBusy && !recovering && !c.stopping && !control.overlayOpen
    && !s.sheet && exhaustedCard({ state, quotaFlag, premium, lifetime: control.lifetime, trafficState: s.trafficState });

  if (s.bootState !== 'ready' && s.bootState !== 'booting') return <StartupStatus frame={frame} s={s} />;

  const pillText = autoLabel(language, autoShown, state, route) || t('home.chooseRoute');

  return (
    <section class="home" data-state={state}>
      {s.bootState === 'booting' && <StartupStatus frame={frame} s={s} />}
      <button class={`powerControl ${state}`} aria-label={t(btn.label)} aria-busy={btn.busy} disabled={btn.disabled} onClick={() => void control.toggle()}>
        <span class="ring" aria-hidden="true" />
        <svg class="powerIcon" viewBox="0 0 24 24" width="56" height="56" aria-hidden="true">
          <path d="M12 3v8M6.4 6.4a8 8 0 1 0 11.2 0" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" />
        </svg>
      </button>
      <h1 class="stateHeading">{headingKey(recovery, state) ? t(headingKey(recovery, state)) : '\u00a0'}</h1>
      {!recovering && (state === 'connected' ? <p class="stateLine">{protocolLabel(route?.protocol)}</p>
        : state === 'disconnecting' ? <p class="stateLine">{t('connection.disconnectingDetail')}</p>
          : state === 'booting' ? <p class="stateLine">{'\u00a0'}</p>
          : <button class="textButton stateLine" disabled={!ready} onClick={() => void control.toggle()}>{t(toggleLineKey(state, paused, progress))}</button>)}
      {state === 'connected' && !recovering && <p class="connTimer" dir="ltr">{timerText(language, s.connectedSince, now)}</p>}
      {recovery.failed && !recovering && state !== 'connected' && (
        <div class="strip recoveryFailed"><span>{t('connection.recoveryFailed')}</span>
          <button class="secondary" disabled={s.connectBusy} onClick={() => void control.toggle()}>{t('connection.reconnect')}</button></div>
      )}
      {level === 'S3' && (
        <div class="strip ladderStrip">
          <span>{(recovery.ladder?.nextRetrySeconds ?? 0) > 0 ? t('recoveryLadder.nextRetry', { seconds: recovery.ladder?.nextRetrySeconds }) : t('recoveryLadder.searching')}</span>
          <div class="stripActions">
            <button class="secondary" disabled={s.connectBusy} onClick={() => frame.backend.retryLadderNow().catch(() => undefined)}>{t('recoveryLadder.retryNow')}</button>
            <button class="secondary" onClick={() => frame.selectTab('servers')}>{t('recoveryLadder.chooseOther')}</button>
            <button class="secondary" onClick={() => void control.stop()}>{t('home.disconnect')}</button>
            {!autoOn && s.servers?.autoSelectAvailable && <button class="secondary" disabled={s.connectBusy} onClick={() => void control.enableAuto()}>{t('recoveryLadder.enableAuto')}</button>}
          </div>
        </div>
      )}
      {recovery.blockedSwitchPrompt && (
        <div class="strip blockedPrompt"><span>{t('connection.blockedLine')}</span>
          <div class="stripActions">
            <button class="secondary" onClick={() => void control.stop()}>{t('home.disconnect')}</button>
            <button class="primary" disabled={s.connectBusy} onClick={() => void control.switchBlocked()}>{t('connection.blockedSwitch')}</button>
          </div>
          <p class="secondaryLine">{t('connection.blockedSwitchNote')}</p>
        </div>
      )}
      {vipEntryVisible({ ...progressInput, nowMs: now, premium }) && (
        <button class="vipEntry" onClick={() => frame.openPaywall('default', 'home_upgrade')}>{t('ladder.vipEntry')}</button>
      )}
      {recovery.stabilityHintVisible && !recovering && state === 'connected' && (
        <button class="textButton stabilityHint" onClick={() => {
          frame.backend.markStabilityHintTapped().catch(() => undefined);
          frame.openPaywall('stability_hint', 'stability_hint');
        }}>{t('connection.stabilityHint')}</button>
      )}
      <button class="routePill" disabled={!ready} onClick={() => frame.selectTab('servers')}>
        {autoShown ? <span class="autoDot" aria-hidden="true" /> : null}<span>{pillText}</span>
      </button>
      <div class="feedbackSlot">
        {s.orphanNotice ? (
          <section class="orphanNotice inHome" role="status">
            <span>{t(s.orphanNotice === 'cleaned' ? 'tunnel.orphanCleaned' : 'tunnel.disconnectFailed')}</span>
            {s.orphanNotice === 'cleaned'
              ? <button class="secondary" onClick={() => { frame.store.set({ orphanNotice: undefined }); void control.toggle(); }}>{t('tunnel.reconnect')}</button>
              : <button class="secondary" onClick={() => void frame.orphanCheck('retry')}>{t('common.retry')}</button>}
          </section>
        ) : s.stopFailed ? (
          <section class="orphanNotice inHome stopFailed" role="alert">
            <span>{t('tunnel.disconnectFailed')}</span>
            <button class="secondary" onClick={() => void control.stop()}>{t('common.retry')}</button>
          </section>
        ) : <NetworkNoticeView frame={frame} s={s} inHome />}
      </div>
      <div class="cardStack">
        {showExhausted ? (
          <section class="card exhaustedCard">
            <h2>{t('servers.sharedOnlyTitle')}</h2>
            <p>{t(freeShared ? 'home.exhaustedBody' : 'quotaReminder.bodyUpgrade')}</p>
            <div class="cardActions">
              {freeShared && <button class="secondary" onClick={() => void control.useFree()}>{t('ladder.fairUseUseFree')}</button>}
              <button class="primary" onClick={() => frame.openPaywall('trafficExhausted', 'traffic_exhausted')}>{t('ladder.upgradeVip')}</button>
            </div>
            <HelpLink article={61} backend={frame.backend} />
          </section>
        ) : <QuotaReminder frame={frame} identity={identity} freeShared={freeShared} />}
        <button class={`card shieldCard ${sh.cls}`} disabled={!(ready && sh.button)} aria-disabled={!(ready && sh.button)}
          onClick={() => { if (ready && sh.button) frame.selectTab('servers'); }}>
          <span class="shieldIcon" aria-hidden="true" />
          <span class="cardText"><strong>{sh.title ? t(sh.title) : '\u00a0'}</strong><span class="secondaryLine">{sh.detail === '- - -' ? sh.detail : t(sh.detail)}</span></span>
        </button>
        <button class="card serverCard" disabled={!ready} onClick={() => frame.selectTab('servers')}>
          {route ? (
            <>
              <Flag country={route.countryCode || route.country || ''} />
              <span class="cardText"><strong dir="auto">{displayName(route)}</strong><span class="secondaryLine" dir="auto">{locationLine(route, language)}</span></span>
              <span class="badge2">{isSharedServer(route) ? t('servers.sharedBadge') : protocolLabel(route.protocol)}</span>
            </>
          ) : (
            <span class="cardText"><strong>{t('home.chooseRouteTitle')}</strong><span class="secondaryLine">{t('home.chooseRouteBody')}</span></span>
          )}
        </button>
        {s.session?.isGuest && (
          <section class="card guestCard">
            <h2>{t('account.bindEmail')}</h2>
            <p class="secondaryLine">{t('home.bindEmailBody')}</p>
            <ul class="benefitList"><li>{t('home.syncDevices')}</li><li>{t('home.recoverAccess')}</li></ul>
            <button class="primary" disabled={!ready} onClick={() => frame.store.set({ sheet: 'login' })}>{t('account.bindEmail')}</button>
          </section>
        )}
        <PrivacyCard />
      </div>
    </section>
  );
}

function PrivacyCard() {
  const { t } = useTexts();
  const [open, setOpen] = useState(false);
  return (
    <section class={`card privacyCard${open ? ' open' : ''}`}>
      <button class="textButton" aria-expanded={open} onClick={() => setOpen(!open)}>{t('home.privacyFirst')}</button>
      {open && <ul class="benefitList"><li>{t('home.trustBrowse')}</li><li>{t('home.trustEmail')}</li><li>{t('home.trustPurchase')}</li></ul>}
    </section>
  );
}

/** The 80 % and 90 % reminder card, shown once per level and cycle. */
function QuotaReminder({ frame, identity, freeShared }: { frame: FrameController; identity: string | undefined; freeShared: boolean }) {
  const s = useStore(frame.store);
  const c = useStore(frame.control.store);
  const { t } = useTexts();
  const [card, setCard] = useState<{ scope: string; level: Level } | undefined>();
  // Stored under the storage scope, so the full key is reminderKey(scope, identity).
  const key = identity ? reminderKey(frame.storage.scope, identity).slice(frame.storage.scope.length + 1) : undefined;
  const cycle = cycleName(s.trafficState, new Date());
  const shown = key ? readShown(frame.storage.get(key))[cycle] ?? [] : [];
  const ok = eligible({ trafficState: s.trafficState, premium: !!s.profile?.isPremium, quotaFlag: s.flags.freeTrafficQuotaEnabled !== false, trafficExceeded: !!s.recovery?.trafficExceeded });
  const level = key && ok ? reminderLevel({
    trafficState: s.trafficState, premium: !!s.profile?.isPremium, quotaFlag: true, trafficExceeded: false, shown,
    connected: s.connectionState === 'connected', nodeKind: activeNodeKind(s.currentConnection ?? findServer(s.servers, s.connectedNodeId)),
  }) : undefined;
  const scope = key ? `${key}|${cycle}` : undefined;
  useEffect(() => {
    if (!scope) { setCard(undefined); return; }
    if (level !== undefined && (card?.scope !== scope || card.level !== level)) setCard({ scope, level });
  }, [scope, level]);
  const visible = !!card && card.scope === scope && s.tab === 'home' && s.bootState === 'ready' && s.windowVisible && s.launchReady
    && !s.sheet && !s.welcomeGift && !frame.control.overlayOpen && !c.fairUseOpen;
  useEffect(() => {
    if (!visible || !card || !key) return;
    const all = readShown(frame.storage.get(key));
    if (!(all[cycle] ?? []).includes(card.level)) frame.storage.set(key, JSON.stringify(recordShown(all, cycle, card.level)));
  }, [visible, card?.level, card?.scope]);
  if (!visible || !card) return null;
  return (
    <section class="card quotaReminder" data-level={card.level}>
      <button class="dismiss" aria-label={t('networkNotice.dismiss')} onClick={() => setCard(undefined)}>×</button>
      <h2>{t(card.level === 90 ? 'quotaReminder.title90' : 'quotaReminder.title80')}</h2>
      <p class="secondaryLine">{t(freeShared ? 'quotaReminder.body' : 'quotaReminder.bodyUpgrade')}</p>
      <button class="primary" onClick={() => { setCard(undefined); frame.openPaywall('default', card.level === 90 ? 'traffic_warning_90' : 'traffic_warning_80'); }}>
        {t('quotaReminder.upgrade')}
      </button>
    </section>
  );
}
