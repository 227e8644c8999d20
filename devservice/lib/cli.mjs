// Command-line options of the service process.

import { parseArgs } from 'node:util';

import { MODES, REPLIES } from './modes.mjs';

export const DEFAULT_API_KEY = 'demo-key';

export const USAGE = `usage: node server.mjs [--port N] [--mode stateful|stateless] [--reply json|sse]
                      [--api-key KEY ...] [--token-ttl SECONDS] [--auto-approve ACCOUNT] [--verbose]
                      [--public-origin URL] [--discover] [--ask-ping]

  --port N             TCP port on 127.0.0.1 (default 0: chosen by the system)
  --mode M             stateful (session ids, default) or stateless
  --reply R            json (default) or sse (event-stream replies)
  --api-key KEY        static bearer key accepted at /mcp; repeatable. Without it the
                       key is $TARNWICK_DEV_API_KEY, or "${DEFAULT_API_KEY}" when that is unset.
                       An empty KEY accepts no static key at all.
  --token-ttl SECONDS  lifetime of issued access tokens (default 3600)
  --auto-approve NAME  skip the development login and consent pages: every
                       authorization request signs in as NAME and is approved
  --verbose            log one line per request to standard error
  --public-origin URL  the origin clients reach the service at (a proxy in front
                       of it): issuer, resource and accepted Host come from it
  --discover           answer server/discover with revision 2026-07-28 and serve
                       requests at that revision without sessions
  --ask-ping           every tools/call first sends the client a ping inside its
                       reply stream and waits for the answer (needs --reply sse)
`;

export class UsageError extends Error {}

// parseOptions turns the words after the script name and the environment
// into the options of startService, plus help and verbose. Throws
// UsageError for anything it cannot accept.
export function parseOptions(argv, env) {
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      options: {
        port: { type: 'string', default: '0' },
        mode: { type: 'string', default: 'stateful' },
        reply: { type: 'string', default: 'json' },
        'api-key': { type: 'string', multiple: true },
        'token-ttl': { type: 'string', default: '3600' },
        'auto-approve': { type: 'string', default: '' },
        verbose: { type: 'boolean', default: false },
        'public-origin': { type: 'string', default: '' },
        discover: { type: 'boolean', default: false },
        'ask-ping': { type: 'boolean', default: false },
        help: { type: 'boolean', short: 'h', default: false },
      },
      strict: true,
      allowPositionals: false,
    }));
  } catch (err) {
    throw new UsageError(err.message);
  }
  const port = Number(values.port);
  if (!/^\d+$/.test(values.port) || port > 65535) throw new UsageError(`invalid port ${JSON.stringify(values.port)}`);
  const tokenTtl = Number(values['token-ttl']);
  if (!/^\d+$/.test(values['token-ttl']) || tokenTtl < 1) {
    throw new UsageError(`invalid token lifetime ${JSON.stringify(values['token-ttl'])}`);
  }
  if (!MODES.includes(values.mode)) throw new UsageError(`invalid mode ${JSON.stringify(values.mode)}`);
  if (!REPLIES.includes(values.reply)) throw new UsageError(`invalid reply form ${JSON.stringify(values.reply)}`);
  const publicOrigin = values['public-origin'];
  if (publicOrigin !== '' && !/^https?:\/\/[^/?#\s]+$/.test(publicOrigin)) {
    throw new UsageError(`invalid public origin ${JSON.stringify(publicOrigin)}`);
  }
  if (values['ask-ping'] && values.reply !== 'sse') throw new UsageError('--ask-ping needs --reply sse');
  const keys = values['api-key'] ?? [env.TARNWICK_DEV_API_KEY ?? DEFAULT_API_KEY];
  return {
    help: values.help,
    verbose: values.verbose,
    port,
    mode: values.mode,
    reply: values.reply,
    apiKeys: keys.filter((k) => k !== ''),
    tokenTtl,
    autoApprove: values['auto-approve'],
    publicOrigin,
    discover: values.discover,
    askPing: values['ask-ping'],
  };
}
