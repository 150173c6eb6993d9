'use strict';

// Builds sample/sample.mmdb from sample/source.json with the project's own writer.
//
//   node sample/generate.js          write sample/sample.mmdb
//   node sample/generate.js --check  exit 1 when the committed file differs from a fresh build
//
// The .mmdb is committed (and shipped) rather than generated at install time, because the
// writer lives with the tests and is not part of the published package. The build is
// deterministic (fixed build_epoch, records in source order), so the committed bytes can be
// checked against the source at any time.

const fs = require('node:fs');
const path = require('node:path');
const { writeDatabase, uint16, double } = require('../test/helpers/mmdb-writer.js');

const SOURCE = path.join(__dirname, 'source.json');
const OUTPUT = path.join(__dirname, 'sample.mmdb');

// JSON has one number type; the source names the keys whose numbers are not the writer's
// default (uint32 for integers), so that 51.0 stays a double and a radius a uint16, as in a
// real city database.
function typed(value, key, types) {
  if (Array.isArray(value)) return value.map((item) => typed(item, undefined, types));
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = typed(v, k, types);
    return out;
  }
  if (typeof value === 'number') {
    if (types.double.has(key)) return double(value);
    if (types.uint16.has(key)) return uint16(value);
  }
  return value;
}

function build(source = JSON.parse(fs.readFileSync(SOURCE, 'utf8'))) {
  const types = {
    double: new Set(source.types.double),
    uint16: new Set(source.types.uint16),
  };
  const db = writeDatabase({
    ...source.database,
    sharePointers: true,
    metadata: source.metadata,
    networks: source.networks.map(({ network, record }) => [network, typed(record, undefined, types)]),
  });
  return db.buffer;
}

if (require.main === module) {
  const fresh = build();
  if (process.argv.includes('--check')) {
    const committed = fs.existsSync(OUTPUT) ? fs.readFileSync(OUTPUT) : Buffer.alloc(0);
    if (!committed.equals(fresh)) {
      process.stderr.write('sample/sample.mmdb is out of date: run npm run sample\n');
      process.exit(1);
    }
  } else {
    fs.writeFileSync(OUTPUT, fresh);
    process.stdout.write(`wrote ${path.relative(process.cwd(), OUTPUT)} (${fresh.length} bytes)\n`);
  }
}

module.exports = { build, SOURCE, OUTPUT };
