// Type test of the writer entry, as TypeScript users import it.
import { createWriter, type Writer, type RecordValue } from 'ipdex/writer';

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

// @ts-expect-error databaseType is required
createWriter({});
// @ts-expect-error no such merge mode
createWriter({ databaseType: 'x', merge: 'shallow' });
// @ts-expect-error functions are no record values
writer.insert('1.2.3.4', { f: () => 1 });
