// The dedicated-node card of the servers tab and its sheets: intro, regions,
// confirm, progress and manage.
import { useEffect, useRef, useState } from 'preact/hooks';
import { normalizeError } from '../../lib/apperror';
import {
  CreateKeys, STEPS, cardKind, currentNode, dedicatedError, expiringSoon, gib, inFuture, inTransit, mergeOutcome, minutes, nodeServer, regionName,
  statusKey, stepStates, type DedicatedAction,
} from '../../lib/dedicated';
import type { FrameController } from '../../lib/frame';
import { useStore, useTexts } from '../context';
import { Sheet } from '../account/parts';
import '../account/account.css';
import '../commerce/commerce.css';

import type { DedicatedNodeOutput, DedicatedNodesOutput, DedicatedRegionOutput, DedicatedRegionsOutput } from '../../generated/records';

type Nodes = Partial<DedicatedNodesOutput>;
type SheetName = 'intro' | 'regions' | 'confirm' | 'progress' | 'manage' | undefined;

const longDate = (v: unknown, language: string) => {
  const ms = Date.parse(String(v ?? ''));
  if (Number.isNaN(ms)) return String(v ?? '');
  try { return new Intl.DateTimeFormat(language === 'zh-Hans' ? 'zh-CN' : language, { dateStyle: 'long' }).format(ms); } catch { return String(v); }
};
const Flag = ({ code }: { code?: string }) => (code ? <span class={`fi fi-${code.toLowerCase()}`} aria-hidden="true" /> : null);

export function DedicatedCard({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const { t, language } = useTexts();
  const [record, setRecord] = useState<Nodes>();
  const [regions, setRegions] = useState<DedicatedRegionsOutput>();
  const [regionsLoading, setRegionsLoading] = useState(false);
  const [sheet, setSheet] = useState<SheetName>();
  const [region, setRegion] = useState('');
  const [protocol, setProtocol] = useState<'vless' | 'wireguard'>('vless');
  const [viewId, setViewId] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [confirm, setConfirm] = useState<'replace' | 'rebuild' | 'delete' | undefined>();
  const [noIpChange, setNoIpChange] = useState(false);
  const keys = useRef(new CreateKeys());
  const ipChange = useRef(false);
  const rebuildRegion = useRef('');
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);

  const now = Date.now();
  const premium = !!s.profile?.isPremium;
  const promoUntil = record?.promoUntil || regions?.promoUntil;
  const promoOn = inFuture(promoUntil, now);
  const node = currentNode(record);
  const viewed = (record?.nodes ?? []).find((n) => n.id === viewId) ?? node;
  const kind = cardKind(record, premium, promoUntil, now);
  const server = nodeServer(node, s.servers);
  const serversChanged = () => void frame.loadServers(true, true, 'background_refresh');

  const hide = () => { setRecord({ enabled: false, nodes: [] }); setSheet(undefined); };
  const loadNodes = () => frame.backend.getDedicatedNodes().then((r) => { if (live.current) setRecord(r); }, (e: unknown) => {
    if (live.current && dedicatedError(normalizeError(e)).action === 'hide') hide();
  });
  const loadRegions = async () => {
    setRegionsLoading(true);
    try { const r = await frame.backend.getDedicatedRegions(); if (live.current) setRegions(r); } catch (e) {
      const m = dedicatedError(normalizeError(e));
      if (!live.current) return;
      if (m.action === 'hide') hide(); else setMessage(t(m.key));
    } finally { if (live.current) setRegionsLoading(false); }
  };
  useEffect(() => {
    void loadNodes();
    const again = () => { if (document.visibilityState === 'visible') void loadNodes(); };
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', again);
    return () => { window.removeEventListener('focus', again); document.removeEventListener('visibilitychange', again); };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const recordRef = useRef<Nodes | undefined>(undefined);
  recordRef.current = record;
  const merge = (n: DedicatedNodeOutput | undefined) => {
    if (!n?.id || !live.current) return;
    const st = frame.store.get();
    const out = mergeOutcome(recordRef.current, n, ipChange.current, st.servers, { state: st.connectionState, nodeId: st.connectedNodeId });
    recordRef.current = out.record;
    setRecord(out.record);
    if (out.ipChangeDone) ipChange.current = false;
    if (out.toast) frame.showToast(t(out.toast));
    if (out.serversChanged) serversChanged();
    if (out.reconnect) void frame.control.connect({ nodeId: out.reconnect });
  };

  const apply = (action: DedicatedAction) => {
    if (action === 'hide') hide();
    else if (action === 'intro') setSheet('intro');
    else if (action === 'manageReload') { void loadNodes(); setSheet('manage'); }
    else if (action === 'regions') setSheet('regions');
    else if (action === 'reload' || action === 'refresh') void loadNodes();
    else if (action === 'hideIpChange') { setNoIpChange(true); void loadNodes(); }
  };

  const create = async (regionId: string, proto: string) => {
    const key = keys.current.keyFor(regionId, proto);
    setBusy(true);
    setMessage('');
    try {
      const n = await frame.backend.createDedicatedNode(regionId, proto === 'wireguard' ? 'wireguard' : '', key);
      keys.current.succeeded();
      if (!live.current) return;
      setViewId(n?.id ?? '');
      merge(n);
      setSheet('progress');
    } catch (e) {
      const err = normalizeError(e);
      keys.current.failed(err);
      const m = dedicatedError(err);
      if (live.current) { setMessage(t(m.key)); apply(m.action); }
    } finally { if (live.current) setBusy(false); }
  };

  // Watch a node in transit every 5 seconds.
  const watched = viewed && inTransit(viewed) ? viewed.id : '';
  useEffect(() => {
    if (!watched) return undefined;
    const h = setInterval(() => {
      frame.backend.getDedicatedNode(watched).then(merge, (e: unknown) => {
        const err = normalizeError(e);
        if (!live.current) return;
        if (err.code.toUpperCase() === 'DEDICATED_NOT_FOUND') {
          setRecord((r) => ({ ...(r ?? {}), nodes: (r?.nodes ?? []).filter((n) => n.id !== watched) }));
          serversChanged();
          if (rebuildRegion.current) { const rg = rebuildRegion.current; rebuildRegion.current = ''; void create(rg, protocol); }
          else { frame.showToast(t('dedicated.deletedToast')); if (viewId === watched) setSheet(undefined); }
        } else if (dedicatedError(err).action === 'hide') hide();
      });
    }, 5000);
    return () => clearInterval(h);
  }, [watched]); // eslint-disable-line react-hooks/exhaustive-deps

  const act = async (what: 'replace' | 'rebuild' | 'delete') => {
    if (!viewed) return;
    setConfirm(undefined);
    setBusy(true);
    setMessage('');
    try {
      if (what === 'replace') { ipChange.current = true; merge(await frame.backend.replaceDedicatedNodeIP(viewed.id)); }
      else {
        if (what === 'rebuild') { rebuildRegion.current = viewed.regionId; setRegion(viewed.regionId); }
        setViewId(viewed.id);
        merge(await frame.backend.deleteDedicatedNode(viewed.id));
      }
    } catch (e) {
      ipChange.current = false;
      rebuildRegion.current = '';
      const m = dedicatedError(normalizeError(e));
      if (!live.current) return;
      setMessage(t(m.key));
      if (m.action === 'refresh' || m.action === 'hideIpChange') { if (m.action === 'hideIpChange') setNoIpChange(true); void loadNodes(); }
      if (m.action === 'hide') hide();
    } finally { if (live.current) setBusy(false); }
  };

  const openCreate = () => {
    if (!premium) { setSheet('intro'); return; }
    setSheet('regions');
    void loadRegions();
  };
  const openNode = () => {
    if (!node) return;
    setViewId(node.id);
    const transit = inTransit(node) && node.status !== 'replacing' && node.status !== 'deleting';
    setSheet(transit ? 'progress' : 'manage');
    if (!transit && !regions) void loadRegions();
  };
  const connect = () => { if (server) { setSheet(undefined); frame.store.set({ mode: 'manual', selectedNodeId: server.id }); void frame.control.connect({ nodeId: server.id }); } };
  const close = () => { if (!busy) { setSheet(undefined); setConfirm(undefined); setMessage(''); } };

  if (!record || kind === 'hidden') return null;
  const regionRec = (regions?.regions ?? []).find((r) => r.regionId === (node?.regionId ?? region));
  const flagCode = node ? regionRec?.countryCode || server?.countryCode : undefined;
  const connected = !!server && s.connectionState === 'connected' && s.connectedNodeId === server.id;
  const promoFact = promoOn && <li>{t('dedicated.confirm.promo', { date: longDate(promoUntil, language) })}</li>;
  const wireguardOffered = (regions?.protocols ?? []).some((p: unknown) => String(p).toLowerCase() === 'wireguard');

  let sheetView = null;
  if (sheet === 'intro') {
    sheetView = (
      <Sheet name="dedicatedIntro" title={t('dedicated.title')} onClose={close}>
        <ul class="facts"><li>{t('dedicated.confirm.exclusive')}</li><li>{t('dedicated.confirm.ip')}</li>{promoFact}</ul>
        <p class="messageLine">{message || t('dedicated.error.notEntitled')}</p>
        <div class="sheetActions"><button class="secondary" onClick={close}>{t('dedicated.close')}</button>
          <button class="primary" onClick={() => { setSheet(undefined); frame.openPaywall('default', 'dedicated'); }}>{t('dedicated.upgrade')}</button></div>
      </Sheet>
    );
  } else if (sheet === 'regions') {
    const list: DedicatedRegionOutput[] = regions?.regions ?? [];
    const chosen = list.find((r) => r.regionId === region);
    sheetView = (
      <Sheet name="dedicatedRegions" title={t('dedicated.regions.title')} onClose={close}>
        {message && <p class="messageLine" role="status">{message}</p>}
        {regionsLoading && !regions ? <p class="secondaryLine">{t('dedicated.regions.loading')}</p>
          : !list.length ? <p class="secondaryLine">{t('dedicated.regions.empty')}</p> : (
            <div class="planList" role="radiogroup">
              {list.map((r) => (
                <button key={r.regionId} class={`planCard${region === r.regionId ? ' selected' : ''}`} role="radio" aria-checked={region === r.regionId}
                  data-region-id={r.regionId} disabled={!r.available} onClick={() => setRegion(r.regionId)}>
                  <span class="planHead"><span class="planName" dir="auto"><Flag code={r.countryCode} /> {r.name || String(r.regionId).toUpperCase()}</span>
                    {r.recommended && <span class="badge2 popular">{t('dedicated.regions.recommended')}</span>}</span>
                  <span class="planDesc">{r.available ? t('dedicated.regions.ready', { minutes: minutes(r.estimatedReadySeconds) }) : t('dedicated.regions.unavailable')}</span>
                </button>
              ))}
            </div>
          )}
        <div class="sheetActions"><button class="secondary" onClick={close}>{t('dedicated.close')}</button>
          <button class="primary" data-action="next" disabled={!chosen?.available} onClick={() => { setProtocol('vless'); setMessage(''); setSheet('confirm'); }}>{t('dedicated.next')}</button></div>
      </Sheet>
    );
  } else if (sheet === 'confirm') {
    const quota = Number(regions?.trafficQuotaBytes) || 0;
    sheetView = (
      <Sheet name="dedicatedConfirm" title={t('dedicated.confirm.title')} onClose={close}>
        <ul class="facts">
          <li>{t('dedicated.confirm.region', { region: regionName(regions, region) })}</li>
          <li>{t('dedicated.confirm.exclusive')}</li><li>{t('dedicated.confirm.ip')}</li>{promoFact}
          <li>{t('dedicated.confirm.limit', { limit: regions?.maxPerUser || 1 })}</li>
          <li>{t('dedicated.confirm.ipChanges', { count: regions?.ipChangeLimit ?? 2 })}</li>
          {quota > 0 && protocol !== 'wireguard' && <li>{t('dedicated.confirm.traffic', { traffic: `${gib(quota)} GB` })}</li>}
        </ul>
        {wireguardOffered && (
          <div class="choiceRow" role="radiogroup" aria-label={t('dedicated.manage.protocol')}>
            <span class="secondaryLine">{t('dedicated.manage.protocol')}</span>
            {(['vless', 'wireguard'] as const).map((p) => (
              <button key={p} role="radio" aria-checked={protocol === p} class={`secondary smallButton${protocol === p ? ' selected' : ''}`} onClick={() => setProtocol(p)}>
                {p === 'vless' ? 'VLESS' : 'WireGuard'}</button>
            ))}
          </div>
        )}
        {message && <p class="messageLine" role="status">{message}</p>}
        <div class="sheetActions"><button class="secondary" onClick={() => setSheet('regions')}>{t('dedicated.back')}</button>
          <button class="primary" data-action="create" disabled={busy} onClick={() => void create(region, wireguardOffered ? protocol : 'vless')}>{t('dedicated.confirm.create')}</button></div>
      </Sheet>
    );
  } else if (sheet === 'progress' && viewed) {
    const steps = stepStates(viewed);
    const ready = viewed.status === 'ready';
    sheetView = (
      <Sheet name="dedicatedProgress" title={t('dedicated.progress.title')} onClose={close}>
        {viewed.status === 'failed' ? (
          <>
            <p class="errorLine">{t('dedicated.status.failed')}</p>
            <div class="sheetActions"><button class="secondary" onClick={close}>{t('dedicated.close')}</button>
              <button class="primary" onClick={() => { setRegion(viewed.regionId); setSheet('regions'); void loadRegions(); }}>{t('dedicated.progress.chooseRegion')}</button></div>
          </>
        ) : (
          <>
            <ol class="steps">{STEPS.map((st, i) => <li key={st} data-step={steps[i]}>{t(`dedicated.progress.${st}`)}</li>)}</ol>
            {!ready && <p class="secondaryLine">{t('dedicated.progress.leave')}</p>}
            <div class="sheetActions"><button class="secondary" onClick={close}>{t('dedicated.close')}</button>
              {ready && nodeServer(viewed, s.servers) && <button class="primary" onClick={connect}>{t('dedicated.connect')}</button>}</div>
          </>
        )}
      </Sheet>
    );
  } else if (sheet === 'manage' && viewed) {
    const ready = viewed.status === 'ready';
    const wg = String(viewed.protocol ?? '').toLowerCase() === 'wireguard';
    const confirmKey = confirm === 'replace' ? 'confirmReplace' : confirm === 'rebuild' ? 'confirmRebuild' : 'confirmDelete';
    sheetView = (
      <Sheet name="dedicatedManage" title={t('dedicated.manage.title')} onClose={close}>
        <dl class="facts">
          <div><dt>{t('dedicated.manage.status')}</dt><dd>{t(statusKey(viewed), { date: longDate(viewed.graceUntil, language) })}</dd></div>
          <div><dt>{t('dedicated.manage.region')}</dt><dd dir="auto">{regionName(regions, viewed.regionId)}</dd></div>
          <div><dt>{t('dedicated.manage.protocol')}</dt><dd>{String(viewed.protocol || 'vless').toUpperCase()}</dd></div>
          {viewed.expiresAt && <div><dt>{t('dedicated.manage.expires')}</dt><dd>{longDate(viewed.expiresAt, language)}</dd></div>}
          {!(wg && !(Number(viewed.trafficQuotaBytes) > 0)) && <div><dt>{t('dedicated.manage.traffic')}</dt>
            <dd>{t('dedicated.manage.trafficValue', { used: `${gib(viewed.trafficUsedBytes)} GB`, limit: `${gib(viewed.trafficQuotaBytes)} GB` })}</dd></div>}
        </dl>
        {expiringSoon(viewed, now) && <p class="rowWarning">{viewed.status === 'expired_grace' ? t('dedicated.status.grace', { date: longDate(viewed.graceUntil, language) }) : t('dedicated.expiringSoon', { date: longDate(viewed.expiresAt, language) })}</p>}
        <p class="secondaryLine">{t('dedicated.manage.regionFixed')}</p>
        {message && <p class="messageLine" role="status">{message}</p>}
        {confirm ? (
          <div class="recoveryPanel" role="alert">
            <strong>{t(`dedicated.${confirmKey}.title`)}</strong>
            <p class="secondaryLine">{t(`dedicated.${confirmKey}.body`, { count: viewed.ipChangesRemaining ?? 0 })}</p>
            <div class="sheetActions"><button class="secondary" onClick={() => setConfirm(undefined)}>{t('dedicated.cancel')}</button>
              <button class={confirm === 'delete' ? 'danger' : 'primary'} data-action="confirm" disabled={busy} onClick={() => void act(confirm)}>
                {t(confirm === 'delete' ? 'dedicated.confirmDelete.action' : 'dedicated.ok')}</button></div>
          </div>
        ) : (
          <div class="sheetActions plansActions">
            {ready && !noIpChange && (viewed.ipChangesRemaining ?? 0) > 0 && <button class="secondary" data-action="replace" disabled={busy} onClick={() => setConfirm('replace')}>{t('dedicated.manage.replaceIp', { count: viewed.ipChangesRemaining })}</button>}
            {ready && promoOn && <button class="secondary" data-action="rebuild" disabled={busy} onClick={() => setConfirm('rebuild')}>{t('dedicated.manage.rebuild')}</button>}
            {(ready || viewed.status === 'expired_grace' || viewed.status === 'failed') && <button class="danger" data-action="delete" disabled={busy} onClick={() => setConfirm('delete')}>{t('dedicated.manage.delete')}</button>}
            <button class="secondary" onClick={close}>{t('dedicated.close')}</button>
          </div>
        )}
      </Sheet>
    );
  }

  return (
    <>
      <section class="card dedicatedCard" data-kind={kind}>
        <header class="planHead"><span>{node && <Flag code={flagCode} />} <strong>{t('dedicated.title')}</strong></span>
          <span class="secondaryLine">{promoOn ? t('dedicated.promoUntil', { date: longDate(promoUntil, language) }) : t('dedicated.promoEnded')}</span></header>
        {kind === 'intro' && <p class="secondaryLine">{t('dedicated.introLine')} · {t('dedicated.introMembers')} <button class="linkButton" onClick={openCreate}>{t('dedicated.learnMore')}</button></p>}
        {kind === 'create' && <><p class="secondaryLine">{t('dedicated.introLine')}</p><button class="primary" data-action="create-node" onClick={openCreate}>{t('dedicated.create')}</button></>}
        {kind === 'promoEnded' && <p class="secondaryLine">{t('dedicated.error.promoEnded')}</p>}
        {kind === 'node' && node && (
          <>
            <p><span dir="auto">{regionName(regions, node.regionId)}</span> · {t(statusKey(node), { date: longDate(node.graceUntil, language) })}</p>
            {expiringSoon(node, now) && node.status !== 'expired_grace' && <p class="rowWarning">{t('dedicated.expiringSoon', { date: longDate(node.expiresAt, language) })}</p>}
            <div class="sheetActions">
              {server && <button class="primary" disabled={connected} onClick={connect}>{t(connected ? 'dedicated.connected' : 'dedicated.connect')}</button>}
              <button class="secondary" data-action="manage" onClick={openNode}>{t(inTransit(node) && node.status !== 'replacing' && node.status !== 'deleting' ? 'dedicated.viewProgress' : 'dedicated.manage')}</button>
            </div>
          </>
        )}
      </section>
      {sheetView}
    </>
  );
}
