// ES module entry. It re-exports the CommonJS entry, so `import` and `require` share one loaded
// native module: the same functions, classes and reader objects either way. The default
// export is the CommonJS exports object, as Node gives for `import ipdex from` a CommonJS
// package.
import ipdex from './index.js';

export const { openReader, openReaderAsync, nativeVersion, NativeReader, NativeNetworkCursor, networks, watchReader } =
  ipdex;
export const { map } = ipdex;
export default ipdex;
