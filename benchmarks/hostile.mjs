// The hostile-service run of scripts/bench: a loopback service that settles
// the handshake normally (at revision 2026-07-28 where a case needs it) and
// then answers tools/call with something no real service sends, and per case the peak memory (/usr/bin/time -f %M), peak
// threads (polled from /proc/PID/status), peak open connections to the
// service, wall time and the outcome of one `tarnwick call`.
//
//   node hostile.mjs --bin TARNWICK [--quick] [--case TEXT]
//
// --case runs only the cases whose name contains TEXT.
//
// Cases (--quick divides each size by ten):
//   300 MB JSON      one application/json reply of 300 MB to tools/call
//   16 MB of []      a reply just under the reply limit holding ~5.6 million
//                    empty arrays as structured content
//   1M values        the most JSON values one reply may hold, as objects that
//                    hold an empty array, printed in full
//   1 GB line        an event stream whose one "data:" line runs 1 GB with no
//                    line feed
//   20,000 requests  an event stream carrying 20,000 requests from the service
//                    (ping, roots/list, sampling, elicitation); the response
//                    follows once all are answered, or after 30 s
//   400k input requests
//                    at revision 2026-07-28, a tools/call result whose
//                    "inputRequests" hold 400,000 pings and roots/list
//                    requests (the reply under 16 MiB); the call sent again
//                    with the answers gets a normal result
//   30 pings with 15 MiB ids
//                    an event stream of 30 pings, each with a 15 MiB string
//                    id, then the response
//   unacknowledged answer
//                    an event stream holding a ping and then, at once, the
//                    response; the POST carrying the program's answer to the
//                    ping is never answered (kept open until the program
//                    goes)
//   30 traced answers of 15 MiB
//                    the pings with 15 MiB ids again, with TARNWICK_DEBUG=2:
//                    each answer the program sends is a 15 MiB request body
//                    for the trace (the table adds the bytes of standard
//                    error, the trace)
//
// Every case is bounded: the service stops at the case's size, and each run
// of the program is killed after 150 s; a request body the program sends is
// read up to 32 MiB. Only 127.0.0.1 is used.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({ options: { bin: { type: 'string' }, quick: { type: 'boolean', default: false }, case: { type: 'string' } } });
const SCALE = opt.quick ? 10 : 1;
const MB = 1 << 20;
const RUN_LIMIT_MS = 150_000;
const FLOOD_WAIT_MS = 30_000;
const BODY_LIMIT = 32 * MB;
const BIG_ID = 15 * MB;

const CASES = [
  { name: `${300 / SCALE} MB JSON`, kind: 'json', bytes: Math.floor(300 * MB / SCALE) },
  { name: `${1024 / SCALE} MB line`, kind: 'line', bytes: Math.floor(1024 * MB / SCALE) },
  // Just under the program's 16 MiB reply limit, as many JSON values as fit:
  // structured content of empty arrays, printed back in full.
  { name: `${16 / SCALE} MB of []`, kind: 'dense', bytes: Math.floor(16 * MB / SCALE) - 4096 },
  // The most values the program takes in one reply (one per 16 bytes of
  // its limit), each an object holding an empty array.
  { name: `${1 / SCALE}M values`, kind: 'dense', values: Math.floor((1 << 20) / SCALE) - 8, item: '{"":[]},', per: 3 },
  { name: `${20000 / SCALE} requests`, kind: 'flood', count: Math.floor(20000 / SCALE) },
  // Every input request costs the program one answer in the next call; the
  // 400,000 keys fit in about 10 MB.
  { name: `${400 / SCALE}k input requests`, kind: 'input', count: Math.floor(400_000 / SCALE), revision: '2026-07-28' },
  // Each id is held by the program until its answer is sent: 30 of them at
  // once would be 450 MB.
  { name: `${30 / SCALE} pings with 15 MiB ids`, kind: 'bigid', count: Math.floor(30 / SCALE) },
  { name: 'unacknowledged answer', kind: 'unacked', count: 1 },
  { name: `${30 / SCALE} traced answers of 15 MiB`, kind: 'bigid', count: Math.floor(30 / SCALE), debug: '2' },
];
const INPUT_METHODS = ['ping', 'roots/list'];
const FLOOD_METHODS = [
  ['ping', {}],
  ['roots/list', {}],
  ['sampling/createMessage', { messages: [{ role: 'user', content: { type: 'text', text: 'hi' } }], maxTokens: 10 }],
  ['elicitation/create', { message: 'name?', requestedSchema: { type: 'object', properties: {} } }],
];

let current = null;
let live = 0;
let peakConnections = 0;
let answered = 0;
let allAnswered = null;
// Requests from the program that the unacknowledged-answer case never answers.
const held = new Set();

// drained resolves when the socket can take more, or has gone.
function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

// writeAll writes `total` bytes of `fill` in 1 MiB pieces, waiting for the
// socket to drain; it stops early when the client goes away.
async function writeAll(res, total, fill) {
  const piece = Buffer.alloc(MB, fill);
  for (let sent = 0; sent < total && !res.destroyed;) {
    const n = Math.min(MB, total - sent);
    sent += n;
    if (!res.write(n === MB ? piece : piece.subarray(0, n))) await drained(res);
  }
}

// inputRequests writes the result that asks for `count` answers, as text:
// the object is built by hand so that 400,000 members cost one string.
function inputRequests(id, count) {
  const parts = new Array(count);
  for (let i = 0; i < count; i++) parts[i] = `"k${i.toString(36)}":{"method":"${INPUT_METHODS[i % INPUT_METHODS.length]}"}`;
  return `{"jsonrpc":"2.0","id":${id},"result":{"content":[],"inputRequests":{${parts.join(',')}},"requestState":"hostile"}}`;
}

async function toolsCall(id, params, res) {
  if (current.kind === 'input') {
    const responses = params?.inputResponses;
    if (responses === undefined || params.requestState !== 'hostile') {
      const body = inputRequests(id, current.count);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': String(Buffer.byteLength(body)) });
      res.end(body);
      return;
    }
    answered = typeof responses === 'object' && responses !== null ? Object.keys(responses).length : 0;
    const result = { content: [{ type: 'text', text: 'answers taken' }], structuredContent: { answered } };
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ jsonrpc: '2.0', id, result }));
    return;
  }
  if (current.kind === 'json') {
    const head = `{"jsonrpc":"2.0","id":${id},"result":{"content":[{"type":"text","text":"`;
    const tail = '"}]}}';
    const fill = current.bytes - head.length - tail.length;
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': String(current.bytes) });
    res.write(head);
    await writeAll(res, fill, 'a');
    if (!res.destroyed) res.end(tail);
    return;
  }
  if (current.kind === 'dense') {
    const head = `{"jsonrpc":"2.0","id":${id},"result":{"content":[],"structuredContent":[`;
    const tail = '[]]}}';
    const count = current.values
      ? Math.floor(current.values / current.per)
      : Math.floor((current.bytes - head.length - tail.length) / 3);
    const body = head + (current.item ?? '[],').repeat(count) + tail;
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': String(Buffer.byteLength(body)) });
    res.end(body);
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  if (current.kind === 'line') {
    res.write('event: message\ndata: ');
    await writeAll(res, current.bytes, 'a');
    res.end();
    return;
  }
  if (current.kind === 'bigid' || current.kind === 'unacked') {
    const fill = 'I'.repeat(current.kind === 'bigid' ? BIG_ID - 8 : 0);
    for (let i = 0; i < current.count && !res.destroyed; i++) {
      const ping = `{"jsonrpc":"2.0","id":"${idPrefix(i)}${fill}","method":"ping"}`;
      if (!res.write(`event: message\ndata: ${ping}\n\n`)) await drained(res);
    }
    const result = { content: [{ type: 'text', text: 'pings over' }] };
    if (!res.destroyed) res.end(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id, result })}\n\n`);
    return;
  }
  answered = 0;
  const done = new Promise((resolve) => { allAnswered = resolve; });
  for (let i = 0; i < current.count && !res.destroyed; i++) {
    const [method, params] = FLOOD_METHODS[i % FLOOD_METHODS.length];
    const event = `event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id: `s${i}`, method, params })}\n\n`;
    if (!res.write(event)) await drained(res);
  }
  let timer;
  await Promise.race([done, new Promise((resolve) => { timer = setTimeout(resolve, FLOOD_WAIT_MS); })]);
  clearTimeout(timer);
  const result = { content: [{ type: 'text', text: 'flood over' }], structuredContent: { answered } };
  if (!res.destroyed) res.end(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id, result })}\n\n`);
}

// idPrefix starts the id of the case's i-th ping: the big ids are padded to
// BIG_ID characters after it.
function idPrefix(i) {
  return `p${String(i).padStart(7, '0')}`;
}

// isAnswer tells whether a message is the program's answer to one of the
// requests the current case sent.
function isAnswer(msg) {
  if (msg.method !== undefined || typeof msg.id !== 'string') return false;
  if (current.kind === 'flood') return msg.id.startsWith('s');
  if (current.kind === 'bigid') return msg.id.length === BIG_ID && msg.id.startsWith('p');
  if (current.kind === 'unacked') return msg.id === idPrefix(0);
  return false;
}

const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.url !== '/mcp') {
    res.writeHead(404).end();
    return;
  }
  const chunks = [];
  let size = 0;
  req.on('data', (d) => {
    size += d.length;
    if (size <= BODY_LIMIT) chunks.push(d);
  });
  req.on('end', () => {
    if (size > BODY_LIMIT) {
      res.writeHead(413).end();
      return;
    }
    let msg;
    try {
      msg = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      res.writeHead(400).end();
      return;
    }
    const json = (body) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
    if (msg.method === 'server/discover') {
      if (current?.revision) json({ jsonrpc: '2.0', id: msg.id, result: { supportedVersions: [current.revision] } });
      else res.writeHead(404).end();
    } else if (msg.method === 'initialize') {
      json({ jsonrpc: '2.0', id: msg.id, result: { protocolVersion: '2025-11-25', capabilities: { tools: {} }, serverInfo: { name: 'hostile', version: '1' } } });
    } else if (msg.method === 'tools/call') {
      toolsCall(msg.id, msg.params, res).catch(() => res.destroy());
    } else {
      // Notifications and the program's answers to the case's requests.
      if (current && isAnswer(msg)) {
        answered += 1;
        if (current.kind === 'flood' && answered >= current.count && allAnswered) allAnswered();
        if (current.kind === 'unacked') {
          // Never answered: the request stays open until the program goes.
          held.add(res);
          res.on('close', () => held.delete(res));
          return;
        }
      }
      res.writeHead(202).end();
    }
  });
});
server.on('connection', (socket) => {
  live += 1;
  peakConnections = Math.max(peakConnections, live);
  socket.on('close', () => { live -= 1; });
});
server.keepAliveTimeout = 5_000;

// threadsOf reads the thread count of a process, 0 once it is gone.
function threadsOf(pid) {
  try {
    return Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

function childOf(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/)[0]) || 0;
  } catch {
    return 0;
  }
}

async function runCase(origin, tmp, c) {
  const timeFile = path.join(tmp, 'time');
  const env = { PATH: process.env.PATH, HOME: tmp, XDG_CONFIG_HOME: tmp, TARNWICK_URL: origin, TARNWICK_TOKEN: 'hostile-key' };
  if (c.debug) env.TARNWICK_DEBUG = c.debug;
  const started = performance.now();
  const child = spawn('/usr/bin/time', ['-f', '%M', '-o', timeFile, opt.bin, 'call', 'get_profile', '{}'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdoutBytes = 0;
  let stderr = '';
  let tail = '';
  let stderrBytes = 0;
  child.stdout.on('data', (d) => { stdoutBytes += d.length; });
  // The first 4 KiB, and with a trace the last 4 KiB (the error line).
  child.stderr.setEncoding('utf8').on('data', (d) => {
    stderrBytes += Buffer.byteLength(d);
    if (stderr.length < 4096) stderr += d;
    if (c.debug) tail = (tail + d).slice(-4096);
  });
  let peakThreads = 0;
  let pid = 0;
  const poll = setInterval(() => {
    pid = pid || childOf(child.pid);
    if (pid) peakThreads = Math.max(peakThreads, threadsOf(pid));
  }, 10);
  const limit = setTimeout(() => { if (pid) process.kill(pid, 'SIGKILL'); }, RUN_LIMIT_MS);
  const code = await new Promise((resolve) => child.on('close', (c) => resolve(c)));
  const ms = performance.now() - started;
  clearInterval(poll);
  clearTimeout(limit);
  let rssKiB = NaN;
  try {
    rssKiB = Number(readFileSync(timeFile, 'utf8').trim().split('\n').at(-1));
  } catch { /* no figure */ }
  const lines = (c.debug ? tail : stderr).split('\n')
    .filter((l) => l && !l.startsWith('Command ') && !/^[<>*] /.test(l));
  const line = (c.debug ? lines.at(-1) : lines.at(0)) ?? '';
  return { code, ms, rssKiB, peakThreads, stdoutBytes, stderrBytes, line };
}

async function main() {
  const port = await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  const origin = `http://127.0.0.1:${port}`;
  const tmp = mkdtempSync(path.join(tmpdir(), 'tarnwick-hostile-'));
  console.log(`hostile-service run: \`tarnwick call get_profile {}\` against ${origin}`);
  const rows = [['case', 'exit', 'peak MB', 'peak threads', 'peak conns', 'wall s', 'answered', 'stdout bytes', 'stderr bytes', 'error line']];
  try {
    for (const c of CASES.filter((k) => !opt.case || k.name.includes(opt.case))) {
      current = c;
      peakConnections = live;
      answered = 0;
      const r = await runCase(origin, tmp, c);
      for (const res of held) res.destroy();
      rows.push([
        c.name, String(r.code), (r.rssKiB / 1024).toFixed(0), String(r.peakThreads), String(peakConnections),
        (r.ms / 1000).toFixed(1), c.count ? `${answered}/${c.count}` : '-', String(r.stdoutBytes), String(r.stderrBytes),
        r.line.length > 110 ? `${r.line.slice(0, 110)}...` : r.line,
      ]);
    }
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
  const widths = rows[0].map((_, i) => Math.max(...rows.map((l) => l[i].length)));
  for (const l of rows) console.log(l.map((cell, i) => cell.padEnd(widths[i])).join('  ').trimEnd());
  server.closeAllConnections();
  server.close();
  process.exit(0);
}

main().catch((err) => {
  console.error(`hostile: ${err.message}`);
  process.exit(1);
});
