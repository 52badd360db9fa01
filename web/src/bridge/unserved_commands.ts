// Commands the page already calls whose back-end rows are not registered yet: their modules are
// being built. Until a row exists, a call answers with the shell's "not found" rejection, which the
// view shows as a failed request. A name goes from here once its row is registered, and is then
// checked like every other.
export type UnservedCommandName = never;
