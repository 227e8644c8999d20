// In-memory account model of the reference service: filtering profiles,
// devices, domain rules, blocked countries, topic filters, activity and DNS
// set-up tests. Every operation returns a plain JSON-ready object or throws
// a ServiceError, which the tool layer turns into an error result.

import { createHash, randomBytes } from 'node:crypto';

import { appleProfile, linuxResolvedConf, windowsSetupScript } from './setupfiles.mjs';

export class ServiceError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const notFound = (what, id) => new ServiceError('not_found', `${what} not found: ${JSON.stringify(id)}`);
const invalid = (message) => new ServiceError('invalid_argument', message);

// Topic catalogue shared by every profile; a profile keeps the set of
// enabled topic ids.
export const TOPICS = [
  { id: 'adult', name: 'Adult content', description: 'Pornography and explicit material.', domains: ['adult.example', 'xxx.example'] },
  { id: 'gambling', name: 'Gambling', description: 'Betting, casinos and lotteries.', domains: ['casino.example', 'bets.example'] },
  { id: 'social', name: 'Social networks', description: 'Social media and community sites.', domains: ['social.example', 'friends.example'] },
  { id: 'gaming', name: 'Online games', description: 'Game stores, online games and game chat.', domains: ['games.example', 'arcade.example'] },
  { id: 'video', name: 'Video streaming', description: 'Video platforms and live streams.', domains: ['video.example', 'streams.example'] },
  { id: 'dating', name: 'Dating', description: 'Dating sites and apps.', domains: ['dating.example'] },
  { id: 'piracy', name: 'Piracy', description: 'File sharing of copyrighted material.', domains: ['torrents.example'] },
  { id: 'malware', name: 'Malware and phishing', description: 'Known malicious and deceptive domains.', domains: ['malware.example', 'phish.example'] },
  { id: 'safe_search', name: 'Safe search', description: 'Enforce safe search on search engines and video sites.', domains: [] },
];

const PARENTAL_TOPICS = ['adult', 'gambling', 'dating', 'piracy', 'malware', 'safe_search'];

const PLATFORMS = new Set(['generic', 'windows', 'linux', 'mac', 'iphone', 'ipad', 'apple', 'android', 'router']);
const APPLE_PLATFORMS = new Set(['mac', 'iphone', 'ipad', 'apple']);

const DOMAIN_RE = /^(?=.{1,253}$)(\*\.)?([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)*[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/;
const COUNTRY_RE = /^[A-Z]{2}$/;

const DNS_HOST = 'dns.tarnwick.example';
const TEST_ZONE = 'check.tarnwick.example';

function newId(prefix) {
  return `${prefix}_${randomBytes(4).toString('hex')}`;
}

// A stable small number derived from text, so that the invented activity
// figures do not change between calls.
function figure(text, modulo) {
  return createHash('sha256').update(text).digest().readUInt32BE(0) % modulo;
}

function nowIso(clock) {
  return new Date(clock()).toISOString();
}

export class Store {
  // clock returns milliseconds since the epoch; tests may pass a fixed one.
  constructor({ clock = Date.now } = {}) {
    this.clock = clock;
    this.profiles = new Map();
    this.devices = new Map();
    this.rules = new Map();
    this.tests = new Map();
    this.defaultProfileId = 'prof_main';
    const created = nowIso(clock);
    this.profiles.set('prof_main', this.#newProfile('prof_main', 'Main', created));
    this.devices.set('dev_laptop01', {
      id: 'dev_laptop01',
      label: 'laptop',
      platform: 'windows',
      profile_ids: ['prof_main'],
      group: null,
      created_at: created,
    });
  }

  #newProfile(id, name, created) {
    return {
      id,
      name,
      paused: false,
      paused_until: null,
      blocked_countries: [],
      topics: new Set(['malware']),
      parental_preset: false,
      dns_id: createHash('sha256').update(id).digest('hex').slice(0, 6),
      created_at: created,
    };
  }

  // profile resolves the optional profile_id argument; no id means the
  // account's default profile.
  profile(id) {
    const key = id === undefined ? this.defaultProfileId : id;
    const p = this.profiles.get(key);
    if (!p) throw notFound('profile', key);
    return p;
  }

  #refreshPause(p) {
    if (p.paused && p.paused_until && Date.parse(p.paused_until) <= this.clock()) {
      p.paused = false;
      p.paused_until = null;
    }
  }

  profileView(p) {
    this.#refreshPause(p);
    return {
      id: p.id,
      name: p.name,
      is_default: p.id === this.defaultProfileId,
      paused: p.paused,
      paused_until: p.paused_until,
      blocked_countries: [...p.blocked_countries],
      enabled_topics: [...p.topics].sort(),
      parental_preset: p.parental_preset,
      rule_count: [...this.rules.values()].filter((r) => r.profile_id === p.id).length,
      device_count: [...this.devices.values()].filter((d) => d.profile_ids.includes(p.id)).length,
      dns_over_https: `https://${DNS_HOST}/${p.dns_id}`,
      created_at: p.created_at,
    };
  }

  getProfile({ profile_id }) {
    return { profile: this.profileView(this.profile(profile_id)) };
  }

  listProfiles() {
    return {
      default_profile_id: this.defaultProfileId,
      profiles: [...this.profiles.values()].map((p) => this.profileView(p)),
    };
  }

  updateProfile({ profile_id, paused, pause_hours, name }) {
    const p = this.profile(profile_id);
    if (paused === undefined && pause_hours === undefined && name === undefined) {
      throw invalid('nothing to update: give paused, pause_hours or name');
    }
    if (pause_hours !== undefined) {
      if (!Number.isInteger(pause_hours) || pause_hours < 1 || pause_hours > 23) {
        throw invalid('pause_hours must be a whole number from 1 to 23');
      }
      if (paused === false) throw invalid('pause_hours cannot be combined with paused false');
      p.paused = true;
      p.paused_until = new Date(this.clock() + pause_hours * 3600_000).toISOString();
    } else if (paused !== undefined) {
      p.paused = paused;
      p.paused_until = null;
    }
    if (name !== undefined) {
      if (name.trim() === '') throw invalid('name must not be empty');
      p.name = name;
    }
    return { profile: this.profileView(p) };
  }

  createProfile({ name }) {
    if (typeof name !== 'string' || name.trim() === '') throw invalid('name must not be empty');
    const id = newId('prof');
    const p = this.#newProfile(id, name, nowIso(this.clock));
    this.profiles.set(id, p);
    return { profile: this.profileView(p) };
  }

  cloneProfile({ id, name }) {
    const source = this.profiles.get(id);
    if (!source) throw notFound('profile', id);
    if (typeof name !== 'string' || name.trim() === '') throw invalid('name must not be empty');
    const copyId = newId('prof');
    const copy = this.#newProfile(copyId, name, nowIso(this.clock));
    copy.blocked_countries = [...source.blocked_countries];
    copy.topics = new Set(source.topics);
    copy.parental_preset = source.parental_preset;
    this.profiles.set(copyId, copy);
    for (const r of [...this.rules.values()].filter((x) => x.profile_id === id)) {
      const ruleId = newId('rule');
      this.rules.set(ruleId, { ...r, id: ruleId, profile_id: copyId, created_at: nowIso(this.clock) });
    }
    return { profile: this.profileView(copy), cloned_from: id };
  }

  deleteProfile({ id }) {
    if (!this.profiles.has(id)) throw notFound('profile', id);
    if (id === this.defaultProfileId) throw new ServiceError('failed_precondition', 'the default profile cannot be removed');
    this.profiles.delete(id);
    for (const [ruleId, r] of this.rules) if (r.profile_id === id) this.rules.delete(ruleId);
    for (const d of this.devices.values()) d.profile_ids = d.profile_ids.filter((x) => x !== id);
    return { deleted: true, id };
  }

  getCountryRules({ profile_id }) {
    const p = this.profile(profile_id);
    return { profile_id: p.id, blocked_countries: [...p.blocked_countries] };
  }

  setCountryRules({ profile_id, blocked_countries }) {
    const p = this.profile(profile_id);
    if (!Array.isArray(blocked_countries)) throw invalid('blocked_countries must be an array of country codes');
    for (const code of blocked_countries) {
      if (!COUNTRY_RE.test(code)) throw invalid(`invalid country code ${JSON.stringify(code)}: expected two letters such as "US"`);
    }
    p.blocked_countries = [...new Set(blocked_countries)].sort();
    return { profile_id: p.id, blocked_countries: [...p.blocked_countries] };
  }

  applyParentalPreset({ profile_id }) {
    const p = this.profile(profile_id);
    const added = PARENTAL_TOPICS.filter((t) => !p.topics.has(t));
    for (const t of PARENTAL_TOPICS) p.topics.add(t);
    p.parental_preset = true;
    return { profile_id: p.id, parental_preset: true, enabled_topics: [...p.topics].sort(), newly_enabled: added };
  }

  activitySummary({ profile_id, device_ids }) {
    const p = this.profile(profile_id);
    let devices;
    if (device_ids !== undefined) {
      const ids = device_ids.split(',').map((s) => s.trim()).filter((s) => s !== '');
      if (ids.length === 0) throw invalid('device_ids must name at least one device');
      devices = ids.map((id) => {
        const d = this.devices.get(id);
        if (!d) throw notFound('device', id);
        return d;
      });
    } else {
      devices = [...this.devices.values()].filter((d) => d.profile_ids.includes(p.id));
    }
    const rows = devices.map((d) => {
      const queries = 200 + figure(`${p.id}/${d.id}/q`, 4800);
      const blocked = figure(`${p.id}/${d.id}/b`, Math.max(1, Math.floor(queries / 8)));
      return { device_id: d.id, label: d.label, queries, blocked };
    });
    const blockedDomains = [...this.rules.values()]
      .filter((r) => r.profile_id === p.id && r.kind === 'block')
      .map((r) => ({ domain: r.domain, count: 1 + figure(`${p.id}/${r.domain}`, 90) }))
      .sort((a, b) => b.count - a.count || a.domain.localeCompare(b.domain))
      .slice(0, 5);
    return {
      profile_id: p.id,
      period: 'last_24_hours',
      total_queries: rows.reduce((n, r) => n + r.queries, 0),
      blocked_queries: rows.reduce((n, r) => n + r.blocked, 0),
      devices: rows,
      top_blocked_domains: blockedDomains,
    };
  }

  previewTopic({ profile_id, query }) {
    const p = this.profile(profile_id);
    if (typeof query !== 'string' || query.trim() === '') throw invalid('query must not be empty');
    const words = query.toLowerCase().split(/[\s_-]+/).filter(Boolean);
    const matches = TOPICS.filter((t) => {
      const hay = `${t.id} ${t.name} ${t.description}`.toLowerCase().replace(/_/g, ' ');
      return words.every((w) => hay.includes(w));
    }).map((t) => ({
      topic_id: t.id,
      name: t.name,
      description: t.description,
      enabled: p.topics.has(t.id),
      example_domains: [...t.domains],
    }));
    return { profile_id: p.id, query, topics: matches };
  }

  setTopicEnabled({ profile_id, topic_id, enabled }) {
    const p = this.profile(profile_id);
    const topic = TOPICS.find((t) => t.id === topic_id);
    if (!topic) throw notFound('topic', topic_id);
    if (typeof enabled !== 'boolean') throw invalid('enabled must be true or false');
    if (enabled) p.topics.add(topic.id);
    else p.topics.delete(topic.id);
    return { profile_id: p.id, topic_id: topic.id, name: topic.name, enabled };
  }

  addRule({ profile_id, domain, kind }) {
    const p = this.profile(profile_id);
    if (kind !== 'allow' && kind !== 'block') throw invalid('kind must be "allow" or "block"');
    const name = typeof domain === 'string' ? domain.trim().toLowerCase().replace(/\.$/, '') : '';
    if (!DOMAIN_RE.test(name)) throw invalid(`invalid domain ${JSON.stringify(domain)}`);
    for (const r of this.rules.values()) {
      if (r.profile_id === p.id && r.domain === name) {
        if (r.kind === kind) return { rule: { ...r }, created: false };
        this.rules.delete(r.id);
      }
    }
    const rule = { id: newId('rule'), profile_id: p.id, domain: name, kind, created_at: nowIso(this.clock) };
    this.rules.set(rule.id, rule);
    return { rule: { ...rule }, created: true };
  }

  listRules({ profile_id }) {
    const p = this.profile(profile_id);
    const rules = [...this.rules.values()].filter((r) => r.profile_id === p.id).map((r) => ({ ...r }));
    return { profile_id: p.id, rules };
  }

  removeRule({ profile_id, id }) {
    const r = this.rules.get(id);
    if (!r || (profile_id !== undefined && r.profile_id !== this.profile(profile_id).id)) throw notFound('rule', id);
    this.rules.delete(id);
    return { deleted: true, id, domain: r.domain };
  }

  #checkProfiles(ids) {
    if (!Array.isArray(ids)) throw invalid('profile_ids must be an array of profile ids');
    for (const id of ids) if (!this.profiles.has(id)) throw notFound('profile', id);
    return [...new Set(ids)];
  }

  listDevices({ profile_id }) {
    let devices = [...this.devices.values()];
    if (profile_id !== undefined) {
      const p = this.profile(profile_id);
      devices = devices.filter((d) => d.profile_ids.includes(p.id));
    }
    return { devices: devices.map((d) => ({ ...d, profile_ids: [...d.profile_ids] })) };
  }

  registerDevice({ profile_id, label, platform, profile_ids }) {
    if (typeof label !== 'string' || label.trim() === '') throw invalid('label must not be empty');
    const plat = platform === undefined ? 'generic' : platform;
    if (!PLATFORMS.has(plat)) throw invalid(`unsupported platform ${JSON.stringify(plat)}; use one of ${[...PLATFORMS].join(', ')}`);
    let ids;
    if (profile_ids !== undefined) ids = this.#checkProfiles(profile_ids);
    else ids = [this.profile(profile_id).id];
    const device = { id: newId('dev'), label, platform: plat, profile_ids: ids, group: null, created_at: nowIso(this.clock) };
    this.devices.set(device.id, device);
    return { device: { ...device, profile_ids: [...ids] } };
  }

  updateDevice({ id, profile_ids, group, label }) {
    const d = this.devices.get(id);
    if (!d) throw notFound('device', id);
    if (profile_ids === undefined && group === undefined && label === undefined) {
      throw invalid('nothing to update: give profile_ids, group or label');
    }
    if (profile_ids !== undefined) d.profile_ids = this.#checkProfiles(profile_ids);
    if (group !== undefined) d.group = group === '' ? null : group;
    if (label !== undefined) {
      if (label.trim() === '') throw invalid('label must not be empty');
      d.label = label;
    }
    return { device: { ...d, profile_ids: [...d.profile_ids] } };
  }

  removeDevice({ id }) {
    const d = this.devices.get(id);
    if (!d) throw notFound('device', id);
    this.devices.delete(id);
    return { deleted: true, id, label: d.label };
  }

  // target picks the device a set-up is for: an id must exist; a label
  // selects a registered device of that label when there is one and is
  // otherwise only the name written into the configuration.
  #target({ profile_id, device_id, label }) {
    let device = null;
    if (device_id !== undefined) {
      device = this.devices.get(device_id);
      if (!device) throw notFound('device', device_id);
    } else if (label !== undefined) {
      device = [...this.devices.values()].find((d) => d.label === label) || null;
    }
    let p;
    if (profile_id !== undefined) p = this.profile(profile_id);
    else if (device && device.profile_ids.length > 0) p = this.profile(device.profile_ids[0]);
    else p = this.profile(undefined);
    const name = device ? device.label : (label !== undefined && label !== '' ? label : 'device');
    const slug = name.replace(/[^A-Za-z0-9-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40) || 'device';
    return {
      p,
      device,
      name,
      doh: `https://${DNS_HOST}/${p.dns_id}/${slug}`,
      dot: `${slug.toLowerCase()}-${p.dns_id}.${DNS_HOST}`,
    };
  }

  getSetup(args) {
    const { platform } = args;
    if (typeof platform !== 'string' || !PLATFORMS.has(platform)) {
      throw invalid(`unsupported platform ${JSON.stringify(platform)}; use one of ${[...PLATFORMS].join(', ')}`);
    }
    const t = this.#target(args);
    const out = {
      platform,
      profile_id: t.p.id,
      device_id: t.device ? t.device.id : null,
      device_label: t.name,
      dns_over_https: t.doh,
      dns_over_tls: t.dot,
      fallback_ipv4: ['192.0.2.53', '198.51.100.53'],
      fallback_ipv6: ['2001:db8::53', '2001:db8::1:53'],
    };
    switch (platform) {
      case 'windows':
        out.powershell_command = windowsSetupScript({ doh: t.doh, ipv4: out.fallback_ipv4, ipv6: out.fallback_ipv6 });
        out.instructions = 'Review the PowerShell commands, then run them in an elevated PowerShell window.';
        break;
      case 'linux':
        out.systemd_resolved_conf = linuxResolvedConf({ dot: t.dot, ipv4: out.fallback_ipv4, ipv6: out.fallback_ipv6 });
        out.instructions = 'Save as /etc/systemd/resolved.conf.d/tarnwick.conf, then run: sudo systemctl restart systemd-resolved';
        break;
      case 'android':
        out.instructions = `Settings > Network > Private DNS > Private DNS provider hostname: ${t.dot}`;
        break;
      default:
        if (APPLE_PLATFORMS.has(platform)) {
          out.instructions = 'Download the configuration profile (tarnwick download) and install it from System Settings.';
        } else {
          out.instructions = `Point the device or router at ${t.doh} (DNS over HTTPS) or ${t.dot} (DNS over TLS).`;
        }
    }
    return out;
  }

  appleProfile(args) {
    const t = this.#target(args);
    const xml = appleProfile({ name: t.name, doh: t.doh, profileId: t.p.id, seed: `${t.p.id}/${t.name}` });
    return {
      profile_id: t.p.id,
      device_id: t.device ? t.device.id : null,
      device_label: t.name,
      filename: 'tarnwick.mobileconfig',
      mime_type: 'application/x-apple-aspen-config',
      content_base64: Buffer.from(xml, 'utf8').toString('base64'),
    };
  }

  explainDomain({ profile_id, domain }) {
    const p = this.profile(profile_id);
    this.#refreshPause(p);
    const name = typeof domain === 'string' ? domain.trim().toLowerCase().replace(/\.$/, '') : '';
    if (!DOMAIN_RE.test(name) || name.startsWith('*.')) throw invalid(`invalid domain ${JSON.stringify(domain)}`);
    const base = { domain: name, profile_id: p.id };
    if (p.paused) return { ...base, verdict: 'allowed', reason: 'profile is paused' };
    const rules = [...this.rules.values()].filter((r) => r.profile_id === p.id);
    // The most specific rule wins: an exact rule, then the nearest parent;
    // a "*." rule covers the subdomains of its name but not the name itself.
    const labels = name.split('.');
    for (let i = 0; i < labels.length; i += 1) {
      const suffix = labels.slice(i).join('.');
      const hit = rules.find((r) => r.domain === suffix || (i > 0 && r.domain === `*.${suffix}`));
      if (hit) {
        return { ...base, verdict: hit.kind === 'allow' ? 'allowed' : 'blocked', reason: `${hit.kind} rule`, rule_id: hit.id, matched: hit.domain };
      }
    }
    for (const t of TOPICS) {
      if (!p.topics.has(t.id)) continue;
      const hit = t.domains.find((d) => name === d || name.endsWith(`.${d}`));
      if (hit) return { ...base, verdict: 'blocked', reason: `topic filter ${t.name}`, topic_id: t.id, matched: hit };
    }
    return { ...base, verdict: 'allowed', reason: 'no rule or filter matches' };
  }

  startSetupTest({ profile_id }) {
    const p = this.profile(profile_id);
    const nonce = randomBytes(6).toString('hex');
    const startedAt = this.clock();
    const test = {
      nonce,
      profile_id: p.id,
      test_domain: `${nonce}.${TEST_ZONE}`,
      started_at: new Date(startedAt).toISOString(),
      expires_at: new Date(startedAt + 15 * 60_000).toISOString(),
    };
    this.tests.set(nonce, test);
    return {
      ...test,
      instructions: `From the device, open https://${test.test_domain}/ or run: nslookup ${test.test_domain}; then check the test with its nonce.`,
    };
  }

  checkSetupTest({ profile_id, nonce, device_id }) {
    const test = this.tests.get(nonce);
    if (!test) throw notFound('setup test', nonce);
    if (profile_id !== undefined && this.profile(profile_id).id !== test.profile_id) throw notFound('setup test', nonce);
    let device = null;
    if (device_id !== undefined) {
      device = this.devices.get(device_id);
      if (!device) throw notFound('device', device_id);
    }
    if (Date.parse(test.expires_at) <= this.clock()) {
      return { nonce, profile_id: test.profile_id, status: 'expired', passed: false };
    }
    return {
      nonce,
      profile_id: test.profile_id,
      device_id: device ? device.id : null,
      status: 'passed',
      passed: true,
      protocol: 'dns-over-https',
      resolver: DNS_HOST,
      seen_at: nowIso(this.clock),
    };
  }
}
