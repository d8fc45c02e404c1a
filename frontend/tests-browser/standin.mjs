// A scripted stand-in for the shell: serves the built page and answers its calls
// the way the shell's call endpoint does (200 with the JSON result, or a non-200
// whose body is the call-error record).
import { createServer } from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

export function methodNames(methodsTs) {
  const byId = new Map();
  for (const m of readFileSync(methodsTs, 'utf8').matchAll(/^\s+(\w+): \{ id: (\d+), args: (\d+) \}/gm)) byId.set(Number(m[2]), { name: m[1], args: Number(m[3]) });
  return byId;
}

/**
 * answers: method name -> value, or { $error: record }, or { $hang: true },
 * or a function (args, callIndex) returning one of those.
 */
export async function startStandin({ dist, methodsTs, answers }) {
  const byId = methodNames(methodsTs);
  const calls = [];
  const server = createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/call') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        let id; let args;
        try { ({ id, args } = JSON.parse(body)); } catch { res.writeHead(400); res.end(); return; }
        const m = byId.get(id);
        if (!m) {
          res.writeHead(500, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ message: `unknown method ${id}`, cause: null, kind: 'ReferenceError' }));
          return;
        }
        if (!Array.isArray(args) || args.length !== m.args) {
          res.writeHead(500, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ message: `${m.name}: expected ${m.args} arguments`, cause: null, kind: 'TypeError' }));
          return;
        }
        const index = calls.filter((c) => c.name === m.name).length;
        calls.push({ name: m.name, args });
        let a = answers[m.name];
        if (typeof a === 'function') a = a(args, index);
        if (a && a.$hang) return;
        if (a && a.$error) {
          const rec = a.$error;
          res.writeHead(500, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ message: JSON.stringify(rec), cause: rec, kind: 'RuntimeError' }));
          return;
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(a === undefined ? 'null' : JSON.stringify(a));
      });
      return;
    }
    const url = new URL(req.url, 'http://x');
    let path = normalize(join(dist, decodeURIComponent(url.pathname)));
    if (!path.startsWith(dist)) { res.writeHead(403); res.end(); return; }
    if (existsSync(path) && statSync(path).isDirectory()) path = join(path, 'index.html');
    if (!existsSync(path)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' });
    res.end(readFileSync(path));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, calls, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }) };
}
