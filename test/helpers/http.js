'use strict';

// HTTP requests for the tests of the lookup service: one request on a connection of its own
// (so that no kept-alive socket outlives a test), and raw bytes written to a socket for what an
// HTTP client would refuse to send.

const http = require('node:http');
const net = require('node:net');

// -> { status, headers, body } (body a string).
function ask(port, method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Writes `parts` (strings, each after the previous was written; a number waits that many ms)
// to a new connection and resolves with everything the server sent until it closed.
function raw(port, ...parts) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', (error) => (error.code === 'ECONNRESET' ? null : reject(error)));
    socket.on('close', () => resolve(Buffer.concat(chunks).toString()));
    socket.on('connect', async () => {
      for (const part of parts) {
        if (typeof part === 'number') await new Promise((done) => setTimeout(done, part));
        else if (!socket.destroyed) await new Promise((done) => socket.write(part, done));
      }
    });
  });
}

// The status code and the JSON body of a raw answer.
function parseRaw(text) {
  const [head, ...rest] = text.split('\r\n\r\n');
  return { status: Number(head.split(' ')[1]), head, body: rest.join('\r\n\r\n') };
}

module.exports = { ask, raw, parseRaw };
