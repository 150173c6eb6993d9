'use strict';

// Makes the pictures of docs/map.md with the project's own commands: the map of DB-IP's free
// city database by country (`ipdex map`), and a screenshot of `ipdex serve --ui` on it, taken
// with the system's chromium through playwright-core. The database is the bench's (fetched on
// first use: node bench/real-databases.js dbip-city).
//
//   node scripts/docs-images.js

const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const { findChromium } = require('../test/helpers/chromium.js');

const root = path.join(__dirname, '..');
const bin = path.join(root, 'bin', 'ipdex.js');
const images = path.join(root, 'docs', 'images');

async function main() {
  const db = execFileSync(process.execPath, [path.join(root, 'bench', 'real-databases.js'), 'dbip-city'], { encoding: 'utf8' }).trim();
  execFileSync(process.execPath, [bin, 'map', '--db', db, '--out', path.join(images, 'dbip-city-countries.png'), '--size', '256', '--path', 'country_code'], {
    stdio: 'inherit',
  });

  const server = spawn(process.execPath, [bin, 'serve', '--ui', '--db', db, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const line = await new Promise((resolve, reject) => {
      server.stdout.once('data', (chunk) => resolve(String(chunk)));
      server.once('exit', (code) => reject(new Error(`ipdex serve exited with ${code}`)));
    });
    const origin = /listening on (\S+),/.exec(line)[1];
    const { chromium } = require('playwright-core');
    const browser = await chromium.launch({ executablePath: findChromium() ?? 'chromium', args: ['--no-sandbox'] });
    try {
      const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
      await page.goto(`${origin}/?ip=1.1.1.1&path=country_code&size=256`);
      await page.waitForLoadState('networkidle');
      await page.screenshot({ path: path.join(images, 'serve-ui.png') });
    } finally {
      await browser.close();
    }
  } finally {
    server.kill('SIGTERM');
  }
}

main().catch((error) => {
  process.stderr.write(`docs-images: ${error.stack}\n`);
  process.exitCode = 1;
});
