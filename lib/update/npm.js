'use strict';

// A database published as an npm package, fetched through the user's own npm (so the registry,
// proxy and credentials of their npm configuration apply): `npm view` for the version and
// integrity, `npm pack --ignore-scripts` for the tarball. Both run as child processes with
// their arguments as an array, never through a shell, and nothing of the package is run.

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { UpdateError, invalidArg, abortError } = require('./errors.js');

// "@scope/name@range:member/path.mmdb" -> { wanted, member }. A registry package name holds no ':', so
// the first one starts the member.
function parseNpmSource(text) {
  if (typeof text !== 'string' || text === '') throw invalidArg('npm must be a package name, as PKG or PKG:PATH');
  const colon = text.indexOf(':');
  const wanted = colon === -1 ? text : text.slice(0, colon);
  const member = colon === -1 ? undefined : text.slice(colon + 1);
  if (!/^(@[a-z0-9][\w.-]*\/)?[a-z0-9][\w.-]*(@[^\s:]+)?$/i.test(wanted)) {
    throw invalidArg(`npm: ${wanted} is not a package name with an optional @version`);
  }
  if (member === '') throw invalidArg(`npm: nothing after ':' in ${text}`);
  return { wanted, member };
}

// npm's messages hide tokens already; a password in a registry URL is hidden here as well.
const scrub = (text) => text.replace(/\/\/[^/@\s]*@/g, '//');

function npm(args, { env, signal, timeout }) {
  return new Promise((resolve, reject) => {
    execFile(
      process.platform === 'win32' ? 'npm.cmd' : 'npm',
      args,
      { env: env ?? process.env, signal, timeout, maxBuffer: 16 * 1024 * 1024, windowsHide: true },
      (error, stdout, stderr) => {
        if (error === null) {
          resolve(stdout);
          return;
        }
        if (error.name === 'AbortError') {
          reject(abortError());
          return;
        }
        if (error.code === 'ENOENT') {
          reject(new UpdateError('NpmFailed', 'npm is not installed (or not on PATH)'));
          return;
        }
        const said = scrub(String(stderr))
          .split('\n')
          .map((line) => line.replace(/^npm (ERR!|error) ?/, '').trim())
          .filter((line) => line !== '' && !/^(A complete log|Log files were|code E|\/)/.test(line));
        const why = error.killed ? 'it took too long' : said.slice(0, 2).join(': ') || `exit code ${error.code}`;
        reject(new UpdateError('NpmFailed', `npm ${args[0]} ${args[1]} failed: ${why}`, { retryable: error.killed }));
      },
    );
  });
}

// The version `wanted` names now: { name, version, integrity }.
async function npmView(wanted, options) {
  const text = await npm(['view', wanted, 'name', 'version', 'dist.integrity', '--json'], options);
  let found;
  try {
    found = JSON.parse(text);
  } catch {
    found = undefined;
  }
  // A range matching several versions gives an array, the highest last.
  if (Array.isArray(found)) found = found[found.length - 1];
  if (found === null || typeof found !== 'object' || typeof found.version !== 'string') {
    throw new UpdateError('NpmFailed', `npm view ${wanted} named no version`);
  }
  // The name becomes npm pack's argument: what the registry said is taken only when it is this
  // package (never an option of npm's, nor another package); npm checks the version itself.
  const name = /^(@[^/@]+\/)?[^/@]+/.exec(wanted)[0];
  if (found.name !== name) throw new UpdateError('NpmFailed', `npm view ${wanted} answered for another package`);
  const integrity = found['dist.integrity'];
  return { name, version: found.version, integrity: typeof integrity === 'string' ? integrity : undefined };
}

// The tarball of name@version into `folder`; resolves with its path once its integrity is the
// one npm view gave.
async function npmPack(found, folder, options) {
  const wanted = `${found.name}@${found.version}`;
  const text = await npm(['pack', wanted, '--pack-destination', folder, '--json', '--ignore-scripts'], options);
  let packed;
  try {
    [packed] = JSON.parse(text);
  } catch {
    packed = undefined;
  }
  if (packed === undefined || typeof packed.filename !== 'string') throw new UpdateError('NpmFailed', `npm pack ${wanted} named no file`);
  if (found.integrity !== undefined && packed.integrity !== found.integrity) {
    throw new UpdateError('ChecksumMismatch', `the tarball of ${wanted} does not have the integrity the registry published`);
  }
  // The folder is ours and was empty: its one tarball is the package.
  const tarballs = fs.readdirSync(folder).filter((name) => name.endsWith('.tgz'));
  if (tarballs.length !== 1) throw new UpdateError('NpmFailed', `npm pack ${wanted} left no tarball`);
  return path.join(folder, tarballs[0]);
}

module.exports = { parseNpmSource, npmView, npmPack };
