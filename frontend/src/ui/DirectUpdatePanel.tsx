import { useEffect, useRef, useState } from 'preact/hooks';
import type { Backend } from '../lib/backend';
import { INITIAL_UPDATE_STATUS, updateErrorKey, updatePercent, updatePolls, type UpdateStatus } from '../lib/update';
import { formatNumber } from '../lib/i18n';
import { useTexts } from './context';

interface Props {
  backend: Backend;
  version: string;
  url?: string;
  compact?: boolean;
  connectionState: string;
  stopTunnel: () => Promise<unknown>;
}

export function DirectUpdatePanel({ backend, version, url, compact, connectionState, stopTunnel }: Props) {
  const { t, language } = useTexts();
  const [status, setStatus] = useState<UpdateStatus>(INITIAL_UPDATE_STATUS);
  const [error, setError] = useState<string | undefined>();
  const [confirming, setConfirming] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    backend.getDirectUpdateStatus().then((s) => { if (mounted.current && s) setStatus(s); }, () => undefined);
    return () => { mounted.current = false; };
  }, [backend]);

  useEffect(() => {
    if (!updatePolls(status)) return;
    const h = setTimeout(() => {
      backend.getDirectUpdateStatus().then((s) => { if (mounted.current && s) setStatus(s); }, () => setStatus({ ...status }));
    }, 400);
    return () => clearTimeout(h);
  }, [status, backend]);

  const start = async () => {
    setError(undefined);
    setConfirming(false);
    try { setStatus((await backend.startDirectUpdate()) ?? INITIAL_UPDATE_STATUS); } catch { setStatus({ state: 'failed', errorCode: 'network' }); }
  };
  const cancel = async () => { try { const s = await backend.cancelDirectUpdate(); if (s) setStatus(s); } catch { /* keep the status */ } };
  const install = async () => {
    setConfirming(false);
    setError(undefined);
    try {
      if (connectionState !== 'disconnected') await stopTunnel();
      const answer = await backend.installDirectUpdate();
      const state = typeof answer === 'string' ? answer : answer?.state;
      if (state === 'installing') { setStatus({ ...status, state: 'installing' }); backend.emit('app:update-install-quit'); }
      else if (answer?.state) setStatus(answer);
    } catch {
      let s = status;
      try { s = (await backend.getDirectUpdateStatus()) ?? status; setStatus(s); } catch { /* keep the old status */ }
      setError(updateErrorKey(s.errorCode || 'launch_failed'));
    }
  };

  const percent = updatePercent(status);
  const pct = formatNumber(language, percent);
  const state = status.state;
  const failed = state === 'failed' || state === 'cancelled' || !!error;
  const message = error ?? (state === 'cancelled' ? 'directUpdate.cancelled' : state === 'failed' ? updateErrorKey(status.errorCode) : undefined);

  return (
    <section class={`directUpdate${compact ? ' compact' : ''}`} role="group" aria-label={t('directUpdate.title', { version })} data-update-state={state}>
      <div class="duTitle">{t('directUpdate.title', { version })}</div>
      {(state === 'downloading' || state === 'verifying') && (
        <div class="duProgress">
          <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}><div class="fill" style={{ width: `${percent}%` }} /></div>
          <div class="duLine">{t(state === 'downloading' ? 'directUpdate.downloading' : 'directUpdate.verifying', { percent: pct })}</div>
        </div>
      )}
      {state === 'installing' && <div class="duLine">{t('directUpdate.installing')}</div>}
      {failed && message && <div class="duError" role="alert">{t(message)}</div>}
      <div class="duActions">
        {state === 'idle' && !error && <button class="primary" onClick={start}>{t('directUpdate.start')}</button>}
        {state === 'downloading' && <button class="secondary" onClick={cancel}>{t('directUpdate.cancel')}</button>}
        {state === 'ready' && !confirming && !error && (
          <button class="primary" onClick={() => (connectionState !== 'disconnected' ? setConfirming(true) : install())}>{t('directUpdate.install')}</button>
        )}
        {failed && <button class="primary" onClick={start}>{t('directUpdate.retry')}</button>}
        {url && state !== 'installing' && <button class="secondary" onClick={() => backend.openURL(url)}>{t('directUpdate.website')}</button>}
      </div>
      {confirming && (
        <div class="duConfirm" role="alertdialog">
          <p>{t('directUpdate.disconnectWarning')}</p>
          <button class="primary danger" onClick={install}>{t('directUpdate.disconnectAndInstall')}</button>
          <button class="secondary" onClick={() => setConfirming(false)}>{t('directUpdate.cancel')}</button>
        </div>
      )}
    </section>
  );
}
