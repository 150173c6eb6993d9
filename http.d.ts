/// <reference types="node" />

import type { IncomingMessage, Server, ServerResponse } from 'node:http';
import type { Writable } from 'node:stream';
import type { Registry } from 'prom-client';
import type { NativeReader, OpenMode, ReaderWatch, WatchOptions } from './index.js';

export interface HandlerOptions {
  /** The open database the handler answers from; reloads of it are taken up at once. */
  reader: NativeReader;
  /** Addresses in one POST /v1/lookup at most (default 1000); more get 413. */
  maxBatch?: number;
  /**
   * Bytes in a request body at most (default 1 MiB); more get 413, refused before reading. A
   * route that takes no body discards one of at most this size; one of no declared length
   * (chunked) is not read, and its connection closes after the answer.
   */
  maxBody?: number;
  /** Bytes in a URL at most (default 8192); longer get 414. */
  maxUrl?: number;
  /**
   * Proxies whose X-Forwarded-For is believed: addresses and CIDR blocks, as an array or a
   * comma-separated string (default: none; the socket's peer is the caller). A block of
   * IPv4-mapped addresses (`::ffff:10.0.0.0/104`) is its IPv4 block; empty entries of the
   * header are passed over, and mapped ones are their IPv4 addresses.
   */
  trustProxy?: string | readonly string[] | null;
  /** Origins browsers may call from: "*", an origin or a list (default: none). */
  cors?: string | readonly string[] | null;
  /**
   * One JSON line per answered request: true for standard error, a stream, or a function of each
   * line. An entry that cannot be written (the function throws or rejects, the stream fails)
   * changes no answer: it is counted in `ipdex_access_log_failures_total`, and the first failure
   * is said on standard error.
   */
  accessLog?: boolean | Writable | ((line: string) => void | Promise<void>) | null;
  /** The prom-client registry to add the metrics to (default: a new one, `handler.registry`). */
  registry?: Registry;
  /**
   * The text served at /metrics (default: the registry's); a way to gather several processes.
   * Anything but a string, a throw or a rejection answers 500.
   */
  metricsText?: () => string | Promise<string>;
}

/** A request handler of the lookup service, for node:http, Express or Fastify (its raw req, res). */
export interface LookupHandler {
  /**
   * Answers a request. With `next` (a framework's middleware chain), routes that are not the
   * service's are passed on instead of answered with 404.
   */
  (req: IncomingMessage, res: ServerResponse, next?: (error?: unknown) => void): void;
  /** The registry holding the handler's metrics. */
  readonly registry: Registry;
  /** Reloads the reader from a file now, counted in the metrics; throws (and keeps the database) on failure. */
  reload(file: string, mode?: OpenMode | null): void;
  /** watchReader on the handler's reader, with the reloads and failed reloads counted. */
  watch(file: string, options?: WatchOptions): ReaderWatch;
}

export interface ServerOptions extends HandlerOptions {
  /** Milliseconds for a request's headers to arrive (default 10000). */
  headersTimeout?: number;
  /** Milliseconds for a whole request to arrive (default 30000); with `ui`, also the longest a request waits for its map. */
  requestTimeout?: number;
  /**
   * Milliseconds an idle keep-alive connection is kept (default 5000), rounded up to whole
   * seconds: what the Keep-Alive header advertises.
   */
  keepAliveTimeout?: number;
  /** Bytes of request line and headers at most (default 16384); more get 431 (or 414). */
  maxHeaderSize?: number;
}

/** A node:http server answering with the handler, with timeouts and JSON answers to bad HTTP. */
export interface LookupServer extends Server {
  readonly handler: LookupHandler;
}

export function createHandler(options: HandlerOptions): LookupHandler;
export function createServer(options: ServerOptions): LookupServer;

// ---- The page ----

export interface ServerOptions {
  /**
   * Serve a page at / (default false): an address box, the record as a tree, the metadata and
   * the database's map, with GET /v1/map.png?block=CIDR&path=PATH&size=N behind it.
   */
  ui?: boolean;
}
