// Runs of the built program at once against the reference service, whose
// OAuth server rotates refresh tokens and revokes the whole grant when a
// spent refresh token comes back: tool commands started together while the
// stored token is due, and a sign-out or a sign-in racing a renewal. The
// interleavings are whatever the machine makes of them; what is asserted
// holds in every one of them.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ROOT, describeRun, programEnv, startService, tarnwick, tempDir } from './lib/harness.mjs';

describe('one lock around the credentials record', { concurrency: 1, timeout: 300_000 }, () => {
  let service;
  let home;
  let env;
  let file;

  before(async () => {
    service = await startService(['--auto-approve', 'alice', '--verbose', '--token-ttl', '3600']);
    home = tempDir();
    // The demo's browser: follows the sign-in URL's redirects, keeping
    // cookies, to the program's loopback callback.
    const browser = path.join(ROOT, 'scripts', 'lib', 'demo-browser');
    env = programEnv({ origin: service.origin, config: path.join(home.dir, 'config'), extra: { BROWSER: browser } });
    file = path.join(home.dir, 'config', 'tarnwick', 'credentials.json');
  });
  after(async () => {
    await service?.stop();
    home?.remove();
  });

  const run = (words) => tarnwick(words, { env });
  const record = () => JSON.parse(readFileSync(file, 'utf8'));
  // Signs in and makes the stored access token due (it still works).
  async function signInDue() {
    const r = await run(['login']);
    assert.equal(r.code, 0, describeRun(['login'], r));
    writeFileSync(file, JSON.stringify({ ...record(), expires_at: 0 }));
    return record();
  }
  const tokenRequests = async () =>
    (await service.syncLog()).split('\n').filter((l) => l.startsWith('devservice: POST /oauth/token ')).length;

  test('sixteen commands with the token due all succeed on one renewal', async () => {
    await signInDue();
    const before = await tokenRequests();
    const results = await Promise.all(Array.from({ length: 16 }, () => run(['tools'])));
    for (const r of results) assert.equal(r.code, 0, describeRun(['tools'], r));
    assert.equal(await tokenRequests(), before + 1);
    const after = await run(['tools']);
    assert.equal(after.code, 0, describeRun(['tools'], after));
  });

  test('a sign-out racing a renewal leaves no record', async () => {
    for (let round = 0; round < 4; round++) {
      await signInDue();
      const [, out] = await Promise.all([run(['tools']), run(['logout'])]);
      assert.equal(out.code, 0, describeRun(['logout'], out));
      assert.equal(existsSync(file), false, `round ${round}: a record is left after sign-out`);
    }
  });

  test('a sign-in racing a renewal keeps the new sign-in', async () => {
    for (let round = 0; round < 4; round++) {
      const old = await signInDue();
      const [tool, login] = await Promise.all([run(['tools']), run(['login'])]);
      assert.equal(login.code, 0, describeRun(['login'], login));
      assert.equal(tool.code, 0, describeRun(['tools'], tool));
      // Every sign-in registers a client of its own.
      assert.notEqual(record().client_id, old.client_id, `round ${round}: the renewal replaced the new sign-in`);
      const r = await run(['tools']);
      assert.equal(r.code, 0, describeRun(['tools'], r));
    }
  });
});
