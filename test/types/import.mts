// Type test through the "import" condition (this file is an ES module to TypeScript): the
// named and default imports an ES module user writes, with the same types as under require.

import ipdex, { openReader, networks, watchReader, NativeReader } from 'ipdex';
import type { MmdbValue, NetworkEntry, Metadata } from 'ipdex';

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
declare function check<T extends true>(): void;

check<Equal<typeof ipdex.openReader, typeof openReader>>();
check<Equal<typeof ipdex.NativeReader, typeof NativeReader>>();
check<Equal<typeof ipdex.watchReader, typeof watchReader>>();

const reader = openReader('db.mmdb');
const value = reader.get('1.2.3.4');
check<Equal<typeof value, MmdbValue | null>>();
check<Equal<ReturnType<typeof reader.metadata>, Metadata>>();
for (const entry of networks(reader)) {
  check<Equal<typeof entry, NetworkEntry<MmdbValue>>>();
}
const opened: Promise<NativeReader> = ipdex.openReaderAsync('db.mmdb', 'memory');
void opened;
// @ts-expect-error the module has no such export
ipdex.openDatabase('db.mmdb');
