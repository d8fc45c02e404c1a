// Prints the size of the built page (every file under dist/), which the shell embeds.
import { readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
let total = 0;
let flags = 0;
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const s = statSync(p);
    if (s.isDirectory()) walk(p);
    else {
      total += s.size;
      if (/\.png$/.test(name)) flags += s.size;
    }
  }
};
walk(dist);
const kb = (n) => (n / 1024).toFixed(1) + ' KiB';
console.log(`built page size: ${kb(total)} in ${relative(process.cwd(), dist) || 'dist'} (flag images ${kb(flags)}, the rest ${kb(total - flags)})`);
// What the start loads before the first screen: the entry, the interface proper and the main style sheet.
// Everything else (the other languages, the flags, the account screens and the diagnostics) loads on use.
const assets = join(dist, 'assets');
const startup = readdirSync(assets).filter((n) => /^(index|boot)-[\w-]+\.(js|css)$/.test(n)).reduce((a, n) => a + statSync(join(assets, n)).size, 0);
console.log(`start-up scripts and styles: ${kb(startup)}`);
