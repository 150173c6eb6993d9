'use strict';

// The writer that ipdex/writer (writer.js) exports: builds databases. Records are checked and
// encoded here, once each; the native writer keeps each distinct record once, holds the tree of
// networks, merges and lays out the file.

const fs = require('node:fs');
const path = require('node:path');

const { NativeWriter } = require('../native.js');
const { RecordEncoder, typeHints, INSERT_AGAIN, INSERT_EMPTY, TEXT_RECORDS } = require('./encode.js');
const { helpers } = require('./typed-values.js');
const { temporaryBeside, specialFileAt } = require('../temporary-file.js');

const MERGE_MODES = { replace: 0, 'top-level': 1, deep: 2 };

function defaultBuildEpoch() {
  const fromEnv = process.env.SOURCE_DATE_EPOCH;
  if (fromEnv !== undefined && fromEnv !== '') {
    if (!/^\d+$/.test(fromEnv)) throw new TypeError(`SOURCE_DATE_EPOCH must be whole seconds, not ${JSON.stringify(fromEnv)}`);
    return Number(fromEnv);
  }
  return Math.floor(Date.now() / 1000);
}

const OPTIONS = [
  'ipVersion',
  'recordSize',
  'databaseType',
  'languages',
  'description',
  'buildEpoch',
  'binaryFormatMinorVersion',
  'ipv4Aliases',
  'joinNetworks',
  'merge',
  'types',
  'wrappers',
];
const ALIAS_BLOCKS = ['::ffff:0:0/96', '2002::/16'];

// An option's value as a message shows it: the string "4", not 4.
function shown(value) {
  if (typeof value === 'string') return `the string ${JSON.stringify(value)}`;
  if (typeof value === 'bigint') return `the BigInt ${value}n`;
  if (Array.isArray(value)) return 'an array';
  if (value !== null && typeof value === 'object') return 'an object';
  return String(value);
}

// ipv4Aliases: true (both blocks), false (none), or a list of the blocks to alias.
function aliasBlocks(ipv4Aliases) {
  if (typeof ipv4Aliases === 'boolean') return ipv4Aliases ? ALIAS_BLOCKS : [];
  const wanted = `ipv4Aliases must be a boolean or a list of ${ALIAS_BLOCKS.join(' and ')}`;
  if (!Array.isArray(ipv4Aliases)) throw new TypeError(`${wanted}, not ${shown(ipv4Aliases)}`);
  // A list names the entry that is no alias block, as written ("::ffff:0.0.0.0/96" is not).
  const wrong = ipv4Aliases.find((block) => !ALIAS_BLOCKS.includes(block));
  if (wrong !== undefined) throw new TypeError(`${wanted}, not a list holding ${shown(wrong)}`);
  return ipv4Aliases;
}

function checkOptions(options) {
  if (options === null || typeof options !== 'object') throw new TypeError('createWriter needs an options object');
  const unknown = Object.keys(options).filter((name) => !OPTIONS.includes(name));
  if (unknown.length !== 0) {
    throw new TypeError(`unknown option${unknown.length === 1 ? '' : 's'} ${unknown.join(', ')} (createWriter takes ${OPTIONS.join(', ')})`);
  }
  const {
    ipVersion = 6,
    recordSize = 'auto',
    databaseType,
    languages = [],
    description = {},
    buildEpoch = defaultBuildEpoch(),
    binaryFormatMinorVersion = 0,
    ipv4Aliases = true,
    joinNetworks = false,
    merge = 'replace',
    types,
    wrappers = false,
  } = options;
  if (ipVersion !== 4 && ipVersion !== 6) throw new TypeError(`ipVersion must be 4 or 6, not ${shown(ipVersion)}`);
  if (![24, 28, 32, 'auto'].includes(recordSize)) {
    throw new TypeError(`recordSize must be 24, 28, 32 or 'auto', not ${shown(recordSize)}`);
  }
  if (typeof databaseType !== 'string' || databaseType === '') {
    throw new TypeError('databaseType must be a non-empty string');
  }
  if (!Array.isArray(languages) || !languages.every((l) => typeof l === 'string')) {
    throw new TypeError('languages must be an array of strings');
  }
  if (description === null || typeof description !== 'object' || Array.isArray(description)) {
    throw new TypeError('description must be an object of language codes and texts');
  }
  const descriptionPairs = [];
  for (const language of Object.keys(description).sort()) {
    if (typeof description[language] !== 'string') throw new TypeError(`description.${language} must be a string`);
    descriptionPairs.push(language, description[language]);
  }
  if (!Number.isSafeInteger(buildEpoch) || buildEpoch < 0) {
    throw new TypeError(`buildEpoch must be whole seconds since 1970, not ${shown(buildEpoch)}`);
  }
  if (!Number.isInteger(binaryFormatMinorVersion) || binaryFormatMinorVersion < 0 || binaryFormatMinorVersion > 0xffff) {
    throw new TypeError(`binaryFormatMinorVersion must be an integer from 0 to 65535, not ${shown(binaryFormatMinorVersion)}`);
  }
  const aliases = aliasBlocks(ipv4Aliases);
  if (typeof joinNetworks !== 'boolean') throw new TypeError('joinNetworks must be a boolean');
  if (typeof wrappers !== 'boolean') throw new TypeError('wrappers must be a boolean');
  if (!Object.hasOwn(MERGE_MODES, merge)) {
    throw new TypeError(`merge must be 'replace', 'top-level' or 'deep', not ${String(merge)}`);
  }
  return {
    ipVersion,
    recordSize: recordSize === 'auto' ? 0 : recordSize,
    databaseType,
    languages: [...languages],
    descriptionPairs,
    buildEpoch,
    binaryFormatMinorVersion,
    mappedAlias: aliases.includes(ALIAS_BLOCKS[0]),
    sixToFourAlias: aliases.includes(ALIAS_BLOCKS[1]),
    joinNetworks,
    mergeMode: MERGE_MODES[merge],
    hints: typeHints(types),
    wrappers,
    textRecords: options[TEXT_RECORDS] === true,
  };
}

function checkText(what, value) {
  if (typeof value !== 'string') throw new TypeError(`${what} must be a string, not ${typeof value}`);
}

// Native failures name the input in their message; they are rethrown as plain errors without
// the binding's code.
function rethrow(error) {
  if (error instanceof TypeError) throw error;
  throw new Error(error.message);
}

function createWriter(options) {
  const settings = checkOptions(options);
  const native = new NativeWriter(
    settings.ipVersion,
    settings.mappedAlias || settings.sixToFourAlias,
    settings.joinNetworks,
    settings.mappedAlias,
    settings.sixToFourAlias,
  );
  const encoder = new RecordEncoder(settings.hints, { wrappers: settings.wrappers, textRecords: settings.textRecords });
  const mode = settings.mergeMode;

  function toBuffer() {
    try {
      return native.toBuffer(
        settings.recordSize,
        settings.databaseType,
        settings.languages,
        settings.descriptionPairs,
        settings.buildEpoch,
        settings.binaryFormatMinorVersion,
      );
    } catch (error) {
      rethrow(error);
    }
  }

  // The last record encoded, while the encoder's buffer still holds it.
  let lastRecord = null;
  function encode(record) {
    lastRecord = null;
    lastRecord = encoder.encode(record);
    return lastRecord;
  }

  return {
    insert(network, record) {
      checkText('network', network);
      const bytes = encode(record);
      try {
        native.insert(network, bytes, mode);
      } catch (error) {
        rethrow(error);
      }
    },

    // For `ipdex build`: the record of the last insert into another network, without reading
    // it again; false when there is none.
    [INSERT_AGAIN](network) {
      if (lastRecord === null) return false;
      checkText('network', network);
      try {
        native.insert(network, lastRecord, mode);
      } catch (error) {
        rethrow(error);
      }
      return true;
    },

    // For `ipdex build`: the network without a record, kept at its prefix length.
    [INSERT_EMPTY](network) {
      checkText('network', network);
      lastRecord = null;
      try {
        native.insertEmpty(network);
      } catch (error) {
        rethrow(error);
      }
    },

    insertRange(first, last, record) {
      checkText('first', first);
      checkText('last', last);
      const bytes = encode(record);
      try {
        native.insertRange(first, last, bytes, mode);
      } catch (error) {
        rethrow(error);
      }
    },

    toBuffer,

    // Written beside the target and renamed over it, so readers see the old file or the whole
    // new one; on failure nothing is left behind.
    async writeFile(file) {
      checkText('path', file);
      // '' would resolve to the current folder, and the rename would try to replace it.
      if (file === '') throw new TypeError('path must name a file, not be empty');
      const bytes = toBuffer();
      const target = path.resolve(file);
      // A device or a pipe is written as it is (a rename would replace the device itself).
      const special = specialFileAt(target);
      if (special === 'folder') throw new Error(`cannot write ${file}: it is a folder`);
      if (special === 'device') return fs.promises.writeFile(target, bytes);
      const temporary = temporaryBeside(target);
      let handle;
      try {
        handle = await fs.promises.open(temporary, 'wx');
        await handle.writeFile(bytes);
        await handle.sync();
        await handle.close();
        handle = undefined;
        await fs.promises.rename(temporary, target);
      } catch (error) {
        if (handle !== undefined) await handle.close().catch(() => {});
        await fs.promises.rm(temporary, { force: true }).catch(() => {});
        throw error;
      }
    },
  };
}

module.exports = { createWriter, ...helpers };
