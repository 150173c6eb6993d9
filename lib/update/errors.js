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
// What every step throws once the caller's signal has aborted the update.
const abortError = () => new UpdateError('Aborted', 'the update was aborted');

// The system's reason without the call and path it names (often a temporary file's).
function reasonOf(error) {
  return String(error?.message ?? error).replace(/, \w+( '[^']*')*$/, '').replace(/^\w+: /, '');
}

// Text from outside (a server's reason phrase, an archive's member names, a lock file) as it may
// go into a message printed on a terminal: control characters shown as escapes, never sent as
// they are (an escape sequence would steer the terminal).
const printable = (text) => String(text).replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);

// Names from outside, listed in a message: the first few, and how many more.
function listed(names, most = 10) {
  const shown = names.slice(0, most).map(printable).join(', ');
  return names.length > most ? `${shown} and ${names.length - most} more` : shown;
}

module.exports = { UpdateError, invalidArg, abortError, reasonOf, printable, listed };
