#!/usr/bin/env node
// Command-line entry of the reference service. Prints exactly one line on
// standard output, "listening on ORIGIN", once every route is ready; all
// diagnostics go to standard error. Ends cleanly on SIGTERM and SIGINT.

// Libraries print notices with console.info and console.log; standard output
// is reserved for the one line that scripts read, so send those to stderr.
console.log = console.error;
console.info = console.error;

const { parseOptions, USAGE, UsageError } = await import('./lib/cli.mjs');

let options;
try {
  options = parseOptions(process.argv.slice(2), process.env);
} catch (err) {
  if (!(err instanceof UsageError)) throw err;
  process.stderr.write(`devservice: ${err.message}\n${USAGE}`);
  process.exit(2);
}
if (options.help) {
  process.stdout.write(USAGE);
  process.exit(0);
}

const { startService } = await import('./lib/app.mjs');

// Signal handlers go in before the listening line is printed: a script may
// stop the service the moment it has read that line.
let service = null;
let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  if (service) await service.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

try {
  service = await startService({
    ...options,
    log: options.verbose ? (line) => process.stderr.write(`devservice: ${line}\n`) : null,
  });
} catch (err) {
  process.stderr.write(`devservice: ${err.message}\n`);
  process.exit(1);
}
process.stderr.write(`devservice: ${options.mode} mode, ${options.reply} replies, `
  + `${options.apiKeys.length} API key(s), token lifetime ${options.tokenTtl}s\n`);
process.stdout.write(`listening on http://127.0.0.1:${service.port}\n`);
