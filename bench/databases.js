'use strict';

// The generated bench databases, by the name `--db-kind` takes: `varied` (the default), records
// as varied in structure as a real city database's (varied-city-db.js), and `uniform`, records
// that all share one structure (city-db.js), on which the record builders' caches always hit.
const { ensureCityDatabase } = require('./city-db');
const { ensureVariedCityDatabase } = require('./varied-city-db');

const DATABASE_KINDS = { varied: ensureVariedCityDatabase, uniform: ensureCityDatabase };
const DEFAULT_KIND = 'varied';

// The path of the bench database of this kind, written first if it is not in bench/.cache yet.
function ensureBenchDatabase(kind = DEFAULT_KIND, options = {}) {
  const ensure = Object.hasOwn(DATABASE_KINDS, kind) ? DATABASE_KINDS[kind] : undefined;
  if (ensure === undefined) {
    throw new Error(`unknown database kind ${kind} (${Object.keys(DATABASE_KINDS).join(' or ')})`);
  }
  return ensure(options);
}

module.exports = { ensureBenchDatabase, DATABASE_KINDS, DEFAULT_KIND };
