// Prints the module's C++ sources for binding.gyp, so that adding a file needs no gyp edit.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const found = [];
(function walk(dir) {
  for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
    const rel = path.posix.join(dir, entry.name);
    if (entry.isDirectory()) walk(rel);
    else if (entry.name.endsWith('.cpp')) found.push(rel);
  }
})('src');
process.stdout.write(found.sort().join('\n') + '\n');
