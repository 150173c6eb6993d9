'use strict';

// ipdex/writer: builds databases. The writer lives in lib/writer/; this entry exports its very
// exports object.
module.exports = require('./lib/writer/index.js');
