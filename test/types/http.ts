// Type test of the HTTP entry, as TypeScript users require it.
import * as http from 'node:http';
import { openReader } from 'ipdex';
import { createHandler, createServer, type LookupHandler } from 'ipdex/http';

const reader = openReader('db.mmdb');
const handler: LookupHandler = createHandler({ reader, maxBatch: 100, trustProxy: ['10.0.0.0/8'], cors: '*' });
http.createServer(handler).listen(8080);
http.createServer((req, res) => handler(req, res, () => res.end('mine')));
handler.reload('db.mmdb', 'mmap');
const watch = handler.watch('db.mmdb', { debounceMs: 100 });
watch.close();
const metrics: Promise<string> = handler.registry.metrics();
void metrics;

const server = createServer({ reader, headersTimeout: 5000, accessLog: process.stderr });
server.listen(0);
server.handler.reload('db.mmdb');

// @ts-expect-error the reader is required
createHandler({});
// @ts-expect-error a limit is a number
createHandler({ reader, maxBody: '1 MiB' });
