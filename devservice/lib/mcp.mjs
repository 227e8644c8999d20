// The tool endpoint: the protocol server over Streamable HTTP in one of two
// session modes (stateful with session ids, or stateless with a fresh server
// per request) and one of two reply forms (JSON bodies or event streams).

import { randomUUID } from 'node:crypto';

import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

import { buildMcpServer } from './tools.mjs';

const MAX_SESSIONS = 500;

function rpcError(res, status, code, message) {
  res.status(status).json({ jsonrpc: '2.0', error: { code, message }, id: null });
}

// A tools/call whose "arguments" is null is treated like one without
// arguments; the protocol schema would otherwise refuse the whole request.
export function normalizeCall(req, res, next) {
  const body = req.body;
  if (body && typeof body === 'object' && body.method === 'tools/call'
    && body.params && typeof body.params === 'object' && body.params.arguments === null) {
    delete body.params.arguments;
  }
  next();
}

// dropHeader removes a request header from both views of it that Node keeps;
// the SDK's transport builds its own request from the raw list.
function dropHeader(req, name) {
  delete req.headers[name];
  const raw = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    if (req.rawHeaders[i].toLowerCase() !== name) raw.push(req.rawHeaders[i], req.rawHeaders[i + 1]);
  }
  req.rawHeaders.length = 0;
  req.rawHeaders.push(...raw);
}

// The revision a discovering client offers, and the one the protocol server
// speaks in its place: the tools and their results are the same at both.
const DISCOVER_REVISION = '2026-07-28';
const SERVED_REVISION = '2025-11-25';

// replyResult answers a JSON-RPC request with a result, as a JSON body or as
// a one-event stream that ends after it.
function replyResult(res, reply, id, result) {
  const message = JSON.stringify({ jsonrpc: '2.0', id, result });
  if (reply === 'json') {
    res.status(200).type('application/json').send(message);
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  res.end(`event: message\ndata: ${message}\n\n`);
}

// mcpHandler returns the Express handler for the endpoint and a close
// function that ends every open session.
//
// mode: "stateful" or "stateless"; reply: "json" or "sse";
// allowedHosts: Host header values accepted (DNS-rebinding guard);
// discover: answer server/discover with revision 2026-07-28 and serve the
// requests sent at that revision without a session, whatever the mode;
// askPing: every tools/call first sends the client a ping on its reply
// stream (event-stream replies) and waits for the answer.
export function mcpHandler({ store, mode, reply, allowedHosts, discover = false, askPing = false }) {
  const transportOptions = {
    enableJsonResponse: reply === 'json',
    enableDnsRebindingProtection: true,
    allowedHosts,
  };

  // serveStateless answers one POST with a fresh protocol server.
  const serveStateless = async (req, res) => {
    const server = buildMcpServer(store, { askPing });
    const transport = new StreamableHTTPServerTransport({ ...transportOptions, sessionIdGenerator: undefined });
    res.on('close', () => {
      transport.close().catch(() => {});
      server.close().catch(() => {});
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  };

  // discovered answers server/discover and the requests at its revision;
  // false leaves the request to the session mode.
  const discovered = async (req, res) => {
    if (!discover || req.method !== 'POST') return false;
    if (req.body && req.body.method === 'server/discover' && req.body.id !== undefined) {
      replyResult(res, reply, req.body.id, {
        supportedVersions: [DISCOVER_REVISION],
        capabilities: { tools: {} },
        serverInfo: { name: 'tarnwick-devservice', version: '0.1.0' },
      });
      return true;
    }
    if (req.get('mcp-protocol-version') !== DISCOVER_REVISION) return false;
    dropHeader(req, 'mcp-protocol-version');
    req.headers['mcp-protocol-version'] = SERVED_REVISION;
    req.rawHeaders.push('Mcp-Protocol-Version', SERVED_REVISION);
    await serveStateless(req, res);
    return true;
  };

  if (mode === 'stateless') {
    const handler = async (req, res) => {
      if (await discovered(req, res)) return;
      if (req.method !== 'POST') {
        res.set('Allow', 'POST');
        rpcError(res, 405, -32000, 'Method not allowed: this endpoint keeps no sessions');
        return;
      }
      // A discovery request names the revision it offers in its protocol
      // header, which the transport would refuse with a bare 400 before
      // looking at the method. Without the header the server answers it as
      // an unknown method (-32601), the other answer that a client falling
      // back to "initialize" has to handle.
      if (req.body && req.body.method === 'server/discover') dropHeader(req, 'mcp-protocol-version');
      await serveStateless(req, res);
    };
    return { handler, close: async () => {}, sessionCount: () => 0 };
  }

  const sessions = new Map();
  const handler = async (req, res) => {
    if (await discovered(req, res)) return;
    const sid = req.get('mcp-session-id');
    if (sid !== undefined) {
      const transport = sessions.get(sid);
      if (!transport) {
        rpcError(res, 404, -32001, 'Session not found');
        return;
      }
      await transport.handleRequest(req, res, req.body);
      return;
    }
    if (req.method === 'POST' && isInitializeRequest(req.body)) {
      while (sessions.size >= MAX_SESSIONS) {
        const [oldest, t] = sessions.entries().next().value;
        sessions.delete(oldest);
        t.close().catch(() => {});
      }
      const server = buildMcpServer(store, { askPing });
      const transport = new StreamableHTTPServerTransport({
        ...transportOptions,
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => { sessions.set(id, transport); },
        onsessionclosed: (id) => { sessions.delete(id); },
      });
      transport.onclose = () => {
        if (transport.sessionId) sessions.delete(transport.sessionId);
        server.close().catch(() => {});
      };
      await server.connect(transport);
      await transport.handleRequest(req, res, req.body);
      return;
    }
    rpcError(res, 400, -32000, 'Bad Request: No valid session ID provided');
  };
  const close = async () => {
    const all = [...sessions.values()];
    sessions.clear();
    await Promise.allSettled(all.map((t) => t.close()));
  };
  return { handler, close, sessionCount: () => sessions.size };
}
