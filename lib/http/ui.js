'use strict';

// The service's page (`ipdex serve --ui`, createServer({ ui: true })): GET / is one page with an
// address box (the caller's own address at first), the record as a collapsible tree with its
// network, the database's metadata and its map; GET /v1/map.png draws the map off the server's
// thread (map-drawer.js), cached per database and query; GET /ui/record answers the page's
// script (an address, or a pixel of the map) and /ui/app.js and /ui/app.css are the page's own
// files. The page works without its script: the address box and the map are forms that the
// server answers with a new page. Every other request goes on to the lookup handler.

const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const { PNG } = require('pngjs');

const { mapOptions, pixelBlock, PALETTE } = require('../map/index.js');
const { parseCidr, cidrText } = require('../map/cidr.js');
const { clientAddress } = require('./proxies.js');
const { internals } = require('./handler.js');
const { MapDrawer, UiError } = require('./map-drawer.js');
const { DEFAULT_REQUEST_TIMEOUT } = require('./server.js');

const ASSETS = path.join(__dirname, 'ui');
const PAGE = fs.readFileSync(path.join(ASSETS, 'index.html'), 'utf8');
// The legend's swatches by class, since the policy allows no style attribute.
const SWATCHES = PALETTE.map((colour, i) => `.swatch.c${i} { background: ${colour}; }`).join('\n');

// A 16 x 16 icon: the curve's first quarter in the palette's colours.
function icon() {
  const png = new PNG({ width: 16, height: 16 });
  for (let i = 0; i < 256; i++) {
    const colour = PALETTE[(Math.floor(i / 16) + (i % 16 >> 2)) % 4];
    for (let c = 0; c < 3; c++) png.data[4 * i + c] = parseInt(colour.slice(1 + 2 * c, 3 + 2 * c), 16);
    png.data[4 * i + 3] = 255;
  }
  return PNG.sync.write(png);
}

const STATIC = {
  '/ui/app.js': ['text/javascript; charset=utf-8', fs.readFileSync(path.join(ASSETS, 'app.js'))],
  '/ui/app.css': ['text/css; charset=utf-8', Buffer.from(`${fs.readFileSync(path.join(ASSETS, 'app.css'), 'utf8')}${SWATCHES}\n`)],
  '/ui/icon.png': ['image/png', icon()],
};
// Nothing but this service: scripts, styles, pictures, requests and forms all stay here.
const POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; " +
  "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
const DEFAULT_SIZE = 512;
// The map's width on the page, whatever its size.
const DISPLAY = 512;
const MAX_SIZE = 1024;
const CACHED_MAPS = 16;
const LEGEND_ROWS = 10;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function leafText(value) {
  if (typeof value === 'bigint') return value.toString();
  if (Buffer.isBuffer(value)) return value.toString('base64');
  return JSON.stringify(value);
}

// A value as nested <details>: maps and arrays open, one line per leaf.
function treeHtml(value, label = null) {
  const name = label === null ? '' : `<span class="key">${escapeHtml(label)}</span>`;
  if (value !== null && typeof value === 'object' && !Buffer.isBuffer(value)) {
    const entries = Array.isArray(value) ? value.map((item, i) => [String(i), item]) : Object.entries(value);
    const inner = entries.map(([key, item]) => `<li>${treeHtml(item, key)}</li>`).join('');
    const size = Array.isArray(value) ? `[${entries.length}]` : `{${entries.length}}`;
    return `<details open><summary>${name} <span class="size">${size}</span></summary><ul>${inner}</ul></details>`;
  }
  return `${name}${name === '' ? '' : ': '}<span class="leaf">${escapeHtml(leafText(value))}</span>`;
}

function wholeNumber(text, name, fallback, max) {
  if (text === null || text === '') return fallback;
  if (!/^\d+$/.test(text) || Number(text) > max) throw new UiError(400, `${name} must be a whole number up to ${max}`);
  return Number(text);
}

// "a.b.0" -> ['a', 'b', 0], "" -> null (no path).
function pathOf(text) {
  if (text === null || text === '') return null;
  return text.split('.').map((step) => (/^-?\d+$/.test(step) ? Number(step) : step));
}

function mapQuery(params) {
  return {
    block: params.get('block') || '0.0.0.0/0',
    size: wholeNumber(params.get('size'), 'size', DEFAULT_SIZE, MAX_SIZE),
    path: params.get('path') ?? '',
  };
}

// `handler`: a createHandler of `reader`, whose metrics, URL limit and trusted proxies the page
// shares; `requestTimeout`: the longest a request waits for its map; `mapGate`: see map-worker.js.
function createUi(handler, reader, { requestTimeout, mapGate } = {}) {
  const { metrics, maxUrl, proxies } = internals.get(handler);
  // Maps by query: { serial, result, png }, the least recently asked first.
  const maps = new Map();
  const keep = (key, entry) => {
    maps.delete(key);
    if (maps.size >= CACHED_MAPS) maps.delete(maps.keys().next().value);
    maps.set(key, entry);
    return entry;
  };
  const drawer = new MapDrawer({
    timeoutMs: requestTimeout ?? DEFAULT_REQUEST_TIMEOUT,
    currentSerial: () => {
      if (reader.closed) throw new UiError(503, 'no database is open');
      return reader.shareDatabase();
    },
    keep: (key, { map, png }) => keep(key, { serial: map.serial, result: map, png }),
    legendRows: LEGEND_ROWS,
    gate: mapGate ?? null,
  });

  function send(req, res, started, route, status, type, body, headers = []) {
    // The client went away while its answer was made.
    if (res.headersSent || res.destroyed) return;
    res.writeHead(status, ['content-type', type, 'content-length', body.length, 'content-security-policy', POLICY,
      'x-content-type-options', 'nosniff', ...headers]);
    res.end(req.method === 'HEAD' ? undefined : body);
    metrics.request(route, req.method, status, (performance.now() - started) / 1000);
  }

  function sendError(req, res, started, route, error) {
    const status = error instanceof UiError ? error.status : error?.code === 'InvalidArg' ? 400 : 500;
    const message = error instanceof UiError || status === 400 ? error.message : 'internal error';
    const headers = error instanceof UiError ? error.headers : [];
    send(req, res, started, route, status, 'application/json; charset=utf-8', Buffer.from(`${JSON.stringify({ error: message })}\n`), headers);
  }

  // The map of a query for the open database, drawn once per database (the serial its reader
  // shares it under) and query. What is kept of a map is its PNG and what the page shows.
  async function mapOf(query, res) {
    if (reader.closed) throw new UiError(503, 'no database is open');
    const key = `${query.block}\n${query.size}\n${query.path}`;
    const serial = reader.shareDatabase();
    const entry = maps.get(key);
    if (entry !== undefined && entry.serial === serial) return keep(key, entry);
    const options = { block: query.block, size: query.size, path: pathOf(query.path) };
    // A query the database cannot be drawn for is refused before it waits.
    mapOptions(reader, options);
    return drawer.draw(key, serial, options, res);
  }

  // What the page shows of an address: its network and record (the record's JSON text, which
  // only /ui/record answers with, is its caller's to read).
  function recordOf(ip) {
    if (reader.closed) throw new UiError(503, 'no database is open');
    let found;
    try {
      found = reader.getWithPrefixLength(ip);
    } catch (error) {
      throw new UiError(error.code === 'InvalidArg' ? 400 : 500, error.code === 'InvalidArg' ? error.message : 'the record could not be read');
    }
    const [record, prefixLength] = found;
    const network = cidrText(parseCidr(`${ip}/${prefixLength}`) ?? parseCidr(ip));
    return { ip, network, prefixLength, record };
  }

  // The address a click on the map stands for: the first of its pixel's block.
  async function pixelOf(query, x, y, res) {
    const { result } = await mapOf(query, res);
    if (!(x < result.side && y < result.side)) throw new UiError(400, 'the point lies outside the map');
    const range = pixelBlock(result, x, y);
    return { range, ip: range.slice(0, range.indexOf('/')) };
  }

  function legendHtml(result) {
    const rows = [];
    if (result.path === null) {
      rows.push(['covered', `${(100 * result.assigned.share).toFixed(2)}%`, 'with a record (blue: large networks, yellow: small)']);
    } else {
      for (const entry of result.values.slice(0, LEGEND_ROWS)) {
        rows.push([`c${PALETTE.indexOf(entry.colour)}`, `${(100 * entry.share).toFixed(2)}%`, entry.json]);
      }
    }
    rows.push(['empty', `${(100 * (1 - result.assigned.share)).toFixed(2)}%`, 'no record (reserved blocks hatched)']);
    return rows
      .map(([swatch, share, label]) => `<li><span class="swatch ${swatch}"></span><span class="share">${share}</span> ${escapeHtml(label)}</li>`)
      .join('');
  }

  async function page(req, res, params) {
    let query;
    try {
      query = mapQuery(params);
    } catch (error) {
      query = { block: params.get('block') || '0.0.0.0/0', size: DEFAULT_SIZE, path: params.get('path') ?? '' };
    }
    const clicked = params.get('map.x') !== null && params.get('map.y') !== null;
    let ip = params.get('ip') || clientAddress(req, proxies);
    let range = null;
    if (clicked) {
      try {
        // The point on the picture as shown, DISPLAY pixels a side where the window is wide enough.
        const scale = query.size / DISPLAY;
        const x = Math.floor(wholeNumber(params.get('map.x'), 'x', 0, DISPLAY) * scale);
        const y = Math.floor(wholeNumber(params.get('map.y'), 'y', 0, DISPLAY) * scale);
        ({ range, ip } = await pixelOf(query, x, y, res));
      } catch (error) {
        if (!(error instanceof UiError || error?.code === 'InvalidArg')) throw error;
      }
    }
    let recordPart;
    try {
      const found = recordOf(ip);
      recordPart =
        `<p class="network">${range === null ? '' : `pixel ${escapeHtml(range)}, its first address: `}` +
        `<b>${escapeHtml(found.ip)}</b> in <b>${escapeHtml(found.network)}</b> (prefix length ${found.prefixLength})</p>` +
        (found.record === null ? '<p>No record.</p>' : treeHtml(found.record));
    } catch (error) {
      if (!(error instanceof UiError) || error.status !== 400) throw error;
      recordPart = `<p class="error">${escapeHtml(error.message)}</p>`;
    }
    let mapImage;
    let legend = '';
    try {
      const { result } = await mapOf(query, res);
      const mapUrl = `/v1/map.png?${new URLSearchParams({ block: query.block, size: String(query.size), path: query.path })}`;
      mapImage =
        `<input id="map" type="image" name="map" src="${escapeHtml(mapUrl)}" alt="The map of ${escapeHtml(query.block)}" ` +
        `width="${DISPLAY}" height="${DISPLAY}" data-side="${result.side}" data-block="${escapeHtml(query.block)}" data-path="${escapeHtml(query.path)}">`;
      legend = legendHtml(result);
    } catch (error) {
      if (!(error instanceof UiError || error?.code === 'InvalidArg')) throw error;
      mapImage = `<p class="error">${escapeHtml(error.message)}</p>`;
    }
    // Closed while the map was drawn.
    if (reader.closed) throw new UiError(503, 'no database is open');
    const fill = {
      ip: escapeHtml(ip),
      record: recordPart,
      metadata: treeHtml(reader.metadata()),
      block: escapeHtml(query.block),
      size: String(query.size),
      path: escapeHtml(query.path),
      mapImage,
      legend,
      type: escapeHtml(reader.metadata().databaseType),
    };
    return Buffer.from(PAGE.replace(/\{\{(\w+)\}\}/g, (_, name) => fill[name]));
  }

  function answer(req, res, started, route, produce) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      send(req, res, started, route, 405, 'application/json; charset=utf-8', Buffer.from('{"error":"only GET and HEAD are allowed here"}\n'), ['allow', 'GET, HEAD']);
      return;
    }
    Promise.resolve()
      .then(produce)
      .then(
        ([type, body]) => send(req, res, started, route, 200, type, body),
        (error) => sendError(req, res, started, route, error),
      );
  }

  function ui(req, res) {
    const started = performance.now();
    const url = req.url;
    const mark = url.indexOf('?');
    const pathname = mark === -1 ? url : url.slice(0, mark);
    const params = new URLSearchParams(mark === -1 ? '' : url.slice(mark + 1));
    if (url.length > maxUrl) {
      handler(req, res);
      return;
    }
    if (pathname === '/') {
      answer(req, res, started, '/', async () => ['text/html; charset=utf-8', await page(req, res, params)]);
    } else if (pathname === '/v1/map.png') {
      answer(req, res, started, '/v1/map.png', async () => ['image/png', (await mapOf(mapQuery(params), res)).png]);
    } else if (pathname === '/ui/record') {
      answer(req, res, started, '/ui/record', async () => {
        let range = null;
        let ip = params.get('ip') || clientAddress(req, proxies);
        if (params.get('x') !== null) {
          const [x, y] = [wholeNumber(params.get('x'), 'x', 0, MAX_SIZE), wholeNumber(params.get('y'), 'y', 0, MAX_SIZE)];
          ({ range, ip } = await pixelOf(mapQuery(params), x, y, res));
        }
        const found = recordOf(ip);
        const json = reader.getJson(ip) ?? 'null';
        const text = `{"ip":${JSON.stringify(found.ip)},"network":${JSON.stringify(found.network)},"prefixLength":${found.prefixLength},"range":${JSON.stringify(range)},"record":${json}}\n`;
        return ['application/json; charset=utf-8', Buffer.from(text)];
      });
    } else if (Object.hasOwn(STATIC, pathname)) {
      answer(req, res, started, pathname, () => STATIC[pathname]);
    } else {
      handler(req, res);
    }
  }

  // Ends the thread that draws the maps (the server closes).
  ui.close = () => drawer.close();
  // Maps drawn so far, requests waiting for one, and maps waiting their turn.
  Object.defineProperty(ui, 'mapsDrawn', { get: () => drawer.drawn });
  Object.defineProperty(ui, 'mapsWaiting', { get: () => drawer.waiting });
  Object.defineProperty(ui, 'mapsQueued', { get: () => drawer.queue.length });
  return ui;
}

module.exports = { createUi, POLICY, treeHtml };
