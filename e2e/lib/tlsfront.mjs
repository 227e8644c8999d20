// TLS fronts for the end-to-end tests: a throwaway certificate authority
// made with openssl, and Debian's nginx started on free loopback ports in
// front of a plain-HTTP loopback origin, as a service behind a real TLS
// terminator is reached.

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const NGINX = '/usr/sbin/nginx';
// How long nginx may take to accept connections.
const START_LIMIT_MS = 15_000;

// A name the certificate holds besides 127.0.0.1, for an origin reached
// through a proxy (which resolves it: the test proxies send it to
// loopback).
export const FRONT_NAME = 'front.tarnwick.test';

// makeAuthority writes to dir an authority (ca.pem) and a certificate it
// signed for 127.0.0.1 and FRONT_NAME (cert.pem, key.pem); returns their
// paths.
export function makeAuthority(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=tarnwick-e2e-ca', '-keyout', 'ca-key.pem', '-out', 'ca.pem']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'key.pem', '-out', 'req.pem']);
  writeFileSync(path.join(dir, 'ext'), `subjectAltName=IP:127.0.0.1,DNS:${FRONT_NAME}\nbasicConstraints=CA:FALSE\n`);
  run(['x509', '-req', '-in', 'req.pem', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial',
    '-days', '1', '-extfile', 'ext', '-out', 'cert.pem']);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'cert.pem'), key: path.join(dir, 'key.pem') };
}

// A loopback port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once nginx has written its pid file (which it does only once
// every listening socket is bound: until then the port may be another
// program's) and port accepts connections; rejects at the limit or when
// exited settles first.
async function accepting(port, pidFile, exited, log) {
  const end = Date.now() + START_LIMIT_MS;
  let gone = false;
  exited.then(() => { gone = true; });
  for (;;) {
    if (gone) throw new Error(`nginx exited before listening:\n${log()}`);
    const ok = existsSync(pidFile) && await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`nginx did not listen within ${START_LIMIT_MS} ms:\n${log()}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// The server blocks: "h2" serves HTTP/2 only (an HTTP/1.1 request gets
// 421 Misdirected Request, as a front that serves only HTTP/2 answers),
// "both" offers h2 and http/1.1 by ALPN, "http1" offers only http/1.1.
// A request whose bearer is `missing` (when given) gets nginx's own 404.
// With keepHost the upstream gets the client's Host (else the upstream's
// own address).
function serverBlock(kind, port, tls, upstream, missing, keepHost) {
  return `
  server {
    listen 127.0.0.1:${port} ssl${kind === 'http1' ? '' : ' http2'};
    ssl_certificate ${tls.cert};
    ssl_certificate_key ${tls.key};
    location / {
      ${kind === 'h2' ? 'if ($server_protocol != "HTTP/2.0") { return 421; }' : ''}
      ${missing ? `if ($http_authorization = "Bearer ${missing}") { return 404; }` : ''}
      proxy_pass ${upstream};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      ${keepHost ? 'proxy_set_header Host $http_host;' : ''}
      # Replies stream through as they come; requests are read whole first
      # (nginx's default), as fronts do: a front that passes a body on
      # unread closes the client's connection after an early answer (a
      # 401 before the body is read) without saying so, and the program
      # sends no request again on a connection that closed under it.
      proxy_buffering off;
    }
  }`;
}

// startFronts runs one nginx in dir with a server block of each kind of
// kinds ("h2", "both", "http1") on a free loopback port, all proxying to
// upstream (an http://127.0.0.1:PORT origin). With accessLog (a file), each
// request gets a line there: nginx's connection number, "r" when the TLS
// session was resumed (else "."), and the protocol ("HTTP/2.0"). keepHost
// passes the client's Host on (for an upstream that checks it against its
// public origin). Resolves to
// { origins: {kind: "https://127.0.0.1:PORT"}, stop() }; stop() ends nginx
// by its pid.
export async function startFronts({ dir, tls, upstream, kinds, missing, accessLog, keepHost = false }) {
  for (let attempt = 1; ; attempt++) {
    const ports = {};
    for (const kind of kinds) ports[kind] = await freePort();
    const conf = path.join(dir, `nginx-${attempt}.conf`);
    const pidFile = path.join(dir, `nginx-${attempt}.pid`);
    writeFileSync(conf, `
daemon off;
master_process off;
worker_processes 1;
pid ${pidFile};
error_log ${dir}/nginx-error.log warn;
events { worker_connections 64; }
http {
  ${accessLog ? `log_format front '$connection $ssl_session_reused $server_protocol';
  access_log ${accessLog} front;` : 'access_log off;'}
  # TLS sessions resume, as at a front with a session cache (nginx 1.22
  # resumes none without one).
  ssl_session_cache shared:front:1m;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  ${kinds.map((k) => serverBlock(k, ports[k], tls, upstream, missing, keepHost)).join('\n')}
}
`);
    const child = spawn(NGINX, ['-p', dir, '-c', conf, '-e', path.join(dir, 'nginx-error.log')], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const errorLog = path.join(dir, 'nginx-error.log');
    const log = () => stderr + (existsSync(errorLog) ? readFileSync(errorLog, 'utf8') : '');
    const exited = once(child, 'exit');
    try {
      for (const kind of kinds) await accepting(ports[kind], pidFile, exited, log);
    } catch (err) {
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
      await exited;
      // Another process took a port between the check and nginx's bind.
      if (attempt < 3 && /Address already in use/.test(log())) continue;
      throw err;
    }
    const origins = {};
    for (const kind of kinds) origins[kind] = `https://127.0.0.1:${ports[kind]}`;
    return {
      origins,
      async stop() {
        if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
        await exited;
      },
    };
  }
}
