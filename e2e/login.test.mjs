// Browser sign-in of the built program, played in headless Chromium against
// the reference service's own login and consent pages: a sign-in cancelled
// on the login page, then one approved; then a tool command on the stored
// sign-in, the renewal of a record whose expiry is near, and sign-out,
// after which the revoked token is refused.
//
// The program opens the sign-in page through BROWSER: here a two-line
// script that writes the URL it is given into a FIFO, from which the test
// reads it and drives Chromium there. Chromium runs with a fresh profile
// and every request to a host other than the loopback one is aborted.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import { describeRun, programEnv, startService, tarnwick, tempDir } from './lib/harness.mjs';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const PROMPT = 'Open this URL to sign in or create your account, then approve the CLI:\n';
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost']);

// Chromium is a machine package that scripts/e2e installs; without it this
// file fails here rather than being skipped.
if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/e2e, which installs Debian's chromium package`);

describe('browser sign-in, renewal and sign-out', { concurrency: 1, timeout: 120_000 }, () => {
  let service;
  let home;
  let work;
  let fifo;
  let browserScript;
  let context;
  const blocked = [];
  let signedIn = null;

  const credentialsPath = () => path.join(home.dir, 'tarnwick', 'credentials.json');
  const readRecord = () => JSON.parse(readFileSync(credentialsPath(), 'utf8'));
  const run = (words, opts = {}) => tarnwick(words, {
    env: programEnv({ origin: service.origin, token: opts.token, config: home.dir, extra: opts.extra }),
    cwd: work.dir,
  });

  before(async () => {
    home = tempDir();
    work = tempDir();
    fifo = path.join(work.dir, 'browser-url');
    execFileSync('mkfifo', [fifo]);
    browserScript = path.join(work.dir, 'browser');
    writeFileSync(browserScript, `#!/bin/sh\nprintf '%s\\n' "$1" > '${fifo}'\n`);
    chmodSync(browserScript, 0o755);
    // No static key is accepted: every tool command below must use the
    // tokens of the sign-in.
    service = await startService(['--mode', 'stateful', '--reply', 'json', '--api-key', '', '--verbose']);
    context = await chromium.launchPersistentContext(path.join(work.dir, 'chromium-profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
    });
  });

  after(async () => {
    if (context) await context.close();
    if (service) await service.stop();
    if (home) home.remove();
    if (work) work.remove();
  });

  // startLogin runs `tarnwick login` and resolves once its BROWSER script
  // has handed over the authorization URL. Should the program end without
  // starting the browser, the FIFO is opened here once for writing, so the
  // read ends (empty) instead of blocking for ever.
  const startLogin = async () => {
    const login = run(['login'], { extra: { BROWSER: browserScript } });
    const opened = readFile(fifo, 'utf8');
    const first = await Promise.race([opened.then((url) => ({ url })), login.then((r) => ({ r }))]);
    if (first.r) {
      writeFileSync(fifo, '');
      await opened;
      assert.fail(`login ended before starting the browser\n${describeRun(['login'], first.r)}`);
    }
    const authorizeUrl = first.url.replace(/\n$/, '');
    const authorize = new URL(authorizeUrl);
    assert.equal(authorize.origin, service.origin);
    assert.equal(authorize.pathname, '/oauth/authorize');
    return { login, authorizeUrl, authorize };
  };

  // openPage opens a tab in which every request to a host other than the
  // loopback one is aborted, and which notes how each request ended.
  const openPage = async () => {
    const page = await context.newPage();
    await page.route('**/*', (route) => {
      const host = new URL(route.request().url()).hostname;
      if (LOOPBACK_HOSTS.has(host)) return route.continue();
      blocked.push(route.request().url());
      return route.abort();
    });
    const seen = [];
    page.on('requestfinished', (req) => seen.push(`${req.method()} ${req.url()} finished`));
    page.on('requestfailed', (req) => seen.push(`${req.method()} ${req.url()} failed: ${req.failure()?.errorText}`));
    return { page, seen };
  };

  // reachCallback waits until the tab shows the program's loopback
  // callback page. When it does not get there, the failure says how the
  // program ended, if it did, and how each request of the tab ended.
  const reachCallback = async ({ page, seen }, login, authorize) => {
    const redirect = new URL(authorize.searchParams.get('redirect_uri'));
    try {
      await page.waitForURL((u) => u.origin === redirect.origin && u.pathname === '/callback');
    } catch (err) {
      const ended = await Promise.race([login, new Promise((resolve) => { setTimeout(resolve, 5_000, null); })]);
      assert.fail(`the browser did not get the callback page: ${err.message}\n${ended ? describeRun(['login'], ended) : 'login still running'}\nrequests:\n${seen.join('\n')}`);
    }
    return new URL(page.url());
  };

  test('cancelling on the login page ends login unapproved', async () => {
    const { login, authorizeUrl, authorize } = await startLogin();
    const tab = await openPage();
    const { page } = tab;
    await page.goto(authorizeUrl);
    await page.waitForURL(`${service.origin}/interaction/**`);
    await page.getByRole('link', { name: '[ Cancel ]' }).click();
    const callback = await reachCallback(tab, login, authorize);
    assert.equal(callback.searchParams.get('error'), 'access_denied');
    assert.equal((await page.locator('body').innerText()).trim(), 'Connection cancelled. You may close this window.');
    await page.close();

    const r = await login;
    assert.equal(r.code, 1, describeRun(['login'], r));
    assert.equal(r.stderr, `${PROMPT}${authorizeUrl}\nconnection was not approved\n`);
    assert.equal(existsSync(credentialsPath()), false, 'no credentials are stored');
  });

  test('login page, consent, callback and the stored record', async (t) => {
    const { login, authorizeUrl, authorize } = await startLogin();
    const tab = await openPage();
    const { page } = tab;

    await page.goto(authorizeUrl);
    await page.waitForURL(`${service.origin}/interaction/**`);
    const loginPage = page.url();
    await page.locator('input[name="login"]').fill('e2e-user');
    await page.locator('input[name="password"]').fill('any password');
    await page.locator('button[type="submit"]').click();

    // Consent: the next interaction, with a Continue button.
    await page.waitForURL((u) => u.pathname.startsWith('/interaction/') && u.href !== loginPage);
    await page.getByRole('button', { name: 'Continue' }).click();

    const callback = await reachCallback(tab, login, authorize);
    assert.equal(callback.searchParams.get('state'), authorize.searchParams.get('state'));
    assert.equal(callback.searchParams.get('iss'), service.origin);
    assert.equal(
      (await page.locator('body').innerText()).trim(),
      'Return to the CLI to finish connecting. You may close this window.',
    );

    const r = await login;
    assert.equal(r.code, 0, describeRun(['login'], r));
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `${PROMPT}${authorizeUrl}\nConnected to Tarn Wick.\n`);

    const record = readRecord();
    assert.deepEqual(Object.keys(record).sort(), ['base', 'client_id', 'expires_at', 'refresh_token', 'token']);
    assert.equal(record.base, service.origin);
    assert.equal(record.client_id, authorize.searchParams.get('client_id'));
    assert.ok(record.token.length > 0 && record.refresh_token.length > 0);
    const now = Math.floor(Date.now() / 1000);
    assert.ok(Math.abs(record.expires_at - (now + 3600)) <= 30, `expires_at ${record.expires_at}, now ${now}`);
    assert.equal(statSync(credentialsPath()).mode & 0o777, 0o600);
    assert.equal(statSync(path.dirname(credentialsPath())).mode & 0o777, 0o700);
    for (const secret of [record.token, record.refresh_token]) assert.ok(!r.stderr.includes(secret), 'a token was printed');

    await page.close();
    if (blocked.length) t.diagnostic(`aborted non-loopback requests: ${blocked.join(', ')}`);
    signedIn = record;
  });

  test('a tool command runs on the stored sign-in', async () => {
    assert.ok(signedIn, 'no sign-in');
    const r = await run(['status']);
    assert.equal(r.code, 0, describeRun(['status'], r));
    assert.equal(JSON.parse(r.stdout).profile.id, 'prof_main');
    assert.deepEqual(readRecord(), signedIn, 'a token that is far from expiry is not renewed');
  });

  test('a record whose expiry is near is renewed before the command', async () => {
    assert.ok(signedIn, 'no sign-in');
    const tokenRequests = (log) => log.split('\n').filter((l) => l.startsWith('devservice: POST /oauth/token 200 ')).length;
    const requestsBefore = tokenRequests(await service.syncLog());
    const near = { ...signedIn, expires_at: Math.floor(Date.now() / 1000) + 30 };
    writeFileSync(credentialsPath(), JSON.stringify(near));
    const r = await run(['profiles']);
    assert.equal(r.code, 0, describeRun(['profiles'], r));
    assert.equal(JSON.parse(r.stdout).default_profile_id, 'prof_main');

    const renewed = readRecord();
    assert.equal(renewed.base, signedIn.base);
    assert.equal(renewed.client_id, signedIn.client_id);
    assert.notEqual(renewed.token, signedIn.token);
    assert.notEqual(renewed.refresh_token, signedIn.refresh_token);
    const now = Math.floor(Date.now() / 1000);
    assert.ok(Math.abs(renewed.expires_at - (now + 3600)) <= 30, `expires_at ${renewed.expires_at}, now ${now}`);
    assert.ok(!r.stderr.includes(renewed.token) && !r.stdout.includes(renewed.token), 'a token was printed');

    assert.equal(tokenRequests(await service.syncLog()), requestsBefore + 1, 'one renewal at the token endpoint');
    signedIn = renewed;
  });

  test('logout revokes the token, and the next call with it is refused', async () => {
    assert.ok(signedIn, 'no sign-in');
    const token = signedIn.token;
    const working = await run(['status'], { token });
    assert.equal(working.code, 0, `the token works before logout\n${describeRun(['status'], working)}`);

    const out = await run(['logout']);
    assert.deepEqual([out.code, out.stdout, out.stderr], [0, '', ''], describeRun(['logout'], out));
    assert.equal(existsSync(credentialsPath()), false, 'the credentials file is deleted');
    assert.equal(existsSync(path.dirname(credentialsPath())), true, 'the folder stays');

    const refused = await run(['status'], { token });
    assert.equal(refused.code, 1, describeRun(['status'], refused));
    assert.equal(refused.stdout, '');
    assert.equal(refused.stderr, 'calling "initialize": sending "initialize": Unauthorized\n');

    const unsigned = await run(['status']);
    assert.equal(unsigned.code, 1);
    assert.equal(unsigned.stderr, 'run tarnwick login or set TARNWICK_TOKEN\n');
  });
});
