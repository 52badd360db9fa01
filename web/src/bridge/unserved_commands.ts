// Commands the page already calls whose back-end rows are not registered yet: their modules are
// being built. Until a row exists, a call answers with the shell's "not found" rejection, which the
// view shows as a failed request. The command-name generator warns once a name here is registered,
// so that its entry can go and the name is checked like every other.
export type UnservedCommandName = never;
