// The service's remote tools: names, argument schemas, result schemas and the
// store operation behind each. Every tool takes an optional "profile_id".

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { EmptyResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

import { ServiceError } from './store.mjs';

export const SERVER_INFO = { name: 'tarnwick-devservice', version: '0.1.0' };

const profileId = z.string().describe('Profile to act on; the default profile when absent.');
const idList = z.array(z.string());

const profileShape = z.looseObject({
  id: z.string(),
  name: z.string(),
  is_default: z.boolean(),
  paused: z.boolean(),
  paused_until: z.string().nullable(),
  blocked_countries: idList,
  enabled_topics: idList,
});
const deviceShape = z.looseObject({
  id: z.string(),
  label: z.string(),
  platform: z.string(),
  profile_ids: idList,
  group: z.string().nullable(),
});
const ruleShape = z.looseObject({
  id: z.string(),
  profile_id: z.string(),
  domain: z.string(),
  kind: z.enum(['allow', 'block']),
});
const deleted = z.looseObject({ deleted: z.boolean(), id: z.string() });
const countries = z.looseObject({ profile_id: z.string(), blocked_countries: idList });

const READ = { readOnlyHint: true, idempotentHint: true, openWorldHint: false };
const WRITE = { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false };
const IDEMPOTENT = { ...WRITE, idempotentHint: true };
const DESTRUCTIVE = { ...WRITE, destructiveHint: true, idempotentHint: true };

// Each entry: tool name, description, argument fields (profile_id is added
// to all), result schema, annotations and the store call.
export const TOOLS = [
  {
    name: 'get_profile',
    description: 'Show a filtering profile: name, pause state, blocked countries and enabled topic filters.',
    input: {},
    output: z.looseObject({ profile: profileShape }),
    hints: READ,
    run: (s, a) => s.getProfile(a),
  },
  {
    name: 'update_profile',
    description: 'Pause or resume filtering for a profile (paused, or pause_hours from 1 to 23), or rename it.',
    input: {
      paused: z.boolean().optional(),
      pause_hours: z.number().int().optional().describe('Pause for this many hours, 1 to 23.'),
      name: z.string().optional(),
    },
    output: z.looseObject({ profile: profileShape }),
    hints: IDEMPOTENT,
    run: (s, a) => s.updateProfile(a),
  },
  {
    name: 'list_profiles',
    description: 'List the filtering profiles of the account.',
    input: {},
    output: z.looseObject({ default_profile_id: z.string(), profiles: z.array(profileShape) }),
    hints: READ,
    run: (s) => s.listProfiles(),
  },
  {
    name: 'create_profile',
    description: 'Create a new filtering profile with default settings.',
    input: { name: z.string() },
    output: z.looseObject({ profile: profileShape }),
    hints: WRITE,
    run: (s, a) => s.createProfile(a),
  },
  {
    name: 'clone_profile',
    description: 'Create a new profile as a copy of an existing one, rules, countries and topics included.',
    input: { id: z.string().describe('Profile to copy.'), name: z.string() },
    output: z.looseObject({ profile: profileShape, cloned_from: z.string() }),
    hints: WRITE,
    run: (s, a) => s.cloneProfile(a),
  },
  {
    name: 'delete_profile',
    description: 'Remove a profile and its rules. The default profile cannot be removed.',
    input: { id: z.string() },
    output: deleted,
    hints: DESTRUCTIVE,
    run: (s, a) => s.deleteProfile(a),
  },
  {
    name: 'get_country_rules',
    description: 'List the countries whose domains are blocked for a profile.',
    input: {},
    output: countries,
    hints: READ,
    run: (s, a) => s.getCountryRules(a),
  },
  {
    name: 'set_country_rules',
    description: 'Replace the blocked countries of a profile (ISO 3166 two-letter codes; empty array clears).',
    input: { blocked_countries: idList },
    output: countries,
    hints: IDEMPOTENT,
    run: (s, a) => s.setCountryRules(a),
  },
  {
    name: 'apply_parental_preset',
    description: 'Enable the recommended topic filters for children, safe search included.',
    input: {},
    output: z.looseObject({ profile_id: z.string(), parental_preset: z.boolean(), enabled_topics: idList }),
    hints: IDEMPOTENT,
    run: (s, a) => s.applyParentalPreset(a),
  },
  {
    name: 'get_activity_summary',
    description: 'Summarise the last 24 hours of DNS activity, optionally for some devices only.',
    input: { device_ids: z.string().optional().describe('Comma-separated device ids.') },
    output: z.looseObject({ profile_id: z.string(), total_queries: z.number(), blocked_queries: z.number(), devices: z.array(z.looseObject({})) }),
    hints: READ,
    run: (s, a) => s.activitySummary(a),
  },
  {
    name: 'preview_topic',
    description: 'Search the topic filters and show what each one blocks.',
    input: { query: z.string() },
    output: z.looseObject({ profile_id: z.string(), query: z.string(), topics: z.array(z.looseObject({ topic_id: z.string(), enabled: z.boolean() })) }),
    hints: READ,
    run: (s, a) => s.previewTopic(a),
  },
  {
    name: 'set_topic_enabled',
    description: 'Turn a topic filter on or off for a profile.',
    input: { topic_id: z.string(), enabled: z.boolean() },
    output: z.looseObject({ profile_id: z.string(), topic_id: z.string(), enabled: z.boolean() }),
    hints: IDEMPOTENT,
    run: (s, a) => s.setTopicEnabled(a),
  },
  {
    name: 'add_rule',
    description: 'Always allow or always block a domain and its subdomains.',
    input: { domain: z.string(), kind: z.enum(['allow', 'block']) },
    output: z.looseObject({ rule: ruleShape, created: z.boolean() }),
    hints: IDEMPOTENT,
    run: (s, a) => s.addRule(a),
  },
  {
    name: 'list_rules',
    description: 'List the allow and block rules of a profile.',
    input: {},
    output: z.looseObject({ profile_id: z.string(), rules: z.array(ruleShape) }),
    hints: READ,
    run: (s, a) => s.listRules(a),
  },
  {
    name: 'remove_rule',
    description: 'Remove an allow or block rule by its id.',
    input: { id: z.string() },
    output: deleted,
    hints: DESTRUCTIVE,
    run: (s, a) => s.removeRule(a),
  },
  {
    name: 'list_devices',
    description: 'List registered devices; with profile_id, only the devices using that profile.',
    input: {},
    output: z.looseObject({ devices: z.array(deviceShape) }),
    hints: READ,
    run: (s, a) => s.listDevices(a),
  },
  {
    name: 'register_device',
    description: 'Register a device so that its DNS traffic is filtered and reported by name.',
    input: {
      label: z.string(),
      platform: z.string().optional().describe('generic, windows, linux, mac, iphone, ipad, apple, android or router.'),
      profile_ids: idList.optional(),
    },
    output: z.looseObject({ device: deviceShape }),
    hints: WRITE,
    run: (s, a) => s.registerDevice(a),
  },
  {
    name: 'update_device',
    description: 'Assign profiles to a device, put it in a group, or rename it.',
    input: { id: z.string(), profile_ids: idList.optional(), group: z.string().optional(), label: z.string().optional() },
    output: z.looseObject({ device: deviceShape }),
    hints: IDEMPOTENT,
    run: (s, a) => s.updateDevice(a),
  },
  {
    name: 'remove_device',
    description: 'Remove a registered device.',
    input: { id: z.string() },
    output: deleted,
    hints: DESTRUCTIVE,
    run: (s, a) => s.removeDevice(a),
  },
  {
    name: 'get_setup',
    description: 'Set-up instructions for a platform; "windows" includes a PowerShell script, "linux" a systemd-resolved configuration.',
    input: { platform: z.string(), device_id: z.string().optional(), label: z.string().optional() },
    output: z.looseObject({ platform: z.string(), profile_id: z.string(), dns_over_https: z.string(), instructions: z.string() }),
    hints: READ,
    run: (s, a) => s.getSetup(a),
  },
  {
    name: 'explain_domain',
    description: 'Explain whether a domain is allowed or blocked for a profile, and why.',
    input: { domain: z.string() },
    output: z.looseObject({ domain: z.string(), profile_id: z.string(), verdict: z.enum(['allowed', 'blocked']), reason: z.string() }),
    hints: READ,
    run: (s, a) => s.explainDomain(a),
  },
  {
    name: 'start_setup_test',
    description: 'Start a DNS set-up test: resolve the returned test domain from the device, then check the test.',
    input: {},
    output: z.looseObject({ nonce: z.string(), test_domain: z.string(), expires_at: z.string() }),
    hints: WRITE,
    run: (s, a) => s.startSetupTest(a),
  },
  {
    name: 'check_setup_test',
    description: 'Check whether the test domain of a set-up test was resolved through the service.',
    input: { nonce: z.string(), device_id: z.string().optional() },
    output: z.looseObject({ nonce: z.string(), status: z.string(), passed: z.boolean() }),
    hints: READ,
    run: (s, a) => s.checkSetupTest(a),
  },
  {
    name: 'get_apple_profile',
    description: 'An Apple configuration profile (.mobileconfig) for encrypted DNS, base64-encoded in content_base64.',
    input: { device_id: z.string().optional(), label: z.string().optional() },
    output: z.looseObject({ profile_id: z.string(), filename: z.string(), content_base64: z.string() }),
    hints: READ,
    run: (s, a) => s.appleProfile(a),
  },
];

function reply(value, isError) {
  const result = { content: [{ type: 'text', text: JSON.stringify(value) }], structuredContent: value };
  if (isError) result.isError = true;
  return result;
}

// callTool runs one store operation and shapes its answer as a tool result:
// structured content and a text block holding the same JSON.
export function callTool(tool, store, args) {
  try {
    return reply(tool.run(store, args ?? {}), false);
  } catch (err) {
    if (err instanceof ServiceError) return reply({ error: { code: err.code, message: err.message } }, true);
    throw err;
  }
}

// buildMcpServer makes a protocol server with every tool bound to store.
// Each transport needs a server of its own; they all share the store.
export function buildMcpServer(store, { askPing = false } = {}) {
  const server = new McpServer(SERVER_INFO, {
    capabilities: { tools: {} },
    instructions: 'Tarn Wick reference service: manage DNS-filtering profiles, devices, rules and set-up.',
  });
  for (const tool of TOOLS) {
    server.registerTool(tool.name, {
      description: tool.description,
      inputSchema: { ...tool.input, profile_id: profileId.optional() },
      outputSchema: tool.output,
      annotations: tool.hints,
    }, async (args, extra) => {
      // A request of the service's own inside the call's reply stream,
      // answered by the client before the result comes.
      if (askPing) await extra.sendRequest({ method: 'ping' }, EmptyResultSchema);
      return callTool(tool, store, args);
    });
  }
  return server;
}
