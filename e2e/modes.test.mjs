// The built program against the reference service in its four modes
// (stateful or stateless sessions, JSON or event-stream replies): every
// command of the grammar reaches its tool and prints its result, error
// results end the run with one line on standard error, and "download"
// writes the set-up files. The modes run side by side, each against a
// service of its own; the commands of one mode run in order, since later
// ones use the ids that earlier ones created.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { describeRun, programEnv, startService, tarnwick, tempDir } from './lib/harness.mjs';
import { compact, printed } from './lib/printed.mjs';

const KEY = 'e2e-key';

const MODES = [
  { mode: 'stateful', reply: 'json' },
  { mode: 'stateful', reply: 'sse' },
  { mode: 'stateless', reply: 'json' },
  { mode: 'stateless', reply: 'sse' },
];

const TOOL_NAMES = [
  'get_profile', 'update_profile', 'list_profiles', 'create_profile', 'clone_profile', 'delete_profile',
  'get_country_rules', 'set_country_rules', 'apply_parental_preset', 'get_activity_summary',
  'preview_topic', 'set_topic_enabled', 'add_rule', 'list_rules', 'remove_rule', 'list_devices',
  'register_device', 'update_device', 'remove_device', 'get_setup', 'explain_domain',
  'start_setup_test', 'check_setup_test', 'get_apple_profile',
];

const WINDOWS_HEADER = '# Tarn Wick encrypted DNS setup. Review before running as administrator.\n';
const NEXT_STEP = 'Review the file and approve installation on the target device. Then verify DNS from that device.';

// Members of a result that change from one call to the next.
function stable(value) {
  if (value === null || typeof value !== 'object') return value;
  const { seen_at: _seen, ...rest } = value;
  return rest;
}

// The grammar's rows in an order that lets each use what the ones before
// it made. words builds the command line from the state s; check looks at
// the printed value (and may record ids in s); same, for rows that change
// nothing, names the tool and arguments that the row must amount to, and
// the test compares the row's output with that of "call" on them.
const ROWS = [
  {
    words: () => ['tools'],
    check: (out) => {
      assert.deepEqual(Object.keys(out), ['ttlMs', 'cacheScope', 'tools']);
      assert.deepEqual(out.tools.map((t) => t.name).sort(), [...TOOL_NAMES].sort());
    },
    same: () => ['tools', {}],
  },
  {
    words: () => ['status'],
    check: (out) => assert.equal(out.profile.id, 'prof_main'),
    same: () => ['get_profile', {}],
  },
  {
    words: () => ['pause'],
    check: (out) => {
      assert.equal(out.profile.paused, true);
      assert.equal(out.profile.paused_until, null);
    },
  },
  {
    words: () => ['pause', '2'],
    check: (out) => {
      assert.equal(out.profile.paused, true);
      const left = Date.parse(out.profile.paused_until) - Date.now();
      assert.ok(left > 7100_000 && left <= 7200_000, `paused_until ${out.profile.paused_until}`);
    },
  },
  {
    words: () => ['resume'],
    check: (out) => {
      assert.equal(out.profile.paused, false);
      assert.equal(out.profile.paused_until, null);
    },
  },
  {
    words: () => ['profiles'],
    check: (out) => {
      assert.equal(out.default_profile_id, 'prof_main');
      assert.deepEqual(out.profiles.map((p) => p.id), ['prof_main']);
    },
    same: () => ['list_profiles', {}],
  },
  {
    words: () => ['profile', 'create', 'Kids', 'room'],
    check: (out, s) => {
      assert.equal(out.profile.name, 'Kids room');
      assert.match(out.profile.id, /^prof_[0-9a-f]{8}$/);
      s.kids = out.profile.id;
    },
  },
  {
    words: (s) => ['profile', 'clone', s.kids, 'Teen', 'profile'],
    check: (out, s) => {
      assert.equal(out.cloned_from, s.kids);
      assert.equal(out.profile.name, 'Teen profile');
      s.teen = out.profile.id;
    },
  },
  {
    words: (s) => ['profile', 'remove', s.teen],
    check: (out, s) => assert.deepEqual(out, { deleted: true, id: s.teen }),
  },
  {
    words: () => ['countries', 'set', 'us,ca'],
    check: (out) => assert.deepEqual(out, { blocked_countries: ['CA', 'US'], profile_id: 'prof_main' }),
  },
  {
    words: () => ['countries', 'list'],
    check: (out) => assert.deepEqual(out.blocked_countries, ['CA', 'US']),
    same: () => ['get_country_rules', {}],
  },
  {
    words: () => ['countries', 'clear'],
    check: (out) => assert.deepEqual(out, { blocked_countries: [], profile_id: 'prof_main' }),
  },
  {
    words: (s) => ['--profile', s.kids, 'parental', 'apply'],
    check: (out, s) => {
      assert.equal(out.profile_id, s.kids);
      assert.equal(out.parental_preset, true);
      assert.ok(out.enabled_topics.includes('gambling'));
    },
  },
  {
    words: () => ['activity'],
    check: (out) => {
      assert.equal(out.profile_id, 'prof_main');
      assert.deepEqual(out.devices.map((d) => d.device_id), ['dev_laptop01']);
    },
    same: () => ['get_activity_summary', {}],
  },
  {
    words: () => ['activity', 'dev_laptop01,dev_laptop01'],
    check: (out) => assert.deepEqual(out.devices.map((d) => d.device_id), ['dev_laptop01', 'dev_laptop01']),
    same: () => ['get_activity_summary', { device_ids: 'dev_laptop01,dev_laptop01' }],
  },
  {
    words: () => ['topic', 'preview', 'safe', 'search'],
    check: (out) => {
      assert.equal(out.query, 'safe search');
      assert.deepEqual(out.topics.map((t) => t.topic_id), ['safe_search']);
    },
    same: () => ['preview_topic', { query: 'safe search' }],
  },
  {
    words: () => ['topic', 'enable', 'gambling'],
    check: (out) => assert.deepEqual([out.topic_id, out.enabled], ['gambling', true]),
  },
  {
    words: () => ['topic', 'disable', 'gambling'],
    check: (out) => assert.deepEqual([out.topic_id, out.enabled], ['gambling', false]),
  },
  {
    words: () => ['allow', 'example.com'],
    check: (out, s) => {
      assert.deepEqual([out.rule.domain, out.rule.kind, out.created], ['example.com', 'allow', true]);
      s.allowRule = out.rule.id;
    },
  },
  {
    words: () => ['block', 'ads.example.com'],
    check: (out, s) => {
      assert.deepEqual([out.rule.domain, out.rule.kind, out.created], ['ads.example.com', 'block', true]);
      s.blockRule = out.rule.id;
    },
  },
  {
    words: () => ['rules'],
    check: (out, s) => assert.deepEqual(out.rules.map((r) => r.id), [s.allowRule, s.blockRule]),
    same: () => ['list_rules', {}],
  },
  {
    words: () => ['explain', 'ads.example.com'],
    check: (out, s) => {
      assert.equal(out.verdict, 'blocked');
      assert.equal(out.rule_id, s.blockRule);
    },
    same: () => ['explain_domain', { domain: 'ads.example.com' }],
  },
  {
    words: (s) => ['remove-rule', s.allowRule],
    check: (out, s) => assert.deepEqual([out.deleted, out.id, out.domain], [true, s.allowRule, 'example.com']),
  },
  {
    words: (s) => ['--profile', s.kids, 'rules'],
    check: (out, s) => assert.deepEqual(out, { profile_id: s.kids, rules: [] }),
    same: (s) => ['list_rules', { profile_id: s.kids }],
  },
  {
    words: () => ['device', 'add', 'Tablet'],
    check: (out, s) => {
      assert.deepEqual([out.device.label, out.device.platform], ['Tablet', 'generic']);
      assert.deepEqual(out.device.profile_ids, ['prof_main']);
      s.tablet = out.device.id;
    },
  },
  {
    words: () => ['device', 'add', 'Phone', 'android'],
    check: (out, s) => {
      assert.deepEqual([out.device.label, out.device.platform, out.device.profile_ids], ['Phone', 'android', ['prof_main']]);
      s.phone = out.device.id;
    },
  },
  {
    words: (s) => ['device', 'add', 'Kid laptop', 'windows', `prof_main,${s.kids}`],
    check: (out, s) => {
      assert.deepEqual([out.device.label, out.device.platform], ['Kid laptop', 'windows']);
      assert.deepEqual(out.device.profile_ids, ['prof_main', s.kids]);
      s.kidLaptop = out.device.id;
    },
  },
  {
    words: (s) => ['device', 'assign', s.kidLaptop, s.kids],
    check: (out, s) => assert.deepEqual(out.device.profile_ids, [s.kids]),
  },
  {
    words: (s) => ['device', 'group', s.kidLaptop, 'kids'],
    check: (out, s) => assert.deepEqual([out.device.id, out.device.group], [s.kidLaptop, 'kids']),
  },
  {
    words: () => ['devices'],
    check: (out, s) => assert.deepEqual(out.devices.map((d) => d.id), ['dev_laptop01', s.tablet, s.phone, s.kidLaptop]),
    same: () => ['list_devices', {}],
  },
  {
    words: (s) => ['device', 'remove', s.tablet],
    check: (out, s) => assert.deepEqual([out.deleted, out.id, out.label], [true, s.tablet, 'Tablet']),
  },
  {
    words: (s) => ['setup', 'windows', s.kidLaptop],
    check: (out, s) => {
      assert.equal(out.device_id, s.kidLaptop);
      assert.equal(out.profile_id, s.kids);
      assert.equal(typeof out.powershell_command, 'string');
    },
    same: (s) => ['get_setup', { platform: 'windows', device_id: s.kidLaptop }],
  },
  {
    words: () => ['setup', 'linux', 'kitchen'],
    check: (out) => {
      assert.deepEqual([out.device_id, out.device_label], [null, 'kitchen']);
      assert.equal(typeof out.systemd_resolved_conf, 'string');
    },
    same: () => ['get_setup', { platform: 'linux', label: 'kitchen' }],
  },
  {
    words: () => ['setup', 'router'],
    check: (out) => assert.match(out.instructions, /^Point the device or router at /),
    same: () => ['get_setup', { platform: 'router' }],
  },
  {
    words: () => ['test', 'start'],
    check: (out, s) => {
      assert.match(out.nonce, /^[0-9a-f]{12}$/);
      assert.equal(out.test_domain, `${out.nonce}.check.tarnwick.example`);
      s.nonce = out.nonce;
    },
  },
  {
    words: (s) => ['test', 'check', s.nonce],
    check: (out, s) => assert.deepEqual([out.nonce, out.status, out.passed, out.device_id], [s.nonce, 'passed', true, null]),
    same: (s) => ['check_setup_test', { nonce: s.nonce }],
  },
  {
    words: (s) => ['test', 'check', s.nonce, 'dev_laptop01'],
    check: (out) => assert.deepEqual([out.status, out.device_id], ['passed', 'dev_laptop01']),
    same: (s) => ['check_setup_test', { nonce: s.nonce, device_id: 'dev_laptop01' }],
  },
  {
    words: (s) => ['--profile', s.kids, 'call', 'get_profile', '{"profile_id":"prof_main"}'],
    check: (out) => assert.equal(out.profile.id, 'prof_main'),
  },
  {
    words: () => ['call', 'list_profiles', 'null'],
    check: (out, s) => assert.deepEqual(out.profiles.map((p) => p.id), ['prof_main', s.kids]),
  },
  {
    words: () => ['call', 'tools', '{}'],
    check: (out) => assert.equal(out.tools.length, TOOL_NAMES.length),
  },
];

// Runs that must fail: the words, the exact error line (a function of the
// state when it depends on ids), or a pattern for it.
const FAILURES = [
  {
    name: 'the default profile cannot be removed',
    words: () => ['profile', 'remove', 'prof_main'],
    line: () => toolError({ error: { code: 'failed_precondition', message: 'the default profile cannot be removed' } }),
  },
  {
    name: 'unknown rule id',
    words: () => ['remove-rule', 'rule_missing'],
    line: () => toolError({ error: { code: 'not_found', message: 'rule not found: "rule_missing"' } }),
  },
  {
    name: 'invalid country code',
    words: () => ['countries', 'set', 'usa'],
    line: () => toolError({ error: { code: 'invalid_argument', message: 'invalid country code "USA": expected two letters such as "US"' } }),
  },
  {
    name: 'unknown device for a download',
    words: () => ['download', 'mac', 'never.mobileconfig', 'dev_missing'],
    line: () => toolError({ error: { code: 'not_found', message: 'device not found: "dev_missing"' } }),
  },
  {
    name: 'argument of the wrong type, refused by the protocol server',
    words: () => ['call', 'update_profile', '{"pause_hours":1.5}'],
    pattern: /^operation failed: \{"content":\[\{"type":"text","text":"MCP error -32602: [^\n]*"\}\],"isError":true\}\n$/,
  },
  {
    name: 'unknown tool',
    words: () => ['call', 'no_such_tool', '{}'],
    line: () => `operation failed: ${compact({ content: [{ type: 'text', text: 'MCP error -32602: Tool no_such_tool not found' }], isError: true })}\n`,
  },
  {
    name: 'a key the service does not accept',
    words: () => ['status'],
    token: 'not-a-key',
    line: () => 'calling "initialize": sending "initialize": Unauthorized\n',
  },
  {
    name: 'grammar error after the token is found',
    words: () => ['pause', '24'],
    line: () => 'pause duration must be a whole number from 1 to 23 hours\n',
  },
];

// The error line of a tool result with structured content sc, as the
// service builds it: a text block with the same JSON, and "isError".
function toolError(sc) {
  return `operation failed: ${compact({ content: [{ type: 'text', text: JSON.stringify(sc) }], structuredContent: sc, isError: true })}\n`;
}

// Downloads: the words after "download", the call that yields the same
// answer, and how the file's bytes come from that answer.
const fromApple = (sc) => Buffer.from(sc.content_base64, 'base64');
const DOWNLOADS = [
  { words: ['mac', 'mac.mobileconfig'], call: ['get_apple_profile', {}], content: fromApple },
  { words: ['iphone', 'iphone.mobileconfig', 'dev_laptop01'], call: ['get_apple_profile', { device_id: 'dev_laptop01' }], content: fromApple },
  { words: ['ipad', 'ipad.mobileconfig', 'kitchen'], call: ['get_apple_profile', { label: 'kitchen' }], content: fromApple },
  { words: ['apple', 'apple.mobileconfig', 'laptop'], call: ['get_apple_profile', { label: 'laptop' }], content: fromApple },
  {
    words: ['windows', 'setup.ps1', 'dev_laptop01'],
    call: ['get_setup', { platform: 'windows', device_id: 'dev_laptop01' }],
    content: (sc) => Buffer.from(`${WINDOWS_HEADER}${sc.powershell_command}\n`, 'utf8'),
  },
  {
    words: ['linux', 'resolved.conf'],
    call: ['get_setup', { platform: 'linux' }],
    content: (sc) => Buffer.from(sc.systemd_resolved_conf, 'utf8'),
  },
];

describe('tarnwick against the reference service', { concurrency: MODES.length }, () => {
  for (const { mode, reply } of MODES) {
    describe(`${mode} sessions, ${reply} replies`, { concurrency: 1 }, () => {
      let service;
      let home;
      const s = {};

      before(async () => {
        home = tempDir();
        service = await startService(['--mode', mode, '--reply', reply, '--api-key', KEY, '--verbose']);
      });
      after(async () => {
        if (service) await service.stop();
        if (home) home.remove();
      });

      const run = (words, { token = KEY, cwd } = {}) =>
        tarnwick(words, { env: programEnv({ origin: service.origin, token, config: home.dir }), cwd });

      // ok runs a command that must succeed and returns its printed value,
      // after checking that standard output is exactly that value printed.
      const ok = async (words, { keepTop = false, cwd } = {}) => {
        const r = await run(words, { cwd });
        assert.equal(r.code, 0, describeRun(words, r));
        assert.equal(r.stderr, '', describeRun(words, r));
        const out = JSON.parse(r.stdout);
        assert.equal(r.stdout, printed(out, keepTop), 'output format');
        return out;
      };
      const isListing = (words) => words.includes('tools');

      for (const row of ROWS) {
        test(`row: ${row.words(new Proxy({}, { get: (_, k) => k.toUpperCase() })).join(' ')}`, async () => {
          const words = row.words(s);
          const out = await ok(words, { keepTop: isListing(words) });
          row.check(out, s);
          if (row.same) {
            const [tool, args] = row.same(s);
            const direct = await ok(['call', tool, JSON.stringify(args)], { keepTop: tool === 'tools' });
            assert.deepEqual(stable(out), stable(direct), `${words.join(' ')} and call ${tool}`);
          }
        });
      }

      for (const f of FAILURES) {
        test(`error: ${f.name}`, async () => {
          const words = f.words(s);
          const r = await run(words, { token: f.token ?? KEY, cwd: home.dir });
          assert.equal(r.code, 1, describeRun(words, r));
          assert.equal(r.stdout, '', describeRun(words, r));
          if (f.pattern) assert.match(r.stderr, f.pattern);
          else assert.equal(r.stderr, f.line(s));
        });
      }

      test('download writes each set-up file and prints its summary', async () => {
        const dir = tempDir();
        try {
          for (const d of DOWNLOADS) {
            const words = ['download', ...d.words];
            const summary = await ok(words, { cwd: dir.dir });
            const answer = await ok(['call', d.call[0], JSON.stringify(d.call[1])]);
            const file = path.join(dir.dir, d.words[1]);
            const expected = d.content(answer);
            assert.deepEqual(readFileSync(file), expected, `content of ${d.words[1]}`);
            assert.equal(statSync(file).mode & 0o777, 0o600, `mode of ${d.words[1]}`);
            assert.deepEqual(summary, { bytes: expected.length, installed: false, next_step: NEXT_STEP, saved_to: file });
          }
          const apple = readFileSync(path.join(dir.dir, 'mac.mobileconfig'), 'utf8');
          assert.match(apple, /^<\?xml version="1.0" encoding="UTF-8"\?>\n<!DOCTYPE plist/);
        } finally {
          dir.remove();
        }
      });

      test('download never replaces a file and creates no folder', async () => {
        const dir = tempDir();
        try {
          const target = path.join(dir.dir, 'kept.conf');
          writeFileSync(target, 'mine\n');
          const existing = ['download', 'linux', target];
          const r1 = await run(existing);
          assert.equal(r1.code, 1, describeRun(existing, r1));
          assert.equal(r1.stdout, '');
          assert.match(r1.stderr, /^could not save setup file \(choose a new filename\): [^\n]+\n$/);
          assert.equal(readFileSync(target, 'utf8'), 'mine\n');

          const nested = ['download', 'windows', path.join(dir.dir, 'missing', 'setup.ps1')];
          const r2 = await run(nested);
          assert.equal(r2.code, 1, describeRun(nested, r2));
          assert.match(r2.stderr, /^could not save setup file \(choose a new filename\): [^\n]+\n$/);
          assert.equal(existsSync(path.join(dir.dir, 'missing')), false);
        } finally {
          dir.remove();
        }
      });

      test('every session is closed as its mode requires', async () => {
        const lines = (await service.syncLog()).split('\n').filter((l) => /^devservice: [A-Z]+ \/mcp /.test(l));
        const count = (re) => lines.filter((l) => re.test(l)).length;
        const opened = count(/^devservice: POST \/mcp 202 /);
        assert.ok(opened > ROWS.length, `sessions opened: ${opened}`);
        assert.equal(count(/ 5\d\d /), 0, 'no server error');
        if (mode === 'stateful') {
          assert.equal(count(/^devservice: DELETE \/mcp 200 /), opened, 'one DELETE per session');
        } else {
          assert.equal(count(/^devservice: DELETE /), 0, 'no DELETE without a session id');
        }
      });
    });
  }
});
