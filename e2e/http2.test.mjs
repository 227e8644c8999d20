// HTTP/2 over TLS: the built program reaches the reference service through
// nginx fronts started here on free loopback ports (one that serves only
// HTTP/2, one that offers h2 and http/1.1 by ALPN, one that offers only
// http/1.1), trusting a throwaway authority through SSL_CERT_FILE. A tool
// command succeeds through each, the trace names HTTP/2, and a refusal
// (401, 404) reads the same over HTTP/2 as over HTTP/1.1. A server that
// refuses a request's stream, or goes away after it, does not get the
// request twice. Runs on its own with `node --test e2e/http2.test.mjs` once
// scripts/e2e has installed the service's packages. scripts/windows/test
// runs it against tarnwick.exe under Wine too, where the program trusts the
// system's store instead of SSL_CERT_FILE (Wine's Schannel accepts the
// throwaway authority's certificate).

import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import http2 from 'node:http2';
import https from 'node:https';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { describeRun, programEnv, startService, tarnwick, tempDir } from './lib/harness.mjs';
import { FRONT_NAME, makeAuthority, startFronts } from './lib/tlsfront.mjs';

const KEY = 'e2e-h2-key-7d2c41';
// A bearer the fronts answer with their own 404.
const MISSING = 'e2e-h2-missing-0b9e';

describe('HTTP/2 through TLS fronts', { concurrency: 1, timeout: 180_000 }, () => {
  let service;
  let fronts;
  let home;
  let tls;

  const run = (origin, words, { token = KEY, extra = {} } = {}) => tarnwick(words, {
    env: programEnv({ origin, token, config: home.dir, extra: { SSL_CERT_FILE: tls.ca, ...extra } }),
    cwd: home.dir,
  });

  before(async () => {
    home = tempDir();
    tls = makeAuthority(home.dir);
    service = await startService(['--mode', 'stateful', '--reply', 'sse', '--api-key', KEY]);
    fronts = await startFronts({
      dir: home.dir, tls, upstream: service.origin, kinds: ['h2', 'both', 'http1'], missing: MISSING,
    });
  });
  after(async () => {
    if (fronts) await fronts.stop();
    if (service) await service.stop();
    if (home) home.remove();
  });

  test('the HTTP/2-only front refuses HTTP/1.1 with 421', async () => {
    const status = await new Promise((resolve, reject) => {
      const req = https.request(`${fronts.origins.h2}/mcp`, { method: 'POST', ca: readFileSync(tls.ca) }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('error', reject);
      req.end('{}');
    });
    assert.equal(status, 421);
  });

  for (const kind of ['h2', 'both', 'http1']) {
    test(`a tool command through the ${kind} front prints what it prints direct`, async () => {
      const direct = await tarnwick(['status'], {
        env: programEnv({ origin: service.origin, token: KEY, config: home.dir }), cwd: home.dir,
      });
      assert.equal(direct.code, 0, describeRun(['status'], direct));
      const r = await run(fronts.origins[kind], ['status']);
      assert.equal(r.code, 0, describeRun(['status'], r));
      assert.equal(r.stdout, direct.stdout);
      assert.equal(r.stderr, '');
    });

    test(`the trace through the ${kind} front names the version`, async () => {
      const r = await run(fronts.origins[kind], ['status'], { extra: { TARNWICK_DEBUG: '1' } });
      assert.equal(r.code, 0, describeRun(['status'], r));
      const replies = r.stderr.split('\n').filter((l) => /^< \d{3} /.test(l));
      assert.ok(replies.length >= 2, r.stderr);
      for (const line of replies) {
        if (kind === 'http1') assert.doesNotMatch(line, /HTTP\//, r.stderr);
        else assert.match(line, /^< \d{3} [A-Za-z ]+, HTTP\/2, /, r.stderr);
      }
      assert.ok(r.stderr.split('\n').includes('> Authorization: [redacted]'), r.stderr);
      assert.ok(!r.stderr.includes(KEY), 'the API key reached the trace');
    });
  }

  // An HTTPS proxy that tunnels every CONNECT to the loopback port named:
  // the origin's name is the proxy's to resolve, so the loopback rule of the
  // no-proxy list does not send the request direct.
  async function startTunnel() {
    const tunnels = [];
    const sockets = new Set();
    const proxy = https.createServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) });
    proxy.on('connect', (req, socket, head) => {
      const port = Number(new URL(`http://${req.url}`).port);
      tunnels.push(req.url);
      const upstream = net.connect(port, '127.0.0.1', () => {
        socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
        upstream.write(head);
        upstream.pipe(socket);
        socket.pipe(upstream);
      });
      sockets.add(socket).add(upstream);
      upstream.on('error', () => socket.destroy());
      socket.on('error', () => upstream.destroy());
    });
    proxy.listen(0, '127.0.0.1');
    await once(proxy, 'listening');
    return { url: `https://127.0.0.1:${proxy.address().port}`, tunnels, stop: () => {
      proxy.close();
      for (const s of sockets) s.destroy();
    } };
  }

  test('through an HTTPS proxy\'s CONNECT tunnel, HTTP/2 to the HTTP/2-only front', async () => {
    const tunnel = await startTunnel();
    try {
      const origin = fronts.origins.h2.replace('127.0.0.1', FRONT_NAME);
      const r = await run(origin, ['status'], { extra: { HTTPS_PROXY: tunnel.url, TARNWICK_DEBUG: '1' } });
      assert.equal(r.code, 0, describeRun(['status'], r));
      const replies = r.stderr.split('\n').filter((l) => /^< \d{3} /.test(l));
      assert.ok(replies.length >= 2, r.stderr);
      for (const line of replies) assert.match(line, /^< \d{3} [A-Za-z ]+, HTTP\/2, /, r.stderr);
      assert.ok(tunnel.tunnels.length >= 1, 'no CONNECT reached the proxy');
      for (const t of tunnel.tunnels) assert.equal(t, new URL(origin).host);
    } finally {
      tunnel.stop();
    }
  });

  for (const refusal of [
    { name: '401', token: 'e2e-h2-wrong-key', phrase: /Unauthorized/ },
    { name: '404', token: MISSING, phrase: /Not Found/ },
  ]) {
    test(`a ${refusal.name} reads the same over HTTP/2 as over HTTP/1.1`, async () => {
      const seen = {};
      for (const kind of ['http1', 'h2', 'both']) {
        const origin = fronts.origins[kind];
        const r = await run(origin, ['status'], { token: refusal.token });
        assert.equal(r.code, 1, describeRun(['status'], r));
        assert.equal(r.stdout, '', describeRun(['status'], r));
        seen[kind] = r.stderr.replaceAll(origin, 'ORIGIN');
      }
      assert.match(seen.http1, refusal.phrase);
      assert.equal(seen.h2, seen.http1);
      assert.equal(seen.both, seen.http1);
    });
  }
});

// One connection per session through the fronts that speak HTTP/2, in
// every reply mode: a JSON reply, an event stream, the stateless fallback,
// and a ping the service asks inside the tool call's stream, whose answer
// goes out as a second stream beside the open one. nginx logs each request
// with its connection's number.
describe('one HTTP/2 connection per session', { concurrency: 1, timeout: 180_000 }, () => {
  const modes = [
    { name: 'JSON replies', args: ['--mode', 'stateful', '--reply', 'json'], requests: 5 },
    { name: 'event streams', args: ['--mode', 'stateful', '--reply', 'sse'], requests: 5 },
    { name: 'the stateless fallback', args: ['--mode', 'stateless', '--reply', 'json'], requests: 4 },
    { name: 'a ping answered inside the stream', args: ['--mode', 'stateful', '--reply', 'sse', '--ask-ping'], requests: 6 },
  ];
  let home;
  let tls;
  before(() => {
    home = tempDir();
    tls = makeAuthority(home.dir);
  });
  after(() => home?.remove());

  for (const mode of modes) {
    describe(mode.name, () => {
      let service;
      let fronts;
      let accessLog;
      before(async () => {
        service = await startService([...mode.args, '--api-key', KEY]);
        accessLog = path.join(home.dir, `access-${mode.args.join('')}.log`);
        fronts = await startFronts({ dir: home.dir, tls, upstream: service.origin, kinds: ['h2', 'both'], accessLog });
      });
      after(async () => {
        if (fronts) await fronts.stop();
        if (service) await service.stop();
      });

      for (const kind of ['h2', 'both']) {
        test(`through the ${kind} front`, async () => {
          const before = existsSync(accessLog) ? readFileSync(accessLog, 'utf8').length : 0;
          const r = await tarnwick(['status'], {
            env: programEnv({ origin: fronts.origins[kind], token: KEY, config: home.dir, extra: { SSL_CERT_FILE: tls.ca } }),
            cwd: home.dir,
          });
          assert.equal(r.code, 0, describeRun(['status'], r));
          // nginx writes a request's line as its reply ends, unbuffered.
          const lines = readFileSync(accessLog, 'utf8').slice(before).trim().split('\n');
          const connections = new Set(lines.map((l) => l.split(' ')[0]));
          assert.equal(lines.length, mode.requests, lines.join('; '));
          assert.equal(connections.size, 1, lines.join('; '));
          for (const line of lines) assert.match(line, / HTTP\/2\.0$/);
        });
      }
    });
  }
});

// A server of node's own that speaks only HTTP/2 and ends every request's
// stream before answering, in one of the ways that tell a client the
// request was not acted on; libcurl would send such a request again on a
// new connection by itself. Each request is to reach the server once.
describe('HTTP/2 streams refused after the request went out', { concurrency: 1, timeout: 120_000 }, () => {
  let home;
  let tls;

  before(() => {
    home = tempDir();
    tls = makeAuthority(home.dir);
  });
  after(() => {
    if (home) home.remove();
  });

  // A GOAWAY whose last stream is below the request's closes the request's
  // stream on the client's side as REFUSED_STREAM does; node's server
  // cannot send one below the last stream it took in.
  const refuse = (stream) => stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
  const ways = [
    // Every stream, once its body came in: libcurl rewinds the body to
    // send it again.
    { name: 'REFUSED_STREAM once the body came in', atEnd: refuse },
    // server/discover is answered (400, so that initialize follows on the
    // same connection), after a flow-control window of 0 was set: the
    // initialize request's body cannot go out, and its stream is refused
    // as it comes in. libcurl has counted none of the body as sent and
    // would start the request again without a rewind.
    {
      name: 'REFUSED_STREAM before any of the body went out',
      atEnd: (stream, n) => {
        if (n !== 1) return;
        stream.session.settings({ initialWindowSize: 0 });
        stream.respond({ ':status': 400, 'content-type': 'application/json' });
        stream.end('{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}}');
      },
      atStart: (stream, n) => { if (n !== 1) refuse(stream); },
    },
  ];
  for (const way of ways) {
    test(`${way.name}: the request is not sent again`, async () => {
      const bodies = [];
      let streams = 0;
      const server = http2.createSecureServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) });
      server.on('stream', (stream) => {
        streams += 1;
        const n = streams;
        let body = '';
        stream.setEncoding('utf8');
        stream.on('data', (d) => { body += d; });
        stream.on('end', () => {
          bodies.push(body);
          if (way.atEnd) way.atEnd(stream, n);
        });
        stream.on('error', () => {});
        if (way.atStart) way.atStart(stream, n);
      });
      const sessions = new Set();
      server.on('session', (s) => sessions.add(s));
      server.on('sessionError', () => {});
      server.listen(0, '127.0.0.1');
      await once(server, 'listening');
      try {
        const origin = `https://127.0.0.1:${server.address().port}`;
        const r = await tarnwick(['status'], {
          env: programEnv({ origin, token: KEY, config: home.dir, extra: { SSL_CERT_FILE: tls.ca, TARNWICK_DEBUG: '1' } }),
          cwd: home.dir,
        });
        assert.equal(r.code, 1, describeRun(['status'], r));
        const lines = r.stderr.split('\n');
        assert.equal(lines.at(-2), 'calling "initialize": connection closed before a reply; the operation may or may not have been carried out',
          describeRun(['status'], r));
        // Each request the program made (a "> POST" line of the trace) went
        // out on one stream, and none came twice.
        const sent = lines.filter((l) => l.startsWith('> POST ')).length;
        assert.ok(sent >= 1, r.stderr);
        assert.equal(streams, sent, r.stderr);
        assert.equal(new Set(bodies).size, bodies.length, `a request came twice:\n${bodies.join('\n')}`);
      } finally {
        server.close();
        for (const s of sessions) s.destroy();
      }
    });
  }
});

// The same reply from a server of node's own over HTTP/2 (h2 only) and over
// HTTP/1.1 (http/1.1 only) fails a command with the same message: a body
// cut short, a head over the client's limit (counted decoded for HTTP/2)
// in one field or in many.
describe('HTTP/2 replies fail as HTTP/1.1 ones do', { concurrency: 1, timeout: 120_000 }, () => {
  let home;
  let tls;

  before(() => {
    home = tempDir();
    tls = makeAuthority(home.dir);
  });
  after(() => {
    if (home) home.remove();
  });

  async function messageFrom(make, reply) {
    const options = { key: readFileSync(tls.key), cert: readFileSync(tls.cert) };
    const server = make(options, (req, res) => {
      req.resume();
      req.on('end', () => reply(res));
    });
    const sockets = new Set();
    server.on('connection', (s) => sockets.add(s));
    server.on('secureConnection', (s) => sockets.add(s));
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    try {
      const origin = `https://127.0.0.1:${server.address().port}`;
      const r = await tarnwick(['status'], {
        env: programEnv({ origin, token: KEY, config: home.dir, extra: { SSL_CERT_FILE: tls.ca } }),
        cwd: home.dir,
      });
      assert.equal(r.code, 1, describeRun(['status'], r));
      assert.equal(r.stdout, '');
      return r.stderr.replaceAll(origin, 'ORIGIN');
    } finally {
      server.close();
      for (const s of sockets) s.destroy();
    }
  }

  test('a body cut short: a reset stream reads as a closed connection', async () => {
    const reply = (res) => {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '100' });
      res.write('{"jsonrpc"', () => {
        if (res.stream) res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
        else res.socket.destroy();
      });
    };
    const over2 = await messageFrom((o, h) => http2.createSecureServer(o, h), reply);
    const over1 = await messageFrom((o, h) => https.createServer(o, h), reply);
    assert.match(over1, /: unexpected EOF\n$/);
    assert.equal(over2, over1);
  });

  for (const head of [{ size: 70 << 10, fields: 1 }, { size: 100 << 10, fields: 20 }]) {
    test(`a head of ${head.size} bytes in ${head.fields} fields`, async () => {
      const reply = (res) => {
        for (let i = 0; i < head.fields; i++) res.setHeader(`x-big-${i}`, 'b'.repeat(head.size / head.fields));
        res.setHeader('content-type', 'application/json');
        res.end('{}');
      };
      const over2 = await messageFrom((o, h) => http2.createSecureServer({ ...o, maxSendHeaderBlockLength: 1 << 20 }, h), reply);
      const over1 = await messageFrom((o, h) => https.createServer({ ...o, maxHeaderSize: 1 << 20 }, h), reply);
      assert.match(over1, /server response headers exceeded 65536 bytes/);
      assert.equal(over2, over1);
    });
  }
});
