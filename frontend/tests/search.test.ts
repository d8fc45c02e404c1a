import { describe, expect, it } from 'vitest';
import { PINYIN, buildIndex, countryAliases, normalizeSearch, placeNames, scoreToken, search, searchTierOf, withinOneEdit } from '../src/lib/search';

const sections = [
  { key: 'independent_nodes', title: 'VIP', servers: [
    { id: 'jp-1', name: 'Tokyo 1', city: 'Tokyo', cityLocalized: '东京', countryCode: 'JP', tier: 'pro', index: 7 },
    { id: 'gb-1', name: 'London 1', city: 'London', cityLocalized: '伦敦', countryCode: 'GB', tier: 'pro' },
    { id: 'us-1', name: 'New York', city: 'New York', cityLocalized: '纽约', countryCode: 'US', tier: 'pro' },
    { id: 'hk-1', name: 'Hong Kong', city: 'Hong Kong', primaryText: '中国香港特别行政区', countryCode: 'HK' },
    { id: 'de-1', name: 'Frankfurt 1', city: 'Frankfurt', cityLocalized: '法兰克福', countryCode: 'DE' },
  ] },
  { key: 'free_shared_nodes', title: '免费节点', servers: [
    { id: 'free-jp', name: 'Free Japan', countryCode: 'JP', shared: true, category: 'free_shared' },
  ] },
];
const index = buildIndex(sections);
const ids = (q: string, tier: 'all' | 'pro' | 'free' = 'all') => search(index, q, tier).map((h) => h.entry.server.id);

describe('the pinyin table', () => {
  it('holds 123 names, each with tone-less lower-case syllables', () => {
    expect(Object.keys(PINYIN)).toHaveLength(123);
    for (const [name, py] of Object.entries(PINYIN)) {
      expect([name, /^[a-z]+( [a-z]+)*$/.test(py)]).toEqual([name, true]);
      // One syllable per character: a table typo (a missing or extra syllable) shows here.
      expect([name, py.split(' ').length]).toEqual([name, [...name].length]);
    }
  });
  it('covers the cities and countries of the stand-in service and the free-node label', () => {
    for (const n of ['东京', '法兰克福', '阿姆斯特丹', '德国', '荷兰', '日本', '免费节点', '新西兰', '伦敦', '纽约']) expect(PINYIN[n]).toBeDefined();
  });
  it.each([
    ['中国香港特别行政区', ['中国香港特别行政区']],
    ['东京·日本', ['东京', '日本']],
    ['Tokyo', []],
    ['新西兰奥克兰', ['新西兰', '奥克兰']],
  ])('place names in %s, longest first', (text, want) => expect(placeNames(text)).toEqual(want));
});

describe('normalising', () => {
  it.each([
    ['  Japón ', 'japon'], ['Hong-Kong_#1', 'hong kong 1'], ['Ｔｏｋｙｏ', 'tokyo'], ['São·Paulo', 'sao paulo'], ['ÅLAND\t\tIslands', 'aland islands'],
  ])('%s -> %s', (a, b) => expect(normalizeSearch(a)).toBe(b));
});

describe('one edit', () => {
  it.each([
    ['japn', 'japa', true], ['japan', 'japan', true], ['jpaan', 'japan', true], ['japan', 'japanx', true], ['japan', 'jaan', true],
    ['japan', 'jpnaa', false], ['tokyo', 'kyoto', false], ['abcd', 'abdc', true], ['abcd', 'badc', false],
  ])('%s ~ %s: %s', (a, b, want) => expect(withinOneEdit(a, b)).toBe(want));
});

describe('country aliases', () => {
  it('"uk" stands for GB and brings its names', () => {
    const a = countryAliases('uk');
    expect(a).toEqual(expect.arrayContaining(['GB', 'United Kingdom', 'UK', 'Britain', '英国']));
  });
  it('a text that is not a code stands for itself', () => expect(countryAliases('Atlantis')).toEqual(['Atlantis']));
});

describe('search', () => {
  it.each([
    // query, expected ids in order
    ['dongjing', ['jp-1']], // full pinyin of the city
    ['dong', ['jp-1', 'hk-1']], // first syllable; "hong" is one edit away and ranks last
    ['dj', ['jp-1']], // initials
    ['falankefu', ['de-1']],
    ['flkf', ['de-1']],
    ['zgxg', ['hk-1']], // initials of the Chinese region name
    ['xianggang', ['hk-1']],
    ['uk', ['gb-1']], // alias
    ['britain', ['gb-1']],
    ['英国', ['gb-1']],
    ['america', ['us-1']],
    ['japn', ['jp-1', 'free-jp']], // one edit
    ['jpn', []], // three letters: no edit allowed
    ['mianfei', ['free-jp']], // the free section's title in pinyin
    ['7', ['jp-1']], // the list number
    ['japan free', ['free-jp']], // both words must match
    ['new york', ['us-1']],
  ])('%s finds %j', (q, want) => expect(ids(q)).toEqual(want));

  it('the rank is the worse of two words, and equal ranks keep the list order', () => {
    const hits = search(index, 'japan tok');
    expect(hits.map((h) => [h.entry.server.id, h.rank])).toEqual([['jp-1', 1]]);
    const two = search(index, 'ja');
    expect(two.map((h) => h.entry.server.id)).toEqual(['jp-1', 'free-jp']);
    expect(new Set(two.map((h) => h.rank))).toEqual(new Set([1]));
  });

  it('orders by score: exact before prefix before initials before contained before one edit', () => {
    const entry = { words: new Set(['tokyo', 'dongjing']), initials: new Set(['dj']) };
    expect([scoreToken(entry, 'tokyo'), scoreToken(entry, 'tok'), scoreToken(entry, 'dj'), scoreToken(entry, 'kyo'), scoreToken(entry, 'tokoy'), scoreToken(entry, 'zzz')])
      .toEqual([0, 1, 2, 3, 4, undefined]);
  });

  it('filters by tier; an empty query matches every entry of the tier', () => {
    expect(ids('', 'pro')).toEqual(['jp-1', 'gb-1', 'us-1']);
    expect(ids('', 'free')).toEqual(['hk-1', 'de-1', 'free-jp']);
    expect(ids('japan', 'free')).toEqual(['free-jp']);
    expect(search(index, '').every((h) => h.rank === 0)).toBe(true);
    expect([searchTierOf('pro'), searchTierOf('free'), searchTierOf('favorites'), searchTierOf('all')]).toEqual(['pro', 'free', 'all', 'all']);
  });
});
