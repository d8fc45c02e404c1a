// Server search: an index over the grouped server list that knows country
// names and aliases in English and Chinese, Chinese place names typed as
// pinyin (whole, first syllable, initials) and one-character typing errors.
import type { ServerOutput, ServerSectionOutput } from '../generated/records';

/**
 * Pinyin of the Chinese place names the service uses: countries and regions,
 * the cities of its nodes, and the free-node label. Syllables without tones,
 * "ü" written "v" as pinyin keyboards take it.
 */
export const PINYIN: Record<string, string> = {
  // Countries and regions.
  中国: 'zhong guo', 中国香港特别行政区: 'zhong guo xiang gang te bie xing zheng qu', 中国澳门特别行政区: 'zhong guo ao men te bie xing zheng qu',
  香港: 'xiang gang', 澳门: 'ao men', 台湾: 'tai wan', 日本: 'ri ben', 韩国: 'han guo', 美国: 'mei guo',
  英国: 'ying guo', 新加坡: 'xin jia po', 德国: 'de guo', 法国: 'fa guo', 荷兰: 'he lan', 加拿大: 'jia na da', 澳大利亚: 'ao da li ya',
  新西兰: 'xin xi lan', 印度: 'yin du', 俄罗斯: 'e luo si', 土耳其: 'tu er qi', 阿拉伯联合酋长国: 'a la bo lian he qiu zhang guo',
  瑞典: 'rui dian', 瑞士: 'rui shi', 挪威: 'nuo wei', 芬兰: 'fen lan', 丹麦: 'dan mai', 爱尔兰: 'ai er lan',
  意大利: 'yi da li', 西班牙: 'xi ban ya', 葡萄牙: 'pu tao ya', 波兰: 'bo lan', 奥地利: 'ao di li', 比利时: 'bi li shi', 捷克: 'jie ke',
  匈牙利: 'xiong ya li', 罗马尼亚: 'luo ma ni ya', 乌克兰: 'wu ke lan', 以色列: 'yi se lie', 马来西亚: 'ma lai xi ya', 泰国: 'tai guo',
  越南: 'yue nan', 菲律宾: 'fei lv bin', 印度尼西亚: 'yin du ni xi ya', 柬埔寨: 'jian pu zhai', 巴西: 'ba xi',
  阿根廷: 'a gen ting', 墨西哥: 'mo xi ge', 智利: 'zhi li', 南非: 'nan fei', 埃及: 'ai ji', 沙特阿拉伯: 'sha te a la bo', 卡塔尔: 'ka ta er',
  希腊: 'xi la',
  // Cities.
  东京: 'dong jing', 大阪: 'da ban', 名古屋: 'ming gu wu', 福冈: 'fu gang', 首尔: 'shou er', 釜山: 'fu shan', 台北: 'tai bei',
  高雄: 'gao xiong', 台中: 'tai zhong', 北京: 'bei jing', 上海: 'shang hai', 广州: 'guang zhou', 深圳: 'shen zhen', 纽约: 'niu yue',
  洛杉矶: 'luo shan ji', 旧金山: 'jiu jin shan', 圣何塞: 'sheng he sai', 西雅图: 'xi ya tu', 芝加哥: 'zhi jia ge', 达拉斯: 'da la si',
  迈阿密: 'mai a mi', 亚特兰大: 'ya te lan da', 硅谷: 'gui gu', 华盛顿: 'hua sheng dun', 伦敦: 'lun dun', 曼彻斯特: 'man che si te',
  法兰克福: 'fa lan ke fu', 柏林: 'bo lin', 慕尼黑: 'mu ni hei', 巴黎: 'ba li', 阿姆斯特丹: 'a mu si te dan', 多伦多: 'duo lun duo',
  温哥华: 'wen ge hua', 蒙特利尔: 'meng te li er', 悉尼: 'xi ni', 墨尔本: 'mo er ben', 奥克兰: 'ao ke lan', 孟买: 'meng mai',
  莫斯科: 'mo si ke', 伊斯坦布尔: 'yi si tan bu er', 迪拜: 'di bai', 斯德哥尔摩: 'si de ge er mo', 苏黎世: 'su li shi', 奥斯陆: 'ao si lu',
  赫尔辛基: 'he er xin ji', 哥本哈根: 'ge ben ha gen', 都柏林: 'du bo lin', 米兰: 'mi lan', 罗马: 'luo ma', 马德里: 'ma de li',
  巴塞罗那: 'ba sai luo na', 里斯本: 'li si ben', 华沙: 'hua sha', 维也纳: 'wei ye na', 布鲁塞尔: 'bu lu sai er', 布拉格: 'bu la ge',
  布达佩斯: 'bu da pei si', 布加勒斯特: 'bu jia le si te', 基辅: 'ji fu', 吉隆坡: 'ji long po', 曼谷: 'man gu', 河内: 'he nei',
  胡志明市: 'hu zhi ming shi', 马尼拉: 'ma ni la', 雅加达: 'ya jia da', 圣保罗: 'sheng bao luo', 约翰内斯堡: 'yue han nei si bao',
  开罗: 'kai luo', 特拉维夫: 'te la wei fu',
  // The free-node label.
  免费节点: 'mian fei jie dian',
};

const NAMES_LONGEST_FIRST = Object.keys(PINYIN).sort((a, b) => b.length - a.length);

/** Place names of the table found in a text as written, longest first, left to right. */
export function placeNames(text: string): string[] {
  const found: string[] = [];
  for (let i = 0; i < text.length;) {
    const name = NAMES_LONGEST_FIRST.find((n) => text.startsWith(n, i));
    if (name) { found.push(name); i += name.length; } else i++;
  }
  return found;
}

/** Compatibility composition, canonical decomposition, no marks, lower case, one space between words. */
export function normalizeSearch(text: string): string {
  return text.normalize('NFKC').normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase()
    .replace(/[·\-_#\s]+/g, ' ').trim();
}

export const COUNTRY_ALIASES: Record<string, string[]> = {
  JP: ['Japan', 'Japón', '日本'],
  US: ['United States', 'USA', 'America', '美国'],
  HK: ['Hong Kong', '香港', '中国香港特别行政区'],
  GB: ['United Kingdom', 'UK', 'Britain', '英国'],
  KR: ['South Korea', 'Korea', '韩国'],
  TW: ['Taiwan', '台湾'],
  MO: ['Macao', 'Macau', '澳门'],
  CN: ['China', '中国'],
  SG: ['Singapore', '新加坡'],
};

const aliasCache = new Map<string, string[]>();

function regionName(locale: string, code: string): string | undefined {
  try { return new Intl.DisplayNames([locale], { type: 'region' }).of(code); } catch { return undefined; }
}

/** The names a country code (or a country name) goes by: the code, its English and Chinese names and the fixed aliases. */
export function countryAliases(codeOrName: string): string[] {
  let code = codeOrName.trim().toUpperCase();
  if (code === 'UK') code = 'GB';
  if (!/^[A-Z]{2}$/.test(code)) return codeOrName ? [codeOrName] : [];
  let out = aliasCache.get(code);
  if (!out) {
    const names = [code, regionName('en', code), regionName('zh-Hans', code), ...(COUNTRY_ALIASES[code] ?? [])];
    out = [...new Set(names.filter((n): n is string => !!n))];
    aliasCache.set(code, out);
  }
  return out;
}

export interface IndexEntry { server: ServerOutput; sectionKey: string; sectionTitle: string; words: Set<string>; initials: Set<string> }

const text = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export function buildIndex(sections: ServerSectionOutput[]): IndexEntry[] {
  const entries: IndexEntry[] = [];
  for (const section of sections ?? []) {
    for (const server of section?.servers ?? []) {
      const texts = [server.name, server.shortName, server.fullName, server.primaryText, server.city, server.cityLocalized, server.country,
        section.title, ...countryAliases(text(server.countryCode) || text(server.country))].map(text);
      if (server.index !== undefined && server.index !== null) texts.push(text(server.index));
      const words = new Set<string>();
      const initials = new Set<string>();
      for (const t of texts) {
        if (!t) continue;
        const n = normalizeSearch(t);
        if (n) { words.add(n); for (const w of n.split(' ')) words.add(w); }
        for (const name of placeNames(t)) {
          const syllables = PINYIN[name].split(' ');
          words.add(syllables.join(''));
          initials.add(syllables.map((s) => s[0]).join(''));
        }
      }
      entries.push({ server, sectionKey: text(section.key), sectionTitle: text(section.title), words, initials });
    }
  }
  return entries;
}

/** Whether two texts are at most one edit apart (substitution, insertion, deletion, neighbour swap). */
export function withinOneEdit(a: string, b: string): boolean {
  if (a === b) return true;
  if (Math.abs(a.length - b.length) > 1) return false;
  if (a.length === b.length) {
    const diff: number[] = [];
    for (let i = 0; i < a.length && diff.length <= 2; i++) if (a[i] !== b[i]) diff.push(i);
    if (diff.length === 1) return true;
    return diff.length === 2 && diff[1] === diff[0] + 1 && a[diff[0]] === b[diff[1]] && a[diff[1]] === b[diff[0]];
  }
  const [s, l] = a.length < b.length ? [a, b] : [b, a];
  let i = 0;
  while (i < s.length && s[i] === l[i]) i++;
  return s.slice(i) === l.slice(i + 1);
}

/** The score of one query token against an entry: 0 best, 4 worst, undefined no match. */
export function scoreToken(entry: Pick<IndexEntry, 'words' | 'initials'>, token: string): number | undefined {
  const words = [...entry.words];
  if (entry.words.has(token)) return 0;
  if (words.some((w) => w.startsWith(token))) return 1;
  if ([...entry.initials].some((i) => i.startsWith(token))) return 2;
  if (words.some((w) => w.includes(token))) return 3;
  if (token.length >= 4) {
    for (const w of words) {
      for (const len of [token.length - 1, token.length, token.length + 1]) {
        if (len > w.length) continue;
        if (withinOneEdit(w.slice(0, len), token)) return 4;
      }
    }
  }
  return undefined;
}

export type SearchTier = 'all' | 'pro' | 'free';
export interface SearchHit { entry: IndexEntry; rank: number }

export function search(index: IndexEntry[], query: string, tier: SearchTier = 'all'): SearchHit[] {
  const tokens = normalizeSearch(query).split(' ').filter(Boolean);
  const hits: SearchHit[] = [];
  for (const entry of index) {
    const pro = entry.server?.tier === 'pro';
    if ((tier === 'free' && pro) || (tier === 'pro' && !pro)) continue;
    let rank = 0;
    let ok = true;
    for (const tok of tokens) {
      const s = scoreToken(entry, tok);
      if (s === undefined) { ok = false; break; }
      rank = Math.max(rank, s);
    }
    if (ok) hits.push({ entry, rank });
  }
  // Array.prototype.sort is stable: equal ranks keep the list's order.
  return hits.sort((a, b) => a.rank - b.rank);
}

export const searchTierOf = (filter: string): SearchTier => (filter === 'pro' ? 'pro' : filter === 'free' ? 'free' : 'all');
