// Gate screens, start-up status, notices, toast and the welcome gift.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import type { Backend } from '../lib/backend';
import type { FrameController, FrameState } from '../lib/frame';
import { noticeArticle } from '../lib/notices';
import { arabicDays, direction, formatDate, formatNumber, localizedBackendText } from '../lib/i18n';
import { errorText } from '../lib/errors';
import { BrandIcon, HelpLink } from './parts';
import { useFocusTrap, useTexts } from './context';
import { DirectUpdatePanel } from './DirectUpdatePanel';
import type { MaintenanceOutput, UpdateDecisionOutput } from '../generated/records';

interface GateProps {
  backend: Backend; title: string; body: string; message?: string; article: number;
  primary?: { label: string; action: () => void }; secondary?: { label: string; action: () => void }; children?: ComponentChildren;
}

export function Gate({ backend, title, body, message, article, primary, secondary, children }: GateProps) {
  return (
    <section class="gate">
      <BrandIcon size={72} />
      <h1>{title}</h1>
      {message ? (<><p class="gateMessage">{message}</p><p class="gateBody secondaryLine">{body}</p></>) : <p class="gateBody">{body}</p>}
      <HelpLink article={article} backend={backend} />
      {children}
      <div class="gateActions">
        {primary && <button class="primary" onClick={primary.action}>{primary.label}</button>}
        {secondary && <button class="secondary" onClick={secondary.action}>{secondary.label}</button>}
      </div>
    </section>
  );
}

export function UpdateGate({ frame, s }: { frame: FrameController; s: FrameState }) {
  const { t, language } = useTexts();
  const u: Partial<UpdateDecisionOutput> = s.config?.update ?? {};
  const message = localizedBackendText(language, u.messageI18n, u.message ?? '');
  return (
    <Gate backend={frame.backend} title={t('update.forcedTitle')} body={t('update.forcedBody', { current: u.currentVersion || s.version, latest: u.latestVersion || undefined })}
      message={message} article={109}
      primary={u.url && !u.directUpdate ? { label: t('update.download'), action: () => frame.backend.openURL(u.url ?? '') } : undefined}
      secondary={{ label: t('update.recheck'), action: () => void frame.recheckGate() }}>
      {u.directUpdate && (
        <DirectUpdatePanel backend={frame.backend} version={u.directUpdate.version || u.latestVersion || ''} url={u.url}
          connectionState={s.connectionState} stopTunnel={() => frame.backend.stopTunnel()} />
      )}
    </Gate>
  );
}

export function MaintenanceGate({ frame, s }: { frame: FrameController; s: FrameState }) {
  const { t, language } = useTexts();
  const m: Partial<MaintenanceOutput> = s.config?.maintenance ?? {};
  const message = localizedBackendText(language, undefined, m.message ?? '');
  return (
    <Gate backend={frame.backend} title={t('maintenance.title')} body={t('maintenance.body')} message={message} article={110}
      secondary={{ label: t('common.retry'), action: () => void frame.recheckGate() }} />
  );
}

export function StartupStatus({ frame, s }: { frame: FrameController; s: FrameState }) {
  const { t, language } = useTexts();
  if (s.bootState === 'booting') return <div class="startup" aria-live="polite"><div class="spinner" aria-hidden="true" /><p>{t('common.loading')}</p></div>;
  if (s.bootState !== 'failed') return null;
  const permission = s.recovery?.sandboxPermission;
  const sessionError = s.sessionState?.phase === 'error';
  const title = permission ? t('error.sandboxPermission', { permission }) : sessionError ? t('session.repairFailedTitle') : t('toast.bootstrapFailed');
  return (
    <div class="startup failed" role="alert">
      <h2>{title}</h2>
      {!permission && <p>{sessionError ? t('session.repairFailedBody') : t(s.startupMessage)}</p>}
      {sessionError && <HelpLink article={31} backend={frame.backend} />}
      {s.sessionState?.phase === 'rebuilding' && <p class="secondaryLine">{t('session.repairingBody', { failures: Number(s.sessionState?.failures) || 0 })}</p>}
      <div class="gateActions">
        <button class="primary" onClick={() => void frame.retryFromFailed()}>{t('common.retry')}</button>
        <button class="secondary" onClick={() => frame.backend.revealDebugLogs().catch(() => undefined)}>{t('startup.openLogs')}</button>
      </div>
    </div>
  );
  void language;
}

export function NetworkNoticeView({ frame, s, inHome }: { frame: FrameController; s: FrameState; inHome?: boolean }) {
  const { t, language } = useTexts();
  const n = s.notice;
  if (!n || !s.noticeDisplayed) return null;
  const top = !n.connection && n.code !== 'V2';
  if (top === !!inHome) return null;
  const b = frame.backend;
  const exportLogs = async () => {
    try { const r = await b.exportDebugLogs(); frame.showToast(t('debug.exported', { path: r ?? '' })); }
    catch (e) { frame.showToast(errorText(e, t)); }
  };
  return (
    <section class={`networkNotice${top ? ' top' : ' inHome'}`} data-network-code={n.code} dir={direction(language)} lang={language} role="status">
      <div class="nnText">
        <strong>{t(`network.${n.code}.title`)}</strong>
        <p>{t(`network.${n.code}.body`)}</p>
      </div>
      <div class="nnActions">
        {n.code === 'T1' && <button class="secondary" onClick={() => b.openDateTimeSettings().catch(() => undefined)}>{t('networkNotice.openDateSettings')}</button>}
        {n.code !== 'V2' && <button class="primary" onClick={() => void frame.notices.runRetry().catch(() => undefined)}>{t('common.retry')}</button>}
        {n.code === 'N2' && n.authRequired && <button class="secondary" onClick={() => b.openNetworkLogin().catch(() => undefined)}>{t('networkNotice.openLogin')}</button>}
        {n.code === 'A1' && <button class="secondary" onClick={exportLogs}>{t('networkNotice.exportLogs')}</button>}
        {s.flags.diagnosticsUploadEnabled && <button class="secondary" onClick={() => frame.openDiagnostics('error_page')}>{t('diagnostics.send')}</button>}
        <HelpLink article={noticeArticle(n.code)} backend={b} />
      </div>
      {top && <button class="dismiss" aria-label={t('networkNotice.dismissLabel')} title={t('networkNotice.dismiss')} onClick={() => frame.notices.dismiss()}>×</button>}
    </section>
  );
}

// The shell command and the package name in the repair text stay whole and
// left to right in every language.
const LATIN_PARTS = /\u2066?(sudo systemctl start [\w.-]+|\.deb)\u2069?/g;
function withCommand(text: string) {
  const out: ComponentChildren[] = [];
  let at = 0;
  for (const m of text.matchAll(LATIN_PARTS)) {
    out.push(text.slice(at, m.index));
    out.push(m[1] === '.deb' ? <bdi dir="ltr">{m[1]}</bdi> : <code class="command" dir="ltr">{m[1]}</code>);
    at = m.index! + m[0].length;
  }
  out.push(text.slice(at));
  return out;
}

export function ServiceNotice({ frame, s, repairing, onRepair, onDismiss }: {
  frame: FrameController; s: FrameState; repairing: boolean; onRepair: () => void; onDismiss: () => void;
}) {
  const { t } = useTexts();
  if (!s.serviceUnavailable) return null;
  const exportLogs = async () => {
    try { const r = await frame.backend.exportDebugLogs(); frame.showToast(t('debug.exported', { path: r ?? '' })); }
    catch (e) { frame.showToast(errorText(e, t)); }
  };
  const permission = s.recovery?.sandboxPermission;
  if (permission) {
    return (
      <section class="serviceNotice" role="alert">
        <strong>{t('error.sandboxPermission', { permission })}</strong>
        <div class="nnActions"><button class="secondary" onClick={exportLogs}>{t('networkNotice.exportLogs')}</button></div>
      </section>
    );
  }
  return (
    <section class="serviceNotice" role="alert">
      <strong>{t('serviceRepair.title')}</strong>
      <p>{withCommand(t('serviceRepair.body'))}</p>
      <div class="nnActions">
        <button class="primary" disabled={repairing} onClick={onRepair}>{t(repairing ? 'serviceRepair.busy' : 'serviceRepair.action')}</button>
        <button class="secondary" onClick={exportLogs}>{t('networkNotice.exportLogs')}</button>
        <HelpLink article={59} backend={frame.backend} />
        <button class="secondary" onClick={onDismiss}>{t('networkNotice.dismiss')}</button>
      </div>
    </section>
  );
}

export function ToastView({ frame, s }: { frame: FrameController; s: FrameState }) {
  const toast = s.toast;
  if (!toast) return null;
  const raised = !!s.notice && s.noticeDisplayed;
  return (
    <div class={`toast${raised ? ' raised' : ''}${toast.checkoutProcessing ? ' checkoutProcessing' : ''}`} role="status" aria-live="polite" key={toast.seq}>
      <BrandIcon size={28} alt="" />
      <span class="toastText">{toast.message}</span>
      <HelpLink article={toast.article} backend={frame.backend} />
    </div>
  );
}

export function WelcomeGift({ frame, s }: { frame: FrameController; s: FrameState }) {
  const { t, language } = useTexts();
  const gift = s.welcomeGift;
  const close = () => frame.store.set({ welcomeGift: undefined });
  const ref = useFocusTrap(!!gift, close);
  const campaign = gift?.campaignId;
  useEffect(() => { if (campaign) frame.ackGift(campaign); }, [campaign, frame]);
  if (!gift) return null;
  const days = Number(gift.days);
  const expires = formatDate(language, gift.expiresAt);
  return (
    <div class="overlay" role="presentation">
      <div class="dialog welcome" role="dialog" aria-modal="true" aria-labelledby="welcomeTitle" ref={ref}>
        <div class="confetti" aria-hidden="true">{Array.from({ length: 14 }, (_, i) => <i key={i} class={`c${i}`} />)}</div>
        <BrandIcon size={80} alt="" />
        <h2 id="welcomeTitle">{t('welcome.title', { days: formatNumber(language, days), duration: language === 'ar' ? arabicDays(days) : formatNumber(language, days) })}</h2>
        {expires && <p class="secondaryLine">{t('welcome.expires', { date: expires })}</p>}
        <ul class="benefits">
          <li><BenefitIcon d="M13 2 4 14h7l-1 8 9-12h-7z" />{t('welcome.benefitSpeed')}</li>
          <li><BenefitIcon d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm0 2c1.6 1.7 2.6 4.6 2.6 8s-1 6.3-2.6 8c-1.6-1.7-2.6-4.6-2.6-8s1-6.3 2.6-8zM3 12h18" />{t('welcome.benefitRegions')}</li>
          <li><BenefitIcon d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zM5 5l14 14" />{t('welcome.benefitNoAds')}</li>
        </ul>
        <button class="primary" data-autofocus onClick={() => void frame.welcomeExperience()}>{t('welcome.experience')}</button>
        <button class="secondary" onClick={close}>{t('welcome.dismiss')}</button>
        <p class="finePrint">{t('welcome.finePrint')}</p>
      </div>
    </div>
  );
}

const BenefitIcon = ({ d }: { d: string }) => (
  <svg class="benefitIcon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path d={d} fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round" /></svg>
);
