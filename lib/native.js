'use strict';

// Loads the compiled module with node-gyp-build from the package's root: a local build in
// build/Release (a source checkout after `npm run build`) when there is one, else the prebuilt
// binary under prebuilds/ that matches this platform. An installed package carries no build/
// folder, so it runs the prebuild and its install step compiles nothing. The reader
// (lib/reader/) and the writer (lib/writer/) both take the module from here, so it is loaded
// once.
module.exports = require('node-gyp-build')(require('node:path').join(__dirname, '..'));
