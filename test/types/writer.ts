// Type test of the writer entry, as TypeScript users import it.
import { createWriter, uint16, uint32, uint64, double, float, map, type Writer, type RecordValue, type TypedValue } from 'ipdex/writer';

const writer: Writer = createWriter({
  databaseType: 'Example-City',
  ipVersion: 6,
  recordSize: 'auto',
  languages: ['en'],
  description: { en: 'An example' },
  merge: 'deep',
  types: { latitude: 'double', accuracy_radius: 'uint16' },
});
const record: RecordValue = { city: { names: { en: 'Town' } }, score: 1.5, id: 12n, raw: Buffer.from('x'), tags: ['a'] };
writer.insert('1.2.3.0/24', record);
writer.insertRange('10.0.0.0', '10.0.0.255', { ok: true });
const bytes: Buffer = writer.toBuffer();
const done: Promise<void> = writer.writeFile('out.mmdb');
void bytes;
void done;

const typed: RecordValue = { id: uint32(7), big: uint64('18446744073709551615'), lat: double(13), f: float(1.1), keys: map([['17', uint16(1)]]) };
writer.insert('1.2.3.0/24', typed);
const id: TypedValue<'uint32'> = uint32(1);
void id;
createWriter({ databaseType: 'x', types: { 'subdivisions[].geoname_id': 'uint32' }, ipv4Aliases: ['::ffff:0:0/96'], wrappers: true, binaryFormatMinorVersion: 0 });
createWriter({ databaseType: 'x', types: { schema: { 'location.latitude': { types: ['double'] } } } });

// @ts-expect-error databaseType is required
createWriter({});
// @ts-expect-error no such merge mode
createWriter({ databaseType: 'x', merge: 'shallow' });
// @ts-expect-error no such alias block
createWriter({ databaseType: 'x', ipv4Aliases: ['::/96'] });
// @ts-expect-error functions are no record values
writer.insert('1.2.3.4', { f: () => 1 });
