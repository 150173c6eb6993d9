// ES module entry of ipdex/http: the CommonJS entry's functions.
import http from './http.js';

export const { createHandler, createServer } = http;
export default http;
