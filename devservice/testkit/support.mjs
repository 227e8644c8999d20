// Helpers for the service tests: start the service as a child process and
// read its origin, speak raw JSON-RPC to the tool endpoint, and drive the
// browser part of a sign-in with fetch and a small cookie jar.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');

// startServer runs server.mjs with args on a system-chosen port and resolves
// when it has printed its "listening on ORIGIN" line. The child's
// environment is this one without TARNWICK_DEV_API_KEY, plus env. stop()
// sends SIGTERM and resolves to the exit code.
export async function startServer(args = [], env = {}) {
  const childEnv = { ...process.env };
  delete childEnv.TARNWICK_DEV_API_KEY;
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...childEnv, ...env },
  });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const origin = await new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8').on('data', (d) => {
      stdout += d;
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(stdout);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`server exited with ${code} before listening:\n${stderr}`)));
  });
  return {
    origin,
    output: () => stdout,
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const exited = once(child, 'exit');
      child.kill('SIGTERM');
      const [code] = await exited;
      return code;
    },
  };
}

// rpc posts one JSON-RPC message to ORIGIN/mcp and returns the status, the
// headers and the JSON-RPC messages of the reply, whether it came as a JSON
// body or as an event stream.
export async function rpc(origin, message, headers = {}) {
  const res = await fetch(`${origin}/mcp`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      ...headers,
    },
    body: JSON.stringify(message),
  });
  const text = await res.text();
  const type = res.headers.get('content-type') || '';
  let messages = [];
  if (type.startsWith('text/event-stream')) {
    messages = text.split('\n').filter((l) => l.startsWith('data: ')).map((l) => JSON.parse(l.slice(6)));
  } else if (type.startsWith('application/json') && text !== '') {
    messages = [JSON.parse(text)];
  }
  return { status: res.status, headers: res.headers, type, text, messages };
}

export class CookieJar {
  #cookies = new Map();

  take(res) {
    for (const line of res.headers.getSetCookie()) {
      const [pair, ...attrs] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const gone = value === '' || attrs.some((a) => /^\s*expires=Thu, 01 Jan 1970/i.test(a));
      if (gone) this.#cookies.delete(name);
      else this.#cookies.set(name, value);
    }
  }

  header() {
    return [...this.#cookies].map(([k, v]) => `${k}=${v}`).join('; ');
  }
}

// approve plays the browser from the authorization URL until the service
// redirects to redirectUri, filling in the development login form (any
// name and password) and the consent form on the way. Returns that final
// redirect as a URL and the number of forms submitted.
export async function approve(authorizeUrl, redirectUri, login = 'alice') {
  const jar = new CookieJar();
  const visit = async (url, init = {}) => {
    const res = await fetch(url, { redirect: 'manual', ...init, headers: { ...init.headers, Cookie: jar.header() } });
    jar.take(res);
    return res;
  };
  let res = await visit(authorizeUrl);
  let forms = 0;
  for (let step = 0; step < 12; step += 1) {
    if (res.status === 200) {
      const page = await res.text();
      const prompt = /name="prompt" value="(\w+)"/.exec(page);
      const action = /<form[^>]*action="([^"]+)"/.exec(page);
      if (!prompt || !action) throw new Error(`unexpected page:\n${page.slice(0, 400)}`);
      const form = prompt[1] === 'login'
        ? { prompt: 'login', login, password: 'anything' }
        : { prompt: prompt[1] };
      forms += 1;
      res = await visit(new URL(action[1], authorizeUrl), {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams(form).toString(),
      });
      continue;
    }
    const location = res.headers.get('location');
    if (res.status < 300 || res.status > 399 || !location) {
      throw new Error(`unexpected reply ${res.status}: ${await res.text()}`);
    }
    await res.arrayBuffer();
    const next = new URL(location, authorizeUrl);
    if (next.href.startsWith(redirectUri)) return { redirect: next, forms };
    res = await visit(next);
  }
  throw new Error('too many steps before the redirect');
}

// form posts an application/x-www-form-urlencoded body with its keys in
// ascending order and returns the status, content type, raw text and
// parsed JSON (or null).
export async function postForm(url, fields) {
  const body = new URLSearchParams(Object.keys(fields).sort().map((k) => [k, fields[k]])).toString();
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body,
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: res.status, type: res.headers.get('content-type') || '', text, json };
}
