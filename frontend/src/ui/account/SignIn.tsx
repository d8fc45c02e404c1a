// The e-mail code form, the login-required gate that replaces the tabs and
// the login sheet. Rules live in lib/login.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { isPseudoEmail } from '../../lib/account';
import { afterLogin } from '../../lib/accountActions';
import { helpURL } from '../../lib/errors';
import type { FrameController } from '../../lib/frame';
import { CodeForm, gateTexts, type GateTexts } from '../../lib/login';
import { useStore, useTexts } from '../context';
import { BrandIcon, HelpLink } from '../parts';
import { Sheet } from './parts';
import type { SessionStateOutput } from '../../generated/records';


export function CodeFormView({ frame, form }: { frame: FrameController; form: CodeForm }) {
  const s = useStore(form.store);
  const { t } = useTexts();
  // While the cooldown runs the form draws again every 500 ms.
  const [, setTick] = useState(0);
  const now = Date.now();
  useEffect(() => {
    if (s.cooldownUntil <= Date.now()) return undefined;
    const h = setInterval(() => {
      setTick((n) => n + 1);
      if (s.cooldownUntil <= Date.now()) clearInterval(h);
    }, 500);
    return () => clearInterval(h);
  }, [s.cooldownUntil]);
  const button = form.button(now);
  const onNotice = (action: string) => {
    if (action === 'contactSupport') frame.backend.openURL(helpURL(112));
    else form.reset();
  };
  return (
    <form class="codeForm" noValidate onSubmit={(e) => { e.preventDefault(); void form.submit(); }}>
      <label class="field">
        <span>{t('account.email')}</span>
        <input type="email" required autoComplete="email" placeholder="name@example.com" dir="ltr" value={s.email}
          onInput={(e) => form.setEmail((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span>{t('login.code')}</span>
        <input type="text" inputMode="numeric" autoComplete="one-time-code" placeholder={t('login.codePlaceholder')} dir="ltr" value={s.code}
          onInput={(e) => form.setCode((e.target as HTMLInputElement).value)} />
      </label>
      <button type="submit" class="primary" disabled={button.disabled} data-form-button={button.key}>
        {t(button.key, button.seconds !== undefined ? { seconds: button.seconds } : undefined)}
      </button>
      {s.notice ? (
        <div class="formNotice" role="status">
          <p>{t(s.notice.key)}</p>
          <div class="cardActions">
            {s.notice.actions.map((a) => (
              <button type="button" key={a} class="secondary" data-bind-action={a} onClick={() => onNotice(a)}>{t(`guestCheckout.${a}`)}</button>
            ))}
          </div>
        </div>
      ) : s.message && (
        <p class="formMessage" role="status">{s.message} <HelpLink article={s.article} backend={frame.backend} /></p>
      )}
      {s.sent && s.article !== 27 && <HelpLink article={27} backend={frame.backend} label={t('login.codeHelp')} />}
    </form>
  );
}

/** The gate that replaces the tabs while the session needs a sign-in. */
export function LoginGate({ frame }: { frame: FrameController }) {
  const { t } = useTexts();
  const [state, setState] = useState<SessionStateOutput | undefined>(undefined);
  const [read, setRead] = useState(false);
  const form = useMemo(() => new CodeForm({
    login: async (email, code) => {
      if (code === undefined) return frame.backend.requestLoginCode(email);
      return frame.backend.verifyLoginCode(email, code);
    },
    done: () => frame.reboot(),
    now: () => Date.now(),
    t: () => frame.t,
  }), [frame]);
  const readState = async () => {
    const st = await frame.backend.getSessionState().catch(() => undefined);
    setState(st);
    setRead(true);
    if (st?.lastEmail) form.offerEmail(String(st.lastEmail));
  };
  useEffect(() => {
    void readState();
    // The boot stops before it reads the settings; the gate speaks the user's language all the same.
    frame.backend.getDesktopSettings().then((st) => {
      if (st && st.language !== frame.state.settings.language && frame.state.bootState === 'loginRequired') void frame.applySettings({ ...frame.state.settings, ...st });
    }, () => undefined);
  }, []);
  const texts: GateTexts = gateTexts(state?.loginReason);
  const cont = async () => {
    await frame.continueAsGuest();
    await readState();
  };
  return (
    <section class="gate signIn" data-login-reason={state?.loginReason ?? ''} aria-busy={!read}>
      <BrandIcon size={64} />
      <h1>{t(texts.titleKey)}</h1>
      <p class="gateBody">{t(texts.bodyKey, { email: String(state?.lastEmail ?? '') })}</p>
      <HelpLink article={31} backend={frame.backend} />
      <CodeFormView frame={frame} form={form} />
      {texts.canContinue && (
        <div class="gateActions">
          <button class="secondary continueGuest" onClick={() => void cont()}>{t('session.continueSameAccount')}</button>
        </div>
      )}
    </section>
  );
}

/** The login sheet: the same form; a verified code applies the session and reloads the account. */
export function LoginSheet({ frame, onClose }: { frame: FrameController; onClose: () => void }) {
  const { t } = useTexts();
  const form = useMemo(() => new CodeForm({
    login: async (email, code) => {
      if (code === undefined) return frame.backend.requestLoginCode(email);
      return frame.backend.verifyLoginCode(email, code);
    },
    done: async (session) => {
      await afterLogin(frame, session);
      frame.loginCompleted();
    },
    now: () => Date.now(),
    t: () => frame.t,
  }, isPseudoEmail(String(frame.state.session?.userEmail ?? '')) ? '' : String(frame.state.session?.userEmail ?? '')), [frame]);
  return (
    <Sheet name="login" title={t('modal.login')} onClose={onClose}>
      <p class="secondaryLine">{t('account.bindEmailBody')}</p>
      <CodeFormView frame={frame} form={form} />
    </Sheet>
  );
}
