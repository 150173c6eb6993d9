'use strict';

// The last line of each help text: the page of the documentation that tells the rest. docs/
// ships in the package, so the path leads to the page offline, in the installed copy.

const path = require('node:path');

const DOCS = path.join(__dirname, '..', '..', 'docs');

// `page` is a file of docs/ with its anchor, as in 'cli.md#ipdex-lookup'.
function docsLine(page) {
  return `Documentation: ${path.join(DOCS, page)}`;
}

module.exports = { docsLine };
