'use strict';

// The package's main entry: the reader that lib/reader/ puts together (the native module's
// functions and classes, with networks, watchReader and map), the very same exports object.
module.exports = require('./lib/reader/index.js');
