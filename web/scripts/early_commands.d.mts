// Types of scripts/early_commands.mjs for the page's tests.
export function commandNamesOf(generatedText: string): string[];
export function earlyCommandProblems(scriptText: string, known: readonly string[], file?: string): string[];
