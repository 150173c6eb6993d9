'use strict';

// The lookup service as a request handler (createHandler) for node:http, Express or Fastify, and
// as a node:http server with its limits and timeouts (createServer). `ipdex serve` runs the
// latter in a process.
const { createHandler } = require('./lib/http/handler.js');
const { createServer } = require('./lib/http/server.js');

module.exports = { createHandler, createServer };
