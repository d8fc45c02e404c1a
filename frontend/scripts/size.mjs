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
      if (/\.svg$/.test(name) && !/icon/.test(name)) flags += s.size;
    }
  }
};
walk(dist);
const kb = (n) => (n / 1024).toFixed(1) + ' KiB';
console.log(`built page size: ${kb(total)} in ${relative(process.cwd(), dist) || 'dist'} (flag images ${kb(flags)}, the rest ${kb(total - flags)})`);
