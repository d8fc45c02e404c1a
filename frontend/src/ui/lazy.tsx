// The servers tab, the account tab, its sheets and dialogs load on first use
// (dynamic import), so none of them adds to what the page loads at start.
import { useEffect, useState } from 'preact/hooks';
import type { FrameController } from '../lib/frame';
import { consentDue } from '../lib/reporting';
import { useStore } from './context';

type Module = typeof import('./account/index');
let loaded: Module | undefined;
let loading: Promise<Module> | undefined;

export function loadAccountModule(): Promise<Module> {
  loading ??= import('./account/index').then((m) => (loaded = m), (e) => { loading = undefined; throw e; });
  return loading;
}

function useAccountModule(wanted: boolean): Module | undefined {
  const [m, setM] = useState<Module | undefined>(loaded);
  useEffect(() => {
    if (!wanted || m) return;
    let live = true;
    loadAccountModule().then((x) => { if (live) setM(x); }, (e) => console.error('account screens failed to load', e));
    return () => { live = false; };
  }, [wanted, m]);
  return m;
}

/** Sheets this module draws (other sheets belong to the commercial screens). */
export const ACCOUNT_SHEETS = new Set(['login', 'changePassword', 'deleteAccount', 'dns', 'protocol', 'language', 'debug', 'routing']);

export function AccountTab({ frame }: { frame: FrameController }) {
  const m = useAccountModule(true);
  return m ? <m.AccountView frame={frame} /> : <div class="startup accountLoading" aria-busy="true"><div class="spinner" aria-hidden="true" /></div>;
}

export function SignInGate({ frame }: { frame: FrameController }) {
  const m = useAccountModule(true);
  return m ? <m.LoginGate frame={frame} /> : null;
}

/** The open account sheet, the diagnostics or feedback dialog and the reporting consent dialog. */
export function AccountOverlays({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const d = frame.diagnostics;
  const [dialog, setDialog] = useState(d?.state.dialog ?? 'none');
  useEffect(() => {
    if (!d) return undefined;
    setDialog(d.state.dialog);
    return d.subscribe((x) => setDialog(x.dialog));
  }, [d, s.diagnosticsReady]);
  const sheet = !!s.sheet && ACCOUNT_SHEETS.has(s.sheet);
  const consent = consentDue(s);
  const m = useAccountModule(sheet || dialog !== 'none' || consent);
  if (!m) return null;
  return (
    <>
      {sheet && <m.SheetHost frame={frame} name={s.sheet!} />}
      {dialog !== 'none' && d && <m.DiagnosticsDialog controller={d} />}
      {consent && <m.ReportingConsent frame={frame} />}
    </>
  );
}

type CommerceModule = typeof import('./commerce/index');
let commerceLoaded: CommerceModule | undefined;
let commerceLoading: Promise<CommerceModule> | undefined;
const held = new WeakSet<FrameController>();

/** Sheets of the commercial screens. */
export const COMMERCE_SHEETS = new Set(['plans', 'redeem', 'referral', 'notifications', 'devices']);

export function loadCommerceModule(): Promise<CommerceModule> {
  commerceLoading ??= import('./commerce/index').then((m) => (commerceLoaded = m), (e) => { commerceLoading = undefined; throw e; });
  return commerceLoading;
}

/** Until the commercial screens load, an upgrade action keeps its trigger for the paywall funnel. */
export function holdPaywallTrigger(frame: FrameController) {
  if (held.has(frame)) return;
  held.add(frame);
  frame.openPaywall = (context, trigger) => {
    void loadCommerceModule().then((m) => {
      m.commerceOf(frame, trigger);
      frame.openPaywall(context, trigger);
    }, (e) => console.error('plans failed to load', e));
  };
}

export function CommerceOverlays({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const wanted = !!s.sheet && COMMERCE_SHEETS.has(s.sheet);
  const [m, setM] = useState<CommerceModule | undefined>(commerceLoaded);
  useEffect(() => {
    if (!wanted || m) return;
    let live = true;
    loadCommerceModule().then((x) => { if (live) setM(x); }, (e) => console.error('plans failed to load', e));
    return () => { live = false; };
  }, [wanted, m]);
  if (!m || !wanted) return null;
  m.commerceOf(frame);
  return <m.CommerceSheetHost frame={frame} name={s.sheet!} />;
}

type DedicatedModule = typeof import('./dedicated/DedicatedCard');
let dedicatedLoaded: DedicatedModule | undefined;

/** The dedicated-node card, loaded when the servers tab first shows it. */
export function DedicatedCardSlot({ frame }: { frame: FrameController }) {
  const [m, setM] = useState<DedicatedModule | undefined>(dedicatedLoaded);
  useEffect(() => {
    if (m) return undefined;
    let live = true;
    import('./dedicated/DedicatedCard').then((x) => { dedicatedLoaded = x; if (live) setM(x); }, (e) => console.error('dedicated card failed to load', e));
    return () => { live = false; };
  }, [m]);
  return m ? <m.DedicatedCard frame={frame} /> : null;
}

type ServersModule = typeof import('./Servers');
let serversLoaded: ServersModule | undefined;
let serversLoading: Promise<ServersModule> | undefined;

export function loadServersModule(): Promise<ServersModule> {
  serversLoading ??= import('./Servers').then((m) => (serversLoaded = m), (e) => { serversLoading = undefined; throw e; });
  return serversLoading;
}

/** The servers tab: its screen and the search load when the tab first opens. */
export function ServersTab({ frame }: { frame: FrameController }) {
  const [m, setM] = useState<ServersModule | undefined>(serversLoaded);
  useEffect(() => {
    if (m) return undefined;
    let live = true;
    loadServersModule().then((x) => { if (live) setM(x); }, (e) => console.error('servers screen failed to load', e));
    return () => { live = false; };
  }, [m]);
  return m ? <m.ServersView frame={frame} /> : <div class="startup tabLoading" aria-busy="true"><div class="spinner" aria-hidden="true" /></div>;
}
