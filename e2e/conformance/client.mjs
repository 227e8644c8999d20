// The client command that the conformance suite runs for each of its
// client scenarios: `client.mjs SERVER_URL`, with the scenario's name in
// MCP_CONFORMANCE_SCENARIO. tarnwick is a one-shot client that always talks
// to ORIGIN/mcp, so this wrapper turns the scenario into one or two runs of
// the program:
//
// - TARNWICK_URL is the server URL's origin when the URL's path is /mcp.
//   For any other path (some scenarios serve at the root) a small loopback
//   proxy stands in front of the scenario's server and forwards /mcp to
//   that path, everything else unchanged; TARNWICK_URL is then the proxy.
// - Each scenario maps to the commands below. The OAuth scenarios run
//   `tarnwick login` (the BROWSER stand-in follows the authorization URL's
//   redirects, as the suite's authorization servers approve at once) and,
//   when that worked, `tarnwick tools` on the stored sign-in; the others
//   run with an API key that the suite's servers ignore.
//
// `client.mjs --browser URL` is that BROWSER stand-in.
//
// Environment: TARNWICK_BIN, the program to run. The wrapper exits with
// the status of the last run, and gives up after a deadline shorter than
// the suite's own time limit, ending the program by its pid.

import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const DEADLINE_MS = 25_000;

// Commands per scenario; a scenario not named here runs `tools`.
const COMMANDS = {
  initialize: [['tools']],
  tools_call: [['call', 'add_numbers', '{"a":5,"b":3}']],
  'elicitation-sep1034-client-defaults': [['call', 'test_client_elicitation_defaults', '{}']],
  'sse-retry': [['call', 'test_reconnection', '{}']],
};
const SIGN_IN = [['login'], ['tools']];

function commandsFor(scenario) {
  if (COMMANDS[scenario]) return COMMANDS[scenario];
  if (scenario.startsWith('auth/')) return SIGN_IN;
  return [['tools']];
}

// The BROWSER stand-in: load the page, following redirects, and stop.
async function browse(url) {
  try {
    const res = await fetch(url, { redirect: 'follow', signal: AbortSignal.timeout(10_000) });
    await res.arrayBuffer();
    console.error(`browser: ${res.status} ${res.url}`);
  } catch (err) {
    console.error(`browser: ${err.message}`);
  }
}

// startProxy serves on 127.0.0.1 and forwards every request to upstream
// (a URL), replacing the path /mcp with upstream's path.
function startProxy(upstream) {
  const server = http.createServer((req, res) => {
    const incoming = new URL(req.url, 'http://proxy');
    const target = new URL(upstream);
    if (incoming.pathname !== '/mcp') {
      target.pathname = incoming.pathname;
      target.search = incoming.search;
    }
    const out = http.request(target, { method: req.method, headers: { ...req.headers, host: target.host } }, (up) => {
      res.writeHead(up.statusCode, up.statusMessage, up.headers);
      up.pipe(res);
    });
    out.on('error', (err) => {
      if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'text/plain' });
      res.end(`proxy: ${err.message}\n`);
    });
    req.pipe(out);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function runProgram(binary, words, env, deadline) {
  return new Promise((resolve) => {
    const child = spawn(binary, words, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; process.stdout.write(d); });
    child.stderr.setEncoding('utf8').on('data', (d) => process.stderr.write(d));
    let ended = false;
    const timer = setTimeout(() => {
      console.error(`client: tarnwick ${words.join(' ')} still running after the deadline; ending it`);
      ended = true;
      process.kill(child.pid, 'SIGKILL');
    }, Math.max(0, deadline - Date.now()));
    child.on('error', (err) => {
      clearTimeout(timer);
      console.error(`client: ${err.message}`);
      resolve({ code: 1, stdout });
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      // A signal that the wrapper did not send is a crash, which no
      // scenario may produce, expected failure or not (run.mjs looks for
      // this line).
      if (signal && !ended) console.error(`client: CRASH: tarnwick ${words.join(' ')} died of ${signal}`);
      resolve({ code: code ?? 1, stdout });
    });
  });
}

async function main() {
  if (process.argv[2] === '--browser') {
    await browse(process.argv[3]);
    return 0;
  }
  const deadline = Date.now() + DEADLINE_MS;
  const scenario = process.env.MCP_CONFORMANCE_SCENARIO ?? '';
  const binary = process.env.TARNWICK_BIN;
  const serverUrl = process.argv[2];
  if (!binary || !serverUrl) {
    console.error('usage: TARNWICK_BIN=PROGRAM client.mjs SERVER_URL');
    return 2;
  }
  const target = new URL(serverUrl);
  let proxy = null;
  let origin = target.origin;
  if (target.pathname !== '/mcp') {
    proxy = await startProxy(target);
    origin = `http://127.0.0.1:${proxy.address().port}`;
    console.error(`client: ${origin}/mcp forwards to ${target.href}`);
  }

  const home = mkdtempSync(path.join(tmpdir(), 'tarnwick-conformance-'));
  const browser = path.join(home, 'browser');
  writeFileSync(browser, `#!/bin/sh\nexec '${process.execPath}' '${fileURLToPath(import.meta.url)}' --browser "$1"\n`);
  chmodSync(browser, 0o755);
  const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: home, TARNWICK_URL: origin, BROWSER: browser };
  const commands = commandsFor(scenario);
  if (commands !== SIGN_IN) env.TARNWICK_TOKEN = 'conformance-key';

  let code = 0;
  try {
    for (const words of commands) {
      console.error(`client: tarnwick ${words.join(' ')}`);
      ({ code } = await runProgram(binary, words, env, deadline));
      if (code !== 0) break;
    }
  } finally {
    if (proxy) {
      proxy.closeAllConnections();
      proxy.close();
    }
    rmSync(home, { recursive: true, force: true });
  }
  return code;
}

process.exitCode = await main();
