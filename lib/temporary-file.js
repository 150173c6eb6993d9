'use strict';

const crypto = require('node:crypto');
const path = require('node:path');

// A name for a temporary file in the folder of `target` (an absolute path), hidden and unique to
// this process and call: a file written there and renamed over `target` replaces it in one step,
// since a rename within one folder never crosses file systems.
function temporaryBeside(target) {
  const suffix = `${process.pid}.${crypto.randomBytes(6).toString('hex')}`;
  return path.join(path.dirname(target), `.${path.basename(target)}.${suffix}.tmp`);
}

module.exports = { temporaryBeside };
