'use strict';

// The one error of an update: a message that names what went wrong (never a credential) and a
// `code` a caller can act on. Usage faults (a bad option) carry the code 'InvalidArg', as the
// rest of ipdex does.

class UpdateError extends Error {
  constructor(code, message, extra = {}) {
    super(message);
    this.name = 'UpdateError';
    this.code = code;
    Object.assign(this, extra);
  }
}

const invalidArg = (message) => new UpdateError('InvalidArg', message);

// The system's reason without the call and path it names (often a temporary file's).
function reasonOf(error) {
  return String(error?.message ?? error).replace(/, \w+( '[^']*')*$/, '').replace(/^\w+: /, '');
}

module.exports = { UpdateError, invalidArg, reasonOf };
