'use strict';

const { toJson } = require('./common.js');

// The metadata of an open reader as JSON text, as ipdex metadata prints it and ipdex serve
// answers it.
function metadataText(reader, compact = false) {
  return toJson(reader.metadata(), '', compact ? '' : '  ') + '\n';
}

module.exports = { metadataText };
