// The routing sheet: the applied state, the modes, and in the rule mode the
// geo data, templates and custom rules, with the add-rule panel. Rules live
// in lib/routing.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../lib/errors';
import type { FrameController } from '../../lib/frame';
import {
  MODE_TEXTS, geoButtonKey, geoRow, hiddenRepair, listedTemplates, newRule, ruleActionKey, ruleKindKey, ruleTarget, savedPreferences,
  shownMode, shownModes, statusLines, templateDescription, templateName,
} from '../../lib/routing';
import { useStore, useTexts } from '../context';
import { Icon, Sheet } from './parts';
import type { GeoAssetStatusOutput, RoutingPreferencesOutput, RoutingRuleOutput, RoutingTemplateOutput } from '../../generated/records';

/** The sheet's working copy of the preferences: the rules always a list. */
type Prefs = Partial<RoutingPreferencesOutput> & { userRules: RoutingRuleOutput[] };

const copyPrefs = (p: Partial<RoutingPreferencesOutput> | undefined): Prefs =>
  ({ ...(p ?? {}), userRules: Array.isArray(p?.userRules) ? p.userRules.map((r) => ({ ...r })) : [] });

export function RoutingSheet({ frame, onClose }: { frame: FrameController; onClose: () => void }) {
  const s = useStore(frame.store);
  const { t, language } = useTexts();
  const [prefs, setPrefs] = useState<Prefs>(() => copyPrefs(s.routing));
  const [templates, setTemplates] = useState<RoutingTemplateOutput[]>([]);
  const [loadedFor, setLoadedFor] = useState('');
  const [geo, setGeo] = useState<GeoAssetStatusOutput | undefined>(undefined);
  const [geoError, setGeoError] = useState('');
  const [geoBusy, setGeoBusy] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [adding, setAdding] = useState(false);
  const repaired = useRef('');

  useEffect(() => { setPrefs(copyPrefs(s.routing)); }, [s.routing]);
  useEffect(() => {
    let live = true;
    frame.backend.getRoutingTemplates().catch(() => []).then((list) => {
      if (!live) return;
      setTemplates(Array.isArray(list) ? list : []);
      setLoadedFor(language);
    });
    return () => { live = false; };
  }, [language]);

  const mode = shownMode(prefs);
  const loading = loadedFor !== language;
  useEffect(() => {
    if (mode !== 'rules') return;
    setGeo(undefined);
    setGeoError('');
    frame.backend.getGeoAssetStatus().then((g) => setGeo(g ?? undefined), (e) => setGeoError(errorText(e, t)));
  }, [mode]);

  const save = async (next: Prefs): Promise<boolean> => {
    setPrefs(next);
    setError('');
    try {
      await frame.saveRouting(savedPreferences(next));
      return true;
    } catch {
      // The sheet shows what is saved again; the error line says the change was not.
      setPrefs(copyPrefs(frame.state.routing));
      setError(t('routing.saveFailed'));
      return false;
    }
  };

  // A hidden selected template moves to the visible fallback once per selection.
  useEffect(() => {
    if (loading || mode !== 'rules') return;
    const selected = String(prefs.selectedTemplateId ?? '');
    if (repaired.current === selected) return;
    const target = hiddenRepair(templates, selected);
    if (!target) return;
    repaired.current = selected;
    void save({ ...prefs, selectedTemplateId: target }).then((ok) => setNote(ok ? t('routing.hiddenFallback') : ''));
  }, [loading, templates, prefs.selectedTemplateId, mode]);

  const updateGeo = async () => {
    if (geoBusy) return;
    setGeoBusy(true);
    setGeoError('');
    try {
      const g = await frame.backend.updateGeoAssets();
      setGeo(g ?? undefined);
      if (g?.error) setGeoError(String(g.error));
    } catch (e) { setGeoError(errorText(e, t)); } finally { setGeoBusy(false); }
  };

  if (adding) {
    return <AddRulePanel error={error} onCancel={() => { setError(''); setAdding(false); }} onClose={onClose}
      onAdd={async (rule) => { if (await save({ ...prefs, userRules: [...prefs.userRules, rule] })) setAdding(false); }} />;
  }

  const listed = listedTemplates(templates);
  const geoText = geoRow(geo);
  return (
    <Sheet name="routing" title={t('modal.routing')} onClose={onClose}>
      <div class="routingStatus" role="status">
        {statusLines(s.routing, templates, language, t).map((l) => <p key={l} class="secondaryLine" dir="auto">{l}</p>)}
      </div>
      <h3 class="sectionLabel">{t('routing.modeLabel')}</h3>
      <div class="choiceList" role="radiogroup">
        {shownModes(prefs.routingEnabled).map((m) => (
          <button key={m} class={`choice twoLine${m === mode ? ' selected' : ''}`} role="radio" aria-checked={m === mode} data-mode={m}
            onClick={() => { if (m !== mode) void save({ ...prefs, mode: m }); }}>
            <span class="choiceText"><strong>{t(MODE_TEXTS[m][0])}</strong><span class="secondaryLine">{t(MODE_TEXTS[m][1])}</span></span>
            {m === mode && <span class="check" aria-hidden="true">✓</span>}
          </button>
        ))}
      </div>

      {mode === 'rules' && (
        <>
          <h3 class="sectionLabel">{t('routing.geoLabel')}</h3>
          <div class="card rowCard geoRow">
            <div class="cardText"><strong>{t('routing.geoDatabases')}</strong><span class="secondaryLine" dir="auto">{t(geoText.key, geoText.params)}</span></div>
            <button class="secondary smallButton" disabled={geoBusy} onClick={() => void updateGeo()}>{t(geoButtonKey(geo, geoBusy))}</button>
          </div>
          {(geoError || geo?.error) && <p class="errorLine" dir="auto">{geoError || String(geo?.error)}</p>}

          <h3 class="sectionLabel">{t('routing.templates')}</h3>
          <div class="choiceList templates" role="radiogroup">
            {loading ? <p class="secondaryLine">{t('routing.loadingTemplates')}</p>
              : listed.length === 0 ? <p class="secondaryLine">{t('routing.noTemplates')}</p>
                : listed.map((tpl) => {
                  const on = tpl.id === prefs.selectedTemplateId;
                  const desc = templateDescription(tpl, t);
                  return (
                    <button key={tpl.id} class={`choice twoLine${on ? ' selected' : ''}`} role="radio" aria-checked={on} data-template-id={tpl.id}
                      onClick={() => { if (!on) void save({ ...prefs, selectedTemplateId: tpl.id }); }}>
                      {tpl.iconEmoji ? <span class="tplEmoji" aria-hidden="true">{String(tpl.iconEmoji)}</span>
                        : <span class={`tplIcon out-${tpl.defaultOutbound === 'direct' ? 'direct' : tpl.defaultOutbound === 'block' ? 'block' : 'proxy'}`}><Icon name="route" /></span>}
                      <span class="choiceText">
                        <strong dir="auto">{templateName(tpl, t)}</strong>
                        <span class="secondaryLine" dir="auto">{desc}{tpl.recommended ? ` · ${t('routing.recommended')}` : ''}</span>
                        {tpl.effectSummary && <span class="secondaryLine effect" dir="auto">{String(tpl.effectSummary)}</span>}
                      </span>
                      {on && <span class="check" aria-hidden="true">✓</span>}
                    </button>
                  );
                })}
          </div>
          {note && <p class="secondaryLine">{note}</p>}

          <div class="rulesHeader">
            <h3 class="sectionLabel">{t('routing.customRules')}</h3>
            <button class="secondary smallButton addRule" onClick={() => setAdding(true)}>{t('routing.add')}</button>
          </div>
          <div class="ruleList">
            {prefs.userRules.length === 0 ? <p class="secondaryLine">{t('routing.noCustomRules')}</p> : prefs.userRules.map((r, i) => (
              <div class="ruleRow" key={i}>
                <div class="cardText">
                  <strong dir="ltr">{ruleTarget(r)}</strong>
                  <span class="secondaryLine">{t(ruleKindKey(r))} · {t(ruleActionKey(r))}{r.network ? ` · ${String(r.network).toUpperCase()}` : ''}</span>
                </div>
                <button class="iconButton" aria-label={t('routing.deleteRule')} title={t('routing.deleteRule')}
                  onClick={() => void save({ ...prefs, userRules: prefs.userRules.filter((_, j) => j !== i) })}>×</button>
              </div>
            ))}
          </div>
        </>
      )}
      {error && <p class="errorLine" role="alert">{error}</p>}
      <p class="secondaryLine hint">{t('routing.autoSavedHint')}</p>
    </Sheet>
  );
}

function AddRulePanel({ onCancel, onAdd, onClose, error }: {
  onCancel: () => void; onAdd: (rule: ReturnType<typeof newRule>) => Promise<void>; onClose: () => void; error: string;
}) {
  const { t } = useTexts();
  const [kind, setKind] = useState<'domain' | 'ip'>('domain');
  const [value, setValue] = useState('');
  const [action, setAction] = useState<'proxy' | 'direct'>('proxy');
  const [busy, setBusy] = useState(false);
  const add = async () => {
    if (busy || !value.trim()) return;
    setBusy(true);
    try { await onAdd(newRule(kind, value, action)); } finally { setBusy(false); }
  };
  return (
    <Sheet name="routing" title={t('modal.routing')} onClose={onClose}>
      <div class="addRule" data-panel="add-rule">
        <div class="panelHeader">
          <button class="textButton" onClick={onCancel}>{t('common.cancel')}</button>
          <strong>{t('routing.addRule')}</strong>
        </div>
        <span class="fieldLabel">{t('routing.ruleType')}</span>
        <div class="segmented" role="radiogroup">
          {(['domain', 'ip'] as const).map((k) => (
            <button key={k} role="radio" aria-checked={kind === k} class={kind === k ? 'on' : ''} data-rule-type={k} onClick={() => setKind(k)}>
              {t(k === 'domain' ? 'routing.domain' : 'routing.ipCidr')}
            </button>
          ))}
        </div>
        <label class="field">
          <span>{t(kind === 'domain' ? 'routing.domainLabel' : 'routing.ipCidrLabel')}</span>
          <input type="text" dir="ltr" value={value} placeholder={kind === 'domain' ? 'example.com or domain:example.com' : '10.0.0.0/8 or 1.2.3.4'}
            onInput={(e) => setValue((e.target as HTMLInputElement).value)} onKeyDown={(e) => { if (e.key === 'Enter') void add(); }} />
        </label>
        <span class="fieldLabel">{t('routing.action')}</span>
        <div class="segmented" role="radiogroup">
          {(['proxy', 'direct'] as const).map((a) => (
            <button key={a} role="radio" aria-checked={action === a} class={action === a ? 'on' : ''} data-action={a} onClick={() => setAction(a)}>
              {t(a === 'proxy' ? 'routing.actionProxy' : 'routing.actionDirect')}
            </button>
          ))}
        </div>
        <button class="primary" disabled={busy || !value.trim()} onClick={() => void add()}>{t(busy ? 'routing.adding' : 'routing.addRule')}</button>
        {error && <p class="errorLine" role="alert">{error}</p>}
      </div>
    </Sheet>
  );
}
