'use strict';

// Writes (once, then reuses) the default bench database: 500,000 networks laid out as in
// city-db.js (runs of neighbouring networks sharing a record), whose records vary in structure
// as those of a real city-level database do. One such database of 3.48 million networks has
// about 6,250 distinct record structures (see structures.js), 776 of which cover 90% of its
// networks, and about 150 distinct map key sets. This one has the same counts at its own scale:
// 6,250 structures, ranked by a Zipf-like law whose exponent is chosen so that the 776 most
// common take 90% of the runs of networks, and about 150 key sets. The structures come from
// drawing records part by part: names maps in 1 to 8 languages (English nearly always, many
// with only a few), 0 to 2 subdivisions, city, postal code or subdivisions often absent,
// country-only records, location with or without time zone or metro code, a represented
// country or traits now and then, European Union members flagged in their country maps; the
// structures are ranked in the order they were first drawn, so the likeliest mixes come first.
// A walk of the written file reports 770,000 networks (larger networks split around smaller
// ones), 6,041 structures among them (some wholly covered by more specific networks), 743 of
// which cover 90%, and 152 key sets.

const path = require('node:path');
const { uint16 } = require('../test/helpers/mmdb-writer');
const { mulberry32 } = require('../test/helpers/random');
const {
  writeCached,
  makeNetworks,
  makePlaces,
  names,
  word,
  location,
  postal,
  subdivision,
  LANGUAGES,
  CACHE_DIR,
  SAME_AS_PREVIOUS,
} = require('./city-db');
const { structureOf } = require('./structures');

const DEFAULT_FILE = path.join(CACHE_DIR, 'varied-city-500k.mmdb');
const STRUCTURES = 6250;
const HEAD = 776;
const HEAD_SHARE = 0.9;
const LANGUAGE_SETS = 100;

// How often a name map that is neither English-only nor complete carries each other language.
const POPULARITY = { de: 0.55, es: 0.45, fr: 0.5, ja: 0.4, 'pt-BR': 0.35, ru: 0.6, 'zh-CN': 0.35 };
// Country names are complete but for a few countries, which lack the same languages.
const PARTIAL_COUNTRY_NAMES = [
  ['de', 'en', 'es', 'fr', 'ja', 'ru', 'zh-CN'],
  ['de', 'en', 'es', 'fr', 'pt-BR', 'ru'],
  ['de', 'en', 'es', 'fr'],
];

function pick(rand, list) {
  return list[Math.floor(rand() * list.length)];
}

// Languages in the order of LANGUAGES, so that equal sets are equal key sequences.
function drawLanguages(rand) {
  const set = LANGUAGES.filter((language) => (language === 'en' ? rand() >= 0.02 : rand() < POPULARITY[language]));
  return set.length > 0 ? set : ['en'];
}

// The language sets that name maps other than English-only or complete ones take, the most
// common first: real databases have a limited number of them, which bounds their key sets.
function makeLanguageSets(rand) {
  const sets = new Map();
  while (sets.size < LANGUAGE_SETS) {
    const set = drawLanguages(rand);
    sets.set(set.join(), set);
  }
  return [...sets.values()];
}

function languageSet(rand, { languageSets }, onlyEnglish, complete) {
  const x = rand();
  if (x < onlyEnglish) return ['en'];
  if (x < onlyEnglish + complete) return LANGUAGES;
  return languageSets[Math.floor(languageSets.length * rand() ** 2)];
}

function only(object, keys) {
  return Object.fromEntries(keys.filter((key) => key in object).map((key) => [key, object[key]]));
}

// Countries grouped by what makes their maps differ: membership of the European Union and the
// languages of their names.
function makeCountries(rand) {
  const { continents, countries } = makePlaces(rand);
  const byKind = new Map();
  const kinds = countries.map((country, i) => {
    const member = i % 7 === 3;
    const languages = rand() < 0.85 ? LANGUAGES : pick(rand, PARTIAL_COUNTRY_NAMES);
    const kind = `${member ? 'EU ' : ''}${languages.join(',')}`;
    const entry = {
      geoname_id: country.geoname_id,
      ...(member ? { is_in_european_union: true } : {}),
      iso_code: country.iso_code,
      names: only(country.names, languages),
    };
    if (!byKind.has(kind)) byKind.set(kind, []);
    byKind.get(kind).push(entry);
    return kind;
  });
  return { continents, byKind, kinds, languageSets: makeLanguageSets(rand) };
}

// The parts a record has, drawn with the frequencies of real city databases.
function drawTemplate(rand, places) {
  const { kinds } = places;
  const x = rand();
  const template = {
    kind: x < 0.82 ? 'city' : x < 0.985 ? 'country' : 'registered',
    country: pick(rand, kinds),
    registered: rand() < 0.9 ? null : pick(rand, kinds),
    continent: true,
    city: null,
    subdivisions: [],
    postal: false,
    location: null,
    represented: rand() < 0.015 ? pick(rand, kinds) : null,
    traits: rand() < 0.02 ? 'is_anycast' : rand() < 0.008 ? 'is_satellite_provider' : null,
  };
  if (template.kind === 'city') {
    template.city = rand() < 0.85 ? languageSet(rand, places, 0.3, 0.12) : null;
    const y = rand();
    const subdivisions = y < 0.3 ? 0 : y < 0.9 ? 1 : 2;
    for (let i = 0; i < subdivisions; i++) {
      template.subdivisions.push({ languages: languageSet(rand, places, 0.35, 0.2), iso: rand() < 0.95 });
    }
    template.postal = rand() < (template.city ? 0.6 : 0.15);
    const z = rand();
    template.location = z < 0.82 ? 'time zone' : z < 0.88 ? 'metro code' : 'plain';
  } else if (template.kind === 'country') {
    template.location = rand() < 0.6 ? (rand() < 0.5 ? 'time zone' : 'plain') : null;
  } else {
    template.continent = rand() < 0.5;
  }
  return template;
}

// A record of the template, its keys in the sorted order the maps of real databases have.
function makeRecord(rand, template, { continents, byKind }, serial) {
  const record = {};
  const country = pick(rand, byKind.get(template.country));
  if (template.city) {
    record.city = { geoname_id: 2000000 + serial, names: names(rand, word(rand, 4, 14), template.city) };
  }
  if (template.continent) record.continent = pick(rand, continents);
  if (template.kind !== 'registered') record.country = country;
  if (template.location) {
    const { accuracy_radius, latitude, longitude, time_zone } = location(rand);
    record.location = { accuracy_radius, latitude, longitude };
    if (template.location === 'metro code') record.location.metro_code = uint16(500 + Math.floor(rand() * 400));
    if (template.location !== 'plain') record.location.time_zone = time_zone;
  }
  if (template.postal) record.postal = postal(rand);
  record.registered_country = template.registered ? pick(rand, byKind.get(template.registered)) : country;
  if (template.represented) {
    record.represented_country = { ...pick(rand, byKind.get(template.represented)), type: 'military' };
  }
  if (template.subdivisions.length > 0) {
    record.subdivisions = template.subdivisions.map(({ languages, iso }) => {
      const entry = subdivision(rand, languages);
      return iso ? entry : only(entry, ['geoname_id', 'names']);
    });
  }
  if (template.traits) record.traits = { [template.traits]: true };
  return record;
}

// Weights of ranks 1..count under a Zipf law of the given exponent, summing to 1.
function zipf(count, exponent) {
  const weights = Array.from({ length: count }, (_, i) => (i + 1) ** -exponent);
  const total = weights.reduce((a, b) => a + b, 0);
  return weights.map((w) => w / total);
}

// Runs per structure, every structure at least one, with the exponent found by bisection that
// gives the HEAD most common structures HEAD_SHARE of the runs.
function runQuotas(runs) {
  const quotas = (exponent) => zipf(STRUCTURES, exponent).map((w) => Math.max(1, Math.round(w * runs)));
  const headShare = (q) => q.slice(0, HEAD).reduce((a, b) => a + b, 0) / q.reduce((a, b) => a + b, 0);
  let low = 0.5;
  let high = 3;
  for (let i = 0; i < 40; i++) {
    const middle = (low + high) / 2;
    if (headShare(quotas(middle)) < HEAD_SHARE) low = middle;
    else high = middle;
  }
  return { exponent: high, quotas: quotas(high) };
}

function shuffle(rand, list) {
  for (let i = list.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    [list[i], list[j]] = [list[j], list[i]];
  }
  return list;
}

function makeVariedNetworks(networks, records) {
  const rand = mulberry32(20261224);
  const places = makeCountries(rand);
  const recordsOf = [];
  const seen = new Set();
  let serial = 0;
  for (let tries = 0; recordsOf.length < STRUCTURES; tries++) {
    if (tries > STRUCTURES * 1000) throw new Error('too few distinct record structures drawn');
    const template = drawTemplate(rand, places);
    const record = makeRecord(rand, template, places, serial);
    const structure = structureOf(record);
    if (seen.has(structure)) continue;
    seen.add(structure);
    serial++;
    recordsOf.push({ template, list: [record] });
  }
  const { quotas, exponent } = runQuotas(networks * (1 - SAME_AS_PREVIOUS));
  // Records per structure in proportion to its runs, every structure at least one.
  zipf(STRUCTURES, exponent).forEach((weight, rank) => {
    const { template, list } = recordsOf[rank];
    for (let n = Math.round(weight * records); list.length < n; ) list.push(makeRecord(rand, template, places, serial++));
  });
  const runs = shuffle(rand, quotas.flatMap((quota, rank) => Array(quota).fill(rank)));
  let next = 0;
  return makeNetworks(rand, networks, (r) => pick(r, recordsOf[runs[next++ % runs.length]].list));
}

function ensureVariedCityDatabase({ file = DEFAULT_FILE, networks = 500000, records = 24000, log = () => {} } = {}) {
  return writeCached(file, 'ipdex-Bench-Varied-City', log, () => makeVariedNetworks(networks, records));
}

module.exports = { ensureVariedCityDatabase };
