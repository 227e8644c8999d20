// Shared pieces of the end-to-end tests: where the built program and the
// reference service live, starting the service as a child process, running
// the program with a clean environment, and temporary folders.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The program under test: build/release/tarnwick unless TARNWICK_BIN names
// another build. A missing program fails the importing test file at once.
export const BINARY = process.env.TARNWICK_BIN
  ? path.resolve(process.env.TARNWICK_BIN)
  : path.join(ROOT, 'build', 'release', 'tarnwick');
accessSync(BINARY, constants.X_OK);

const SERVICE = path.join(ROOT, 'devservice', 'server.mjs');
accessSync(path.join(ROOT, 'devservice', 'node_modules', 'oidc-provider'));

// No run of the program or the service may take longer than this; a hang
// fails the test instead of stalling the whole run.
const RUN_LIMIT_MS = 60_000;

// startService runs the reference service on a system-chosen loopback port
// with the given options and resolves once it has printed its
// "listening on ORIGIN" line. stop() ends it by its pid with SIGTERM.
export async function startService(args = []) {
  const env = { ...process.env };
  delete env.TARNWICK_DEV_API_KEY;
  const child = spawn(process.execPath, [SERVICE, '--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env,
  });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = once(child, 'exit');
  let marks = 0;
  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start within ${RUN_LIMIT_MS} ms:\n${stderr}`)), RUN_LIMIT_MS);
    child.stdout.setEncoding('utf8').on('data', (d) => {
      stdout += d;
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    exited.then(([code]) => {
      clearTimeout(timer);
      reject(new Error(`service exited with ${code} before listening:\n${stderr}`));
    });
  });
  return {
    origin,
    pid: child.pid,
    log: () => stderr,
    // syncLog returns the service's log once every request made before the
    // call has been written to it: it sends one request of its own and
    // waits for that request's line (with --verbose, lines are written in
    // the order the requests finish).
    async syncLog() {
      marks += 1;
      const mark = `/.well-known/oauth-protected-resource?e2e-mark=${marks}`;
      const res = await fetch(`${origin}${mark}`);
      await res.arrayBuffer();
      const seen = () => stderr.split('\n').filter((l) => l.startsWith('devservice: GET /.well-known/oauth-protected-resource ')).length >= marks;
      if (!seen()) {
        await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('the service did not log a request within 10 s (is --verbose on?)')), 10_000);
          const onData = () => {
            if (seen()) {
              clearTimeout(timer);
              child.stderr.off('data', onData);
              resolve();
            }
          };
          child.stderr.on('data', onData);
        });
      }
      return stderr;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
      const [code] = await exited;
      return code;
    },
  };
}

// tempDir makes a fresh folder; remove() deletes it with its content.
export function tempDir(prefix = 'tarnwick-e2e-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// programEnv is the whole environment of one run of the program: nothing
// is inherited but PATH, so no proxy, token or configuration folder of the
// machine can leak in. A token of undefined leaves TARNWICK_TOKEN unset.
export function programEnv({ origin, token, config, extra = {} }) {
  const env = { PATH: process.env.PATH, HOME: config, XDG_CONFIG_HOME: config, TARNWICK_URL: origin, ...extra };
  if (token !== undefined) env.TARNWICK_TOKEN = token;
  return env;
}

// tarnwick runs the program once with the given words and resolves to its
// exit code, standard output and standard error. onStderr, when given,
// sees standard error as it arrives.
export function tarnwick(words, { env, cwd, onStderr } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, words, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => {
      stderr += d;
      if (onStderr) onStderr(stderr);
    });
    const timer = setTimeout(() => {
      process.kill(child.pid, 'SIGKILL');
      reject(new Error(`tarnwick ${words.join(' ')}: no exit within ${RUN_LIMIT_MS} ms\nstderr: ${stderr}`));
    }, RUN_LIMIT_MS);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: signal ? `signal ${signal}` : code, stdout, stderr, pid: child.pid });
    });
  });
}

// The line of a run that failed, for assertion messages.
export function describeRun(words, r) {
  return `tarnwick ${words.map((w) => JSON.stringify(w)).join(' ')}: exit ${r.code}\nstdout: ${r.stdout}\nstderr: ${r.stderr}`;
}
