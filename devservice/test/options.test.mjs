// Command-line options and the choice of static API keys.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { parseOptions, UsageError } from '../lib/cli.mjs';

test('options and API keys', () => {
  const CASES = [
    { argv: [], env: {}, want: { port: 0, mode: 'stateful', reply: 'json', apiKeys: ['demo-key'], tokenTtl: 3600, autoApprove: '', publicOrigin: '', discover: false, askPing: false } },
    { argv: ['--public-origin', 'https://localhost:8443', '--discover'], env: {}, want: { publicOrigin: 'https://localhost:8443', discover: true } },
    { argv: ['--reply', 'sse', '--ask-ping'], env: {}, want: { reply: 'sse', askPing: true } },
    { argv: [], env: { TARNWICK_DEV_API_KEY: 'env-key' }, want: { apiKeys: ['env-key'] } },
    { argv: [], env: { TARNWICK_DEV_API_KEY: '' }, want: { apiKeys: [] } },
    { argv: ['--api-key', 'k1', '--api-key', 'k2'], env: { TARNWICK_DEV_API_KEY: 'env-key' }, want: { apiKeys: ['k1', 'k2'] } },
    { argv: ['--api-key', ''], env: {}, want: { apiKeys: [] } },
    {
      argv: ['--port', '8080', '--mode', 'stateless', '--reply', 'sse', '--token-ttl', '30', '--auto-approve', 'alice', '--verbose'],
      env: {},
      want: { port: 8080, mode: 'stateless', reply: 'sse', tokenTtl: 30, autoApprove: 'alice', verbose: true },
    },
  ];
  for (const { argv, env, want } of CASES) {
    const got = parseOptions(argv, env);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${argv.join(' ')} ${JSON.stringify(env)}: ${k}`);
  }
});

test('refused options', () => {
  const CASES = [
    ['--port', '-1'], ['--port', '65536'], ['--port', 'x'], ['--mode', 'Stateful'], ['--reply', 'ndjson'],
    ['--token-ttl', '0'], ['--token-ttl', '1.5'], ['--unknown'], ['extra'],
    ['--public-origin', 'localhost:8443'], ['--public-origin', 'https://localhost:8443/'],
    // A ping inside a reply stream needs one: a JSON reply has no room for it.
    ['--ask-ping'], ['--reply', 'json', '--ask-ping'],
  ];
  for (const argv of CASES) assert.throws(() => parseOptions(argv, {}), UsageError, argv.join(' '));
});
