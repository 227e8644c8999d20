// One process, one loopback origin: the OAuth endpoints under "/oauth", the
// development sign-in pages under "/interaction", and the tool endpoint
// "/mcp", all on one HTTP listener.

import http from 'node:http';

import express from 'express';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';

import { mcpHandler, normalizeCall } from './mcp.mjs';
import { MODES, REPLIES } from './modes.mjs';
import { autoInteraction, buildProvider, SCOPES, tokenVerifier } from './oauth.mjs';
import { Store } from './store.mjs';


function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// startService listens on 127.0.0.1 and resolves once every route is ready.
//
// options: port (0 lets the system choose), mode ("stateful" or
// "stateless"), reply ("json" or "sse"), apiKeys (bearer values accepted
// besides issued tokens), tokenTtl (access-token lifetime in seconds),
// autoApprove (account name that signs in and consents on its own, or
// empty for the development login pages), log (function taking one line,
// or null), publicOrigin (the origin clients use when a proxy stands in
// front of the listener; empty for the listener's own), discover (answer
// server/discover and serve revision 2026-07-28 without sessions), askPing
// (every tools/call first pings the client inside its reply stream).
//
// Resolves to { origin, port, store, close }.
export async function startService({
  port = 0, mode = 'stateful', reply = 'json', apiKeys = [], tokenTtl = 3600, autoApprove = '', log = null,
  publicOrigin = '', discover = false, askPing = false,
} = {}) {
  if (!MODES.includes(mode)) throw new Error(`unknown mode ${JSON.stringify(mode)}`);
  if (!REPLIES.includes(reply)) throw new Error(`unknown reply form ${JSON.stringify(reply)}`);

  let app = null;
  const server = http.createServer((req, res) => {
    if (app) {
      app(req, res);
      return;
    }
    res.writeHead(503, { 'Content-Type': 'text/plain; charset=utf-8' }).end('starting\n');
  });
  const actualPort = await listen(server, port, '127.0.0.1');

  // The issuer is this exact text: a URL object would gain a trailing slash.
  const origin = publicOrigin || `http://127.0.0.1:${actualPort}`;
  const allowedHosts = [`127.0.0.1:${actualPort}`, `localhost:${actualPort}`];
  if (publicOrigin) allowedHosts.push(new URL(publicOrigin).host);
  const resource = `${origin}/mcp`;
  const provider = buildProvider(origin, { tokenTtl, autoApprove });
  const store = new Store();
  const mcp = mcpHandler({
    store, mode, reply, allowedHosts, discover, askPing,
  });
  const resourceMetadataUrl = `${origin}/.well-known/oauth-protected-resource/mcp`;

  const a = express();
  a.disable('x-powered-by');
  a.set('etag', false);

  if (log) {
    a.use((req, res, next) => {
      const started = Date.now();
      res.on('finish', () => log(`${req.method} ${req.path} ${res.statusCode} ${Date.now() - started}ms`));
      next();
    });
  }

  const metadata = (req, res) => {
    res.json({
      resource,
      authorization_servers: [origin],
      scopes_supported: SCOPES,
      bearer_methods_supported: ['header'],
      resource_name: 'Tarn Wick reference service',
    });
  };
  a.get('/.well-known/oauth-protected-resource', metadata);
  a.get('/.well-known/oauth-protected-resource/mcp', metadata);

  // Only the tool endpoint parses JSON bodies; the OAuth routes read their
  // own bodies and refuse ones that were parsed before them.
  a.all('/mcp',
    requireBearerAuth({ verifier: tokenVerifier(provider, resource, apiKeys), resourceMetadataUrl }),
    express.json({ limit: '4mb' }),
    normalizeCall,
    (req, res, next) => { mcp.handler(req, res).catch(next); });
  a.use('/mcp', (err, req, res, next) => {
    if (res.headersSent) {
      next(err);
      return;
    }
    if (err.type === 'entity.parse.failed') {
      res.status(400).json({ jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null });
      return;
    }
    if (log) log(`mcp error: ${err.message}`);
    res.status(500).json({ jsonrpc: '2.0', error: { code: -32603, message: 'Internal error' }, id: null });
  });

  if (autoApprove) a.get('/interaction/:uid', autoInteraction(provider, autoApprove));

  // The authorization server takes every other path, so it comes last.
  a.use(provider.callback());
  app = a;

  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    await mcp.close();
    await new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    });
  };
  return { origin, port: actualPort, store, close };
}
