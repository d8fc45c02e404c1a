// The frame: what the window shows for each boot state, the tab bar, banners,
// notices, the status bar and the overlays placed around the tabs.
import { useMemo } from 'preact/hooks';
import type { FrameController, Tab } from '../lib/frame';
import { bindTexts, direction, localizedBackendText, normalizeLanguage } from '../lib/i18n';
import { TextContext, useStore } from './context';
import { DirectUpdatePanel } from './DirectUpdatePanel';
import { MaintenanceGate, NetworkNoticeView, ServiceNotice, StartupStatus, ToastView, UpdateGate, WelcomeGift } from './screens';
import { HomeView } from './Home';
import { ConnectOverlay, FairUseDialog, RecoveryStrip, SandboxNotice } from './ConnectDialogs';
import { statusBarKey } from '../lib/home';
import { AccountOverlays, AccountTab, CommerceOverlays, ServersTab, SignInGate, holdPaywallTrigger } from './lazy';

const TABS: Tab[] = ['home', 'servers', 'account'];

export function App({ frame }: { frame: FrameController }) {
  useMemo(() => holdPaywallTrigger(frame), [frame]);
  const s = useStore(frame.store);
  const language = normalizeLanguage(s.settings.language);
  const texts = useMemo(() => ({ t: bindTexts(language), language }), [language]);
  const { t } = texts;
  const ready = s.bootState === 'ready';
  const tab: Tab = ready ? s.tab : 'home';
  const known = s.connectionKnown || s.bootState !== 'booting';


  let body;
  // The network-recovery strip stands above the gate screens too.
  if (s.bootState === 'forcedUpdate' && s.config) body = <><RecoveryStrip frame={frame} main={false} /><UpdateGate frame={frame} s={s} /></>;
  else if (s.bootState === 'maintenance' && s.config) body = <><RecoveryStrip frame={frame} main={false} /><MaintenanceGate frame={frame} s={s} /></>;
  else if (s.bootState === 'loginRequired') body = <><RecoveryStrip frame={frame} main={false} /><SignInGate frame={frame} /></>;
  else {
    const u = s.config?.update;
    body = (
      <>
        <nav class="tabBar" aria-label={t('nav.main')}>
          {TABS.map((name) => (
            <button key={name} class={`tab${tab === name ? ' active' : ''}`} disabled={!ready} aria-current={tab === name ? 'page' : undefined}
              data-tab={name} onClick={() => frame.selectTab(name)}>
              {t(`nav.${name}`)}
              {name === 'account' && s.unreadCount > 0 && <span class="badge" aria-hidden="true" />}
            </button>
          ))}
        </nav>
        {u?.kind === 'optional' && !s.updateLater && (
          <section class="updateBanner">
            <p>{t('update.optionalBody', { latest: u.latestVersion })}</p>
            {localizedBackendText(language, u.messageI18n, u.message ?? '') && <p class="secondaryLine">{localizedBackendText(language, u.messageI18n, u.message ?? '')}</p>}
            {u.directUpdate ? (
              <DirectUpdatePanel compact backend={frame.backend} version={u.directUpdate.version || u.latestVersion || ''} url={u.url}
                connectionState={s.connectionState} stopTunnel={() => frame.backend.stopTunnel()} />
            ) : u.url && <button class="primary" onClick={() => frame.backend.openURL(u.url ?? '')}>{t('update.download')}</button>}
            <button class="secondary" onClick={() => frame.store.set({ updateLater: true })}>{t('update.later')}</button>
          </section>
        )}
        <RecoveryStrip frame={frame} main />
        <SandboxNotice frame={frame} />
        <ServiceNotice frame={frame} s={s} repairing={s.repairing} onRepair={() => void frame.runRepair()} onDismiss={() => frame.dismissServiceNotice()} />
        <NetworkNoticeView frame={frame} s={s} />
        {s.orphanNotice && tab !== 'home' && (
          <section class="orphanNotice" role="status">{s.orphanNotice === 'cleaned' ? t('tunnel.orphanCleaned') : t('tunnel.disconnectFailed')}</section>
        )}
        <main class="tabView" data-view={tab}>
          {tab === 'home' && <HomeView frame={frame} />}
          {tab === 'servers' && <ServersTab key={s.session?.userId || s.session?.deviceId || ''} frame={frame} />}
          {tab === 'account' && <AccountTab frame={frame} />}
        </main>
        <footer class="statusBar">
          <span class="version">v{s.version}{s.config?.channel && s.config.channel !== 'release' ? ` · ${s.config.channel}` : ''}</span>
          <span class={`indicator ${known && s.connectionState === 'connected' ? 'on' : 'off'}`}>
            {statusBarKey(s.recovery, s.connectionState, known) && t(statusBarKey(s.recovery, s.connectionState, known))}
          </span>
        </footer>
      </>
    );
  }

  return (
    <TextContext.Provider value={texts}>
      <div class="frame" data-boot-state={s.bootState} lang={language} data-language={language} dir={direction(language)}>
        {body}
        <ConnectOverlay frame={frame} />
        <FairUseDialog frame={frame} />
        <ToastView frame={frame} s={s} />
        <WelcomeGift frame={frame} s={s} />
        <AccountOverlays frame={frame} />
        <CommerceOverlays frame={frame} />
      </div>
    </TextContext.Provider>
  );
}
