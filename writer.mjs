// The writer entry as an ES module: the CommonJS module's exports under their names.
import writer from './writer.js';

export const { createWriter, uint16, uint32, int32, uint64, uint128, double, float, map } = writer;
export default writer;
