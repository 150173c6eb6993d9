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

/** A value a record can hold. */
export type RecordValue =
  | string
  | number
  | boolean
  | bigint
  | Uint8Array
  | RecordValue[]
  | { [key: string]: RecordValue };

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
  /** In IPv6 databases, let ::ffff:0:0/96 and 2002::/16 reach the IPv4 networks (default true). */
  ipv4Aliases?: boolean;
  /**
   * Join neighbouring networks that hold the same record into wider ones when writing (default
   * false): a smaller tree, but fewer, wider networks than were inserted.
   */
  joinNetworks?: boolean;
  /** What an insert does to records of networks it overlaps (default 'replace'). */
  merge?: 'replace' | 'top-level' | 'deep';
  /** Types by key name, overriding the types chosen from the values. */
  types?: Record<string, ValueTypeName>;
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
