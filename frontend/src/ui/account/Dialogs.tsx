// The diagnostics and feedback dialog (drawn from the controller's state) and
// the reporting consent dialog.
import { useEffect, useState } from 'preact/hooks';
import { acknowledgeConsent } from '../../lib/accountActions';
import { FEEDBACK_MESSAGE_MAX, type DiagnosticsController, type FeedbackDraft } from '../../lib/diagnostics';
import type { FrameController } from '../../lib/frame';
import { direction, formatUntil } from '../../lib/i18n';
import { useFocusTrap, useStore, useTexts } from '../context';
import { ReportingRows } from './AccountView';
import { copyText } from './parts';

const TYPES = ['bug', 'feature', 'question', 'other'] as const;
const emptyDraft = (): FeedbackDraft => ({ type: 'bug', subject: '', message: '', attachDiagnostics: true });

export function DiagnosticsDialog({ controller }: { controller: DiagnosticsController }) {
  const d = useStore(controller.store);
  const { t, language } = useTexts();
  const [draft, setDraft] = useState<FeedbackDraft>(emptyDraft);
  const [copy, setCopy] = useState<'' | 'copied' | 'failed'>('');
  const uploading = d.phase === 'uploading';
  const ref = useFocusTrap(d.dialog !== 'none', () => controller.close());
  useEffect(() => { setCopy(''); }, [d.result]);
  if (d.dialog === 'none') return null;
  const feedback = d.dialog === 'feedback';
  const form = feedback && !d.feedbackId && d.phase !== 'success';
  const until = (v: string | undefined) => (v ? formatUntil(language, v) : '');
  const submit = async () => {
    if (await controller.submitFeedback(draft)) setDraft(emptyDraft());
  };
  const errorText = d.phase === 'error' && d.errorKey ? t(form && d.errorKey === 'diagnostics.failed' ? 'feedback.failed' : d.errorKey) : '';
  const code = String(d.result?.code ?? '');
  return (
    <div class="overlay" role="presentation">
      <div class="dialog diagnosticsDialog" role="dialog" aria-modal="true" aria-labelledby="diagTitle" data-phase={d.phase} data-dialog={d.dialog} ref={ref}>
        <header class="sheetHeader">
          <h2 id="diagTitle">{t(feedback ? 'feedback.title' : 'diagnostics.title')}</h2>
          <button class="sheetClose" aria-label={t('diagnostics.close')} title={t('diagnostics.close')} disabled={uploading} onClick={() => controller.close()}>×</button>
        </header>

        {form && (
          <form class="codeForm feedbackForm" noValidate onSubmit={(e) => { e.preventDefault(); void submit(); }}>
            <label class="field"><span>{t('feedback.type')}</span>
              <select value={draft.type} onChange={(e) => setDraft({ ...draft, type: (e.target as HTMLSelectElement).value })}>
                {TYPES.map((x) => <option key={x} value={x}>{t(`feedback.${x}`)}</option>)}
              </select></label>
            <label class="field"><span>{t('feedback.subject')}</span>
              <input type="text" required dir="auto" value={draft.subject} onInput={(e) => setDraft({ ...draft, subject: (e.target as HTMLInputElement).value })} /></label>
            <label class="field"><span>{t('feedback.message')}</span>
              <textarea required rows={5} maxLength={FEEDBACK_MESSAGE_MAX} dir="auto" value={draft.message}
                onInput={(e) => setDraft({ ...draft, message: (e.target as HTMLTextAreaElement).value })} /></label>
            {d.enabled && (
              <label class="checkRow"><input type="checkbox" checked={draft.attachDiagnostics}
                onChange={(e) => setDraft({ ...draft, attachDiagnostics: (e.target as HTMLInputElement).checked })} /><span>{t('feedback.attach')}</span></label>
            )}
            {d.enabled && draft.attachDiagnostics && <p class="secondaryLine">{t('diagnostics.consent')}</p>}
            <button type="submit" class="primary" disabled={uploading}>{t(uploading ? 'feedback.submitting' : 'feedback.submit')}</button>
          </form>
        )}

        {!feedback && d.phase === 'consent' && (
          <div class="diagBody">
            {d.request && <p>{t('diagnostics.requested')}</p>}
            <p class="secondaryLine">{t('diagnostics.consent')}</p>
            {d.request?.verboseUntil && <p class="secondaryLine">{t('diagnostics.verboseConsent', { until: until(d.request.verboseUntil) })}</p>}
            <button class="primary" data-autofocus onClick={() => void controller.confirm()}>{t('diagnostics.agree')}</button>
            {d.request && <button class="secondary" onClick={() => void controller.decline()}>{t('diagnostics.decline')}</button>}
          </div>
        )}
        {!form && uploading && <div class="diagBody busyLine"><div class="spinner small" aria-hidden="true" /><p>{t('diagnostics.uploading')}</p></div>}
        {!feedback && d.phase === 'collecting' && (
          <div class="diagBody">
            <p>{t('diagnostics.collecting')}</p>
            {d.request?.verboseUntil && <p class="secondaryLine">{t('diagnostics.verboseConsent', { until: until(d.request.verboseUntil) })}</p>}
            <button class="primary" onClick={() => void controller.confirm()}>{t('diagnostics.uploadNow')}</button>
          </div>
        )}
        {feedback && !form && (d.phase === 'success' || d.phase === 'error') && (
          <p class={d.phase === 'error' ? 'rowWarning' : 'successLine'}>{t(d.phase === 'error' ? 'feedback.attachmentFailed' : 'feedback.success')}</p>
        )}
        {!feedback && d.phase === 'success' && (
          <div class="diagBody">
            <p class="successLine">{t('diagnostics.success')}</p>
            {code && (
              <>
                <label class="field"><span>{t('diagnostics.code')}</span>
                  <input class="codeField mono" type="text" readOnly dir="ltr" value={code} onFocus={(e) => (e.target as HTMLInputElement).select()} /></label>
                <button class="secondary" onClick={() => void copyText(code).then((ok) => setCopy(ok ? 'copied' : 'failed'))}>
                  {t(copy === 'copied' ? 'diagnostics.copied' : 'diagnostics.copy')}
                </button>
                {copy === 'failed' && <p class="errorLine">{t('diagnostics.copyFailed')}</p>}
              </>
            )}
          </div>
        )}
        {errorText && <p class="errorLine" role="alert">{errorText}</p>}
        {d.phase === 'error' && d.enabled && !form && (
          <button class="secondary" onClick={() => void controller.retry()}>{t(d.request ? 'common.retry' : 'diagnostics.retry')}</button>
        )}
      </div>
    </div>
  );
}

/** Asks once for the reporting choices; the rest of the page is inert meanwhile. */
export function ReportingConsent({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const { t, language } = useTexts();
  const ref = useFocusTrap(true);
  useEffect(() => {
    const others = [...document.querySelectorAll('.frame > *')].filter((el) => !el.contains(ref.current) && !ref.current?.contains(el)) as HTMLElement[];
    for (const el of others) el.setAttribute('inert', '');
    return () => { for (const el of others) el.removeAttribute('inert'); };
  }, []);
  return (
    <div class="overlay consentOverlay" role="presentation">
      <div class="dialog consentDialog" role="dialog" aria-modal="true" aria-labelledby="consentTitle" dir={direction(language)} lang={language} ref={ref}>
        <h2 id="consentTitle">{t('reporting.title')}</h2>
        <ReportingRows frame={frame} />
        <button class="primary" data-autofocus disabled={s.reportingBusy} onClick={() => void acknowledgeConsent(frame)}>{t('reporting.continue')}</button>
      </div>
    </div>
  );
}
