'use strict';

// The bench's databases, by the name `--dbs` (and `--db-kind`) takes, each with a path of one
// field that its records have (for the getPath measurements) and the kind of its records
// (`one-string`, `flat` or `nested`, which decides the goals of lookups.js that apply to it):
//   dbip-city        DB-IP's free city database, IPv4 (flat records of 8 keys), fetched on first use
//   dbip-city-ipv6   its IPv6 file
//   iptoasn-country  iptoasn's country database (records of one string, a country code), fetched
//   varied           nested city records whose counts follow a real city database's (written by
//                    varied-city-db.js into bench/.cache)
//   uniform          nested city records that all share one structure (city-db.js), on which
//                    the record builders' caches always hit
const { ensureCityDatabase } = require('./city-db');
const { ensureVariedCityDatabase } = require('./varied-city-db');
const { ensureRealDatabase } = require('./real-databases');

const real = (name) => (options) => ensureRealDatabase(name, options);

const DATABASES = {
  'dbip-city': {
    label: "flat city records (DB-IP's free city database, IPv4)",
    ensure: real('dbip-city'),
    path: ['country_code'],
    records: 'flat',
  },
  'dbip-city-ipv6': {
    label: "flat city records (DB-IP's free city database, IPv6)",
    ensure: real('dbip-city-ipv6'),
    path: ['country_code'],
    records: 'flat',
  },
  'iptoasn-country': {
    label: "one-string records (iptoasn's country database)",
    ensure: real('iptoasn-country'),
    path: ['country_code'],
    records: 'one-string',
  },
  varied: {
    label: 'nested city records (synthetic)',
    ensure: ensureVariedCityDatabase,
    path: ['country', 'iso_code'],
    records: 'nested',
  },
  uniform: {
    label: 'nested city records of one structure (synthetic)',
    ensure: ensureCityDatabase,
    path: ['country', 'iso_code'],
    records: 'nested',
  },
};
const DEFAULT_DATABASES = ['dbip-city', 'iptoasn-country', 'varied'];
const DEFAULT_KIND = 'varied';

function databaseOf(name) {
  if (!Object.hasOwn(DATABASES, name)) {
    throw new Error(`unknown database ${name} (${Object.keys(DATABASES).join(', ')})`);
  }
  return DATABASES[name];
}

// The path of the bench database of this name, written or fetched first if it is not in
// bench/.cache yet.
function ensureBenchDatabase(name = DEFAULT_KIND, options = {}) {
  return databaseOf(name).ensure(options);
}

module.exports = { ensureBenchDatabase, databaseOf, DATABASES, DEFAULT_DATABASES, DATABASE_KINDS: DATABASES, DEFAULT_KIND };
