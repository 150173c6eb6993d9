'use strict';

// The system's chromium for playwright-core: IPDEX_CHROMIUM, else chromium on PATH, else null.

const fs = require('node:fs');
const path = require('node:path');

function findChromium() {
  if (process.env.IPDEX_CHROMIUM) return process.env.IPDEX_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) return file;
    }
  }
  return null;
}

module.exports = { findChromium };
