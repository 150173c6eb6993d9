/// <reference types="node" />

/** The format's type names, for `types` hints by key name. */
export type ValueTypeName =
  | 'utf8_string'
  | 'double'
  | 'bytes'
  | 'uint16'
  | 'uint32'
  | 'map'
  | 'int32'
  | 'uint64'
  | 'uint128'
  | 'array'
  | 'boolean'
  | 'float';

/** A value with the type it is to be stored as, made by the helpers below. */
export interface TypedValue<T extends ValueTypeName = ValueTypeName> {
  readonly type: T;
  readonly value: unknown;
}

/**
 * A type stated as the typed export (`ipdex export --typed`) states it, read when the writer's
 * `wrappers` option is on: an object with one `$`-prefixed member.
 */
export type TypedWrapper =
  | { $uint16: number }
  | { $uint32: number }
  | { $int32: number }
  | { $uint64: string | number | bigint }
  | { $uint128: string | number | bigint }
  | { $double: number | 'NaN' | 'Infinity' | '-Infinity' }
  | { $float: number | 'NaN' | 'Infinity' | '-Infinity' }
  | { $bytes: string }
  | { $map: Array<[string, RecordValue]> };

/** A value a record can hold. */
export type RecordValue =
  | string
  | number
  | boolean
  | bigint
  | Uint8Array
  | TypedValue
  | RecordValue[]
  | { [key: string]: RecordValue };

/** Integers 0 to 65535, stored as uint16. Throws a TypeError for any other value. */
export function uint16(value: number | bigint): TypedValue<'uint16'>;
/** Integers 0 to 2^32 - 1, stored as uint32 (also below 65536). */
export function uint32(value: number | bigint): TypedValue<'uint32'>;
/** Integers -2^31 to 2^31 - 1, stored as int32 (also when not negative). */
export function int32(value: number | bigint): TypedValue<'int32'>;
/** Integers 0 to 2^64 - 1, as a BigInt, a safe integer or a string of decimal digits. */
export function uint64(value: bigint | number | string): TypedValue<'uint64'>;
/** Integers 0 to 2^128 - 1, as for uint64. */
export function uint128(value: bigint | number | string): TypedValue<'uint128'>;
/** A number stored as a double, also when it is an integer (13 stays a double). */
export function double(value: number | 'NaN' | 'Infinity' | '-Infinity'): TypedValue<'double'>;
/** A number stored as a 4-byte float (rounded to the nearest float). */
export function float(value: number | 'NaN' | 'Infinity' | '-Infinity'): TypedValue<'float'>;
/** A map with its entries exactly as given: in this order, integer-like or repeated keys included. */
export function map(entries: Iterable<[string, RecordValue]> | Array<[string, RecordValue]>): TypedValue<'map'>;

export interface WriterOptions {
  /** 4 or 6 (default 6). IPv4 databases refuse IPv6 networks. */
  ipVersion?: 4 | 6;
  /** Bits per tree record; 'auto' (default) takes the smallest that fits. */
  recordSize?: 24 | 28 | 32 | 'auto';
  /** The `database_type` metadata field. */
  databaseType: string;
  languages?: string[];
  /** Language code -> description. */
  description?: Record<string, string>;
  /** Seconds since 1970; default SOURCE_DATE_EPOCH when set, else now. */
  buildEpoch?: number;
  /** The `binary_format_minor_version` metadata field (default 0). */
  binaryFormatMinorVersion?: number;
  /**
   * In IPv6 databases, let ::ffff:0:0/96 and 2002::/16 reach the IPv4 networks: true (default)
   * for both, false for neither, or the list of those to alias.
   */
  ipv4Aliases?: boolean | Array<'::ffff:0:0/96' | '2002::/16'>;
  /**
   * Join neighbouring networks that hold the same record into wider ones when writing (default
   * false): a smaller tree, but fewer, wider networks than were inserted.
   */
  joinNetworks?: boolean;
  /** What an insert does to records of networks it overlaps (default 'replace'). */
  merge?: 'replace' | 'top-level' | 'deep';
  /**
   * Types by key name (`latitude`) or key path (`location.latitude`, `subdivisions[].geoname_id`),
   * overriding the types chosen from the values; or the summary `reader.inspect()` and
   * `ipdex inspect` give (or its `schema`), whose paths with one type each get that type.
   */
  types?: Record<string, ValueTypeName> | { schema: Record<string, { types: string[] }> };
  /** Read `$` wrappers ({"$uint32": 5}, see {@link TypedWrapper}) as the typed values they state (default false). */
  wrappers?: boolean;
}

export interface Writer {
  /** Makes every address of the network (CIDR text, or one address) answer `record`. */
  insert(network: string, record: RecordValue): void;
  /** The same for every address from `first` to `last`, split into CIDR blocks. */
  insertRange(first: string, last: string, record: RecordValue): void;
  /** The complete database file. */
  toBuffer(): Buffer;
  /** Writes the database to a temporary file beside `path` and renames it into place. */
  writeFile(path: string): Promise<void>;
}

export function createWriter(options: WriterOptions): Writer;
