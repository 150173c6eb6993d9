'use strict';

// Keeping a database file current: updateDatabase downloads one (from a URL or an npm package),
// checks it and renames it over the file; rollbackDatabase puts the previous one back.
// `ipdex update` is this on the command line.
const { updateDatabase, rollbackDatabase, UpdateError } = require('./lib/update/index.js');

module.exports = { updateDatabase, rollbackDatabase, UpdateError };
