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
  // One call's reply {status, body}, or undefined while it hangs.
  const answer = (id, args) => {
    const m = byId.get(id);
    if (!m) return { status: 500, body: JSON.stringify({ message: `unknown method ${id}`, cause: null, kind: 'ReferenceError' }) };
    if (!Array.isArray(args) || args.length !== m.args) {
      return { status: 500, body: JSON.stringify({ message: `${m.name}: expected ${m.args} arguments`, cause: null, kind: 'TypeError' }) };
    }
    const index = calls.filter((c) => c.name === m.name).length;
    calls.push({ name: m.name, args });
    let a = answers[m.name];
    if (typeof a === 'function') a = a(args, index);
    if (a && a.$hang) return undefined;
    if (a && a.$error) {
      const rec = a.$error;
      return { status: 500, body: JSON.stringify({ message: JSON.stringify(rec), cause: rec, kind: 'RuntimeError' }) };
    }
    return { status: 200, body: a === undefined ? 'null' : JSON.stringify(a) };
  };
  const server = createServer((req, res) => {
    if (req.method === 'POST' && (req.url === '/call' || req.url === '/calls')) {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        let parsed;
        try { parsed = JSON.parse(body); } catch { res.writeHead(400); res.end(); return; }
        let reply;
        if (req.url === '/calls') {
          // Several calls answered together, in order; one that hangs holds them all.
          if (!Array.isArray(parsed?.calls)) { res.writeHead(400); res.end(); return; }
          const replies = parsed.calls.map((c) => answer(c?.id, c?.args));
          if (replies.some((r) => r === undefined)) return;
          reply = { status: 200, body: JSON.stringify(replies) };
        } else {
          reply = answer(parsed?.id, parsed?.args);
          if (reply === undefined) return;
        }
        res.writeHead(reply.status, { 'Content-Type': 'application/json' });
        res.end(reply.body);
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
