// End-to-end checks of the service process: every session mode and reply
// form with the protocol SDK's own client, the handshake fallbacks with raw
// requests, and sign-in, renewal and revocation driven by plain fetch.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { PingRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { approve, postForm, rpc, startServer } from '../testkit/support.mjs';

const GRAMMAR_TOOLS = [
  'get_profile', 'update_profile', 'list_profiles', 'create_profile', 'clone_profile', 'delete_profile',
  'get_country_rules', 'set_country_rules', 'apply_parental_preset', 'get_activity_summary',
  'preview_topic', 'set_topic_enabled', 'add_rule', 'list_rules', 'remove_rule', 'list_devices',
  'register_device', 'update_device', 'remove_device', 'get_setup', 'explain_domain',
  'start_setup_test', 'check_setup_test', 'get_apple_profile',
].sort();

const CLIENT_INFO = { name: 'tarnwick-cli', version: '1.1.1' };
const INITIALIZE = {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: { roots: { listChanged: true } }, clientInfo: CLIENT_INFO },
};
const DISCOVER = {
  jsonrpc: '2.0',
  id: 1,
  method: 'server/discover',
  params: {
    _meta: {
      'io.modelcontextprotocol/protocolVersion': '2026-07-28',
      'io.modelcontextprotocol/clientInfo': CLIENT_INFO,
      'io.modelcontextprotocol/clientCapabilities': { roots: { listChanged: true } },
    },
  },
};

async function connect(origin, token) {
  const client = new Client({ name: 'smoke', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`${origin}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return {
    client,
    async close() {
      if (transport.sessionId) await transport.terminateSession();
      await client.close();
    },
  };
}

// call performs one tool call and checks the result shape shared by every
// tool: structured content, and one text block holding the same JSON.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1, `${name}: one content block`);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent, `${name}: text mirrors structured content`);
  return result;
}

async function ok(client, name, args) {
  const result = await call(client, name, args);
  assert.notEqual(result.isError, true, `${name} ${JSON.stringify(args)} failed: ${result.content[0].text}`);
  return result.structuredContent;
}

// The argument objects below have the shapes that the command grammar
// produces; each step may read ids that earlier steps created.
const SCRIPT = [
  ['get_profile', () => ({}), (r) => { assert.equal(r.profile.id, 'prof_main'); assert.equal(r.profile.is_default, true); }],
  ['update_profile', () => ({ paused: true }), (r) => assert.equal(r.profile.paused, true)],
  ['update_profile', () => ({ pause_hours: 7 }), (r) => { assert.equal(r.profile.paused, true); assert.ok(Date.parse(r.profile.paused_until) > Date.now() + 6.9 * 3600e3); }],
  ['update_profile', () => ({ paused: false }), (r) => { assert.equal(r.profile.paused, false); assert.equal(r.profile.paused_until, null); }],
  ['create_profile', () => ({ name: 'Kids  room' }), (r, c) => { c.kids = r.profile.id; assert.equal(r.profile.name, 'Kids  room'); }],
  ['get_profile', (c) => ({ profile_id: c.kids }), (r, c) => assert.equal(r.profile.id, c.kids)],
  ['add_rule', (c) => ({ profile_id: c.kids, domain: 'games.example', kind: 'block' }), (r, c) => { c.kidsRule = r.rule.id; }],
  ['clone_profile', (c) => ({ id: c.kids, name: 'Kids copy' }), (r, c) => { c.copy = r.profile.id; assert.equal(r.profile.rule_count, 1); }],
  ['delete_profile', (c) => ({ id: c.copy }), (r, c) => assert.equal(r.id, c.copy)],
  ['list_profiles', () => ({}), (r, c) => assert.deepEqual(r.profiles.map((p) => p.id).sort(), ['prof_main', c.kids].sort())],
  ['set_country_rules', (c) => ({ profile_id: c.kids, blocked_countries: ['US', 'CA'] }), (r) => assert.deepEqual(r.blocked_countries, ['CA', 'US'])],
  ['get_country_rules', (c) => ({ profile_id: c.kids }), (r) => assert.deepEqual(r.blocked_countries, ['CA', 'US'])],
  ['set_country_rules', () => ({ blocked_countries: [] }), (r) => assert.deepEqual(r.blocked_countries, [])],
  ['apply_parental_preset', (c) => ({ profile_id: c.kids }), (r) => { assert.equal(r.parental_preset, true); assert.ok(r.enabled_topics.includes('safe_search')); }],
  ['preview_topic', () => ({ query: 'safe search' }), (r) => assert.deepEqual(r.topics.map((t) => t.topic_id), ['safe_search'])],
  ['set_topic_enabled', () => ({ topic_id: 'gambling', enabled: true }), (r) => assert.equal(r.enabled, true)],
  ['explain_domain', () => ({ domain: 'www.casino.example' }), (r) => { assert.equal(r.verdict, 'blocked'); assert.equal(r.topic_id, 'gambling'); }],
  ['set_topic_enabled', () => ({ topic_id: 'gambling', enabled: false }), (r) => assert.equal(r.enabled, false)],
  ['explain_domain', () => ({ domain: 'www.casino.example' }), (r) => assert.equal(r.verdict, 'allowed')],
  ['add_rule', () => ({ domain: 'video.example', kind: 'block' }), (r, c) => { c.rule = r.rule.id; assert.equal(r.created, true); }],
  ['add_rule', () => ({ domain: 'school.video.example', kind: 'allow' }), (r) => assert.equal(r.rule.kind, 'allow')],
  ['explain_domain', () => ({ domain: 'a.school.video.example' }), (r) => assert.equal(r.verdict, 'allowed')],
  ['explain_domain', () => ({ domain: 'www.video.example' }), (r, c) => { assert.equal(r.verdict, 'blocked'); assert.equal(r.rule_id, c.rule); }],
  ['list_rules', () => ({}), (r) => assert.deepEqual(r.rules.map((x) => x.domain).sort(), ['school.video.example', 'video.example'])],
  ['remove_rule', (c) => ({ id: c.rule }), (r, c) => assert.equal(r.id, c.rule)],
  ['list_rules', () => ({}), (r) => assert.deepEqual(r.rules.map((x) => x.domain), ['school.video.example'])],
  ['register_device', () => ({ label: 'Kid', platform: 'generic' }), (r, c) => { c.dev = r.device.id; assert.match(c.dev, /^dev_/); assert.deepEqual(r.device.profile_ids, ['prof_main']); }],
  ['register_device', (c) => ({ label: 'Tablet', platform: 'ipad', profile_ids: [c.kids, 'prof_main'] }), (r, c) => assert.deepEqual(r.device.profile_ids, [c.kids, 'prof_main'])],
  ['update_device', (c) => ({ id: c.dev, profile_ids: [c.kids] }), (r, c) => assert.deepEqual(r.device.profile_ids, [c.kids])],
  ['update_device', (c) => ({ id: c.dev, group: 'kids' }), (r) => assert.equal(r.device.group, 'kids')],
  ['list_devices', (c) => ({ profile_id: c.kids }), (r) => assert.deepEqual(r.devices.map((d) => d.label).sort(), ['Kid', 'Tablet'])],
  ['get_activity_summary', (c) => ({ device_ids: `${c.dev},dev_laptop01` }), (r, c) => assert.deepEqual(r.devices.map((d) => d.device_id), [c.dev, 'dev_laptop01'])],
  ['get_activity_summary', () => ({}), (r) => assert.ok(r.total_queries >= r.blocked_queries)],
  ['get_setup', (c) => ({ platform: 'windows', device_id: c.dev }), (r) => { assert.equal(typeof r.powershell_command, 'string'); assert.match(r.powershell_command, /Add-DnsClientDohServerAddress/); }],
  ['get_setup', () => ({ platform: 'linux', label: 'kitchen' }), (r) => assert.match(r.systemd_resolved_conf, /^\[Resolve\]$/m)],
  ['get_setup', () => ({ platform: 'mac' }), (r) => assert.equal(r.powershell_command, undefined)],
  ['get_apple_profile', () => ({}), (r) => assertMobileconfig(r.content_base64)],
  ['get_apple_profile', (c) => ({ device_id: c.dev }), (r, c) => { assert.equal(r.device_id, c.dev); assertMobileconfig(r.content_base64); }],
  ['start_setup_test', () => ({}), (r, c) => { c.nonce = r.nonce; assert.ok(r.test_domain.startsWith(r.nonce)); }],
  ['check_setup_test', (c) => ({ nonce: c.nonce, device_id: c.dev }), (r) => assert.equal(r.passed, true)],
  ['remove_device', (c) => ({ id: c.dev }), (r, c) => assert.equal(r.id, c.dev)],
  ['list_devices', () => ({}), (r, c) => assert.ok(!r.devices.some((d) => d.id === c.dev))],
];

function assertMobileconfig(b64) {
  assert.match(b64, /^[A-Za-z0-9+/]+={0,2}$/);
  const xml = Buffer.from(b64, 'base64').toString('utf8');
  assert.ok(xml.startsWith('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist'));
  assert.match(xml, /<string>com\.apple\.dnsSettings\.managed<\/string>/);
  assert.ok(xml.trimEnd().endsWith('</plist>'));
}

// Calls that must come back as error results, with the error's code.
const FAILURES = [
  ['get_profile', { profile_id: 'prof_missing' }, 'not_found'],
  ['remove_rule', { id: 'rule_missing' }, 'not_found'],
  ['remove_device', { id: 'dev_missing' }, 'not_found'],
  ['update_device', { id: 'dev_missing', group: 'g' }, 'not_found'],
  ['clone_profile', { id: 'prof_missing', name: 'x' }, 'not_found'],
  ['check_setup_test', { nonce: 'N1' }, 'not_found'],
  ['set_topic_enabled', { topic_id: 'T1', enabled: true }, 'not_found'],
  ['get_setup', { platform: 'windows', device_id: 'dev_42' }, 'not_found'],
  ['register_device', { label: 'x', platform: 'windows', profile_ids: [''] }, 'not_found'],
  ['delete_profile', { id: 'prof_main' }, 'failed_precondition'],
  ['set_country_rules', { blocked_countries: ['US', ' CA'] }, 'invalid_argument'],
  ['update_profile', { pause_hours: 24 }, 'invalid_argument'],
  ['get_setup', { platform: 'android9' }, 'invalid_argument'],
  ['add_rule', { domain: 'not a domain', kind: 'block' }, 'invalid_argument'],
];

const MODES = [
  { mode: 'stateful', reply: 'json' },
  { mode: 'stateful', reply: 'sse' },
  { mode: 'stateless', reply: 'json' },
  { mode: 'stateless', reply: 'sse' },
];

for (const { mode, reply } of MODES) {
  describe(`${mode} mode, ${reply} replies`, () => {
    let server;
    before(async () => { server = await startServer(['--mode', mode, '--reply', reply]); });
    after(async () => { assert.equal(await server.stop(), 0); });

    test('prints exactly the listening line on stdout', () => {
      assert.equal(server.output(), `listening on ${server.origin}\n`);
    });

    test('lists every tool of the grammar with argument and result schemas', async () => {
      const s = await connect(server.origin, 'demo-key');
      try {
        const { tools } = await s.client.listTools();
        assert.deepEqual(tools.map((t) => t.name).sort(), GRAMMAR_TOOLS);
        for (const t of tools) {
          assert.equal(t.inputSchema.type, 'object', t.name);
          assert.deepEqual(t.inputSchema.properties.profile_id, { type: 'string', description: 'Profile to act on; the default profile when absent.' }, t.name);
          assert.ok(!(t.inputSchema.required || []).includes('profile_id'), t.name);
          assert.equal(t.outputSchema.type, 'object', t.name);
        }
      } finally {
        await s.close();
      }
    });

    test('tool calls change and show the model', async () => {
      const s = await connect(server.origin, 'demo-key');
      try {
        const ctx = {};
        for (const [name, args, check] of SCRIPT) check(await ok(s.client, name, args(ctx)), ctx);
      } finally {
        await s.close();
      }
    });

    test('unknown ids and bad values give error results', async () => {
      const s = await connect(server.origin, 'demo-key');
      try {
        for (const [name, args, code] of FAILURES) {
          const result = await call(s.client, name, args);
          assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
          assert.equal(result.structuredContent.error.code, code, `${name} ${JSON.stringify(args)}`);
        }
      } finally {
        await s.close();
      }
    });

    test('server/discover fails and initialize settles the revision', async () => {
      const auth = { Authorization: 'Bearer demo-key' };
      const discover = await rpc(server.origin, DISCOVER, { ...auth, 'Mcp-Protocol-Version': '2026-07-28', 'Mcp-Method': 'server/discover' });
      if (mode === 'stateful') {
        assert.equal(discover.status, 400);
        assert.equal(discover.messages[0].error.code, -32000);
      } else {
        assert.equal(discover.status, 200);
        assert.equal(discover.messages[0].error.code, -32601);
      }

      const init = await rpc(server.origin, INITIALIZE, auth);
      assert.equal(init.status, 200);
      assert.ok(init.type.startsWith(reply === 'json' ? 'application/json' : 'text/event-stream'), init.type);
      assert.equal(init.messages[0].result.protocolVersion, '2025-11-25');
      const sid = init.headers.get('mcp-session-id');
      assert.equal(sid !== null, mode === 'stateful');

      const headers = { ...auth, 'Mcp-Protocol-Version': '2025-11-25', ...(sid ? { 'Mcp-Session-Id': sid } : {}) };
      const notice = await rpc(server.origin, { jsonrpc: '2.0', method: 'notifications/initialized' }, headers);
      assert.equal(notice.status, 202);

      // "arguments": null is taken as no arguments.
      const nullArgs = await rpc(server.origin, { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'list_profiles', arguments: null } }, headers);
      assert.equal(nullArgs.status, 200);
      assert.ok(Array.isArray(nullArgs.messages[0].result.structuredContent.profiles));

      if (sid) {
        const del = await fetch(`${server.origin}/mcp`, { method: 'DELETE', headers });
        assert.equal(del.status, 200);
        const stale = await rpc(server.origin, { jsonrpc: '2.0', id: 3, method: 'tools/list' }, headers);
        assert.equal(stale.status, 404);
      }
    });

    test('refuses a missing or unknown bearer token with 401', async () => {
      for (const headers of [{}, { Authorization: 'Bearer wrong-key' }, { Authorization: 'Basic ZGVtby1rZXk6' }]) {
        const res = await rpc(server.origin, INITIALIZE, headers);
        assert.equal(res.status, 401, JSON.stringify(headers));
        assert.match(res.headers.get('www-authenticate'), /^Bearer error="invalid_token"/);
      }
    });
  });
}

// loopbackListener holds a loopback port for the redirect URI, as the client's
// own callback listener would; nothing needs to answer on it here.
async function loopbackListener() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return srv;
}

// signIn performs registration, authorization and the code exchange the way
// the command-line client does, and returns what a later step needs.
async function signIn(origin) {
  const listener = await loopbackListener();
  try {
    const redirectUri = `http://127.0.0.1:${listener.address().port}/callback`;
    const registration = await fetch(`${origin}/oauth/register`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ client_name: 'Tarn Wick CLI', redirect_uris: [redirectUri], token_endpoint_auth_method: 'none' }),
    });
    assert.equal(registration.status, 201);
    const { client_id: clientId } = await registration.json();
    assert.equal(typeof clientId, 'string');

    const verifier = randomBytes(32).toString('base64url');
    const state = randomBytes(32).toString('base64url');
    const query = new URLSearchParams({
      client_id: clientId,
      code_challenge: createHash('sha256').update(verifier).digest('base64url'),
      code_challenge_method: 'S256',
      redirect_uri: redirectUri,
      resource: `${origin}/mcp`,
      response_type: 'code',
      scope: 'settings:read settings:write',
      state,
    });
    assert.match(query.toString(), /&scope=settings%3Aread\+settings%3Awrite&/);
    const { redirect, forms } = await approve(`${origin}/oauth/authorize?${query}`, redirectUri);
    assert.equal(redirect.searchParams.get('state'), state);
    assert.equal(redirect.searchParams.get('iss'), origin);
    assert.equal(redirect.searchParams.get('error'), null);
    const code = redirect.searchParams.get('code');
    assert.ok(code);

    const tokens = await postForm(`${origin}/oauth/token`, {
      client_id: clientId,
      code,
      code_verifier: verifier,
      grant_type: 'authorization_code',
      redirect_uri: redirectUri,
      resource: `${origin}/mcp`,
    });
    assert.equal(tokens.status, 200, tokens.text);
    return { clientId, redirectUri, forms, tokens: tokens.json };
  } finally {
    listener.close();
  }
}

async function mcpStatus(origin, token) {
  return (await rpc(origin, INITIALIZE, { Authorization: `Bearer ${token}` })).status;
}

const SIGN_INS = [
  {
    name: 'development sign-in pages',
    args: ['--token-ttl', '120', '--api-key', 'k1', '--api-key', 'k2'],
    forms: 2,
    ttl: 120,
    keys: { k1: 200, k2: 200, 'demo-key': 401 },
  },
  {
    name: 'automatic approval',
    args: ['--auto-approve', 'demo-user', '--mode', 'stateless', '--reply', 'sse'],
    forms: 0,
    ttl: 3600,
    keys: { 'demo-key': 200, k1: 401 },
  },
];

for (const { name, args, forms, ttl, keys } of SIGN_INS) {
  describe(`sign-in with ${name}`, () => {
    let server;
    before(async () => { server = await startServer(args); });
    after(async () => { assert.equal(await server.stop(), 0); });

    test('sign-in, renewal and revocation', async () => {
      const { origin } = server;
      const first = await signIn(origin);
      assert.equal(first.forms, forms);
      const t = first.tokens;
      assert.equal(typeof t.access_token, 'string');
      assert.equal(typeof t.refresh_token, 'string');
      assert.equal(t.expires_in, ttl);
      assert.equal(t.token_type, 'Bearer');
      assert.equal(t.scope, 'settings:read settings:write');

      const s = await connect(origin, t.access_token);
      assert.equal((await ok(s.client, 'list_profiles', {})).default_profile_id, 'prof_main');
      await s.close();

      const renewed = await postForm(`${origin}/oauth/token`, {
        client_id: first.clientId,
        grant_type: 'refresh_token',
        refresh_token: t.refresh_token,
        resource: `${origin}/mcp`,
      });
      assert.equal(renewed.status, 200, renewed.text);
      const r = renewed.json;
      assert.notEqual(r.access_token, t.access_token);
      assert.equal(typeof r.refresh_token, 'string');
      assert.equal(r.expires_in, ttl);
      assert.equal(await mcpStatus(origin, r.access_token), 200);

      const revoked = await postForm(`${origin}/oauth/revoke`, { client_id: first.clientId, token: r.access_token });
      assert.equal(revoked.status, 200);
      assert.equal(revoked.text, '{}');
      assert.match(revoked.type, /^application\/json/);

      // Revoking an access token ends its whole grant: both access tokens
      // and the refresh token stop working.
      assert.equal(await mcpStatus(origin, r.access_token), 401);
      assert.equal(await mcpStatus(origin, t.access_token), 401);
      const again = await postForm(`${origin}/oauth/token`, {
        client_id: first.clientId,
        grant_type: 'refresh_token',
        refresh_token: r.refresh_token,
        resource: `${origin}/mcp`,
      });
      assert.equal(again.status, 400);
      assert.equal(again.json.error, 'invalid_grant');
    });

    test('accepts exactly the configured API keys', async () => {
      for (const [key, status] of Object.entries(keys)) assert.equal(await mcpStatus(server.origin, key), status, key);
    });

    test('authorization without PKCE is refused at the redirect', async () => {
      const listener = await loopbackListener();
      try {
        const redirectUri = `http://127.0.0.1:${listener.address().port}/callback`;
        const reg = await (await fetch(`${server.origin}/oauth/register`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ client_name: 'Tarn Wick CLI', redirect_uris: [redirectUri], token_endpoint_auth_method: 'none' }),
        })).json();
        const query = new URLSearchParams({
          client_id: reg.client_id, redirect_uri: redirectUri, resource: `${server.origin}/mcp`, response_type: 'code', scope: 'settings:read settings:write', state: 's1',
        });
        const res = await fetch(`${server.origin}/oauth/authorize?${query}`, { redirect: 'manual' });
        const back = new URL(res.headers.get('location'));
        assert.equal(back.origin + back.pathname, redirectUri);
        assert.equal(back.searchParams.get('error'), 'invalid_request');
        assert.equal(back.searchParams.get('iss'), server.origin);
        assert.equal(back.searchParams.get('state'), 's1');
        assert.equal(back.searchParams.get('code'), null);
      } finally {
        listener.close();
      }
    });
  });
}

test('stops with status 0 as soon as the listening line is out', async () => {
  const server = await startServer([]);
  assert.equal(await server.stop(), 0);
});

// With --discover the service settles revision 2026-07-28 without a session,
// in either session mode and reply form, behind a public origin whose Host it
// accepts; without the revision header the session mode answers as before.
for (const { mode, reply } of [{ mode: 'stateful', reply: 'json' }, { mode: 'stateless', reply: 'sse' }]) {
  describe(`--discover, ${mode} mode, ${reply} replies`, () => {
    let server;
    before(async () => { server = await startServer(['--mode', mode, '--reply', reply, '--discover', '--public-origin', 'https://localhost:1']); });
    after(async () => { assert.equal(await server.stop(), 0); });

    test('server/discover, then tools/call at 2026-07-28', async () => {
      const latest = { Authorization: 'Bearer demo-key', 'Mcp-Protocol-Version': '2026-07-28' };
      const discover = await rpc(server.origin, DISCOVER, { ...latest, 'Mcp-Method': 'server/discover' });
      assert.equal(discover.status, 200);
      assert.ok(discover.type.startsWith(reply === 'json' ? 'application/json' : 'text/event-stream'), discover.type);
      assert.deepEqual(discover.messages[0].result.supportedVersions, ['2026-07-28']);
      assert.equal(discover.headers.get('mcp-session-id'), null);

      const callMessage = { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'list_profiles', arguments: {}, _meta: DISCOVER.params._meta } };
      const called = await rpc(server.origin, callMessage, { ...latest, 'Mcp-Method': 'tools/call', 'Mcp-Name': 'list_profiles' });
      assert.equal(called.status, 200);
      assert.ok(Array.isArray(called.messages[0].result.structuredContent.profiles));

      const init = await rpc(server.origin, INITIALIZE, { Authorization: 'Bearer demo-key' });
      assert.equal(init.messages[0].result.protocolVersion, '2025-11-25');
      assert.equal(init.headers.get('mcp-session-id') !== null, mode === 'stateful');
    });

    test('names the public origin as the resource', async () => {
      const res = await fetch(`${server.origin}/.well-known/oauth-protected-resource/mcp`);
      assert.equal((await res.json()).resource, 'https://localhost:1/mcp');
    });
  });
}

// With --ask-ping every tool call's reply stream carries a ping from the
// service first; the result follows once the client has answered it.
test('--ask-ping: a ping inside the reply stream, then the result', async () => {
  const server = await startServer(['--reply', 'sse', '--ask-ping']);
  try {
    const { client, close } = await connect(server.origin, 'demo-key');
    const pings = [];
    client.setRequestHandler(PingRequestSchema, (request) => {
      pings.push(request.method);
      return {};
    });
    try {
      const r = await ok(client, 'get_profile', {});
      assert.equal(r.profile.id, 'prof_main');
      assert.deepEqual(pings, ['ping']);
    } finally {
      await close();
    }
  } finally {
    assert.equal(await server.stop(), 0);
  }
});
