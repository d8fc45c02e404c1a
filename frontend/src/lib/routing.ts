// Routing preference rules of the routing sheet: the cleaned copy every save
// sends, how rules, templates and geo data read, and the hidden-template repair.
import { routingStatusName, routingStatusText, type TextFn } from './i18n';

import type { GeoAssetStatusOutput, RoutingPreferencesOutput, RoutingRuleOutput, RoutingTemplateOutput } from '../generated/records';

type Template = RoutingTemplateOutput;

export interface Rule { type: string; outboundTag: string; domain?: string[]; ip?: string[]; port?: string; network?: string }

const OUTBOUNDS = ['proxy', 'direct', 'block'];
const NETWORKS = ['tcp', 'udp', 'tcp,udp'];
const DOMAIN_PREFIXES = /^(domain|full|regexp|geosite):/i;

/** A domain with the "domain:" prefix unless it already carries a matcher prefix. */
export const withDomainPrefix = (value: string): string => {
  const v = value.trim();
  return DOMAIN_PREFIXES.test(v) ? v : `domain:${v}`;
};

const texts = (v: unknown): string[] =>
  (Array.isArray(v) ? v : []).filter((x): x is string => typeof x === 'string').map((x) => x.trim()).filter((x) => x !== '');

/** The cleaned copy of the rules: known actions and networks only, trimmed values, empty rules dropped. */
export function cleanRules(rules: unknown): Rule[] {
  const out: Rule[] = [];
  for (const r of Array.isArray(rules) ? rules : []) {
    if (!r || typeof r !== 'object') continue;
    const rule: Rule = {
      type: typeof r.type === 'string' && r.type ? r.type : 'field',
      outboundTag: OUTBOUNDS.includes(r.outboundTag) ? r.outboundTag : 'proxy',
    };
    const domain = texts(r.domain).map(withDomainPrefix);
    const ip = texts(r.ip);
    const port = typeof r.port === 'string' ? r.port.trim() : typeof r.port === 'number' ? String(r.port) : '';
    const network = NETWORKS.includes(r.network) ? r.network : '';
    if (domain.length) rule.domain = domain;
    if (ip.length) rule.ip = ip;
    if (port) rule.port = port;
    if (network) rule.network = network;
    if (domain.length || ip.length || port || network) out.push(rule);
  }
  return out;
}

export interface SavedPreferences { mode: string; selectedTemplateId: string; userRules: Rule[] }

export const savedPreferences = (p: Partial<RoutingPreferencesOutput> | undefined): SavedPreferences => ({
  mode: p?.mode === 'rules' || p?.mode === 'direct' ? p.mode : 'global',
  selectedTemplateId: typeof p?.selectedTemplateId === 'string' ? p.selectedTemplateId : '',
  userRules: cleanRules(p?.userRules),
});

/** The rule the add-rule panel builds. */
export function newRule(kind: 'domain' | 'ip', value: string, outboundTag: 'proxy' | 'direct'): Rule {
  const v = value.trim();
  return kind === 'domain' ? { type: 'field', outboundTag, domain: [withDomainPrefix(v)] } : { type: 'field', outboundTag, ip: [v] };
}

export function ruleTarget(r: Partial<RoutingRuleOutput> | undefined): string {
  const d = texts(r?.domain);
  const ip = texts(r?.ip);
  if (d.length || ip.length) return [...d, ...ip].join(', ');
  if (r?.port) return `Port ${r.port}`;
  if (r?.network) return `Network ${String(r.network).toUpperCase()}`;
  return 'Rule';
}

export function ruleKindKey(r: Partial<RoutingRuleOutput> | undefined): string {
  if (texts(r?.domain).length) return 'routing.typeDomain';
  if (texts(r?.ip).length) return 'routing.typeIP';
  if (r?.port) return 'routing.typePort';
  if (r?.network) return 'routing.typeNetwork';
  return 'routing.typeRule';
}

export const ruleActionKey = (r: Partial<RoutingRuleOutput> | undefined) => (r?.outboundTag === 'direct' ? 'routing.actionDirect' : r?.outboundTag === 'block' ? 'routing.actionBlock' : 'routing.actionProxy');

/** The modes offered: all three only while the service enables routing. */
export const shownModes = (routingEnabled: unknown): string[] => (routingEnabled === true ? ['global', 'rules', 'direct'] : ['global']);
export const shownMode = (p: Partial<RoutingPreferencesOutput> | undefined): string => (p?.routingEnabled === true && (p?.mode === 'rules' || p?.mode === 'direct') ? p.mode : 'global');

export const MODE_TEXTS: Record<string, [string, string]> = {
  global: ['routing.globalProxy', 'routing.globalSubtitle'], rules: ['routing.ruleMode', 'routing.rulesSubtitle'], direct: ['routing.directOnly', 'routing.directSubtitle'],
};

export const listedTemplates = (templates: Template[]): Template[] => templates.filter((x) => x && !x.displayHidden);

export const SMART_ROUTING = 'builtin.smart-routing';

export function templateName(tpl: Template | undefined, t: TextFn): string {
  if (tpl?.id === SMART_ROUTING) return t('routing.localName');
  return String(tpl?.displayName || tpl?.name || tpl?.id || '');
}
export function templateDescription(tpl: Template | undefined, t: TextFn): string {
  if (tpl?.id === SMART_ROUTING) return t('routing.localDescription');
  return String(tpl?.displayDescription || tpl?.description || '');
}

/** The status block's lines. */
/** The routing the tunnel runs now, as the preferences' "applied" member reports it. */
interface AppliedRouting { mode?: string; templateId?: string }

export function statusLines(p: Partial<RoutingPreferencesOutput> | undefined, templates: Template[], language: string, t: TextFn): string[] {
  const lines: string[] = [];
  const applied = p?.applied as AppliedRouting | null | undefined;
  if (applied && typeof applied === 'object' && applied.mode) {
    let line = `${routingStatusText(language, 'actual')}: ${t(MODE_TEXTS[applied.mode]?.[0] ?? 'routing.globalProxy')}`;
    if (applied.mode === 'rules') {
      const tpl = templates.find((x) => x?.id === applied.templateId);
      line += ` · ${tpl ? templateName(tpl, t) : String(applied.templateId ?? '')}`;
    }
    lines.push(line);
  } else lines.push(routingStatusText(language, 'unknown'));
  if (p?.pendingReason) lines.push(routingStatusText(language, routingStatusName(p.pendingReason)));
  if (p?.templateFallbackReason) lines.push(routingStatusText(language, p.templateFallbackReason === 'routing_disabled' ? 'disabled' : 'fallback'));
  return lines;
}

/** The geo row's text. */
export function geoRow(status: GeoAssetStatusOutput | undefined): { key: string; params?: Record<string, string> } {
  if (!status) return { key: 'routing.geoChecking' };
  if (status.ready) return { key: 'routing.geoReady' };
  const missing = (Array.isArray(status.files) ? status.files : []).filter((f) => !f?.ready).map((f) => String(f?.name ?? '')).filter(Boolean);
  return missing.length ? { key: 'routing.geoRequiredMissing', params: { missing: missing.join(' / ') } } : { key: 'routing.geoRequired' };
}
export const geoButtonKey = (status: GeoAssetStatusOutput | undefined, updating: boolean) => (updating ? 'routing.updating' : status?.ready ? 'routing.update' : 'routing.download');

export const FALLBACK_TEMPLATE = 'bypass-cn';

/** The template the selection moves to when the selected one is hidden, or undefined. */
export function hiddenRepair(templates: Template[], selectedId: string): string | undefined {
  const selected = templates.find((x) => x?.id === selectedId);
  if (!selected || !selected.displayHidden || selected.displayFromCache) return undefined;
  const target = templates.find((x) => x?.id === FALLBACK_TEMPLATE);
  if (!target || target.displayHidden || target.displayFromCache) return undefined;
  return FALLBACK_TEMPLATE;
}
