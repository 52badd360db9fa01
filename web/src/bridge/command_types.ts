export interface CommandTypes {}
