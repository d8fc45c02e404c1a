import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { FLAG_CODES } from '../scripts/gen-flags.mjs';

// The page shows 4:3 flags only; each offered country brings one image.
describe('flag style sheet', () => {
  const css = readFileSync(new URL('../src/generated/flags.css', import.meta.url), 'utf8');
  it('names one 4:3 image per country and no square variant', () => {
    const images = [...css.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1]);
    expect(images).toHaveLength(FLAG_CODES.length);
    expect(images.every((u) => u.includes('/flags/4x3/'))).toBe(true);
    expect(css).not.toContain('.fis');
  });
});
