// Type test of typed readers: a record type given once, at open, flows to every lookup member,
// the cursor and networks; literal paths give the type at the path. Compiled, never run.

import { openReader, openReaderAsync, networks, watchReader, NativeReader } from 'ipdex';
import { createHandler } from 'ipdex/http';
import type { MmdbValue, NetworkEntry, NetworkIterator, NativeNetworkCursor, PathValue, Path, ModelNode } from 'ipdex';

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
declare function check<T extends true>(): void;

// The shape `ipdex types` writes: required and optional keys, Records, arrays, unions.
interface Place {
  code: 'EU' | 'NA';
  names: Record<string, string>;
}
interface City {
  place: Place;
  subdivisions?: Array<{ iso_code: string; names?: Record<string, string> }>;
  big: bigint;
  raw?: Buffer;
  either: string | Place;
  tags: Array<string | number>;
  open: { known: number; [key: string]: unknown };
}

const reader = openReader<City>('db.mmdb', 'mmap', 100);
check<Equal<typeof reader, NativeReader<City>>>();
const got = reader.get('1.2.3.4');
check<Equal<typeof got, City | null>>();
const [record, length] = reader.getWithPrefixLength('1.2.3.4');
check<Equal<typeof record, City | null>>();
check<Equal<typeof length, number>>();
const bound = reader.bindGet();
check<Equal<typeof bound, (ip: string) => City | null>>();
const many = reader.getMany(['1.2.3.4']);
check<Equal<typeof many, Array<City | null>>>();
// A type argument on one call still wins.
check<Equal<ReturnType<typeof reader.get<string>>, string | null>>();

if (got !== null) {
  check<Equal<typeof got.place.code, 'EU' | 'NA'>>();
  check<Equal<typeof got.big, bigint>>();
  // @ts-expect-error the data never has this key
  void got.population;
  // @ts-expect-error an optional key must be checked first under strict
  void got.subdivisions.length;
  // @ts-expect-error a literal union refuses other codes
  if (got.place.code === 'XX') void got;
}

// Paths: literal tuples give the type at the path, others unknown.
check<Equal<ReturnType<typeof reader.getPath<never, ['place', 'code']>>, 'EU' | 'NA' | null>>();
const code = reader.getPath('1.2.3.4', ['place', 'code']);
check<Equal<typeof code, 'EU' | 'NA' | null>>();
const name = reader.getPath('1.2.3.4', ['place', 'names', 'en']);
check<Equal<typeof name, string | null>>();
const iso = reader.getPath('1.2.3.4', ['subdivisions', -1, 'iso_code']);
check<Equal<typeof iso, string | null>>();
const deep = reader.getPath('1.2.3.4', ['subdivisions', 0, 'names', 'de']);
check<Equal<typeof deep, string | null>>();
// Only the map member of a union can take a key step.
const eitherCode = reader.getPath('1.2.3.4', ['either', 'code']);
check<Equal<typeof eitherCode, 'EU' | 'NA' | null>>();
const whole = reader.getPath('1.2.3.4', []);
check<Equal<typeof whole, City | null>>();
const element = reader.getPath('1.2.3.4', ['tags', 1]);
check<Equal<typeof element, string | number | null>>();
const unnamed = reader.getPath('1.2.3.4', ['open', 'other']);
check<Equal<typeof unnamed, unknown>>();
const path: Path = ['place', 'code'];
check<Equal<ReturnType<typeof reader.getPath<never, Path>>, unknown>>();
check<Equal<ReturnType<typeof reader.getPath<number>>, number | null>>();
reader.getPath('1.2.3.4', path);
check<Equal<ReturnType<typeof reader.getManyPath<never, ['big']>>, Array<bigint | null>>>();
check<Equal<PathValue<City, ['place', 'names', 'fr']>, string>>();
check<Equal<PathValue<City, ['tags', 'length']>, never>>();

// Cursors and networks report the record, or what their path selects.
const cursor = reader.networkCursor('10.0.0.0/8');
check<Equal<typeof cursor, NativeNetworkCursor<City>>>();
const codes = reader.networkCursor(null, false, false, false, ['place', 'code']);
check<Equal<typeof codes, NativeNetworkCursor<'EU' | 'NA'>>>();
check<Equal<ReturnType<typeof codes.nextPage>, Array<NetworkEntry<'EU' | 'NA'>>>>();
check<Equal<ReturnType<typeof reader.networkCursor<Place>>, NativeNetworkCursor<Place>>>();
const all = networks(reader, { pageSize: 10 });
check<Equal<typeof all, NetworkIterator<City>>>();
const places = networks(reader, { path: ['place'] });
check<Equal<typeof places, NetworkIterator<Place>>>();
declare const maybe: Path | null;
const either = networks(reader, { path: maybe });
check<Equal<typeof either, NetworkIterator<unknown>>>();
const none = networks(reader, { path: null });
check<Equal<typeof none, NetworkIterator<City>>>();
const texts = networks(reader, { json: true });
check<Equal<typeof texts, NetworkIterator<string>>>();

// Typed readers go where untyped ones do, and untyped ones stay as they were.
const untyped: NativeReader = reader;
createHandler({ reader });
const plain = untyped.get('1.2.3.4');
check<Equal<typeof plain, MmdbValue | null>>();
check<Equal<ReturnType<typeof untyped.getPath<never, ['a']>>, MmdbValue | null>>();
const opened: Promise<NativeReader<City>> = openReaderAsync<City>('db.mmdb', 'memory');
void opened;
watchReader(reader, 'db.mmdb', { onReload: (r) => check<Equal<typeof r, NativeReader<City>>>() });
const summary = reader.inspect(64, 64);
check<Equal<typeof summary.model, ModelNode | null>>();
// @ts-expect-error the summary without limits has no model
void reader.inspect().model;
void untyped;
