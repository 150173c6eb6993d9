'use strict';

// What the main entry (index.js) exports: the native functions and classes as the module
// registers them, plus the helpers written on top of them. The writer's class belongs to
// lib/writer/; openSharedReader to the thread that draws the service's maps
// (lib/http/map-worker.js), which loads the module itself.
const native = require('../native.js');
const { networks } = require('../networks.js');
const { watchReader } = require('../watch.js');
const { map } = require('../map/index.js');

const { NativeWriter, openSharedReader, ...reader } = native;
module.exports = { ...reader, networks, watchReader, map };
