// The plans sheet: the plans with their prices, buying in the browser, the
// confirmation the page watches, the payment recovery panel and the portal.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { normalizeError } from '../../lib/apperror';
import { SITE_BASE } from '../../lib/account';
import { errorText, helpURL } from '../../lib/errors';
import type { FrameController } from '../../lib/frame';
import {
  canChoosePlans, cardHelpAddress, checkoutDisplay, checkoutErrorResult, durationText, hasRecurringSubscription, isFixedTerm,
  isFixedTermBuyer, lifetimeFailure, lifetimeOption, lifetimePlan, localized, monthlyAnchors, needsEmailAccount, offeredPlans,
  portalOffered, preferredOption, priceText, reopenable, selectedPlan, guestCheckoutNotice, lifetimePromptKey, annualEquivalentPrice, secureAddress, useFreeOffered, type CheckoutDisplay,
} from '../../lib/plans';
import { useStore, useTexts } from '../context';
import { Sheet, copyText } from '../account/parts';
import { commerceOf, openAddress, refreshEntitlements } from './tracker';
import './commerce.css';

import type { ShownCheckout } from '../../lib/checkout';
import type { SubscriptionPlanOutput } from '../../generated/records';

export function PlansSheet({ frame, onClose }: { frame: FrameController; onClose: () => void }) {
  const s = useStore(frame.store);
  const { t, language } = useTexts();
  const commerce = commerceOf(frame);
  const tracker = commerce.tracker;
  const [status, setStatus] = useState<Partial<ShownCheckout> | undefined>(tracker.status);
  const phaseRef = useRef<CheckoutDisplay>(checkoutDisplay(tracker.status));
  const [raw, setRaw] = useState<SubscriptionPlanOutput[]>([]);
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [planId, setPlanId] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [payLink, setPayLink] = useState('');
  const [recovery, setRecovery] = useState<{ planId: string; variant: string } | undefined>();
  const [marks, setMarks] = useState<Record<string, boolean>>({});
  const [lifetimePrompt, setLifetimePrompt] = useState(false);
  const [originalHelp, setOriginalHelp] = useState(false);
  const [secondPurchase, setSecondPurchase] = useState<{ planId: string; variant: string } | undefined>();
  const loadRun = useRef<Promise<void> | undefined>(undefined);
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);

  const flags = s.flags;
  const profile = s.profile;
  const direct = flags.stripeDirectAppCheckoutEnabled === true;
  const guestCheckout = direct && flags.stripeGuestCheckoutEnabled === true;
  const premium = !!profile?.isPremium;
  const mayBuy = !premium || isFixedTermBuyer(profile);
  const recurring = hasRecurringSubscription(profile);
  const needsEmail = !guestCheckout && needsEmailAccount(profile);
  const plans = useMemo(() => offeredPlans(raw, !mayBuy && recurring, language), [raw, mayBuy, recurring, language]);
  const lifetime = lifetimePlan(raw, flags, profile);
  const anchors = useMemo(() => monthlyAnchors(plans, language), [plans, language]);
  const phase = checkoutDisplay(status, phaseRef.current);
  phaseRef.current = phase;
  const choosable = canChoosePlans(phase);
  const selected = selectedPlan(plans, planId);

  useEffect(() => tracker.subscribe((x) => {
    setStatus(x);
    if (x?.abandoned) { setMessage(t('subscription.notCompleted')); setRecovery({ planId: x.planId ?? '', variant: x.variant ?? '' }); }
    else if (!x || x.state === 'confirmed' || x.state === 'processing') {
      setRecovery(undefined);
      // A confirmed checkout also ends what the sheet said while the browser was open.
      setMessage((m) => (m === t('subscription.notCompleted') || (x?.state === 'confirmed' && m === t('subscription.checkoutOpened')) ? '' : m));
    }
  }), [tracker, t]);
  useEffect(() => { if (phase !== 'idle') setRecovery(undefined); }, [phase]);

  const load = (showLoading: boolean, retry = false) => {
    loadRun.current ??= (async () => {
      if (showLoading && !raw.length) setLoading(true);
      try {
        const list = await frame.backend.getSubscriptionPlans(retry);
        if (!live.current) return;
        setRaw(list ?? []);
        setMarks((m) => ({ ...m, validation: false }));
        setMessage('');
      } catch (e) {
        if (!live.current) return;
        const err = normalizeError(e);
        if (retry && err.kind === 'network' && !err.networkCode) frame.showToast(t('toast.networkError'));
        setMessage(t('subscription.loadFailed'));
      } finally {
        loadRun.current = undefined;
        if (live.current) { setLoading(false); setLoaded(true); }
      }
    })();
    return loadRun.current;
  };

  useEffect(() => {
    if ((mayBuy || lifetime || (recurring && direct)) && (direct || flags.cryptoPaymentEnabled)) void load(true);
    else setLoaded(true);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const refreshProfile = () => refreshEntitlements(frame);

  const startEmail = () => { commerce.gate(); frame.store.set({ sheet: 'login' }); };

  const applyError = (e: unknown, portal: boolean, variant: string) => {
    const err = normalizeError(e);
    const generic = errorText(e, t);
    const r = checkoutErrorResult(err, portal, variant, guestCheckout, generic === t('error.generic') ? t('subscription.checkoutFailed') : generic);
    if (r.mark) setMarks((m) => ({ ...m, [r.mark!]: true }));
    if (r.mark === 'validation') setPlanId(undefined);
    if (r.text) setMessage(r.text.includes('.') && !r.text.includes(' ') ? t(r.text) : r.text);
    if (r.phase === 'processing') setStatus((x) => ({ ...(x ?? {}), state: 'processing' }));
    if (r.refreshProfile) void Promise.resolve(refreshProfile()).catch(() => undefined);
    if (r.reloadPlans) void load(false);
    if (r.startEmail) startEmail();
  };

  const buy = async (plan: SubscriptionPlanOutput, variant: string, confirmedSecond = false, promptConfirmed = false) => {
    if (busy) return;
    if (!promptConfirmed) commerce.planTapped(variant);
    if (needsEmail) { startEmail(); return; }
    if (variant === 'card_lifetime' && !promptConfirmed && lifetimePromptKey(profile)) { setLifetimePrompt(true); return; }
    setLifetimePrompt(false);
    if (!confirmedSecond && tracker.warnBeforePurchase) { setSecondPurchase({ planId: plan.id, variant }); return; }
    setSecondPurchase(undefined);
    setBusy(true);
    try {
      const answer = await tracker.start(plan.id, variant);
      if (!live.current) return;
      setRecovery(undefined);
      if (answer?.browserOpenFailed) { setPayLink(answer.url ?? ''); setMessage(t('subscription.browserFailed')); }
      else { setPayLink(''); setMessage(t('subscription.checkoutOpened')); }
    } catch (e) {
      if (!live.current) return;
      const life = variant === 'card_lifetime' ? lifetimeFailure(normalizeError(e)) : undefined;
      if (life) {
        setMessage(t(life.text));
        if (life.refreshProfile) void Promise.resolve(refreshProfile()).catch(() => undefined);
        if (life.refreshConfig) void frame.backend.refreshAppConfig().then((c) => { if (c && !c.error) frame.applyConfig(c); }).catch(() => undefined);
        if (life.reloadPlans) void load(false);
      } else applyError(e, false, variant);
    } finally { if (live.current) setBusy(false); }
  };

  const check = async () => {
    if (busy || phase === 'checking') return;
    setBusy(true);
    try {
      if (phase === 'opened' || phase === 'processing') {
        const x = (await tracker.confirm(false)) ?? (await frame.backend.getCheckoutStatus());
        if (!live.current) return;
        if (x?.state === 'confirmed') { setMessage(t('subscription.confirmed')); setStatus((y) => y ?? { state: 'confirmed', variant: x.variant }); phaseRef.current = 'confirmed'; }
        else if (x?.abandoned) { setMessage(t('subscription.notCompleted')); setRecovery({ planId: x.planId ?? '', variant: x.variant ?? '' }); }
        else if (x?.state === 'processing') setMessage('');
        else if (x?.state === 'failed') setMessage(x.profile ? '' : t('subscription.refreshFailed'));
        else if (x?.state === 'idle' && x.restored) setMessage('');
        else setMessage(t('subscription.refreshPending'));
      } else {
        const p = await refreshProfile();
        if (!live.current) return;
        setMessage(t(p?.isPremium && p?.premiumAccessSource === 'paid' ? 'subscription.refreshSuccess' : 'subscription.refreshPending'));
      }
    } catch {
      if (live.current) setMessage(t('subscription.refreshFailed'));
    } finally { if (live.current) setBusy(false); }
  };

  const portal = async () => {
    if (busy) return;
    setBusy(true);
    try { await frame.backend.openCustomerPortal(); } catch (e) { if (live.current) applyError(e, true, ''); } finally { if (live.current) setBusy(false); }
  };

  const unavailable = !!marks.checkoutUnavailable;
  const showPortal = (portalOffered(flags, s.session, profile) || marks.subscriptionExists) && !marks.portalUnavailable;
  const showRecovery = !!recovery && phase === 'idle' && direct && !marks.subscriptionExists;
  const canReopen = !!recovery && reopenable(recovery, plans, lifetime) && !unavailable && !marks.validation && !(isFixedTerm(recovery.variant) && marks.overlap);
  const showList = direct && !unavailable && phase !== 'confirmed' && (mayBuy || (recurring && plans.some((p) => p.checkoutOptions.some((o) => isFixedTerm(o.variant)))));
  const ctx = s.paywallContext;
  const body = premium
    ? t('subscription.activeBody', { plan: t(profile.premiumAccessSource === 'promo' ? 'account.premiumPromo' : profile.premiumAccessSource === 'paid' ? 'account.premiumPaid' : 'account.premium') })
    : t(ctx === 'stability_hint' ? 'subscription.stabilityBenefit' : ctx === 'trafficExhausted' ? 'subscription.contextTrafficExhausted'
      : ctx === 'promoExpired' ? 'subscription.contextPromoExpired' : ctx === 'onboarding' ? 'subscription.contextOnboarding'
        : direct ? 'subscription.body' : 'subscription.contextOnboarding');
  const emptyState = showList && !loading && loaded && !plans.length;
  const phaseText = phase === 'checking' ? t('subscription.processing') : phase === 'processing' ? t('subscription.processingLater') : phase === 'confirmed' ? t('subscription.confirmed') : '';
  const showMessage = message && !loading && message !== phaseText && !(showRecovery && message === t('subscription.notCompleted')) && !emptyState;
  const lifeOption = lifetime ? lifetimeOption(lifetime) : undefined;
  const preferred = selected ? preferredOption(selected, language, false) : undefined;
  const notice = guestCheckoutNotice(profile);
  const retryShown = mayBuy && direct && !unavailable && (!plans.length || marks.validation) && !loading && loaded && choosable;

  return (
    <Sheet name="plans" title={t(premium ? 'subscription.activeTitle' : 'modal.subscription')} onClose={onClose}>
      <p class="secondaryLine plansBody">{body}</p>
      {profile?.stripeCardSubscriptionStatus === 'past_due' && <p class="errorLine">{t('subscription.renewalFailed')}</p>}
      {ctx === 'trafficExhausted' && !premium && <button class="linkButton" onClick={() => openAddress(helpURL(61))}>{t('common.viewHelp')}</button>}
      {!premium && !direct && <p class="secondaryLine">{t('subscription.checkoutUnavailable')}</p>}

      {showRecovery && (
        <div class="recoveryPanel" data-recovery="payment">
          <p>{t('subscription.notCompleted')}</p>
          <div class="sheetActions">
            {canReopen && <button class="primary" disabled={busy} onClick={() => {
              const plan = recovery!.variant === 'card_lifetime' ? lifetime : plans.find((p) => p.id === recovery!.planId);
              if (plan) void buy(plan, recovery!.variant);
            }}>{t('paymentRecovery.reopen')}</button>}
          </div>
          <button class="linkButton recoveryHelp" onClick={() => openAddress(cardHelpAddress(SITE_BASE, language))}>{t('paymentRecovery.help')}</button>
        </div>
      )}

      {showList && (loading ? (
        <div class="plansLoading" aria-busy="true"><strong>{t('subscription.loadingTitle')}</strong><p class="secondaryLine">{t('subscription.loadingBody')}</p></div>
      ) : emptyState ? (
        <div class="plansEmpty"><strong>{t('subscription.emptyTitle')}</strong><p class="secondaryLine">{message || t('subscription.emptyBody')}</p></div>
      ) : (
        <div class="planList" role="radiogroup">
          {plans.map((p) => {
            const first = p.checkoutOptions[0];
            const anchor = anchors.get(p.id);
            const desc = localized(p, 'description', language) || durationText(p.durationDays, language);
            return (
              <button key={p.id} class={`planCard${selected?.id === p.id ? ' selected' : ''}`} role="radio" aria-checked={selected?.id === p.id}
                data-plan-id={p.id} disabled={busy || marks.validation || !choosable} onClick={() => setPlanId(p.id)}>
                <span class="planHead"><span class="planName" dir="auto">{localized(p, 'name', language)}</span>
                  {p.popular && <span class="badge2 popular">{t('subscription.popular')}</span>}</span>
                {desc && <span class="planDesc" dir="auto">{desc}</span>}
                <span class="planPrice">{priceText(first, language, t)}{first.recurring && <span class="planRecurring"> · {t('subscription.recurring')}</span>}</span>
                {anchor && <span class="planAnchor">{t('subscription.monthlyAnchor', { price: anchor.price, percent: anchor.percent })}</span>}
              </button>
            );
          })}
        </div>
      ))}

      {lifetime && lifeOption && direct && !unavailable && !loading && phase !== 'confirmed' && (showList || !mayBuy) && (
        <div class="lifetimeCard" data-plan-id={lifetime.id}>
          <strong dir="auto">{localized(lifetime, 'name', language) || t('lifetime.title')}</strong>
          <span class="secondaryLine">{t('lifetime.oneTime')}</span>
          {lifetime.deviceLimit > 0 && <span class="secondaryLine">{t('lifetime.devices', { count: lifetime.deviceLimit })}</span>}
          {annualEquivalentPrice(lifetime, language) && <span class="secondaryLine">{t('lifetime.annualEquivalent', { price: annualEquivalentPrice(lifetime, language) })}</span>}
          {secureAddress(lifetime.termsUrl) && <button class="linkButton" onClick={() => openAddress(lifetime.termsUrl)}>{t('lifetime.terms')}</button>}
          <button class="primary" data-action="lifetime" disabled={busy || !choosable} onClick={() => void buy(lifetime, 'card_lifetime')}>{t(busy ? 'subscription.openingCheckout' : 'lifetime.payCard')}</button>
          {lifetimePrompt && lifetimePromptKey(profile) && (
            <div class="recoveryPanel" data-prompt="lifetime"><p>{t(lifetimePromptKey(profile)!)}</p>
              <div class="sheetActions"><button class="secondary" onClick={() => setLifetimePrompt(false)}>{t('lifetime.cancel')}</button>
                <button class="primary" onClick={() => void buy(lifetime, 'card_lifetime', false, true)}>{t('lifetime.continue')}</button></div></div>
          )}
        </div>
      )}

      {phase === 'checking' && <p class="phaseLine" data-phase="checking">{t('subscription.processing')}</p>}
      {phase === 'processing' && <p class="phaseLine" data-phase="processing">{t('subscription.processingLater')} <button class="linkButton" onClick={() => openAddress(helpURL(75))}>{t('common.viewHelp')}</button></p>}
      {phase === 'confirmed' && <p class="phaseLine" data-phase="confirmed">{t('subscription.confirmed')}</p>}
      {showMessage && <p class="messageLine" role="status">{message}</p>}

      {secondPurchase && (
        <div class="recoveryPanel" data-warning="second-purchase" role="alert">
          <p>{t('subscription.inProgress')}</p>
          <p class="secondaryLine">{t('subscription.processingLater')}</p>
          <div class="sheetActions">
            <button class="secondary" onClick={() => setSecondPurchase(undefined)}>{t('common.cancel')}</button>
            <button class="primary" onClick={() => {
              const plan = secondPurchase.variant === 'card_lifetime' ? lifetime : plans.find((p) => p.id === secondPurchase.planId);
              if (plan) void buy(plan, secondPurchase.variant, true);
            }}>{t('lifetime.continue')}</button>
          </div>
        </div>
      )}

      {notice ? (
        <div class="emailGate guestNotice"><p>{t(notice.key)}{notice.email ? <> <bdi dir="ltr">{notice.email}</bdi></> : null}</p>
          {originalHelp && <p class="secondaryLine">{t('guestCheckout.useOriginalAccountBody')}</p>}
          <div class="sheetActions">{notice.actions.map((a) => (
            <button key={a} class="secondary" data-bind-action={a} onClick={() => (a === 'useOriginalAccount' ? setOriginalHelp((x) => !x) : startEmail())}>{t(`guestCheckout.${a}`)}</button>
          ))}</div></div>
      ) : premium && String(profile?.directCheckoutEmailBindStatus ?? '').trim().toLowerCase() === 'already_has_email' ? <p class="secondaryLine">{t('guestCheckout.activated')}</p>
        : s.session?.isGuest && !premium && guestCheckout ? <button class="linkButton" onClick={startEmail}>{t('guestCheckout.haveAccount')}</button> : null}

      {mayBuy && direct && !unavailable && choosable && needsEmail && (
        <div class="emailGate"><p class="secondaryLine">{t('subscription.needEmail')}</p>
          <button class="secondary" onClick={startEmail}>{t('account.bindEmail')}</button></div>
      )}

      {showList && selected && !needsEmail && !marks.validation && choosable && (
        <div class="payButtons">
          {selected.checkoutOptions.map((o) => {
            const blocked = isFixedTerm(o.variant) && !!marks.overlap;
            return (
              <button key={o.variant} class={`payButton${preferred === o ? ' preferred' : ''}`} data-variant={o.variant}
                disabled={busy || !mayBuy || blocked} onClick={() => void buy(selected, o.variant)}>
                <span>{t(busy ? 'subscription.openingCheckout' : isFixedTerm(o.variant) ? 'subscription.payAlipay' : 'subscription.payCard')}</span>
                <span class="payPrice">{priceText(o, language, t)} · {t(o.recurring ? 'subscription.recurring' : 'subscription.oneTime')}</span>
                {blocked && <span class="rowWarning">{t('subscription.overlap')}</span>}
              </button>
            );
          })}
        </div>
      )}

      {useFreeOffered(ctx, profile, flags) && (
        <button class="secondary" data-action="use-free" onClick={() => {
          commerce.continueFree();
          onClose();
          void frame.control.useFree();
        }}>{t('ladder.fairUseUseFree')}</button>
      )}

      <div class="sheetActions plansActions">
        {retryShown && <button class="secondary" onClick={() => void load(true, true)}>{t('common.retry')}</button>}
        <button class="secondary" data-action="check" disabled={busy || phase === 'checking'} onClick={() => void check()}>
          {t(phase === 'opened' || phase === 'checking' || phase === 'processing' ? 'subscription.checkNow' : 'subscription.refreshStatus')}</button>
        {payLink && phase === 'opened' && <button class="secondary" onClick={() => void copyText(payLink).then((ok) => ok && setMessage(t('subscription.linkCopied')))}>{t('subscription.copyLink')}</button>}
        {showPortal && <button class="secondary" disabled={busy} onClick={() => void portal()}>{t(busy ? 'subscription.openingCheckout' : 'account.manageSubscription')}</button>}
      </div>
    </Sheet>
  );
}
