'use strict';

const { Failure } = require('./common.js');

// A tree reaches each node once, so a walk of it reports at most two networks a node (counting
// the unassigned ones); a hostile tree whose nodes are shared would make the walk exponentially
// long. Walks that report more than this stop with sharedNodesFailure.
function mostNetworks(reader) {
  return 2 * reader.metadata().nodeCount + 256;
}

function sharedNodesFailure(file) {
  return new Failure(`${file}: the search tree reaches some of its nodes more than once`);
}

module.exports = { mostNetworks, sharedNodesFailure };
