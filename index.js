'use strict';

// Loads the compiled module: a prebuilt binary under prebuilds/ when one matches this platform,
// else the local build in build/Release.
module.exports = require('node-gyp-build')(__dirname);
