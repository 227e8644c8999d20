// The network run of scripts/bench: the reference service behind a loopback
// proxy that simulates a distant service, and per reply mode the TCP
// connections, TLS handshakes, round trips, HTTP requests and wall time of
// one `tarnwick call`, beside the same exchanges made by one libcurl handle
// (benchmarks/floor.c).
//
//   node netbench.mjs --bin TARNWICK --floor FLOOR [--scheme http|https|h2]
//                     [--cert DIR] [--rtt MS] [--runs N]
//
// The proxy delays every chunk in each direction by half a round trip and
// the first bytes of each connection by one more (the TCP handshake). For
// https it forwards to a TLS terminator in this process (cert.pem and
// key.pem from --cert, a certificate for localhost), which counts full and
// resumed handshakes and passes plain HTTP on to the service; it offers
// only http/1.1. For h2 the TLS front is nginx (e2e/lib/tlsfront.mjs),
// offering h2 and http/1.1 by ALPN, with the same certificate: the proxy
// counts the handshakes (a TLS ClientHello opening a connection), nginx's
// access log tells resumed sessions and the HTTP version of each request.
// The client must already trust the certificate's authority (scripts/bench
// does that in a private mount namespace). A round trip is a burst of bytes
// from the client that follows the start of its connection or bytes from
// the server.
//
// In the row "answering in a stream" the service sends a ping inside the
// reply stream of tools/call and answers only once the ping's answer came.
// The one-handle floor cannot answer it: its row states the least a client
// needs instead, 1 connection over HTTP/2 (the answer on a second stream of
// the same connection) and 2 over HTTP/1.1 (the first connection is busy
// with the open stream).
//
// Only loopback addresses are used. Every run of a program is bounded by a
// time limit, and the whole benchmark by the rows and runs it is given.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync, existsSync, statSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

import { startFronts } from '../e2e/lib/tlsfront.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SERVICE = path.join(ROOT, 'devservice', 'server.mjs');
const RUN_LIMIT_MS = 60_000;
const TOOL = 'get_profile';

const { values: opt } = parseArgs({
  options: {
    bin: { type: 'string' },
    floor: { type: 'string' },
    scheme: { type: 'string', default: 'http' },
    cert: { type: 'string', default: '' },
    rtt: { type: 'string', default: '40' },
    runs: { type: 'string', default: '3' },
  },
});
const RTT = Number(opt.rtt);
const RUNS = Math.min(Math.max(Number(opt.runs), 1), 20);
const NGINX_FRONT = opt.scheme === 'h2';
const TLS = opt.scheme === 'https' || NGINX_FRONT;

// --- Counters ---------------------------------------------------------------

const stats = { connections: 0, handshakes: 0, resumed: 0, roundTrips: 0, requests: [], versions: new Set() };
let open = 0;
function reset() {
  Object.assign(stats, { connections: 0, handshakes: 0, resumed: 0, roundTrips: 0, requests: [], versions: new Set() });
}

// isClientHello tells whether the first bytes of a connection open a TLS
// handshake: a handshake record (22) holding a ClientHello (1).
function isClientHello(chunk) {
  return chunk.length > 5 && chunk[0] === 22 && chunk[1] === 3 && chunk[5] === 1;
}

// The nginx front's access log (h2): the lines written since the last
// reset, one per request, as "CONNECTION r|. PROTOCOL".
let frontLog = '';
let frontLogStart = 0;
// The nginx front and its folder, ended and removed on every way out.
let front = null;
let frontDir = '';
async function stopFront() {
  if (front) await front.stop();
  front = null;
  if (frontDir) rmSync(frontDir, { recursive: true, force: true });
  frontDir = '';
}
function frontLogSize() {
  return frontLog && existsSync(frontLog) ? statSync(frontLog).size : 0;
}
function readFrontLog() {
  if (!frontLog) return;
  const text = readFileSync(frontLog).subarray(frontLogStart).toString('utf8');
  const resumed = new Set();
  for (const line of text.split('\n')) {
    const [connection, reused, protocol] = line.split(' ');
    if (!protocol) continue;
    if (reused === 'r') resumed.add(connection);
    stats.versions.add(protocol.replace('HTTP/', '').replace(/\.0$/, ''));
  }
  stats.resumed = resumed.size;
}

// sniff notes the request lines in plain HTTP sent to the service.
function sniff(chunk) {
  const re = /(?:^|\r\n)(GET|POST|DELETE|PUT|HEAD) (\S+) HTTP\/1\.[01]\r\n/g;
  const text = chunk.toString('latin1');
  for (let m = re.exec(text); m; m = re.exec(text)) stats.requests.push(`${m[1]} ${m[2].split('?')[0]}`);
}

// delayed queues chunks for one direction and writes each at its due time,
// in order.
function delayed(dest) {
  const queue = [];
  let timer = null;
  let last = 0;
  const pump = () => {
    timer = null;
    const now = performance.now();
    while (queue.length && queue[0].due <= now + 0.5) {
      const { data } = queue.shift();
      if (data === null) dest.end();
      else if (!dest.destroyed) dest.write(data);
    }
    if (queue.length) timer = setTimeout(pump, queue[0].due - performance.now());
  };
  return (data, due) => {
    last = Math.max(last, due);
    queue.push({ data, due: last });
    if (!timer) timer = setTimeout(pump, Math.max(0, last - performance.now()));
  };
}

// The delaying proxy in front of `target` (a port on 127.0.0.1).
function delayProxy(target) {
  return net.createServer((client) => {
    stats.connections += 1;
    open += 1;
    const ready = performance.now() + RTT;
    const upstream = net.connect(target, '127.0.0.1');
    // Each chunk goes out at its due time. With Nagle's algorithm on the
    // proxy's own sockets, a chunk written while an earlier one is still
    // unacknowledged would wait for the peer's delayed acknowledgement
    // (about 40 ms on Linux), adding a round trip whenever the service
    // happens to send a head and its body in two writes.
    client.setNoDelay(true);
    upstream.setNoDelay(true);
    let clientTurn = true;
    let first = true;
    const toServer = delayed(upstream);
    const toClient = delayed(client);
    client.on('data', (d) => {
      if (first && NGINX_FRONT && isClientHello(d)) stats.handshakes += 1;
      first = false;
      if (clientTurn) stats.roundTrips += 1;
      clientTurn = false;
      toServer(d, Math.max(performance.now(), ready) + RTT / 2);
    });
    upstream.on('data', (d) => {
      clientTurn = true;
      toClient(d, performance.now() + RTT / 2);
    });
    client.on('end', () => toServer(null, performance.now() + RTT / 2));
    upstream.on('end', () => toClient(null, performance.now() + RTT / 2));
    let closed = false;
    const done = () => {
      if (closed) return;
      closed = true;
      open -= 1;
      client.destroy();
      upstream.destroy();
    };
    client.on('close', () => setTimeout(done, RTT));
    upstream.on('close', () => setTimeout(done, RTT));
    client.on('error', done);
    upstream.on('error', done);
  });
}

// A plain pipe to the service that notes request lines.
function forward(socket, servicePort) {
  const upstream = net.connect(servicePort, '127.0.0.1');
  socket.on('data', (d) => { sniff(d); upstream.write(d); });
  upstream.pipe(socket);
  socket.on('end', () => upstream.end());
  socket.on('error', () => upstream.destroy());
  upstream.on('error', () => socket.destroy());
  socket.on('close', () => upstream.destroy());
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// --- The service --------------------------------------------------------------

async function startService(args) {
  const child = spawn(process.execPath, [SERVICE, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { err += d; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start:\n${err}`)), RUN_LIMIT_MS);
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      const m = /^listening on http:\/\/127\.0\.0\.1:(\d+)\n/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`service exited with ${code}:\n${err}`)); });
  });
  return { port, stop: () => { child.kill('SIGTERM'); return new Promise((r) => child.once('exit', r)); } };
}

// --- Running a program ----------------------------------------------------------

function run(file, args, env) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), RUN_LIMIT_MS);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr, ms: performance.now() - started });
    });
  });
}

// settle waits (a bounded time) until the proxy holds no connection, so
// counts of one run do not leak into the next.
async function settle() {
  for (let i = 0; i < 100 && open > 0; i++) await new Promise((r) => setTimeout(r, 20));
}

// --- Sign-in without a browser --------------------------------------------------

// approve follows the authorization URL through the service's auto-approving
// pages to the program's loopback callback, keeping cookies. Behind the TLS
// terminator the service builds plain-HTTP links to its public host; those
// are taken over https.
async function approve(start, publicOrigin, ca) {
  const pub = new URL(publicOrigin);
  const cookies = new Map();
  let url = new URL(start);
  for (let hop = 0; hop < 20; hop++) {
    if (url.host === pub.host) url.protocol = pub.protocol;
    const lib = url.protocol === 'https:' ? https : http;
    const res = await new Promise((resolve, reject) => {
      const req = lib.request(url, {
        method: 'GET',
        ca,
        headers: url.host === pub.host ? { Cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join('; ') } : {},
        timeout: 10_000,
      }, resolve);
      req.on('error', reject);
      req.on('timeout', () => req.destroy(new Error('timeout')));
      req.end();
    });
    for (const c of res.headers['set-cookie'] ?? []) {
      const [pair] = c.split(';');
      const i = pair.indexOf('=');
      cookies.set(pair.slice(0, i), pair.slice(i + 1));
    }
    res.resume();
    if (res.statusCode < 300 || res.statusCode >= 400) return;
    url = new URL(res.headers.location, url);
  }
  throw new Error('sign-in: too many redirects');
}

async function signIn(publicOrigin, ca, bin) {
  const home = mkdtempSync(path.join(tmpdir(), 'tarnwick-netbench-'));
  const urlFile = path.join(home, 'url');
  const browser = path.join(home, 'browser');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" > '${urlFile}'\n`);
  chmodSync(browser, 0o755);
  const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: home, TARNWICK_URL: publicOrigin, BROWSER: browser };
  const login = run(bin, ['login'], env);
  for (let i = 0; i < 500 && !existsSync(urlFile); i++) await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 50));
  await approve(readFileSync(urlFile, 'utf8').trim(), publicOrigin, ca);
  const r = await login;
  if (r.code !== 0) throw new Error(`tarnwick login failed: ${r.stderr}`);
  const record = JSON.parse(readFileSync(path.join(home, 'tarnwick', 'credentials.json'), 'utf8'));
  return { home, record };
}

// --- The rows ---------------------------------------------------------------------

const ROWS = [
  { name: 'json', args: ['--mode', 'stateful', '--reply', 'json'] },
  { name: 'event stream', args: ['--mode', 'stateful', '--reply', 'sse'] },
  { name: 'discover', args: ['--mode', 'stateful', '--reply', 'json', '--discover'] },
  { name: 'discover, event stream', args: ['--mode', 'stateful', '--reply', 'sse', '--discover'] },
  { name: 'fallback (stateless)', args: ['--mode', 'stateless', '--reply', 'json'] },
  { name: 'renewal + call', args: ['--mode', 'stateful', '--reply', 'json', '--token-ttl', '30', '--auto-approve', 'bench', '--api-key', ''], renew: true },
  { name: 'answering in a stream', args: ['--mode', 'stateful', '--reply', 'sse', '--ask-ping'], stated: true },
];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const span = (xs) => (Math.min(...xs) === Math.max(...xs) ? String(xs[0]) : `${Math.min(...xs)}-${Math.max(...xs)}`);

async function main() {
  const ca = TLS ? readFileSync(path.join(opt.cert, 'ca.pem')) : undefined;
  let terminator = null;
  let servicePort = 0;
  const inner = TLS && !NGINX_FRONT
    ? tls.createServer({ key: readFileSync(path.join(opt.cert, 'key.pem')), cert: readFileSync(path.join(opt.cert, 'cert.pem')) }, (s) => {
      stats.handshakes += 1;
      if (s.isSessionReused()) stats.resumed += 1;
      forward(s, servicePort);
    })
    : net.createServer((s) => forward(s, servicePort));
  const innerPort = await listen(inner);
  terminator = inner;
  let frontPort = innerPort;
  if (NGINX_FRONT) {
    frontDir = mkdtempSync(path.join(tmpdir(), 'tarnwick-netbench-front-'));
    frontLog = path.join(frontDir, 'access.log');
    front = await startFronts({
      dir: frontDir,
      tls: { cert: path.join(opt.cert, 'cert.pem'), key: path.join(opt.cert, 'key.pem') },
      upstream: `http://127.0.0.1:${innerPort}`,
      kinds: ['both'],
      accessLog: frontLog,
      keepHost: true,
    });
    frontPort = Number(new URL(front.origins.both).port);
  }
  const proxy = delayProxy(frontPort);
  const proxyPort = await listen(proxy);
  const publicOrigin = TLS ? `https://localhost:${proxyPort}` : `http://127.0.0.1:${proxyPort}`;

  const what = NGINX_FRONT ? 'https through nginx offering h2 and http/1.1' : opt.scheme === 'https' ? 'https (http/1.1 only)' : 'http';
  console.log(`network run: ${what}, ${RTT} ms round trip, median of ${RUNS} runs, \`tarnwick call ${TOOL} {}\` against the one-handle floor`);
  const header = ['mode', 'program', 'TCP conns', 'TLS handshakes', 'round trips', 'requests', 'HTTP', 'wall ms'];
  const lines = [header];
  for (const row of ROWS) {
    const service = await startService([...row.args, '--public-origin', publicOrigin]);
    servicePort = service.port;
    let homes = [];
    try {
      const base = { PATH: process.env.PATH, TARNWICK_URL: publicOrigin };
      let tarnwickEnv;
      let floorCreds = null;
      if (row.renew) {
        const a = await signIn(publicOrigin, ca, opt.bin);
        const b = await signIn(publicOrigin, ca, opt.bin);
        homes = [a.home, b.home];
        tarnwickEnv = { ...base, HOME: a.home, XDG_CONFIG_HOME: a.home };
        floorCreds = { refresh: b.record.refresh_token, client: b.record.client_id };
      } else {
        const home = mkdtempSync(path.join(tmpdir(), 'tarnwick-netbench-'));
        homes = [home];
        tarnwickEnv = { ...base, HOME: home, XDG_CONFIG_HOME: home, TARNWICK_TOKEN: 'demo-key' };
      }
      for (const who of ['tarnwick', 'floor']) {
        if (who === 'floor' && row.stated) {
          // No run: the least a client needs, as the header comment says.
          const conns = NGINX_FRONT ? 1 : 2;
          lines.push([row.name, 'floor (stated)', String(conns), TLS ? String(conns) : '-', '-', '-', NGINX_FRONT ? '2' : '1.1', '-']);
          continue;
        }
        const samples = [];
        for (let i = 0; i < RUNS; i++) {
          await settle();
          reset();
          frontLogStart = frontLogSize();
          let r;
          if (who === 'tarnwick') {
            r = await run(opt.bin, ['call', TOOL, '{}'], tarnwickEnv);
          } else {
            const env = { ...base, ...(floorCreds ? { FLOOR_REFRESH: floorCreds.refresh, FLOOR_CLIENT_ID: floorCreds.client } : { FLOOR_TOKEN: 'demo-key' }) };
            r = await run(opt.floor, [publicOrigin, TOOL], env);
            if (floorCreds && r.code === 0) floorCreds.refresh = r.stdout.trim();
          }
          await settle();
          readFrontLog();
          if (r.code !== 0) throw new Error(`${who} failed in mode ${row.name} (exit ${r.code}): ${r.stderr.trim()}`);
          samples.push({ ...stats, requests: stats.requests.length, list: stats.requests.join(', '), versions: [...stats.versions].sort().join('+'), ms: r.ms });
        }
        lines.push([
          row.name, who,
          span(samples.map((s) => s.connections)),
          TLS ? `${span(samples.map((s) => s.handshakes))}${samples.some((s) => s.resumed) ? ` (${span(samples.map((s) => s.resumed))} resumed)` : ''}` : '-',
          span(samples.map((s) => s.roundTrips)),
          span(samples.map((s) => s.requests)),
          NGINX_FRONT ? [...new Set(samples.map((s) => s.versions))].join(', ') : '1.1',
          median(samples.map((s) => s.ms)).toFixed(0),
        ]);
        if (process.env.NETBENCH_VERBOSE) console.log(`  ${row.name}, ${who}: ${samples.at(-1).list}`);
      }
    } finally {
      await service.stop();
    }
    for (const h of homes) rmSync(h, { recursive: true, force: true });
  }
  const widths = header.map((_, i) => Math.max(...lines.map((l) => String(l[i]).length)));
  for (const l of lines) console.log(l.map((c, i) => String(c).padEnd(widths[i])).join('  ').trimEnd());
  proxy.close();
  terminator.close();
  await stopFront();
  process.exit(0);
}

process.on('SIGINT', () => { stopFront().finally(() => process.exit(130)); });

main().catch(async (err) => {
  console.error(`netbench: ${err.message}`);
  await stopFront().catch(() => {});
  process.exit(1);
});
