import { beforeAll, describe, expect, it } from 'vitest';
import {
  cleanRules, geoButtonKey, geoRow, hiddenRepair, listedTemplates, newRule, ruleActionKey, ruleKindKey, ruleTarget, savedPreferences, shownMode, shownModes,
  statusLines, templateDescription, templateName, withDomainPrefix,
} from '../src/lib/routing';
import { bindTexts, loadAllLanguages } from '../src/lib/i18n';

beforeAll(() => loadAllLanguages());
const t = bindTexts('en');

describe('rule cleaning', () => {
  it.each([
    ['a bare domain gets the domain prefix', [{ type: 'field', outboundTag: 'direct', domain: ['example.com'] }], [{ type: 'field', outboundTag: 'direct', domain: ['domain:example.com'] }]],
    ['matcher prefixes stay as typed, in any case', [{ type: 'field', outboundTag: 'proxy', domain: ['full:a.com', 'REGEXP:^b', 'geosite:cn', 'Domain:c.com'] }],
      [{ type: 'field', outboundTag: 'proxy', domain: ['full:a.com', 'REGEXP:^b', 'geosite:cn', 'Domain:c.com'] }]],
    ['an unknown action becomes proxy', [{ type: 'field', outboundTag: 'reject', ip: ['10.0.0.0/8'] }], [{ type: 'field', outboundTag: 'proxy', ip: ['10.0.0.0/8'] }]],
    ['block is kept', [{ type: 'field', outboundTag: 'block', port: '443' }], [{ type: 'field', outboundTag: 'block', port: '443' }]],
    ['a missing type becomes field', [{ outboundTag: 'direct', ip: ['1.2.3.4'] }], [{ type: 'field', outboundTag: 'direct', ip: ['1.2.3.4'] }]],
    ['values are trimmed and blanks dropped', [{ type: 'field', outboundTag: 'direct', domain: ['  a.com ', ' ', ''], ip: [' 1.1.1.1 ', '  '], port: ' 53 ' }],
      [{ type: 'field', outboundTag: 'direct', domain: ['domain:a.com'], ip: ['1.1.1.1'], port: '53' }]],
    ['an unknown network is dropped, a known one kept', [{ type: 'field', outboundTag: 'direct', network: 'icmp', port: '1' }, { type: 'field', outboundTag: 'direct', network: 'tcp,udp' }],
      [{ type: 'field', outboundTag: 'direct', port: '1' }, { type: 'field', outboundTag: 'direct', network: 'tcp,udp' }]],
    ['a rule left empty is dropped', [{ type: 'field', outboundTag: 'direct', domain: [' '], network: 'icmp' }, null, 'x'], []],
    ['not a list', undefined, []],
  ])('%s', (_n, rules, want) => expect(cleanRules(rules)).toEqual(want));

  it('a save sends mode, template and the cleaned rules only', () => {
    expect(savedPreferences({ mode: 'rules', selectedTemplateId: 'bypass-cn', routingEnabled: true, applied: { mode: 'global' }, userRules: [{ outboundTag: 'x', domain: ['a.com'] }] }))
      .toEqual({ mode: 'rules', selectedTemplateId: 'bypass-cn', userRules: [{ type: 'field', outboundTag: 'proxy', domain: ['domain:a.com'] }] });
    expect(savedPreferences({ mode: 'other' })).toEqual({ mode: 'global', selectedTemplateId: '', userRules: [] });
  });

  it.each([
    ['domain', ' example.com ', 'proxy', { type: 'field', outboundTag: 'proxy', domain: ['domain:example.com'] }],
    ['domain', 'full:example.com', 'direct', { type: 'field', outboundTag: 'direct', domain: ['full:example.com'] }],
    ['ip', ' 10.0.0.0/8 ', 'direct', { type: 'field', outboundTag: 'direct', ip: ['10.0.0.0/8'] }],
  ] as const)('the add-rule panel builds a %s rule from %s', (kind, value, action, want) => expect(newRule(kind, value, action)).toEqual(want));

  it('prefixes a domain only once', () => {
    expect(withDomainPrefix('domain:x.org')).toBe('domain:x.org');
    expect(withDomainPrefix('x.org')).toBe('domain:x.org');
  });
});

describe('rule rows', () => {
  it.each([
    [{ domain: ['domain:a.com', 'full:b.com'], outboundTag: 'direct' }, 'domain:a.com, full:b.com', 'routing.typeDomain', 'routing.actionDirect'],
    [{ ip: ['10.0.0.0/8'], outboundTag: 'block' }, '10.0.0.0/8', 'routing.typeIP', 'routing.actionBlock'],
    [{ port: '443', outboundTag: 'proxy' }, 'Port 443', 'routing.typePort', 'routing.actionProxy'],
    [{ network: 'udp' }, 'Network UDP', 'routing.typeNetwork', 'routing.actionProxy'],
    [{}, 'Rule', 'routing.typeRule', 'routing.actionProxy'],
  ])('%o', (r, target, kind, action) => expect([ruleTarget(r), ruleKindKey(r), ruleActionKey(r)]).toEqual([target, kind, action]));
});

describe('modes, templates and status', () => {
  it('only the global mode without the service\'s routing flag', () => {
    expect(shownModes(true)).toEqual(['global', 'rules', 'direct']);
    expect(shownModes(undefined)).toEqual(['global']);
    expect(shownModes('true')).toEqual(['global']);
    expect(shownMode({ mode: 'rules', routingEnabled: false })).toBe('global');
    expect(shownMode({ mode: 'direct', routingEnabled: true })).toBe('direct');
  });

  const templates = [
    { id: 'builtin.smart-routing', name: 'Smart', description: 'd' },
    { id: 'bypass-cn', name: 'China Direct', displayName: 'China direct', description: 'cn', recommended: true },
    { id: 'old', name: 'Old', displayHidden: true },
    { id: 'cached', name: 'Cached', displayHidden: true, displayFromCache: true },
  ];
  it('names templates, the local one by its own texts', () => {
    expect(listedTemplates(templates).map((x) => x.id)).toEqual(['builtin.smart-routing', 'bypass-cn']);
    expect([templateName(templates[0], t), templateDescription(templates[0], t)]).toEqual(['Local rules', 'Your own rules on this device']);
    expect([templateName(templates[1], t), templateDescription(templates[1], t)]).toEqual(['China direct', 'cn']);
  });

  it.each([
    ['old', templates, 'bypass-cn'],
    ['cached', templates, undefined],
    ['bypass-cn', templates, undefined],
    ['old', templates.map((x) => (x.id === 'bypass-cn' ? { ...x, displayHidden: true } : x)), undefined],
    ['old', templates.map((x) => (x.id === 'bypass-cn' ? { ...x, displayFromCache: true } : x)), undefined],
    ['old', templates.filter((x) => x.id !== 'bypass-cn'), undefined],
  ])('a selected %s repairs to %s', (selected, list, want) => expect(hiddenRepair(list, selected)).toBe(want));

  it.each([
    [{ applied: { mode: 'rules', templateId: 'bypass-cn' } }, ['Currently active: Rules · China direct']],
    [{ applied: { mode: 'rules', templateId: 'gone' } }, ['Currently active: Rules · gone']],
    [{ applied: { mode: 'global' }, pendingReason: 'connection_active' }, ['Currently active: Global', 'Not applied. The current connection keeps its previous configuration.']],
    [{ pendingReason: 'commit_failed', templateFallbackReason: 'routing_disabled' }, ['No confirmed running configuration',
      'The new rules failed validation and were not applied. The current connection keeps its previous configuration.', 'Rules are unavailable. Global mode is selected.']],
    [{ templateFallbackReason: 'template_missing' }, ['No confirmed running configuration', 'The previous template is unavailable. China Direct is selected.']],
  ])('status of %o', (p, want) => expect(statusLines(p, templates, 'en', t)).toEqual(want));

  it.each([
    [undefined, false, { key: 'routing.geoChecking' }, 'routing.download'],
    [{ ready: true, files: [] }, false, { key: 'routing.geoReady' }, 'routing.update'],
    [{ ready: false, files: [{ name: 'geoip.dat', ready: false }, { name: 'geosite.dat', ready: true }, { name: 'geoip-cn.dat', ready: false }] }, false,
      { key: 'routing.geoRequiredMissing', params: { missing: 'geoip.dat / geoip-cn.dat' } }, 'routing.download'],
    [{ ready: false, files: [] }, true, { key: 'routing.geoRequired' }, 'routing.updating'],
  ])('geo status %o', (status, updating, row, button) => {
    expect(geoRow(status)).toEqual(row);
    expect(geoButtonKey(status, updating)).toBe(button);
  });
});
