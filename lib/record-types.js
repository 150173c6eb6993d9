'use strict';

// Declarations of a database's records from its value tree (NativeReader.inspect with limits):
// a TypeScript declaration file, or a JSON Schema (draft 2020-12) of the records' JSON text.
// Everything here is a pure function of the tree, the metadata and the options, and every
// list is sorted, so one database always gives the same bytes.
//
// The rules:
// - a key every map of its place holds is required, others optional;
// - a place holding several types holds their union; the integer and float types are numbers,
//   uint64 and uint128 BigInts, bytes Buffers;
// - a string place with at most `stringLimit` distinct values is the union of those literals;
// - a map place is a Record of the union of its values when its keys look like data: more
//   distinct keys than `keyLimit`, every key an integer numeral, or every key one of the
//   database's languages (its metadata). Other maps are interfaces of named properties, with
//   an index signature of `unknown` where the walk had to leave keys out.

const IDENTIFIER = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
const INTEGER_KEY = /^-?(0|[1-9][0-9]*)$/;
// Names a declaration cannot take.
const RESERVED = new Set(
  (
    'any bigint boolean break case catch class const continue debugger default delete do else enum export ' +
    'extends false finally for function if import in instanceof never new null number object return string ' +
    'super switch symbol this throw true try typeof undefined unknown var void while with'
  ).split(' '),
);
// Global types the declarations refer to by name: a type of the same name would stand for them.
const GLOBAL_TYPES = new Set(['Array', 'Buffer', 'Record']);
const NUMBER_TYPES = ['double', 'float', 'uint16', 'uint32', 'int32'];
const LINE_WIDTH = 100;

// A name from the database type: "My-City" -> "MyCity".
function pascalCase(text) {
  return String(text)
    .split(/[^A-Za-z0-9]+/)
    .filter((part) => part !== '')
    .map((part) => part[0].toUpperCase() + part.slice(1))
    .join('');
}

// "Db" in front where the name would start with a digit, or be the global Record.
function defaultName(databaseType) {
  const base = pascalCase(databaseType);
  return `${base === '' || /^[0-9]/.test(base) ? 'Db' : ''}${base}Record`;
}

function validName(name) {
  return IDENTIFIER.test(name) && !RESERVED.has(name);
}

// A string literal in single quotes: what JSON escapes, the quote, and the two line separators
// that end a line in source text.
function quote(text) {
  const body = JSON.stringify(text)
    .slice(1, -1)
    .replace(/\\"/g, '"')
    .replace(/'/g, "\\'")
    .replace(/\u2028/g, '\\u2028')
    .replace(/\u2029/g, '\\u2029');
  return `'${body}'`;
}

function propertyName(key) {
  return IDENTIFIER.test(key) ? key : quote(key);
}

// 1234567 -> "1,234,567", the same on every system.
function grouped(count) {
  return String(count).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

function counted(count, noun) {
  return `${grouped(count)} ${noun}${count === 1 ? '' : 's'}`;
}

function share(records, total, lowerBound) {
  const percent = total === 0 ? 0 : (records / total) * 100;
  let text;
  if (records === total) text = '100%';
  else if (percent < 0.1) text = '<0.1%';
  else text = `${Math.floor(percent * 10) / 10}%`;
  return `${lowerBound ? 'At least in' : 'In'} ${grouped(records)} of ${grouped(total)} records (${text}).`;
}

function byCodeUnits(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Two nodes of the tree as one: the values of a Record come from every key of its map.
// Records are a lower bound there (one record may hold several of the keys).
function mergeNodes(a, b) {
  if (a === null) return b;
  if (b === null) return a;
  const keys = new Map(a.keys.map(([key, node]) => [key, node]));
  for (const [key, node] of b.keys) keys.set(key, mergeNodes(keys.get(key) ?? null, node));
  let strings = null;
  if (a.strings !== null && b.strings !== null) strings = [...new Set([...a.strings, ...b.strings])];
  return {
    types: [...new Set([...a.types, ...b.types])],
    values: a.values + b.values,
    records: Math.max(a.records, b.records),
    maps: a.maps + b.maps,
    holders: a.holders + b.holders,
    strings,
    keys: [...keys],
    element: mergeNodes(a.element, b.element),
    other: mergeNodes(a.other, b.other),
    incomplete: a.incomplete || b.incomplete,
    merged: true,
  };
}

// The tree as shapes: per place the kinds it holds, the string literals, the map's properties
// or Record value, the array's element.
function shapeOf(node, context) {
  const types = new Set(node.types);
  const shape = {
    records: node.records,
    lowerBound: node.merged === true,
    formatTypes: [...types].sort(byCodeUnits),
    map: null,
    element: undefined,
    strings: null,
    string: types.has('utf8_string'),
    number: NUMBER_TYPES.some((type) => types.has(type)),
    bigint: types.has('uint64') || types.has('uint128'),
    boolean: types.has('boolean'),
    bytes: types.has('bytes'),
    integers: [...types].filter((type) => type.startsWith('uint') || type === 'int32').sort(byCodeUnits),
    floats: types.has('double') || types.has('float'),
  };
  if (shape.string && node.strings !== null && node.strings.length <= context.stringLimit) {
    shape.strings = [...node.strings].sort(byCodeUnits);
  }
  if (types.has('array')) shape.element = node.element === null ? null : shapeOf(node.element, context);
  if (types.has('map')) shape.map = mapShapeOf(node, context);
  return shape;
}

function dataKeys(keys, context) {
  if (keys.length === 0) return false;
  if (keys.length > context.keyLimit) return true;
  if (keys.every((key) => INTEGER_KEY.test(key))) return true;
  return context.languages.size > 0 && keys.every((key) => context.languages.has(key));
}

function mapShapeOf(node, context) {
  const keys = node.keys.map(([key]) => key);
  if (node.other !== null || dataKeys(keys, context)) {
    let merged = node.other === null ? null : { ...node.other, merged: true };
    for (const [, child] of node.keys) merged = mergeNodes(merged, { ...child, merged: true });
    // Keys the walk left out may hold anything: then so may the Record.
    return { isRecord: true, value: node.incomplete ? null : shapeOf(merged, context) };
  }
  const properties = node.keys
    .map(([key, child]) => ({ key, required: child.holders === node.maps, shape: shapeOf(child, context) }))
    .sort((a, b) => byCodeUnits(a.key, b.key));
  return { isRecord: false, properties, open: node.incomplete };
}

// Names of the interfaces, each used once: the root's name, then one part per step.
class Names {
  #used = new Set();

  take(wanted) {
    let name = wanted;
    for (let n = 2; this.#used.has(name); n++) name = `${wanted}${n}`;
    this.#used.add(name);
    return name;
  }
}

function stepName(key) {
  const part = pascalCase(key);
  return part === '' ? 'Key' : part;
}

// ---- TypeScript ----

function union(members, indent) {
  const unique = [...new Set(members)];
  const line = unique.join(' | ');
  if (unique.length < 2 || line.length + indent.length <= LINE_WIDTH) return line;
  return unique.map((member) => `\n${indent}  | ${member}`).join('');
}

class TypeScriptWriter {
  constructor(context) {
    this.context = context;
    this.names = new Names();
    this.blocks = [];
    this.usesBuffer = false;
  }

  // The type text of a shape; maps become interfaces named from `name`. Inside a Record or
  // an array (`nested`), a union too long for one line becomes a type alias of that name.
  typeOf(shape, name, indent, nested = false) {
    if (shape === null) return 'unknown';
    const members = [];
    if (shape.map !== null) members.push(this.mapType(shape.map, name));
    if (shape.element !== undefined) {
      const element = this.typeOf(shape.element, `${name}Item`, indent, true);
      members.push(element.includes(' | ') ? `Array<${element}>` : `${element}[]`);
    }
    // One push per literal: a spread of hundreds of thousands of them would overflow the stack.
    if (shape.string && shape.strings === null) members.push('string');
    else if (shape.string) for (const text of shape.strings) members.push(quote(text));
    if (shape.number) members.push('number');
    if (shape.bigint) members.push('bigint');
    if (shape.boolean) members.push('boolean');
    if (shape.bytes) {
      members.push('Buffer');
      this.usesBuffer = true;
    }
    if (members.length === 0) return 'unknown';
    const type = union(members, indent);
    if (!nested || !type.startsWith('\n')) return type;
    const alias = this.names.take(name);
    this.blocks.push(`export type ${alias} =${union(members, '')};`);
    return alias;
  }

  mapType(map, name) {
    if (map.isRecord) return `Record<string, ${this.typeOf(map.value, `${name}Value`, '', true)}>`;
    const taken = this.names.take(name);
    this.interfaceOf(map, taken);
    return taken;
  }

  interfaceOf(map, name, comment = []) {
    const lines = [...comment, `export interface ${name} {`];
    const at = this.blocks.push(null) - 1;
    for (const { key, required, shape } of map.properties) {
      const type = this.typeOf(shape, `${name}${stepName(key)}`, '    ');
      lines.push(`  /** ${share(shape.records, this.context.summary.records, shape.lowerBound)} ${shape.formatTypes.join(' | ')}. */`);
      lines.push(`  ${propertyName(key)}${required ? '' : '?'}:${type.startsWith('\n') ? '' : ' '}${type};`);
    }
    if (map.open) {
      lines.push('  /** Keys the walk left out (too many in all), of any type. */');
      lines.push('  [key: string]: unknown;');
    }
    lines.push('}');
    this.blocks[at] = lines.join('\n');
  }

  root(shape, name, comment) {
    if (shape !== null && shape.map !== null && !shape.map.isRecord && shape.formatTypes.length === 1) {
      this.names.take(name);
      this.interfaceOf(shape.map, name, comment);
      return;
    }
    this.names.take(name);
    const at = this.blocks.push(null) - 1;
    const type = this.typeOf(shape, name === 'Root' ? 'RootMap' : `${name}Map`, '');
    this.blocks[at] = [...comment, `export type ${name} =${type.startsWith('\n') ? '' : ' '}${type};`].join('\n');
  }
}

function headerLines(context) {
  const { metadata, summary, stringLimit, keyLimit } = context;
  const built = new Date(metadata.buildEpoch * 1000).toISOString().replace('.000Z', 'Z');
  return [
    `Records of a ${JSON.stringify(metadata.databaseType)} database built ${built} (build epoch ${metadata.buildEpoch}),`,
    `made by ipdex types ${context.version} (--enum-limit ${stringLimit}, --key-limit ${keyLimit})`,
    `from ${counted(summary.records, 'distinct record')} of ${counted(summary.networks, 'network')}.`,
  ];
}

function toTypeScript(context) {
  const writer = new TypeScriptWriter(context);
  const root = context.summary.model === null ? null : shapeOf(context.summary.model, context);
  // The database type comes from the file, and "*/" in it would end the comment.
  const comment = ['/**', ...headerLines(context).map((line) => ` * ${line.replace(/\*\//g, '*\\/')}`), ' */'];
  writer.root(root, context.name, comment);
  const top = ['// Generated by `ipdex types`; regenerate it when the database changes.'];
  if (writer.usesBuffer) top.push('/// <reference types="node" />');
  return `${top.join('\n')}\n\n${writer.blocks.join('\n\n')}\n`;
}

// ---- JSON Schema ----

const FLOAT_TEXTS = ['-Infinity', 'Infinity', 'NaN'];
const INTEGER_RANGES = {
  uint16: [0, 65535],
  uint32: [0, 4294967295],
  int32: [-2147483648, 2147483647],
  uint64: [0, 18446744073709551615n],
  uint128: [0, 340282366920938463463374607431768211455n],
};

class JsonSchemaWriter {
  constructor(context) {
    this.context = context;
    this.names = new Names();
    this.definitions = new Map();
  }

  schemaOf(shape, name) {
    if (shape === null) return {};
    const parts = [];
    if (shape.map !== null) parts.push(this.mapSchema(shape.map, name));
    if (shape.element !== undefined) {
      parts.push(shape.element === null ? { type: 'array' } : { type: 'array', items: this.schemaOf(shape.element, `${name}Item`) });
    }
    if (shape.string) parts.push(shape.strings === null ? { type: 'string' } : { enum: shape.strings });
    for (const type of shape.integers) {
      const [minimum, maximum] = INTEGER_RANGES[type];
      parts.push({ type: 'integer', minimum, maximum });
    }
    // Doubles and floats as the JSON text writes them: NaN and the infinities as strings.
    if (shape.floats) parts.push({ type: 'number' }, { enum: FLOAT_TEXTS });
    if (shape.boolean) parts.push({ type: 'boolean' });
    if (shape.bytes) parts.push({ type: 'string', contentEncoding: 'base64' });
    return parts.length === 1 ? parts[0] : { anyOf: parts };
  }

  mapSchema(map, name) {
    if (map.isRecord) return { type: 'object', additionalProperties: this.schemaOf(map.value, `${name}Value`) };
    const taken = this.names.take(name);
    this.definitions.set(taken, null);
    this.definitions.set(taken, this.objectSchema(map, taken));
    return { $ref: `#/$defs/${taken}` };
  }

  objectSchema(map, name) {
    const properties = {};
    const required = [];
    for (const { key, required: always, shape } of map.properties) {
      const schema = this.schemaOf(shape, `${name}${stepName(key)}`);
      Object.defineProperty(properties, key, {
        value: { description: `${share(shape.records, this.context.summary.records, shape.lowerBound)} ${shape.formatTypes.join(' | ')}.`, ...schema },
        enumerable: true,
        writable: true,
        configurable: true,
      });
      if (always) required.push(key);
    }
    const schema = { type: 'object', properties };
    if (required.length > 0) schema.required = required;
    schema.additionalProperties = map.open;
    return schema;
  }
}

// JSON text with the BigInt maximums as exact integers. They are the only maximums held as
// strings, and a string from the data never reads `"maximum": "` (its quotes are escaped).
function jsonText(value) {
  const marked = JSON.stringify(value, (key, item) => (typeof item === 'bigint' ? String(item) : item), 2);
  return marked.replace(/"maximum": "(\d+)"/g, '"maximum": $1');
}

function toJsonSchema(context) {
  const writer = new JsonSchemaWriter(context);
  const root = context.summary.model === null ? null : shapeOf(context.summary.model, context);
  writer.names.take(context.name);
  const named = root !== null && root.map !== null && !root.map.isRecord && root.formatTypes.length === 1;
  const body = named ? writer.objectSchema(root.map, context.name) : writer.schemaOf(root, `${context.name}Map`);
  const schema = {
    $schema: 'https://json-schema.org/draft/2020-12/schema',
    title: context.name,
    description: headerLines(context).join(' '),
    $comment: 'Describes the JSON text of the records (ipdex lookup, export): 64 and 128-bit integers exact, bytes as base64, NaN and the infinities as strings.',
    ...body,
  };
  if (writer.definitions.size > 0) {
    schema.$defs = Object.fromEntries([...writer.definitions].sort(([a], [b]) => byCodeUnits(a, b)));
  }
  return `${jsonText(schema)}\n`;
}

// Declarations of the records of `summary` (inspect with limits) in `format` ('ts' or
// 'json-schema').
function recordTypes({ summary, metadata, name, stringLimit, keyLimit, format, version }) {
  const context = {
    summary,
    metadata,
    name: name ?? defaultName(metadata.databaseType),
    stringLimit,
    keyLimit,
    languages: new Set(metadata.languages),
    version,
  };
  return format === 'json-schema' ? toJsonSchema(context) : toTypeScript(context);
}

module.exports = { recordTypes, defaultName, validName, GLOBAL_TYPES };
