'use strict';

// Errors the tests expect, as assert.throws matchers.
const BAD_DATA_MESSAGE =
  "The MaxMind DB file's data section contains bad data (unknown data type or corrupt data)";
const BAD_DATA = { name: 'Error', message: BAD_DATA_MESSAGE, code: 'GenericFailure' };
const BAD_NUMBER = {
  name: 'Error', message: 'path indexes must be finite safe integers', code: 'InvalidArg',
};
const CLOSED = {
  name: 'Error', message: 'Attempt to read from a closed MaxMind DB.', code: 'InvalidArg',
};
const NOT_ARRAY = { name: 'Error', message: 'Failed to get Array length', code: 'ArrayExpected' };
const NOT_STRING_OR_NUMBER = { name: 'Error', code: 'InvalidArg', message: /string or a number/ };
const invalidId = (id) => ({
  name: 'Error', message: `Invalid compiled path id: ${id}`, code: 'InvalidArg',
});

module.exports = { BAD_DATA, BAD_DATA_MESSAGE, BAD_NUMBER, CLOSED, NOT_ARRAY, NOT_STRING_OR_NUMBER, invalidId };
