'use strict';

// Writes (once, then reuses) the uniform city-level benchmark database with the project's test
// writer: about 500,000 networks over IPv4 and IPv6, a few thousand distinct records shaped like
// a city database (continent, country, registered country, subdivisions, city, location, postal,
// each name map in 8 languages), shared between networks and deduplicated through pointers.
// Every record has the same structure, so the record builders' caches always hit.
// As in real city databases, neighbouring networks often have the same record: in address
// order, each network keeps its predecessor's record with probability SAME_AS_PREVIOUS (runs of
// four networks on average), else it takes one drawn at random.

const fs = require('node:fs');
const path = require('node:path');
const { writeDatabase, uint16, uint32, double } = require('../test/helpers/mmdb-writer');
const { mulberry32 } = require('../test/helpers/random');

const LANGUAGES = ['de', 'en', 'es', 'fr', 'ja', 'pt-BR', 'ru', 'zh-CN'];
const CACHE_DIR = path.join(__dirname, '.cache');
const DEFAULT_FILE = path.join(CACHE_DIR, 'city-500k-runs.mmdb');
const SAME_AS_PREVIOUS = 0.75;

function word(rand, min, max) {
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  const length = min + Math.floor(rand() * (max - min + 1));
  let text = '';
  for (let i = 0; i < length; i++) text += letters[Math.floor(rand() * 26)];
  return text[0].toUpperCase() + text.slice(1);
}

function names(rand, base, languages = LANGUAGES) {
  const result = {};
  for (const language of languages) {
    // Some languages carry non-ASCII names, as real databases do.
    if (language === 'ja') result[language] = `${base}市`;
    else if (language === 'ru') result[language] = `Город ${base}`;
    else if (language === 'zh-CN') result[language] = `${base}城`;
    else result[language] = rand() < 0.2 ? `${base} (${language})` : base;
  }
  return result;
}

// The 7 continents and 200 countries that records share, names in every language.
function makePlaces(rand) {
  const continents = Array.from({ length: 7 }, (_, i) => ({
    code: ['AF', 'AN', 'AS', 'EU', 'NA', 'OC', 'SA'][i],
    geoname_id: uint32(6255146 + i),
    names: names(rand, word(rand, 4, 10)),
  }));
  const countries = Array.from({ length: 200 }, (_, i) => ({
    geoname_id: uint32(1000000 + i * 7919),
    iso_code: String.fromCharCode(65 + (i % 26)) + String.fromCharCode(65 + Math.floor(i / 26)),
    names: names(rand, word(rand, 4, 12)),
  }));
  return { continents, countries };
}

function location(rand) {
  return {
    accuracy_radius: uint16(1 + Math.floor(rand() * 1000)),
    latitude: double(Math.round((rand() * 180 - 90) * 10000) / 10000),
    longitude: double(Math.round((rand() * 360 - 180) * 10000) / 10000),
    time_zone: `${word(rand, 4, 8)}/${word(rand, 4, 10)}`,
  };
}

function subdivision(rand, languages) {
  return {
    geoname_id: uint32(3000000 + Math.floor(rand() * 50000)),
    iso_code: word(rand, 2, 3).toUpperCase(),
    names: names(rand, word(rand, 5, 12), languages),
  };
}

function postal(rand) {
  return { code: String(10000 + Math.floor(rand() * 89999)) };
}

function makeRecords(rand, count) {
  const { continents, countries } = makePlaces(rand);
  const records = [];
  for (let i = 0; i < count; i++) {
    const country = countries[Math.floor(rand() * countries.length)];
    const registered = rand() < 0.9 ? country : countries[Math.floor(rand() * countries.length)];
    const cityName = word(rand, 4, 14);
    records.push({
      city: { geoname_id: uint32(2000000 + i), names: names(rand, cityName) },
      continent: continents[Math.floor(rand() * continents.length)],
      country,
      location: location(rand),
      postal: postal(rand),
      registered_country: registered,
      subdivisions: [subdivision(rand)],
    });
  }
  return records;
}

// `count` networks (seven tenths IPv4), each given a record by `pick(rand)` in runs.
function makeNetworks(rand, count, pick) {
  const networks = [];
  const seen = new Set();
  const ipv4Count = Math.floor(count * 0.7);
  while (networks.length < ipv4Count) {
    const prefix = 16 + Math.floor(rand() * 13); // /16 to /28
    const address = (Math.floor(rand() * 0xdf000000) + 0x01000000) >>> 0;
    const masked = (prefix === 32 ? address : address & ~((1 << (32 - prefix)) - 1)) >>> 0;
    const text = `${masked >>> 24}.${(masked >>> 16) & 255}.${(masked >>> 8) & 255}.${masked & 255}/${prefix}`;
    if (seen.has(text)) continue;
    seen.add(text);
    networks.push([text, null, [0, masked, 0, 0]]);
  }
  while (networks.length < count) {
    const prefix = 32 + Math.floor(rand() * 17); // /32 to /48 under 2001::/16 .. 2a0f::/16
    const groups = [0x2001 + Math.floor(rand() * 0x0a0e), Math.floor(rand() * 0x10000), Math.floor(rand() * 0x10000)];
    if (prefix <= 32) groups[2] = 0;
    else groups[2] &= ~((1 << (48 - prefix)) - 1) & 0xffff;
    const text = `${groups.map((g) => g.toString(16)).join(':')}::/${prefix}`;
    if (seen.has(text)) continue;
    seen.add(text);
    networks.push([text, null, [1, ...groups]]);
  }
  assignRecords(rand, networks, pick);
  return networks.map(([text, record]) => [text, record]);
}

// Gives each network its record, walking the networks in address order (IPv4 first, as a walk
// of the database reports them), in runs of the same record.
function assignRecords(rand, networks, pick) {
  const order = [...networks].sort((a, b) => {
    for (let i = 0; i < 4; i++) if (a[2][i] !== b[2][i]) return a[2][i] - b[2][i];
    return 0;
  });
  let previous = null;
  for (const network of order) {
    if (previous === null || rand() >= SAME_AS_PREVIOUS) previous = pick(rand);
    network[1] = previous;
  }
}

// Writes the database `networks()` gives (a list for the writer), unless `file` exists; a file
// half written by an interrupted run never takes the name.
function writeCached(file, databaseType, log, networks) {
  if (fs.existsSync(file)) return file;
  const started = process.hrtime.bigint();
  const list = networks();
  const db = writeDatabase({
    ipVersion: 6,
    recordSize: 28,
    networks: list,
    sharePointers: true,
    metadata: { database_type: databaseType, languages: LANGUAGES },
  });
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(`${file}.tmp`, db.buffer);
  fs.renameSync(`${file}.tmp`, file);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  log(`wrote ${file} (${(db.buffer.length / 1e6).toFixed(1)} MB, ${list.length} networks) in ${seconds.toFixed(1)} s`);
  return file;
}

function ensureCityDatabase({ file = DEFAULT_FILE, networks = 500000, records = 5000, log = () => {} } = {}) {
  return writeCached(file, 'ipdex-Bench-City', log, () => {
    const rand = mulberry32(20261222);
    const recordList = makeRecords(rand, records);
    return makeNetworks(rand, networks, (r) => recordList[Math.floor(r() * recordList.length)]);
  });
}

module.exports = { ensureCityDatabase, CACHE_DIR };
