// The opt-in trace (TARNWICK_DEBUG) of the built program against the
// reference service: a traced tool call at levels 1 and 2 lists its
// exchanges on standard error and none of the secrets, says why initialize
// follows the refused server/discover, and shows bodies as valid JSON;
// unset, nothing changes; a traced sign-in shows no token, code or state. Runs on its own with `node --test e2e/trace.test.mjs` once
// scripts/e2e has installed the service's packages.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { describeRun, programEnv, startService, tarnwick, tempDir } from './lib/harness.mjs';

const KEY = 'e2e-trace-key-5f1c9a';

describe('TARNWICK_DEBUG trace', { concurrency: 1, timeout: 120_000 }, () => {
  let service;
  let home;
  const run = (words, extra = {}) => tarnwick(words, {
    env: programEnv({ origin: service.origin, token: KEY, config: home.dir, extra }),
    cwd: home.dir,
  });

  before(async () => {
    home = tempDir();
    service = await startService(['--mode', 'stateful', '--reply', 'sse', '--api-key', KEY]);
  });
  after(async () => {
    if (service) await service.stop();
    if (home) home.remove();
  });

  test('unset, standard error stays as it was', async () => {
    const plain = await run(['status']);
    assert.equal(plain.code, 0, describeRun(['status'], plain));
    assert.equal(plain.stderr, '');
    const empty = await run(['status'], { TARNWICK_DEBUG: '' });
    assert.deepEqual([empty.code, empty.stdout, empty.stderr], [plain.code, plain.stdout, plain.stderr]);
  });

  for (const level of ['1', '2']) {
    test(`level ${level}: the exchanges, no secret`, async () => {
      const plain = await run(['status']);
      const r = await run(['status'], { TARNWICK_DEBUG: level });
      assert.equal(r.code, 0, describeRun(['status'], r));
      assert.equal(r.stdout, plain.stdout, 'standard output is unchanged');
      const lines = r.stderr.split('\n');
      const requests = lines.filter((l) => /^> (POST|DELETE) /.test(l) && l.includes(` ${service.origin}/`));
      const replies = lines.filter((l) => /^< \d{3} /.test(l));
      assert.ok(requests.length >= 2, `too few traced requests:\n${r.stderr}`);
      assert.equal(replies.length, requests.length, r.stderr);
      assert.ok(lines.includes('> Authorization: [redacted]'), r.stderr);
      if (level === '2') assert.ok(lines.some((l) => l.startsWith('> | {"jsonrpc":"2.0"')), r.stderr);
      // The service refuses server/discover (stateful mode, 400): the trace
      // says why initialize follows.
      const note = lines.indexOf('* the service does not know server/discover; continuing with initialize');
      assert.ok(note > 0, `no note after the refused discover:\n${r.stderr}`);
      const refusal = lines.slice(0, note).findLast((l) => /^< \d{3} /.test(l));
      assert.match(refusal, /^< 400 Bad Request, /, r.stderr);
      assert.equal(lines[note + 1], `> POST ${service.origin}/mcp`, r.stderr);
      // Bodies are shown as valid JSON: each JSON body line (and each
      // event's data) reads back with JSON.parse.
      const bodies = lines.filter((l) => /^[<>] \| /.test(l)).map((l) => l.slice(4).replace(/^data: /, ''));
      const json = bodies.filter((b) => b.startsWith('{'));
      if (level === '2') assert.ok(json.length >= 4, r.stderr);
      for (const b of json) assert.doesNotThrow(() => JSON.parse(b), `not valid JSON: ${b}`);
      assert.ok(!r.stderr.includes(KEY), 'the API key reached the trace');
      assert.ok(!/[\x00-\x09\x0b-\x1f\x7f]/.test(r.stderr), 'a control character reached the trace');
    });
  }
});

// A traced sign-in (level 2, bodies included) and a traced command on its
// stored tokens: registration, the token exchange and the tool session are
// listed, and no token, code or state appears in any trace line. The
// service approves on its own (--auto-approve); the test plays the
// browser by following the authorization redirects to the callback.
describe('TARNWICK_DEBUG trace of a sign-in', { concurrency: 1, timeout: 120_000 }, () => {
  let service;
  let home;

  before(async () => {
    home = tempDir();
    service = await startService(['--mode', 'stateful', '--reply', 'json', '--auto-approve', 'trace']);
  });
  after(async () => {
    if (service) await service.stop();
    if (home) home.remove();
  });

  // Follows the redirects of the authorization URL, cookies kept, up to and
  // including the loopback callback; returns the URLs it visited.
  async function approve(start) {
    const cookies = new Map();
    const visited = [];
    let url = new URL(start);
    for (let hop = 0; hop < 20; hop++) {
      visited.push(url.href);
      const res = await fetch(url, {
        redirect: 'manual',
        headers: { Cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join('; ') },
      });
      for (const c of res.headers.getSetCookie()) {
        const [pair] = c.split(';');
        const i = pair.indexOf('=');
        cookies.set(pair.slice(0, i), pair.slice(i + 1));
      }
      await res.arrayBuffer();
      if (res.status < 300 || res.status >= 400) return visited;
      url = new URL(res.headers.get('location'), url);
    }
    throw new Error('sign-in: too many redirects');
  }

  const traceLines = (stderr) => stderr.split('\n').filter((l) => l.startsWith('> ') || l.startsWith('< '));

  test('login and a command on its tokens, no secret traced', async () => {
    const env = programEnv({ origin: service.origin, config: home.dir, extra: { TARNWICK_DEBUG: '2', BROWSER: 'true' } });
    let started;
    const prompted = new Promise((resolve) => { started = resolve; });
    const login = tarnwick(['login'], {
      env,
      cwd: home.dir,
      onStderr: (text) => {
        const m = /^(http:\/\/\S+\/oauth\/authorize\?\S+)$/m.exec(text);
        if (m) started(m[1]);
      },
    });
    const authorizeURL = await prompted;
    const visited = await approve(authorizeURL);
    const r = await login;
    assert.equal(r.code, 0, describeRun(['login'], r));

    const callback = new URL(visited.at(-1));
    const secrets = [
      new URL(authorizeURL).searchParams.get('state'),
      callback.searchParams.get('code'),
    ];
    const record = JSON.parse(readFileSync(path.join(home.dir, 'tarnwick', 'credentials.json'), 'utf8'));
    secrets.push(record.token, record.refresh_token);
    for (const s of secrets) assert.ok(s && s.length >= 8, `a secret to look for is missing: ${JSON.stringify(s)}`);

    const loginTrace = traceLines(r.stderr).join('\n');
    assert.ok(loginTrace.includes(`> POST ${service.origin}/oauth/register`), r.stderr);
    assert.ok(loginTrace.includes(`> POST ${service.origin}/oauth/token`), r.stderr);
    assert.ok(loginTrace.includes('> | '), 'level 2 shows the bodies');

    const call = await tarnwick(['status'], { env, cwd: home.dir });
    assert.equal(call.code, 0, describeRun(['status'], call));
    const callTrace = traceLines(call.stderr).join('\n');
    assert.ok(callTrace.includes(`> POST ${service.origin}/mcp`), call.stderr);

    for (const s of secrets) {
      assert.ok(!loginTrace.includes(s), `a secret reached the sign-in trace:\n${loginTrace}`);
      assert.ok(!callTrace.includes(s), `a secret reached the command's trace:\n${callTrace}`);
    }
  });
});
