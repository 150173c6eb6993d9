'use strict';

// The service's page in a real browser: the system's chromium, driven headless by
// playwright-core (nothing downloaded), against createServer({ ui: true }) on loopback. Skipped
// where no chromium is installed (.ci/run installs Debian's); IPDEX_CHROMIUM names another.

const test = require('node:test');
const assert = require('node:assert/strict');
const ipdex = require('../index.js');
const { createServer } = require('../http.js');
const { pointOf } = require('../lib/map/hilbert.js');
const { mapDatabase } = require('./helpers/map-db.js');
const { findChromium } = require('./helpers/chromium.js');

const CHROMIUM = findChromium();

test('the page in a browser', { skip: CHROMIUM === null && 'no chromium on PATH (set IPDEX_CHROMIUM)' }, async (t) => {
  const { chromium } = require('playwright-core');
  const reader = new ipdex.NativeReader(mapDatabase());
  const server = createServer({ reader, ui: true });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  // The browser is the system's, not under test: under test:asan it must not inherit the
  // preloaded sanitizer runtime, with which its launcher script fails and it never starts.
  const { LD_PRELOAD, ...env } = process.env;
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'], env });
  t.after(async () => {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
    reader.close();
  });

  // A page that records its console errors, failures and every request it makes.
  async function open(options = {}, query = '') {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    const seen = { errors: [], requests: [] };
    page.on('console', (message) => message.type() === 'error' && seen.errors.push(message.text()));
    page.on('pageerror', (error) => seen.errors.push(error.message));
    page.on('request', (request) => seen.requests.push(request.url()));
    await page.goto(`${origin}/${query}`);
    await page.waitForLoadState('networkidle');
    return { context, page, seen };
  }

  await t.test('loads without a console error, asks only the service, starts at the caller', async () => {
    const { context, page, seen } = await open();
    assert.deepEqual(seen.errors, []);
    assert.ok(seen.requests.length >= 4, seen.requests.join(' '));
    for (const url of seen.requests) assert.ok(url.startsWith(`${origin}/`), url);
    assert.ok(seen.requests.some((url) => url.startsWith(`${origin}/v1/map.png?`)));
    assert.equal(await page.inputValue('#ip'), '127.0.0.1');
    assert.match(await page.textContent('#record'), /127\.0\.0\.1 in 64\.0\.0\.0\/2 \(prefix length 2\)\s*No record\./);
    assert.match(await page.textContent('#metadata'), /databaseType: "Map-Test"/);
    const policy = (await page.request.get(`${origin}/`)).headers()['content-security-policy'];
    assert.match(policy, /default-src 'none'/);
    await context.close();
  });

  await t.test('typing an address shows its record and network', async () => {
    const { context, page, seen } = await open();
    await page.fill('#ip', '20.1.2.3');
    await page.click('#lookup-form button');
    await page.waitForFunction(() => document.querySelector('#record').textContent.includes('20.1.2.3 in'));
    const text = await page.textContent('#record');
    assert.match(text, /20\.1\.2\.3 in 20\.1\.0\.0\/16 \(prefix length 16\)/);
    assert.match(text, /c: "B"/);
    assert.match(page.url(), /\?.*ip=20\.1\.2\.3/);
    assert.deepEqual(seen.errors, []);
    // The record is a tree that folds.
    await page.click('#record summary');
    assert.equal(await page.isVisible('#record li'), false);
    await context.close();
  });

  // The middle of the pixel of `address` on the 64 x 64 map of the IPv4 space (a /12 a pixel,
  // drawn 512 wide where there is room), in page pixels.
  const SMALL_MAP = '?size=64';
  async function pointOn(page, address) {
    const [x, y] = pointOf(64, address >>> 20);
    const box = await page.locator('#map').boundingBox();
    return [box.x + ((x + 0.5) * box.width) / 64, box.y + ((y + 0.5) * box.height) / 64];
  }
  const ADDRESS_20_5 = ((20 << 24) | (5 << 16)) >>> 0;

  await t.test('a click on the map shows the record of that pixel, at a phone width too', async () => {
    for (const viewport of [{ width: 1280, height: 900 }, { width: 375, height: 740 }]) {
      const { context, page, seen } = await open({ viewport, hasTouch: viewport.width < 400 }, SMALL_MAP);
      const [x, y] = await pointOn(page, ADDRESS_20_5);
      await page.mouse.click(x, y);
      await page.waitForFunction(() => document.querySelector('#record').textContent.includes('pixel'));
      const text = await page.textContent('#record');
      assert.match(text, /pixel 20\.0\.0\.0\/12, its first address: 20\.0\.0\.0 in 20\.0\.0\.0\/16 /, `${viewport.width}`);
      assert.match(text, /c: "A"/);
      assert.equal(await page.inputValue('#ip'), '20.0.0.0');
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `scrolls sideways at ${viewport.width}: ${width}`);
      assert.deepEqual(seen.errors, []);
      await context.close();
    }
  });

  // A form sends the point of a click on the picture as shown; where it is shown whole (a wide
  // window) that is the map's own pixel.
  await t.test('without the page script, the address form and the map still answer', async () => {
    const { context, page, seen } = await open({ javaScriptEnabled: false, viewport: { width: 1280, height: 900 } }, SMALL_MAP);
    await page.fill('#ip', '20.1.2.3');
    await Promise.all([page.waitForNavigation(), page.click('#lookup-form button')]);
    assert.match(await page.textContent('#record'), /20\.1\.2\.3 in 20\.1\.0\.0\/16/);
    const [x, y] = await pointOn(page, ADDRESS_20_5);
    await Promise.all([page.waitForNavigation(), page.mouse.click(x, y)]);
    assert.match(await page.textContent('#record'), /pixel 20\.0\.0\.0\/12, its first address: 20\.0\.0\.0 in 20\.0\.0\.0\/16 /);
    assert.deepEqual(seen.errors, []);
    await context.close();
  });
});
