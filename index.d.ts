/// <reference types="node" />

// Types of the ipdex package: the native reader module and the two helpers built on it.

/**
 * A value of a database record, as the reader builds it: maps become plain objects, arrays
 * arrays, strings strings, 16 and 32-bit integers, floats and doubles numbers, 64 and 128-bit
 * unsigned integers BigInts (always, even small ones), booleans booleans and bytes Buffers.
 */
export type MmdbValue = string | number | boolean | bigint | Buffer | MmdbValue[] | MmdbMap;

/** A map of a record: a plain object with string keys. */
export interface MmdbMap {
  [key: string]: MmdbValue;
}

/** How a database file is opened: mapped ("mmap", "auto", the default) or read into memory ("memory", "buffer"). */
export type OpenMode = 'mmap' | 'auto' | 'memory' | 'buffer';

/** One step of a path: a map key, or an array index (negative counts from the end, -1 the last). */
export type PathElement = string | number;

/** A path of map keys and array indexes into a record; the empty path selects the whole record. */
export type Path = readonly PathElement[];

/**
 * The type at path `P` inside a value of type `T`, as {@link NativeReader.getPath} selects it: a
 * string step takes a property (the Record's value where `T` is a Record), a number step an
 * array element. A step that cannot apply (a key on an array, an index on a map, anything on a
 * string) leaves that member of a union out, since the selection throws there. `unknown` where
 * TypeScript cannot tell: a path that is not a literal tuple, or a key the type does not name.
 */
export type PathValue<T, P extends readonly PathElement[]> = P extends readonly []
  ? T
  : P extends readonly [infer Head, ...infer Rest extends readonly PathElement[]]
    ? PathValue<PathStep<Exclude<T, undefined>, Head>, Rest>
    : unknown;

type PathStep<T, K> = T extends readonly (infer E)[]
  ? K extends number
    ? E
    : never
  : T extends Buffer
    ? never
    : T extends object
      ? K extends string
        ? K extends keyof T
          ? T[K]
          : string extends keyof T
            ? T[string & keyof T]
            : unknown
        : never
      : never;

// The record type of a reader: `R` when it was given one, else MmdbValue (a reader without a
// type argument is NativeReader<any>, to which every typed reader is assignable).
type RecordOf<R> = 0 extends 1 & R ? MmdbValue : R;

// What a path selects in the records of a reader; MmdbValue on an untyped reader.
type Selected<R, P extends readonly PathElement[]> = 0 extends 1 & R ? MmdbValue : Exclude<PathValue<R, P>, undefined>;

// What a cursor or `networks` reports: the record without a path (P left at its default, or
// null), what the path selects with one, and either where a path may be null.
type Reported<R, P> = [P] extends [Path]
  ? Selected<R, P>
  : [Path | null | undefined] extends [P]
    ? RecordOf<R>
    : [P] extends [null | undefined]
      ? RecordOf<R>
      : 0 extends 1 & R
        ? MmdbValue
        : unknown;

/** The id of a path compiled by {@link NativeReader.compilePath}; valid on that reader only. */
export type PathId = number;

/** One entry of a cursor page: the network as CIDR text and its record (or the value its path selects), or null. */
export type NetworkEntry<T = MmdbValue> = [network: string, record: T | null];

/** The `code` of every error the module throws: the name of a Node-API status. */
export type ErrorCode =
  | 'Ok'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/**
 * An error thrown by the module (or a rejection of {@link openReaderAsync}): a plain `Error`
 * with a fixed `message` and a `code`. Only the error for `new NativeNetworkCursor()` has no code.
 */
export interface IpdexError extends Error {
  code?: ErrorCode;
  cause?: unknown;
}

/** What {@link NativeReader.cacheStats} reports. Counters are never reset. */
export interface CacheStats {
  /** The reader was opened with a cache size above 0. */
  enabled: boolean;
  /** Records held now. */
  size: number;
  /** The cache size given at open (0 without a cache). */
  capacity: number;
  hits: number;
  misses: number;
  inserts: number;
  evictions: number;
}

/** What {@link NativeReader.metadata} reports: the database's metadata plus three derived values. */
export interface Metadata {
  binaryFormatMajorVersion: number;
  binaryFormatMinorVersion: number;
  /** Seconds since the Unix epoch (a number, not a Date). */
  buildEpoch: number;
  databaseType: string;
  /** Descriptions by language code, keys in ascending order. */
  description: Record<string, string>;
  ipVersion: 4 | 6;
  languages: string[];
  nodeCount: number;
  recordSize: 24 | 28 | 32;
  nodeByteSize: 6 | 7 | 8;
  searchTreeSize: number;
  treeDepth: 32 | 128;
}

/** The value types of one key path in {@link DatabaseSummary.schema}, named as the database format names them. */
export type DataTypeName =
  | 'map'
  | 'array'
  | 'utf8_string'
  | 'double'
  | 'float'
  | 'bytes'
  | 'uint16'
  | 'uint32'
  | 'uint64'
  | 'uint128'
  | 'int32'
  | 'boolean';

/** What {@link NativeReader.inspect} reports, from one walk of the whole database (aliases left out). */
export interface DatabaseSummary {
  /** Networks with a record. */
  networks: number;
  /** Distinct records those networks reach (distinct data-section offsets). */
  records: number;
  /** Networks per prefix length, IPv4 and IPv6 apart; the IPv4 part of an IPv6 database by its IPv4 prefix length. */
  prefixLengths: { ipv4: Record<string, number>; ipv6: Record<string, number> };
  /** Every key path ("city.names.en", "subdivisions[].iso_code", "" for the record itself), in ascending order. */
  schema: Record<string, { types: DataTypeName[]; records: number }>;
  /** False when key paths were left out: past 65,536 of them, or longer than 1,024 bytes (with what lies below). */
  schemaComplete: boolean;
  /** Bytes of each part of the file. */
  sizes: { searchTree: number; dataSection: number; metadata: number };
  /** Addresses with a record, exact: IPv4 (the IPv4 part of an IPv6 database) and IPv6. */
  coverage: { ipv4: bigint; ipv6: bigint };
}

/**
 * One place of the records' value tree, which {@link NativeReader.inspect} reports when given
 * limits: the record itself, the value under a key of a map, the elements of an array, or the
 * values under a wide map's keys past its named ones. Counts are over distinct records.
 */
export interface ModelNode {
  /** The value types met here. */
  types: DataTypeName[];
  /** Values met here. */
  values: number;
  /** Distinct records holding a value here. */
  records: number;
  /** Maps met here. */
  maps: number;
  /** Maps of the parent place that hold this key (each map once). */
  holders: number;
  /** The distinct strings met here, in the order first met; null past the limit, for a string over 256 bytes, or when the walk's budget ran out. */
  strings: string[] | null;
  /** The named keys of the maps met here, in the order first met. */
  keys: Array<[key: string, node: ModelNode]>;
  /** The elements of the arrays met here; null when every one was empty. */
  element: ModelNode | null;
  /** The values under the keys past the first `mapKeys` distinct ones; null when there were no more. */
  other: ModelNode | null;
  /** Keys were met here that the tree holds no place for (past 65,536 places or 16 MiB of keys and strings). */
  incomplete: boolean;
}

/**
 * Opens a database file. The reader keeps a cache of up to `cacheSize` record objects when it is
 * above 0. With a type argument (the record type `ipdex types` writes), its lookups return that
 * type without one on each call.
 */
export function openReader<R = any>(file: string, mode?: OpenMode | null, cacheSize?: number | null): NativeReader<R>;

/** Opens a database file on a worker thread. Unlike {@link openReader}, `mode` is required. */
export function openReaderAsync<R = any>(file: string, mode: OpenMode, cacheSize?: number | null): Promise<NativeReader<R>>;

/** The version of the native module ("0.5.0"). */
export function nativeVersion(): string;

/**
 * An open database. Lookup members take IP addresses as strings (IPv4 dotted quads or IPv6
 * text); an address without a record gives null. `R` is the type of the records (from
 * {@link openReader}'s type argument); without it records are MmdbValue. A type argument of a
 * lookup member names the shape the caller expects for that call. Neither is checked at run
 * time.
 */
export class NativeReader<R = any> {
  /** Opens a database from a private copy of the Buffer's bytes. */
  constructor(database: Buffer, cacheSize?: number | null);

  /** True once {@link close} has been called; a closed reader stays closed. */
  readonly closed: boolean;

  /** Replaces the database with one opened from a private copy of the Buffer's bytes. */
  load(database: Buffer): void;
  /** Replaces the database with one opened from a file; on failure the old one stays. */
  reloadFromFile(file: string, mode?: OpenMode | null): void;
  /** Closes the reader; repeat calls are harmless. Cursors made earlier keep working. */
  close(): void;

  /** The record of an address, or null. */
  get<T = RecordOf<R>>(ip: string): T | null;
  /** The record of an address (or null) and the prefix length of its network (IPv4 prefix for an IPv4 address). */
  getWithPrefixLength<T = RecordOf<R>>(ip: string): [record: T | null, prefixLength: number];
  /** A standalone lookup function on this reader, for hot call sites. */
  bindGet<T = RecordOf<R>>(): (ip: string) => T | null;
  /** The records of many addresses, in order; fails as a whole. */
  getMany<T = RecordOf<R>>(ips: readonly string[]): Array<T | null>;

  /** The record cache's size and counters. */
  cacheStats(): CacheStats;
  /** Empties the record cache; its counters stay. */
  clearCache(): void;

  /**
   * The value at `path` in the record of an address, or null. On a typed reader a literal path
   * gives the type at that path ({@link PathValue}).
   */
  getPath<T = never, const P extends Path = Path>(ip: string, path: P): ([T] extends [never] ? Selected<R, P> : T) | null;
  /** One selected value per path for one address. */
  getPaths(ip: string, paths: readonly Path[]): Array<MmdbValue | null>;
  /** Checks and stores a path; returns its id. */
  compilePath(path: Path): PathId;
  /** The value at a compiled path in the record of an address, or null. */
  getCompiledPath<T = MmdbValue>(ip: string, id: PathId): T | null;
  /** Drops a compiled path; unknown ids are ignored. */
  releasePath(id: PathId): void;
  /** One selected value per address. */
  getManyPath<T = never, const P extends Path = Path>(
    ips: readonly string[],
    path: P,
  ): Array<([T] extends [never] ? Selected<R, P> : T) | null>;
  /** One array of selected values (one per path) per address. */
  getManyPaths(ips: readonly string[], paths: readonly Path[]): Array<Array<MmdbValue | null>>;
  /** One value per address, selected by a compiled path. */
  getManyCompiledPath<T = MmdbValue>(ips: readonly string[], id: PathId): Array<T | null>;

  /** The database's metadata; a new object on every call. */
  metadata(): Metadata;

  /**
   * A cursor over the networks inside `network` (default: the whole database), in ascending
   * order. See {@link networks} for an iterator over it.
   */
  networkCursor<T = never, const P extends Path | null | undefined = Path | null | undefined>(
    network?: string | null,
    reportAliases?: boolean | null,
    reportUnassigned?: boolean | null,
    skipEmptyRecords?: boolean | null,
    path?: P,
  ): NativeNetworkCursor<[T] extends [never] ? Reported<R, P> : T>;

  /**
   * The record of an address as compact JSON text (what `JSON.stringify(get(ip))` gives for
   * ordinary records; 64- and 128-bit integers exact, bytes as base64, NaN and the infinities as
   * strings), or null. Written from the database without building the record; the record
   * cache is not used.
   */
  getJson(ip: string): string | null;
  /** The JSON text of many addresses' records, in order; fails as a whole, as {@link getMany}. */
  getManyJson(ips: readonly string[], withPrefixLength?: false | null): Array<string | null>;
  /** As above, each text with the prefix length of its network. */
  getManyJson(ips: readonly string[], withPrefixLength: true): Array<[text: string | null, prefixLength: number]>;
  /**
   * The lines `ipdex lookup` prints for the addresses, in order, in one Buffer:
   * `{"ip":…,"prefixLength":…,"record":…}` and a line break each. Fails as a whole, as {@link getMany}.
   */
  getManyJsonLines(ips: readonly string[]): Buffer;
  /** Walks the whole database and decodes each distinct record once; fails on the first fault. */
  inspect(): DatabaseSummary;
  /**
   * As above, the summary also holding the records' value tree (null without records): up to
   * `stringValues` distinct strings a place (default 64) and `mapKeys` named keys a map (default 64).
   */
  inspect(stringValues: number | null | undefined, mapKeys?: number | null): DatabaseSummary & { model: ModelNode | null };
}

/** A paged walk over networks, made by {@link NativeReader.networkCursor}; it cannot be constructed. */
export class NativeNetworkCursor<T = MmdbValue> {
  private constructor();
  /** The next at most `pageSize` networks; an empty array once the walk is over. */
  nextPage(pageSize: number): Array<NetworkEntry<T>>;
  /** Ends the walk and releases the database it holds. */
  close(): void;
  /** As {@link nextPage}, each record (or selected value) as its JSON text (see {@link NativeReader.getJson}). */
  nextJsonPage(pageSize: number): Array<NetworkEntry<string>>;
  /**
   * The lines `ipdex export` writes for the next at most `pageSize` networks, as bytes: JSON
   * Lines objects with the value under `field`, or CSV rows. A count of 0 ends the walk.
   */
  nextExportChunk(pageSize: number, csv: boolean, field: string): [count: number, lines: Buffer];
  /**
   * As {@link nextExportChunk} in JSON Lines, each value with its exact type, as
   * `ipdex export --typed` writes it ({"$uint32": 5}, {"$double": 13}, ...).
   */
  nextTypedExportChunk(pageSize: number, field: string): [count: number, lines: Buffer];
}

/** Options of {@link networks}: the arguments of {@link NativeReader.networkCursor} by name, and the page size. */
export interface NetworksOptions {
  /** CIDR block to walk; default the whole database. */
  network?: string | null;
  /** Also report the IPv4 networks again where other parts of the tree alias them (such as ::ffff:0:0/96). */
  reportAliases?: boolean | null;
  /** Also report networks without a record, with null. */
  reportUnassigned?: boolean | null;
  /** Leave out networks whose record is an empty map or array. */
  skipEmptyRecords?: boolean | null;
  /** Report the value at this path instead of the whole record. */
  path?: Path | null;
  /** Networks fetched per native call, 1 to 4294967295; default 1000. */
  pageSize?: number;
  /** Give each record (or selected value) as its JSON text, from {@link NativeNetworkCursor.nextJsonPage}. */
  json?: boolean;
}

/** The iterator {@link networks} returns; leaving a loop early closes its cursor. */
export interface NetworkIterator<T = MmdbValue> extends Iterator<NetworkEntry<T>, undefined> {
  next(): IteratorResult<NetworkEntry<T>, undefined>;
  return<R = undefined>(value?: R): IteratorReturnResult<R>;
  [Symbol.iterator](): NetworkIterator<T>;
}

/** Iterates over `[network, record]` for the networks of a reader, page by page through a network cursor. */
export function networks(reader: NativeReader, options: NetworksOptions & { json: true }): NetworkIterator<string>;
export function networks<T = never, R = any, const P extends Path | null | undefined = Path | null | undefined>(
  reader: NativeReader<R>,
  options?: NetworksOptions & { json?: false; path?: P },
): NetworkIterator<[T] extends [never] ? Reported<R, P> : T>;

/** Options of {@link watchReader}. */
export interface WatchOptions<R = any> {
  /** Open mode for the reloads; default "mmap". */
  mode?: OpenMode | null;
  /** Quiet time after the last change before reloading; default 200 ms. */
  debounceMs?: number;
  /** Keep the process alive while the watch is live; default false (the reader's users keep it alive). */
  persistent?: boolean;
  /** Called after each successful reload. */
  onReload?: (reader: NativeReader<R>) => void;
  /** Called with every failure (reload, watch, or a throwing onReload); without it they become process warnings. */
  onError?: (error: Error) => void;
}

/** A running watch made by {@link watchReader}. */
export interface ReaderWatch {
  /** The absolute path of the watched database file. */
  readonly file: string;
  /** True once {@link close} was called, or the watch ended itself because the reader was closed. */
  readonly closed: boolean;
  /** Stops watching; repeat calls are harmless. */
  close(): void;
}

/**
 * Reloads `reader` from `file` whenever the file is replaced or rewritten (where `file` is a symbolic link,
 * also when the file it points to is replaced or the link is re-pointed); stops by itself once the reader is closed.
 */
export function watchReader<R = any>(reader: NativeReader<R>, file: string, options?: WatchOptions<R>): ReaderWatch;

// ---- The address-space map ----

/** Options of {@link map}. */
export interface MapOptions {
  /** The CIDR block to map (default "0.0.0.0/0", the IPv4 space); IPv6 blocks in IPv6 databases. */
  block?: string;
  /** Pixels a side: a power of two up to 4096 (default 1024), with at least one address a pixel. */
  size?: number;
  /** Colour by the value at this path ([] for the whole record); without it, coverage only. */
  path?: Path | null;
}

/** One value of a map with a path: its addresses in the block, their share of it, its colour. */
export interface MapValue {
  readonly value: MmdbValue | null;
  /** The value's JSON text ("null" for records without a value at the path). */
  readonly json: string;
  readonly addresses: number;
  readonly share: number;
  /** "#rrggbb", from a hash of the JSON text: the same on every run and in every database. */
  readonly colour: string;
}

/** What {@link map} gives: rows of pixels from the top left, `side` by `side`. */
export interface AddressMap {
  readonly block: string;
  /** Names the database the map was made of: another after each load or reload of the reader. */
  readonly serial: number;
  readonly side: number;
  /** Each pixel holds 2 ** pixelBits addresses. */
  readonly pixelBits: number;
  readonly path: Path | null;
  /** With a path: per pixel the index in `values` of its value with most addresses, or {@link map.NONE}. */
  readonly pixels: Uint32Array | null;
  /** Per pixel the share of its addresses with a record: 0 none, 255 all. */
  readonly coverage: Uint8Array;
  /** Per pixel the prefix length of its largest network with a record, or 255. */
  readonly prefix: Uint8Array;
  /** Per pixel 1 where it lies in a reserved block (private, documentation, multicast, ...). */
  readonly reserved: Uint8Array;
  /** The values by addresses, most first. */
  readonly values: readonly MapValue[];
  /** Addresses in the block. */
  readonly addresses: number;
  /** Addresses with a record, and their share of the block. */
  readonly assigned: { readonly addresses: number; readonly share: number };
}

/** The address-space map of a block: its addresses along a Hilbert curve, so every CIDR block is a square or a rectangle of two. */
export declare const map: {
  (reader: NativeReader, options?: MapOptions): AddressMap;
  /** The pixel value of `pixels` where no address has a record. */
  readonly NONE: 0xffffffff;
};
