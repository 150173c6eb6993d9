// The writer entry as an ES module: the CommonJS module's exports under their names.
import writer from './writer.js';

export const { createWriter } = writer;
export default writer;
