// The opt-in trace (TARNWICK_DEBUG) of the built program against the
// reference service: a traced tool call at levels 1 and 2 lists its
// exchanges on standard error and none of the secrets; unset, nothing
// changes. Runs on its own with `node --test e2e/trace.test.mjs` once
// scripts/e2e has installed the service's packages.

import assert from 'node:assert/strict';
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
      assert.ok(!r.stderr.includes(KEY), 'the API key reached the trace');
      assert.ok(!/[\x00-\x09\x0b-\x1f\x7f]/.test(r.stderr), 'a control character reached the trace');
    });
  }
});
