// The dialogs of a failed connect (connection failed or the auto-select
// prompt, one overlay) and the fair-use dialog, the network-recovery strip and
// the sandbox notice. Their actions are the connect control's.
import type { FrameController } from '../lib/frame';
import { errorText } from '../lib/errors';
import { recoveryStrip } from '../lib/home';
import { useStore, useTexts } from './context';
import { Dialog, HelpLink } from './parts';

export function ConnectOverlay({ frame }: { frame: FrameController }) {
  const c = useStore(frame.control.store);
  const s = useStore(frame.store);
  const { t } = useTexts();
  const control = frame.control;
  if (!c.probeFailure && !c.promptOpen) return null;
  const prompt = c.promptOpen;
  const premium = !!s.profile?.isPremium;
  const body = prompt ? t('auto.promptBody')
    : c.probeFailure?.otherVpn ? t('probe.otherVpn')
      : c.autoFailure ? t(c.pool === 'free_shared' ? 'ladder.failedFree' : 'ladder.failedGeneric')
        : t('probe.title', { count: c.probeFailure?.triedNodes ?? 1 });
  return (
    <Dialog onClose={() => void control.dismissOverlay()} cls={`connectFailed${prompt ? ' autoPrompt' : ''}`}>
      <h2>{t(prompt ? 'auto.promptTitle' : 'connection.failed')}</h2>
      <p>{body}</p>
      <HelpLink article={44} backend={frame.backend} />
      <button class="primary" data-autofocus onClick={() => void control.overlayPrimary()}>{t(prompt ? 'auto.accept' : 'probe.retry')}</button>
      {(prompt || c.autoFailure) ? (
        <>
          {!premium && <button class="secondary" onClick={() => control.overlayUpgrade()}>{t('ladder.upgradeVip')}</button>}
          {prompt ? <button class="secondary" onClick={() => void control.dismissOverlay()}>{t('common.cancel')}</button>
            : c.pool !== 'free_shared' && <button class="secondary" onClick={() => control.overlayChooseServer()}>{t('auto.choose')}</button>}
        </>
      ) : <button class="secondary" onClick={() => control.overlayChooseServer()}>{t('probe.chooseOther')}</button>}
      {c.probeFailure && s.flags.diagnosticsUploadEnabled && (
        <button class="secondary" onClick={() => { void control.dismissOverlay(); frame.openDiagnostics('error_page'); }}>{t('diagnostics.send')}</button>
      )}
    </Dialog>
  );
}

export function FairUseDialog({ frame }: { frame: FrameController }) {
  const c = useStore(frame.control.store);
  const { t } = useTexts();
  if (!c.fairUseOpen) return null;
  const control = frame.control;
  return (
    <Dialog onClose={() => control.closeFairUse()} cls="fairUse">
      <h2>{t('ladder.fairUseTitle')}</h2>
      <p>{t('ladder.fairUseBody')}</p>
      <button class="primary" data-autofocus onClick={() => control.fairUseUpgrade()}>{t('ladder.fairUseUpgrade')}</button>
      <button class="secondary" onClick={() => void control.fairUseUseFree()}>{t('ladder.fairUseUseFree')}</button>
    </Dialog>
  );
}

export function RecoveryStrip({ frame, main }: { frame: FrameController; main: boolean }) {
  const s = useStore(frame.store);
  const { t } = useTexts();
  const r = recoveryStrip({ recovery: s.recovery, serviceUnavailable: s.serviceUnavailable, connectionState: s.connectionState, busy: s.connectBusy });
  if (!r.visible) return null;
  const control = frame.control;
  return (
    <section class="recoveryStrip" role="status">
      {r.blocking && <strong>{t('connection.killSwitchBlocking')}</strong>}
      {r.takeover && <span>{t('connection.otherVpnTakeover')}</span>}
      <div class="stripActions">
        {r.stopButton && <button class="secondary" onClick={() => void control.stop()}>{t(r.blocking ? 'connection.restoreInternet' : 'connection.disconnectVPN')}</button>}
        {r.blocking && main && s.bootState === 'ready' && (
          <button class="secondary" onClick={() => void control.connect({ nodeId: s.selectedNodeId })}>{t('connection.reconnect')}</button>
        )}
        {r.unreachable && <button class="secondary" onClick={() => void control.restoreNetwork()}>{t('connection.recoverNetwork')}</button>}
      </div>
    </section>
  );
}

export function SandboxNotice({ frame }: { frame: FrameController }) {
  const c = useStore(frame.control.store);
  const { t } = useTexts();
  if (!c.sandboxNotice) return null;
  const exportLogs = async () => {
    try { const path = await frame.backend.exportDebugLogs(); frame.showToast(t('debug.exported', { path: path ?? '' })); }
    catch (e) { frame.showToast(errorText(e, t)); }
  };
  return (
    <section class="serviceNotice sandboxNotice" role="alert">
      <strong>{t('error.sandboxPermission', { permission: c.sandboxNotice })}</strong>
      <div class="nnActions">
        <button class="secondary" onClick={() => void exportLogs()}>{t('networkNotice.exportLogs')}</button>
        <button class="secondary" onClick={() => frame.control.store.set({ sandboxNotice: '' })}>{t('networkNotice.dismiss')}</button>
      </div>
    </section>
  );
}
