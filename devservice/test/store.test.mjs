// Behaviour of the in-memory model that the tool calls over the wire do not
// reach: time-dependent states and the consistency of related records.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ServiceError, Store } from '../lib/store.mjs';
import { callTool, TOOLS } from '../lib/tools.mjs';

function clockAt(ms) {
  const clock = () => clock.now;
  clock.now = ms;
  return clock;
}

test('a timed pause ends by itself', () => {
  const clock = clockAt(Date.UTC(2030, 0, 1));
  const s = new Store({ clock });
  s.updateProfile({ pause_hours: 2 });
  assert.equal(s.getProfile({}).profile.paused, true);
  assert.equal(s.explainDomain({ domain: 'malware.example' }).verdict, 'allowed');
  clock.now += 2 * 3600_000;
  assert.deepEqual([s.getProfile({}).profile.paused, s.getProfile({}).profile.paused_until], [false, null]);
  assert.equal(s.explainDomain({ domain: 'malware.example' }).verdict, 'blocked');
});

test('a set-up test expires after 15 minutes', () => {
  const clock = clockAt(Date.UTC(2030, 0, 1));
  const s = new Store({ clock });
  const { nonce } = s.startSetupTest({});
  assert.equal(s.checkSetupTest({ nonce }).status, 'passed');
  clock.now += 15 * 60_000;
  assert.equal(s.checkSetupTest({ nonce }).status, 'expired');
});

test('rule matching', () => {
  const s = new Store();
  s.addRule({ domain: '*.wild.example', kind: 'block' });
  s.addRule({ domain: 'Exact.Example.', kind: 'block' });
  s.addRule({ domain: 'ok.exact.example', kind: 'allow' });
  const CASES = [
    ['wild.example', 'allowed'],
    ['a.wild.example', 'blocked'],
    ['exact.example', 'blocked'],
    ['deep.sub.exact.example', 'blocked'],
    ['ok.exact.example', 'allowed'],
    ['x.ok.exact.example', 'allowed'],
    ['notexact.example', 'allowed'],
    ['phish.example', 'blocked'],
  ];
  for (const [domain, verdict] of CASES) assert.equal(s.explainDomain({ domain }).verdict, verdict, domain);
});

test('adding a rule for a domain replaces the opposite rule', () => {
  const s = new Store();
  const first = s.addRule({ domain: 'a.example', kind: 'block' });
  assert.equal(s.addRule({ domain: 'a.example', kind: 'block' }).created, false);
  s.addRule({ domain: 'a.example', kind: 'allow' });
  assert.deepEqual(s.listRules({}).rules.map((r) => r.kind), ['allow']);
  assert.throws(() => s.removeRule({ id: first.rule.id }), ServiceError);
});

test('removing a profile removes its rules and its device assignments', () => {
  const s = new Store();
  const p = s.createProfile({ name: 'Temp' }).profile.id;
  const rule = s.addRule({ profile_id: p, domain: 'x.example', kind: 'block' }).rule.id;
  const dev = s.registerDevice({ label: 'Tab', profile_ids: [p, 'prof_main'] }).device.id;
  s.deleteProfile({ id: p });
  assert.throws(() => s.removeRule({ id: rule }), /rule not found/);
  assert.deepEqual(s.listDevices({}).devices.find((d) => d.id === dev).profile_ids, ['prof_main']);
  assert.throws(() => s.getProfile({ profile_id: p }), /profile not found/);
});

test('a rule is removed only through its own profile', () => {
  const s = new Store();
  const other = s.createProfile({ name: 'Other' }).profile.id;
  const rule = s.addRule({ domain: 'x.example', kind: 'block' }).rule.id;
  assert.throws(() => s.removeRule({ profile_id: other, id: rule }), /rule not found/);
  assert.equal(s.removeRule({ profile_id: 'prof_main', id: rule }).deleted, true);
});

test('set-up files name the device and profile', () => {
  const s = new Store();
  const conf = s.getSetup({ platform: 'linux', device_id: 'dev_laptop01' });
  assert.equal(conf.device_label, 'laptop');
  assert.match(conf.systemd_resolved_conf, /^DNS=192\.0\.2\.53#laptop-[0-9a-f]{6}\.dns\.tarnwick\.example /m);
  const win = s.getSetup({ platform: 'windows', label: "O'Brien & <kids>" });
  assert.match(win.powershell_command, /^\$template = 'https:\/\/dns\.tarnwick\.example\/[0-9a-f]{6}\/O-Brien-kids'$/m);
  const xml = Buffer.from(s.appleProfile({ label: 'A&B <tab>' }).content_base64, 'base64').toString('utf8');
  assert.match(xml, /<string>Tarn Wick \(A&amp;B &lt;tab&gt;\)<\/string>/);
  // The same device gets the same payload identifiers again.
  assert.equal(s.appleProfile({ label: 'A&B <tab>' }).content_base64, s.appleProfile({ label: 'A&B <tab>' }).content_base64);
});

test('tool results mirror their structured content, errors included', () => {
  const s = new Store();
  const tool = (name) => TOOLS.find((t) => t.name === name);
  const good = callTool(tool('get_profile'), s, {});
  assert.equal(good.isError, undefined);
  assert.deepEqual(JSON.parse(good.content[0].text), good.structuredContent);
  const bad = callTool(tool('remove_device'), s, { id: 'dev_x' });
  assert.equal(bad.isError, true);
  assert.deepEqual(bad.structuredContent, { error: { code: 'not_found', message: 'device not found: "dev_x"' } });
  assert.deepEqual(JSON.parse(bad.content[0].text), bad.structuredContent);
  assert.throws(() => callTool({ run: () => { throw new TypeError('bug'); } }, s, {}), TypeError);
});
