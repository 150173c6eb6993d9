'use strict';

// Loads the compiled module with node-gyp-build: a local build in build/Release (a source
// checkout after `npm run build`) when there is one, else the prebuilt binary under prebuilds/
// that matches this platform. An installed package carries no build/ folder, so it runs the
// prebuild and its install step compiles nothing.
const native = require('node-gyp-build')(__dirname);
const { networks } = require('./lib/networks.js');
const { watchReader } = require('./lib/watch.js');
const { map } = require('./lib/map/index.js');

// The native functions and classes as the module registers them, plus the helpers written on
// top of them. The writer's class belongs to the ipdex/writer entry; openSharedReader to the
// thread that draws the service's maps (lib/http/map-worker.js), which loads the module itself.
const { NativeWriter, openSharedReader, ...reader } = native;
module.exports = { ...reader, networks, watchReader, map };
