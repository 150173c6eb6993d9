'use strict';

// Why a path does not fit a record. The native selection fails with the database's message on a
// step of the wrong kind (a key on a string, an index on a map); what asked for the path can
// name the step by walking the record as a host value. For walks, which lose the page a
// failure happened on, the network is found by walking again.

// What a value of a record is, for saying why a step of a path does not fit it.
function kindOf(value) {
  if (Array.isArray(value)) return 'an array';
  if (Buffer.isBuffer(value)) return 'bytes';
  if (typeof value === 'object') return 'a map';
  if (typeof value === 'bigint') return 'a number';
  return `a ${typeof value}`;
}

// The path as the command line writes it: keys and indexes joined by dots where that reads back
// as the same steps, else its JSON text.
function pathText(selection) {
  const dotted = selection.every(
    (step) => (typeof step === 'string' ? step !== '' && !step.includes('.') && !/^-?\d+$/.test(step) : true),
  );
  return dotted && selection.length > 0 ? selection.join('.') : JSON.stringify(selection);
}

// The first step of `selection` that does not fit `record`, as "city is a map, not an array",
// or undefined when every step fits. `text` is the path as the user wrote it, which says how
// its steps are named.
function recordMisfit(record, selection, text) {
  const dotted = !text.startsWith('[');
  let value = record;
  for (let i = 0; i < selection.length && value != null; i++) {
    const step = selection[i];
    const wanted = typeof step === 'string' ? 'a map' : 'an array';
    const kind = kindOf(value);
    if (kind !== wanted) {
      const prefix = selection.slice(0, i);
      const where = i === 0 ? 'the record' : dotted ? prefix.join('.') : JSON.stringify(prefix);
      return `${where} is ${kind}, not ${wanted}`;
    }
    if (typeof step === 'string') value = Object.hasOwn(value, step) ? value[step] : undefined;
    else value = value[step < 0 ? value.length + step : step];
  }
  return undefined;
}

const PAGE = 1000;

// The first network of a walk past its first `skip` networks whose record `selection` does not
// fit, within `window` networks: { network, reason }, or undefined when there is none there (the
// failure was the database's) or the walk fails first. `walk` holds the cursor's arguments
// but the path: { network, reportAliases, reportUnassigned, skipEmptyRecords }.
function findMisfit(reader, walk, selection, text, skip, window = PAGE) {
  let cursor;
  try {
    cursor = reader.networkCursor(walk.network, walk.reportAliases, walk.reportUnassigned, walk.skipEmptyRecords);
    for (let read = 0; read < skip; ) {
      const page = cursor.nextPage(Math.min(PAGE, skip - read));
      if (page.length === 0) return undefined;
      read += page.length;
    }
    // One network at a time: a page fails whole, and a corrupt record before the misfit is the
    // failure to report.
    for (let seen = 0; seen < window; seen++) {
      const page = cursor.nextPage(1);
      if (page.length === 0) return undefined;
      const [network, record] = page[0];
      const reason = recordMisfit(record, selection, text);
      if (reason !== undefined) return { network, reason };
    }
    return undefined;
  } catch {
    return undefined;
  } finally {
    if (cursor !== undefined) cursor.close();
  }
}

module.exports = { pathText, recordMisfit, findMisfit };
