import { existsSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { FLAG_CODES } from '../scripts/gen-flags.mjs';

// The page shows 4:3 flags only; each offered country brings one image.
describe('flag style sheet', () => {
  const css = readFileSync(new URL('../src/generated/flags.css', import.meta.url), 'utf8');
  it('names one 4:3 image per country and no square variant', () => {
    const images = [...css.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1]);
    expect(images).toHaveLength(FLAG_CODES.length);
    expect(images).toEqual(FLAG_CODES.map((c) => `../assets/flags/${c}.png`));
    expect(css).not.toContain('.fis');
  });
  it('has every image, drawn at 88x66', () => {
    for (const c of FLAG_CODES) {
      const file = new URL(`../src/assets/flags/${c}.png`, import.meta.url);
      expect(existsSync(file), c).toBe(true);
      const png = readFileSync(file);
      expect(png.subarray(1, 4).toString(), c).toBe('PNG');
      expect([png.readUInt32BE(16), png.readUInt32BE(20)], c).toEqual([88, 66]);
    }
  });
});
