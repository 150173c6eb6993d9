// ES module entry of ipdex/update: the CommonJS entry's functions.
import update from './update.js';

export const { updateDatabase, rollbackDatabase, UpdateError } = update;
export default update;
