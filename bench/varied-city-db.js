'use strict';

// Writes (once, then reuses) the bench's nested city database, with the project's writer: at its
// default size of 3.48 million networks, a database whose counts follow those of a real
// city-level database (city-profile.json): 540,000 distinct records, how many networks share
// each, the distinct values of each key path, the names each language has, the share of
// non-ASCII strings and their lengths. How it is drawn:
// - 250 countries in 7 continents (names in all 8 languages; 27 in the European Union, which
//   take 45% of the records; the first, with metro codes, 23%), 403 time zones, about 3,000
//   subdivisions with 1,400 below them, 120,000 cities (15,000 of them named like another);
// - records per city by a Zipf-like law; a record is a city with one of its points (latitude
//   and longitude), an accuracy radius and one of its postal codes, distinct from the city's
//   other records; translations of a city's or subdivision's name go to as many as the profile
//   has of each language, drawn with a weight on the places' records so that the share of
//   records holding each language is the profile's too;
// - 9,200 records without a city (country, region, continent and bare records), a few with a
//   represented country or traits;
// - the networks (three tenths IPv6, none overlapping, so that a walk reports as many as were
//   written) cut by random splits out of the allocated address space; each record takes a
//   number of them drawn from the profile's distribution, in runs of neighbours.
// Every draw is seeded: the same parameters write the same file. `networks` scales every
// count but those of countries, subdivisions and time zones (for a small copy).

const fs = require('node:fs');
const path = require('node:path');
const { createWriter } = require('../writer.js');
const { mulberry32 } = require('../test/helpers/random');
const { CACHE_DIR } = require('./city-db');

const LANGUAGES = ['de', 'en', 'es', 'fr', 'ja', 'pt-BR', 'ru', 'zh-CN'];
// Bump when the drawing changes, so that the cached file is written anew.
const GENERATION = 1;
const PROFILE_NETWORKS = 3482525;
const DEFAULT_FILE = path.join(CACHE_DIR, `nested-city-${GENERATION}-${PROFILE_NETWORKS}.mmdb`);

// Targets of the profile, at its scale (3,482,525 networks).
const CITY_RECORDS = 530593;
const CITIES = 119548;
const CITY_EN_NAMES = 104314;
// Records without a city: with subdivisions but no city, country-level, continent-level, bare.
const REGION_RECORDS = 2266;
const COUNTRY_RECORDS = 6551;
const CONTINENT_RECORDS = 308;
const BARE_RECORDS = 72;
const CITY_RECORDS_WITHOUT_POSTAL = 19425;
const RECORDS_WITHOUT_REGISTERED = 1689;
const REPRESENTED_RECORDS = 98;
// Distinct values of each language, and the share of the holders' records that have it.
const CITY_LANGUAGES = {
  de: [10137, 0.341],
  es: [5402, 0.247],
  fr: [11695, 0.329],
  ja: [10802, 0.383],
  'pt-BR': [8417, 0.277],
  ru: [24467, 0.509],
  'zh-CN': [18981, 0.362],
};
const SUBDIVISION_LANGUAGES = {
  de: [956, 0.566],
  es: [972, 0.649],
  fr: [1678, 0.814],
  ja: [806, 0.528],
  'pt-BR': [573, 0.452],
  ru: [1037, 0.555],
  'zh-CN': [550, 0.386],
};
// Networks per record: [low, high, records] of the profile's distribution.
const SHARING = [
  [1, 1, 258745],
  [2, 2, 87814],
  [3, 4, 75718],
  [5, 16, 89736],
  [17, 256, 27051],
  [257, 20000, 726],
];
const RADII = [
  [1, 0.02],
  [5, 0.1],
  [10, 0.15],
  [20, 0.2],
  [50, 0.2],
  [100, 0.15],
  [200, 0.1],
  [500, 0.05],
  [1000, 0.03],
];
const TIME_ZONE_REGIONS = { AF: 'Africa', AN: 'Antarctica', AS: 'Asia', EU: 'Europe', NA: 'America', OC: 'Pacific', SA: 'America' };

function pick(rand, list) {
  return list[Math.floor(rand() * list.length)];
}

function weighted(rand, pairs) {
  let x = rand();
  for (const [value, weight] of pairs) {
    x -= weight;
    if (x < 0) return value;
  }
  return pairs[pairs.length - 1][0];
}

// An index into cumulative weights.
function drawIndex(rand, cumulative) {
  const x = rand() * cumulative[cumulative.length - 1];
  let low = 0;
  let high = cumulative.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (cumulative[middle] > x) high = middle;
    else low = middle + 1;
  }
  return low;
}

function cumulate(weights) {
  let sum = 0;
  return weights.map((w) => (sum += w));
}

function hashText(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return h >>> 0;
}

const LETTERS = 'abcdefghijklmnopqrstuvwxyz';
const VOWELS = 'aeiouy';
// Accented letters each Latin-script language puts in its names now and then.
const ACCENTS = {
  en: ['é', 0.02],
  de: ['äöüß', 0.2],
  es: ['áéíóñú', 0.2],
  fr: ['éèêçàô', 0.25],
  'pt-BR': ['ãõáéçô', 0.22],
};

function word(rand, length) {
  let text = '';
  for (let i = 0; i < length; i++) text += i % 2 ? pick(rand, VOWELS) : pick(rand, LETTERS);
  return text[0].toUpperCase() + text.slice(1);
}

// An English place name: one word mostly, sometimes two or three, rarely a long one.
function placeName(rand) {
  const x = rand();
  const words = x < 0.8 ? 1 : x < 0.97 ? 2 : x < 0.99995 ? 3 : 8;
  const parts = [];
  for (let i = 0; i < words; i++) parts.push(word(rand, 3 + Math.floor(rand() * 5) + Math.floor(rand() * 3.5)));
  return parts.join(' ');
}

function accented(rand, text, letters) {
  const at = 1 + Math.floor(rand() * (text.length - 1));
  return text.slice(0, at) + pick(rand, letters) + text.slice(at + 1);
}

function codePoints(rand, count, first, size) {
  let text = '';
  for (let i = 0; i < count; i++) text += String.fromCodePoint(first + Math.floor(rand() * size));
  return text;
}

// The name in a language, the same for the same English name (as translations are).
function translate(english, language) {
  const rand = mulberry32(hashText(`${language}:${english}`));
  const length = english.length;
  let text;
  if (language === 'ja') text = codePoints(rand, Math.max(2, Math.round(length * 0.55 + rand() * 2)), 0x30a1, 0x55);
  else if (language === 'zh-CN') text = codePoints(rand, Math.max(2, Math.round(length * 0.3 + rand() * 1.5)), 0x4e00, 0x5000);
  else if (language === 'ru') text = codePoints(rand, 1, 0x410, 32) + codePoints(rand, Math.max(2, length + Math.round(rand() * 3) - 1), 0x430, 32);
  else if (language === 'en') return english;
  else {
    text = rand() < 0.3 ? `${english.slice(0, -1)}${pick(rand, ['a', 'e', 'ia', 'en', 'o'])}` : english;
    const [letters, share] = ACCENTS[language];
    if (rand() < share) text = accented(rand, text, letters);
  }
  // The longest names of the profile are 120 bytes.
  while (Buffer.byteLength(text) > 120) text = text.slice(0, -1);
  return text;
}

function names(english, languages) {
  const result = {};
  for (const language of LANGUAGES) if (languages.has(language)) result[language] = translate(english, language);
  return result;
}

const ALL_LANGUAGES = new Set(LANGUAGES);
const ENGLISH = new Set(['en']);

// Of `count` places with `records` each, which get a name in the language: `distinct` of them
// drawn with a weight of records^alpha, alpha found by bisection so that they hold `share` of
// the records (weighted sampling without replacement by the keys log(u) / weight).
function chooseHolders(rand, records, distinct, share) {
  const n = records.length;
  const logs = records.map(() => Math.log(rand()));
  const total = records.reduce((a, b) => a + b, 0);
  const choose = (alpha) => {
    const keys = records.map((r, i) => [logs[i] / r ** alpha, i]);
    keys.sort((a, b) => b[0] - a[0]);
    return keys.slice(0, Math.min(distinct, n)).map(([, i]) => i);
  };
  const shareOf = (chosen) => chosen.reduce((a, i) => a + records[i], 0) / total;
  let low = -2;
  let high = 4;
  for (let i = 0; i < 24; i++) {
    const middle = (low + high) / 2;
    if (shareOf(choose(middle)) < share) low = middle;
    else high = middle;
  }
  return choose((low + high) / 2);
}

function makeWorld(rand, scale) {
  const continents = ['AF', 'AN', 'AS', 'EU', 'NA', 'OC', 'SA'].map((code, i) => {
    const english = placeName(rand);
    return { code, geoname_id: 6255146 + i, names: names(english, ALL_LANGUAGES) };
  });
  // Country shares of the records: the first 23%, the 27 members of the European Union 45%,
  // the rest by a Zipf-like law.
  const members = new Set([1, 3, 4, 6, 8, 10, 12, 14, 17, 19, 22, 25, 29, 33, 37, 42, 47, 54, 61, 69, 79, 89, 99, 114, 129, 149, 169]);
  const zipf = Array.from({ length: 250 }, (_, i) => (i + 1) ** -1.1);
  const sum = (filter) => zipf.reduce((a, w, i) => a + (filter(i) ? w : 0), 0);
  const memberTotal = sum((i) => members.has(i));
  const restTotal = sum((i) => i > 0 && !members.has(i));
  const usedCodes = new Set();
  const countries = zipf.map((w, i) => {
    let iso;
    do iso = (pick(rand, LETTERS) + pick(rand, LETTERS)).toUpperCase();
    while (usedCodes.has(iso));
    usedCodes.add(iso);
    const continent = i === 0 ? continents[4] : members.has(i) ? continents[3] : pick(rand, continents);
    const lat = continent.code === 'EU' ? 40 + rand() * 20 : -40 + rand() * 100;
    const lon = continent.code === 'EU' ? -8 + rand() * 35 : -125 + rand() * 275;
    return {
      weight: i === 0 ? 0.23 : members.has(i) ? (0.45 * w) / memberTotal : (0.32 * w) / restTotal,
      continent,
      map: {
        geoname_id: 100000 + i * 7919,
        ...(members.has(i) ? { is_in_european_union: true } : {}),
        iso_code: iso,
        names: names(placeName(rand), ALL_LANGUAGES),
      },
      center: [lat, lon],
      spread: i === 0 ? 10 : 1 + rand() * 4,
      timeZones: [],
      first: [],
      second: [],
      postal: i === 0 ? 'us' : pick(rand, ['5', '5', '4', '4', '4', 'jp', 'gb', 'ca', '6']),
    };
  });
  // 403 time zones: one a country, the rest to the largest.
  for (let z = 0; z < 403; z++) {
    const country = z < 250 ? countries[z] : z < 275 ? countries[0] : countries[1 + Math.floor(rand() * 39)];
    const region = TIME_ZONE_REGIONS[country.continent.code];
    country.timeZones.push(`${region}/${placeName(rand).replace(/ /g, '_')}`);
  }
  // Subdivisions: about 3,000 first-level ones and 1,400 below them, by country weight; ISO
  // codes from a small space, so that the same code recurs in several countries.
  const codeSpace = [];
  for (const a of LETTERS) for (const b of LETTERS) codeSpace.push((a + b).toUpperCase());
  for (let n = 1; n < 1000; n++) codeSpace.push(String(n).padStart(2, '0'));
  const powers = countries.map((c) => c.weight ** 0.55);
  const powerTotal = powers.reduce((a, b) => a + b, 0);
  const subdivisions = [];
  let serial = 0;
  const subdivisionOf = (country, parent) => {
    const codes = new Set(country.first.concat(country.second).map((s) => s.map.iso_code));
    let iso;
    do iso = pick(rand, codeSpace);
    while (codes.has(iso));
    const entry = {
      country,
      parent,
      english: placeName(rand),
      map: { geoname_id: 3000000 + serial++ * 13, iso_code: iso },
      records: 0,
      timeZone: pick(rand, country.timeZones),
    };
    subdivisions.push(entry);
    return entry;
  };
  countries.forEach((country, i) => {
    const first = Math.max(1, Math.round((3000 * powers[i]) / powerTotal));
    for (let k = 0; k < first; k++) country.first.push(subdivisionOf(country, null));
    const second = Math.round((1389 * powers[i]) / powerTotal);
    for (let k = 0; k < second; k++) country.second.push(subdivisionOf(country, pick(rand, country.first)));
    country.firstCumulative = cumulate(country.first.map((_, k) => (k + 1) ** -0.9));
    country.secondCumulative = cumulate(country.second.map((_, k) => (k + 1) ** -0.9));
  });
  const countryCumulative = cumulate(countries.map((c) => c.weight));
  return { continents, countries, subdivisions, countryCumulative, scale };
}

// Records per city: a Zipf-like law over the cities, at least one each, summing to `total`.
function recordsPerCity(cities, total) {
  const shape = Array.from({ length: cities }, (_, i) => (i + 1) ** -0.85);
  let low = 0;
  let high = total;
  const sum = (a) => shape.reduce((s, w) => s + Math.max(1, Math.round(a * w)), 0);
  for (let i = 0; i < 50; i++) {
    const middle = (low + high) / 2;
    if (sum(middle) < total) low = middle;
    else high = middle;
  }
  return shape.map((w) => Math.max(1, Math.round(high * w)));
}

// Coordinates to a thousandth or a ten-thousandth of a degree, so that places close together
// share some (latitudes more than longitudes, as in the profile).
function roundedPoint(rand, [lat, lon]) {
  const round = (x, fine) => (fine ? Math.round(x * 10000) / 10000 : Math.round(x * 1000) / 1000);
  return [round(lat, rand() < 0.4), round(lon, rand() < 0.2)];
}

function gaussian(rand) {
  return Math.sqrt(-2 * Math.log(1 - rand())) * Math.cos(2 * Math.PI * rand());
}

function postalCode(rand, format) {
  const digits = (n) => String(Math.floor(rand() * 10 ** n)).padStart(n, '0');
  const letter = () => pick(rand, LETTERS).toUpperCase();
  switch (format) {
    case 'us':
    case '5':
      return digits(5);
    case '4':
      return String(1000 + Math.floor(rand() * 9000));
    case '6':
      return digits(6);
    case 'jp':
      return `${digits(3)}-${digits(4)}`;
    case 'gb':
      return `${letter()}${letter()}${1 + Math.floor(rand() * 20)}`;
    default:
      return `${letter()}${digits(1)}${letter()}`;
  }
}

function makeCities(rand, world) {
  const { countries, countryCumulative, scale } = world;
  const count = Math.max(10, Math.round(CITIES * scale));
  const perCity = recordsPerCity(count, Math.round(CITY_RECORDS * scale));
  const englishNames = Math.round(CITY_EN_NAMES * scale);
  const cities = [];
  for (let i = 0; i < count; i++) {
    const country = countries[drawIndex(rand, countryCumulative)];
    const second = country.second.length > 0 && rand() < 0.3;
    const subdivision = second
      ? country.second[drawIndex(rand, country.secondCumulative)]
      : country.first[drawIndex(rand, country.firstCumulative)];
    const chain = subdivision.parent ? [subdivision.parent, subdivision] : [subdivision];
    for (const s of chain) s.records += perCity[i];
    // The first cities are the largest; names given again go to smaller ones.
    const english = i < englishNames || i < 2 ? placeName(rand) : cities[Math.floor(rand() * i)].english;
    const [lat, lon] = country.center;
    cities.push({
      serial: i,
      records: perCity[i],
      country,
      chain,
      english,
      center: [lat + gaussian(rand) * country.spread, lon + gaussian(rand) * country.spread * 1.3],
      metro: country === countries[0] && rand() < 0.75 ? 500 + Math.floor(rand() * 210) : null,
    });
  }
  return cities;
}

// Gives the cities and subdivisions their names maps, the languages drawn as the profile has them.
function nameMaps(rand, scale, cities, subdivisions) {
  const cityLanguages = cities.map(() => new Set(['en']));
  for (const [language, [distinct, share]] of Object.entries(CITY_LANGUAGES)) {
    const holders = chooseHolders(rand, cities.map((c) => c.records), Math.round(distinct * scale), share);
    for (const i of holders) cityLanguages[i].add(language);
  }
  cities.forEach((city, i) => {
    city.map = { geoname_id: 5000000 + city.serial * 17, names: names(city.english, cityLanguages[i]) };
  });
  const subdivisionLanguages = subdivisions.map(() => new Set(['en']));
  for (const [language, [distinct, share]] of Object.entries(SUBDIVISION_LANGUAGES)) {
    const holders = chooseHolders(rand, subdivisions.map((s) => s.records + 1), distinct, share);
    for (const i of holders) subdivisionLanguages[i].add(language);
  }
  subdivisions.forEach((s, i) => {
    s.map = { geoname_id: s.map.geoname_id, iso_code: s.map.iso_code, names: names(s.english, subdivisionLanguages[i]) };
  });
}

function location(rand, point, radius, timeZone, metro) {
  return {
    accuracy_radius: radius,
    latitude: point[0],
    longitude: point[1],
    ...(metro === null ? {} : { metro_code: metro }),
    time_zone: timeZone,
  };
}

function registeredOf(rand, world, country) {
  return rand() < 0.97 ? country : world.countries[drawIndex(rand, world.countryCumulative)];
}

// The record, its keys in the sorted order the maps of real databases have.
function record({ city, continent, country, location: place, postal, registered, represented, subdivisions, traits }) {
  const r = {};
  if (city) r.city = city;
  if (continent) r.continent = continent;
  if (country) r.country = country;
  if (place) r.location = place;
  if (postal) r.postal = postal;
  if (registered) r.registered_country = registered;
  if (represented) r.represented_country = represented;
  if (subdivisions) r.subdivisions = subdivisions;
  if (traits) r.traits = traits;
  return r;
}

function cityRecords(rand, world, cities) {
  const records = [];
  const postalMaps = new Map();
  const postalMap = (code) => {
    if (!postalMaps.has(code)) postalMaps.set(code, { code });
    return postalMaps.get(code);
  };
  for (const city of cities) {
    const { country, chain } = city;
    const points = [roundedPoint(rand, city.center)];
    const pointCount = Math.max(1, Math.round(city.records / 3.2));
    while (points.length < pointCount) {
      points.push(roundedPoint(rand, [city.center[0] + gaussian(rand) * 0.08, city.center[1] + gaussian(rand) * 0.11]));
    }
    const codes = [];
    const codeCount = Math.max(1, Math.round(city.records / 5.1));
    for (let k = 0; k < codeCount; k++) codes.push(postalMap(postalCode(rand, country.postal)));
    const subdivisions = chain.map((s) => s.map);
    const timeZone = chain[chain.length - 1].timeZone;
    const seen = new Set();
    for (let made = 0, tries = 0; made < city.records; tries++) {
      if (tries > city.records * 50) {
        points.push(roundedPoint(rand, [city.center[0] + gaussian(rand) * 0.08, city.center[1] + gaussian(rand) * 0.11]));
        tries = 0;
      }
      const point = Math.floor(rand() * points.length);
      const radius = weighted(rand, RADII);
      const postal = codes.length > 0 ? Math.floor(rand() * codes.length) : -1;
      const registered = registeredOf(rand, world, country);
      const key = `${point} ${radius} ${postal} ${registered.map.iso_code}`;
      if (seen.has(key)) continue;
      seen.add(key);
      made++;
      records.push(
        record({
          city: city.map,
          continent: country.continent,
          country: country.map,
          location: location(rand, points[point], radius, timeZone, city.metro),
          postal: postal >= 0 ? codes[postal] : null,
          registered: registered.map,
          subdivisions,
        }),
      );
    }
  }
  return records;
}

// Records without a city: region-level (subdivisions), country-level, continent-level, bare.
function otherRecords(rand, world) {
  const { countries, continents, subdivisions, countryCumulative, scale } = world;
  const records = [];
  const seen = new Set();
  const add = (key, make) => {
    if (seen.has(key)) return false;
    seen.add(key);
    records.push(make());
    return true;
  };
  const near = ([lat, lon], spread) => roundedPoint(rand, [lat + gaussian(rand) * spread, lon + gaussian(rand) * spread]);
  for (let made = 0; made < Math.round(REGION_RECORDS * scale); ) {
    const s = pick(rand, subdivisions);
    const radius = weighted(rand, RADII.slice(4));
    const chain = s.parent ? [s.parent, s] : [s];
    const point = near(s.country.center, s.country.spread);
    if (add(`r ${s.map.geoname_id} ${point} ${radius}`, () => record({
      continent: s.country.continent,
      country: s.country.map,
      location: location(rand, point, radius, s.timeZone, null),
      registered: s.country.map,
      subdivisions: chain.map((c) => c.map),
    }))) made++;
  }
  for (let made = 0; made < Math.round(COUNTRY_RECORDS * scale); ) {
    const country = countries[drawIndex(rand, countryCumulative)];
    const radius = weighted(rand, RADII.slice(5));
    const point = rand() < 0.5 ? roundedPoint(rand, country.center) : near(country.center, 0.5);
    const registered = registeredOf(rand, world, country);
    if (add(`c ${country.map.iso_code} ${point} ${radius} ${registered.map.iso_code}`, () => record({
      continent: country.continent,
      country: country.map,
      location: location(rand, point, radius, country.timeZones[0], null),
      registered: registered.map,
    }))) made++;
  }
  for (let made = 0; made < Math.round(CONTINENT_RECORDS * scale); ) {
    const continent = pick(rand, continents);
    const country = countries[drawIndex(rand, countryCumulative)];
    const point = near(country.center, 5);
    const zone = country.timeZones[0];
    if (add(`k ${continent.code} ${point}`, () => record({
      continent,
      location: location(rand, point, 1000, zone, null),
      registered: country.map,
    }))) made++;
  }
  const bare = Math.max(2, Math.round(BARE_RECORDS * scale));
  for (let made = 0; made < bare; ) {
    const country = countries[Math.floor(rand() * countries.length)];
    const traits = made < bare * 0.18 ? { is_anonymous_proxy: true } : made < bare * 0.44 ? { is_satellite_provider: true } : null;
    if (add(`b ${country.map.iso_code} ${made < bare * 0.44}`, () => record({ registered: country.map, traits }))) made++;
  }
  return records;
}

// The city records' last touches: some without postal code or registered country, a few with
// a represented country.
function vary(rand, world, records) {
  const { countries, scale } = world;
  const represented = [countries[0], countries[1]].map((c) => ({ ...c.map, type: 'military' }));
  const touch = (count, change) => {
    for (let i = 0; i < Math.round(count * scale); i++) change(records[Math.floor(rand() * records.length)]);
  };
  touch(CITY_RECORDS_WITHOUT_POSTAL, (r) => delete r.postal);
  touch(RECORDS_WITHOUT_REGISTERED, (r) => delete r.registered_country);
  touch(REPRESENTED_RECORDS, (r) => {
    const { subdivisions, ...head } = r;
    for (const key of Object.keys(r)) delete r[key];
    Object.assign(r, head, { represented_country: pick(rand, represented) }, subdivisions ? { subdivisions } : {});
  });
}

// Networks per record, from the profile's distribution (within a bucket by a power law).
function networkCounts(rand, records, networks) {
  const counts = [];
  const total = SHARING.reduce((a, [, , n]) => a + n, 0);
  for (const [low, high, n] of SHARING) {
    const share = Math.round((n / total) * records);
    for (let i = 0; i < share; i++) {
      const x = rand();
      // Log-uniform between low and high + 1, leaning to the low end.
      counts.push(Math.min(high, Math.floor(low * ((high + 1) / low) ** (x * x))));
    }
  }
  while (counts.length < records) counts.push(1);
  counts.length = records;
  // The widest-shared records take what is left over, or give back what is too much.
  const order = counts.map((c, i) => [c, i]).sort((a, b) => b[0] - a[0]);
  let excess = counts.reduce((a, b) => a + b, 0) - networks;
  const widest = order.slice(0, Math.max(1, Math.round(records * (726 / PROFILE_DISTINCT))));
  for (let k = 0; excess !== 0; k = (k + 1) % widest.length) {
    const i = widest[k][1];
    const step = Math.sign(excess) * Math.min(Math.abs(excess), Math.max(1, Math.ceil(Math.abs(excess) / widest.length)));
    if (counts[i] - step < 257 && step > 0) continue;
    counts[i] -= step;
    excess -= step;
  }
  return counts;
}
const PROFILE_DISTINCT = 539790;

// `count` networks that do not overlap, cut out of `roots` ([start, prefix] blocks of a
// `width`-bit address space, start a BigInt) by splitting a random one in two until there are as
// many, none longer than `bits`, the likelihood of a block to be split by its prefix length
// (`weight(prefix)`).
function splitNetworks(rand, roots, count, width, bits, weight) {
  const buckets = Array.from({ length: bits + 1 }, () => []);
  for (const [start, prefix] of roots) buckets[prefix].push(start);
  let leaves = roots.length;
  const weights = buckets.map((_, p) => (p < bits ? weight(p) : 0));
  while (leaves < count) {
    let total = 0;
    for (let p = 0; p < bits; p++) total += buckets[p].length * weights[p];
    let x = rand() * total;
    let p = 0;
    for (; p < bits - 1; p++) {
      x -= buckets[p].length * weights[p];
      if (x < 0) break;
    }
    const bucket = buckets[p];
    const at = Math.floor(rand() * bucket.length);
    const start = bucket[at];
    bucket[at] = bucket[bucket.length - 1];
    bucket.pop();
    buckets[p + 1].push(start, start + (1n << BigInt(width - p - 1)));
    leaves++;
  }
  const out = [];
  buckets.forEach((starts, prefix) => {
    for (const start of starts) out.push([start, prefix]);
  });
  return out.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

function networkTexts(rand, count) {
  const ipv4Count = Math.round(count * 0.7);
  // The allocated IPv4 space: every /8 but 0, 10, 127 and 224 to 255.
  const roots4 = [];
  for (let a = 1; a < 224; a++) if (a !== 10 && a !== 127) roots4.push([BigInt(a) << 24n, 8]);
  const ipv4 = splitNetworks(rand, roots4, ipv4Count, 32, 32, (p) => (p < 16 ? 1 : p < 24 ? 0.7 : p < 28 ? 0.12 : 0.02));
  const roots6 = [];
  for (let g = 0x200; g <= 0x2a0; g += 0x10) roots6.push([BigInt(g) << 116n, 12]);
  const ipv6 = splitNetworks(rand, roots6, count - ipv4Count, 128, 64, (p) => (p < 32 ? 1 : p < 48 ? 0.6 : 0.15));
  const texts = ipv4.map(([start, prefix]) => {
    const n = Number(start);
    return `${n >>> 24}.${(n >>> 16) & 255}.${(n >>> 8) & 255}.${n & 255}/${prefix}`;
  });
  for (const [start, prefix] of ipv6) {
    const groups = [];
    for (let g = 7; g >= 4; g--) groups.push(Number((start >> BigInt(g * 16)) & 0xffffn).toString(16));
    texts.push(`${groups.join(':')}::/${prefix}`);
  }
  return texts;
}

// Lays the records out on the networks in address order, each record's networks in runs of
// neighbours (of 3 on average), the runs of all records shuffled.
function assign(rand, records, counts, texts) {
  const runs = [];
  counts.forEach((count, i) => {
    for (let left = count; left > 0; ) {
      const run = Math.min(left, 1 + Math.floor(-Math.log(1 - rand()) * 2));
      runs.push(i, run);
      left -= run;
    }
  });
  const order = Array.from({ length: runs.length / 2 }, (_, k) => k);
  for (let i = order.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  const out = new Array(texts.length);
  let at = 0;
  for (const k of order) for (let n = 0; n < runs[2 * k + 1]; n++, at++) out[at] = records[runs[2 * k]];
  return out;
}

function makeNestedCityDatabase(networks) {
  const scale = networks / PROFILE_NETWORKS;
  const rand = mulberry32(20261226);
  const world = makeWorld(rand, scale);
  const cities = makeCities(rand, world);
  nameMaps(rand, scale, cities, world.subdivisions);
  const records = cityRecords(rand, world, cities);
  vary(rand, world, records);
  records.push(...otherRecords(rand, world));
  const counts = networkCounts(rand, records.length, networks);
  const texts = networkTexts(rand, networks);
  const recordOf = assign(rand, records, counts, texts);
  const writer = createWriter({
    databaseType: 'ipdex-Bench-Nested-City',
    languages: LANGUAGES,
    buildEpoch: 0,
    types: { latitude: 'double', longitude: 'double' },
  });
  texts.forEach((text, i) => writer.insert(text, recordOf[i]));
  return writer.toBuffer();
}

// Writes the database unless `file` exists; a file half written by an interrupted run never
// takes the name.
function ensureVariedCityDatabase({ file = DEFAULT_FILE, networks = PROFILE_NETWORKS, log = () => {} } = {}) {
  if (fs.existsSync(file)) return file;
  const started = process.hrtime.bigint();
  log(`writing ${file} (${networks.toLocaleString('en-US')} networks; once, a minute or two)...`);
  const buffer = makeNestedCityDatabase(networks);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(`${file}.tmp`, buffer);
  fs.renameSync(`${file}.tmp`, file);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  log(`wrote ${file} (${(buffer.length / 1e6).toFixed(1)} MB) in ${seconds.toFixed(1)} s`);
  return file;
}

module.exports = { ensureVariedCityDatabase, DEFAULT_FILE };
