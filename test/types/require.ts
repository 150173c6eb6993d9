// Type test through the "require" condition (this file is CommonJS to TypeScript). Compiled
// with tsc --noEmit, never run: each check is an exact type comparison or a call that must be
// refused (@ts-expect-error fails the compile when the call is accepted after all).

import ipdex = require('ipdex');
import {
  openReader,
  openReaderAsync,
  nativeVersion,
  NativeReader,
  NativeNetworkCursor,
  networks,
  watchReader,
} from 'ipdex';
import type {
  MmdbValue,
  MmdbMap,
  NetworkEntry,
  CacheStats,
  Metadata,
  DatabaseSummary,
  DataTypeName,
  ErrorCode,
  IpdexError,
  NetworkIterator,
  ReaderWatch,
  Path,
} from 'ipdex';

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
declare function check<T extends true>(): void;

interface City {
  city?: { names: Record<string, string> };
  location?: { latitude: number; longitude: number };
}

// The whole surface is there under both import forms.
check<Equal<typeof ipdex.openReader, typeof openReader>>();
check<Equal<typeof ipdex.networks, typeof networks>>();

// Opening.
const reader = openReader('db.mmdb');
check<Equal<typeof reader, NativeReader>>();
openReader('db.mmdb', 'memory', 100);
openReader('db.mmdb', null, null);
// @ts-expect-error an open mode outside the four is refused
openReader('db.mmdb', 'MMAP');
// @ts-expect-error the cache size is a number
openReader('db.mmdb', 'mmap', '100');
check<Equal<ReturnType<typeof openReaderAsync>, Promise<NativeReader>>>();
// @ts-expect-error openReaderAsync needs its mode
openReaderAsync('db.mmdb');
check<Equal<ReturnType<typeof nativeVersion>, string>>();
const fromBytes = new NativeReader(Buffer.alloc(0), 10);
fromBytes.load(Buffer.alloc(0));
fromBytes.reloadFromFile('other.mmdb', 'mmap');
check<Equal<typeof fromBytes.closed, boolean>>();
// @ts-expect-error closed is read-only
fromBytes.closed = true;
// @ts-expect-error a cursor cannot be constructed
new NativeNetworkCursor();

// Records: JSON-like values with BigInt and Buffer, or the shape the caller names.
const value = reader.get('1.2.3.4');
check<Equal<typeof value, MmdbValue | null>>();
if (value !== null && typeof value === 'object' && !Array.isArray(value) && !Buffer.isBuffer(value)) {
  check<Equal<typeof value, MmdbMap>>();
}
const narrowed: string | number | boolean | bigint | Buffer | MmdbValue[] | MmdbMap | null = value;
check<Equal<ReturnType<typeof reader.get<City>>, City | null>>();
// @ts-expect-error the address is a string
reader.get(16909060);
const [record, prefixLength] = reader.getWithPrefixLength<City>('1.2.3.4');
check<Equal<typeof record, City | null>>();
check<Equal<typeof prefixLength, number>>();
const get = reader.bindGet<City>();
check<Equal<typeof get, (ip: string) => City | null>>();
check<Equal<ReturnType<typeof reader.getMany<City>>, Array<City | null>>>();
reader.getMany(['1.2.3.4'] as const);

// Paths.
const path: Path = ['location', 'latitude'];
check<Equal<ReturnType<typeof reader.getPath<number>>, number | null>>();
reader.getPath('1.2.3.4', ['subdivisions', -1, 'names', 'en']);
// @ts-expect-error path elements are strings and numbers
reader.getPath('1.2.3.4', ['names', true]);
check<Equal<ReturnType<typeof reader.getPaths>, Array<MmdbValue | null>>>();
const id = reader.compilePath(path);
check<Equal<typeof id, number>>();
reader.getCompiledPath('1.2.3.4', id);
reader.releasePath(id);
check<Equal<ReturnType<typeof reader.getManyPaths>, Array<Array<MmdbValue | null>>>>();
reader.getManyPath(['1.2.3.4'], path);
reader.getManyCompiledPath(['1.2.3.4'], id);

// Cache stats and metadata objects.
const stats = reader.cacheStats();
check<Equal<typeof stats, CacheStats>>();
check<Equal<CacheStats['enabled'], boolean>>();
check<Equal<CacheStats['evictions'], number>>();
reader.clearCache();
const meta = reader.metadata();
check<Equal<typeof meta, Metadata>>();
check<Equal<Metadata['ipVersion'], 4 | 6>>();
check<Equal<Metadata['buildEpoch'], number>>();
check<Equal<Metadata['description'], Record<string, string>>>();
check<Equal<Metadata['languages'], string[]>>();
const summary = reader.inspect();
check<Equal<typeof summary, DatabaseSummary>>();
check<Equal<DatabaseSummary['coverage']['ipv6'], bigint>>();
check<Equal<DatabaseSummary['schema'][string]['types'], DataTypeName[]>>();

// The cursor and its page entries.
const cursor = reader.networkCursor<City>('10.0.0.0/8', false, true, null, ['city']);
const page = cursor.nextPage(100);
check<Equal<typeof page, Array<NetworkEntry<City>>>>();
check<Equal<NetworkEntry<City>, [network: string, record: City | null]>>();
const [network, entryRecord] = page[0];
check<Equal<typeof network, string>>();
check<Equal<typeof entryRecord, City | null>>();
cursor.close();
// @ts-expect-error the options are positional booleans
reader.networkCursor('10.0.0.0/8', 'yes');

// The helpers.
const iterator = networks<City>(reader, { network: '10.0.0.0/8', pageSize: 100, skipEmptyRecords: true });
check<Equal<typeof iterator, NetworkIterator<City>>>();
for (const [net, rec] of iterator) {
  check<Equal<typeof net, string>>();
  check<Equal<typeof rec, City | null>>();
}
// @ts-expect-error unknown option names are refused
networks(reader, { cidr: '10.0.0.0/8' });

// Records as JSON text.
check<Equal<ReturnType<typeof reader.getJson>, string | null>>();
const texts = reader.getManyJson(['1.2.3.4']);
check<Equal<typeof texts, Array<string | null>>>();
const withPrefix = reader.getManyJson(['1.2.3.4'], true);
check<Equal<typeof withPrefix, Array<[text: string | null, prefixLength: number]>>>();
check<Equal<ReturnType<typeof reader.getManyJsonLines>, Buffer>>();
const jsonPage = reader.networkCursor().nextJsonPage(10);
check<Equal<typeof jsonPage, Array<NetworkEntry<string>>>>();
const [chunkCount, chunkLines] = reader.networkCursor().nextExportChunk(10, false, 'record');
check<Equal<typeof chunkCount, number>>();
check<Equal<typeof chunkLines, Buffer>>();
const [typedCount, typedLines] = reader.networkCursor().nextTypedExportChunk(10, 'record');
check<Equal<typeof typedCount, number>>();
check<Equal<typeof typedLines, Buffer>>();
const jsonIterator = networks(reader, { json: true, path: ['city'] });
check<Equal<typeof jsonIterator, NetworkIterator<string>>>();
const watch = watchReader(reader, 'db.mmdb', {
  debounceMs: 50,
  mode: 'mmap',
  onReload: (r) => check<Equal<typeof r, NativeReader>>(),
  onError: (error) => check<Equal<typeof error, Error>>(),
});
check<Equal<typeof watch, ReaderWatch>>();
check<Equal<typeof watch.closed, boolean>>();
// @ts-expect-error the state of a watch is read-only
watch.closed = true;
watch.close();

// Errors.
try {
  reader.get('1.2.3.4');
} catch (error) {
  const e = error as IpdexError;
  check<Equal<typeof e.code, ErrorCode | undefined>>();
  if (e.code === 'InvalidArg' || e.code === 'GenericFailure') void e.message;
  // @ts-expect-error codes are status names
  if (e.code === 'EINVAL') void e;
}

void narrowed;
void entryRecord;

{
  const reader = ipdex.openReader('x.mmdb');
  const picture: ipdex.AddressMap = ipdex.map(reader, { block: '10.0.0.0/8', size: 256, path: ['country', 'iso_code'] });
  const first: number | undefined = picture.pixels?.[0];
  const none: number = ipdex.map.NONE;
  void first;
  void none;
  // @ts-expect-error the size is a number
  ipdex.map(reader, { size: '256' });
}
