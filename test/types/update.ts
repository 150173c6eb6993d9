// Type test of the update entry, as TypeScript users require it.
import { updateDatabase, rollbackDatabase, UpdateError, type UpdateResult } from 'ipdex/update';

async function keepCurrent(): Promise<void> {
  const controller = new AbortController();
  const result: UpdateResult = await updateDatabase({
    db: 'city.mmdb',
    url: 'https://mirror.example/city.mmdb.gz',
    sha256Url: 'https://mirror.example/city.mmdb.gz.sha256',
    headers: ['Authorization: Bearer x'],
    keepPrevious: true,
    signal: controller.signal,
    onProgress: ({ received, total }) => void (received + (total ?? 0)),
  });
  const built: number = result.buildEpoch;
  const count: number | null = result.networks;
  void built;
  void count;
  await updateDatabase({ db: 'asn.mmdb', npm: '@scope/pkg:asn.mmdb' });
  await rollbackDatabase({ db: 'city.mmdb' });
  try {
    await updateDatabase({ db: 'x.mmdb', url: 'http://127.0.0.1/x' });
  } catch (error) {
    if (error instanceof UpdateError && error.code === 'ChecksumMismatch') void error.message;
  }
  // @ts-expect-error db is required
  await updateDatabase({ url: 'http://127.0.0.1/x' });
  // @ts-expect-error not a code
  const code: UpdateError['code'] = 'Nope';
  void code;
}
void keepCurrent;
