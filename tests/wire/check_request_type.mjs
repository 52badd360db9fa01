// Checks a request body against a request type of a vendor's official Node SDK, by the TypeScript
// compiler: the body (JSON on stdin) is assigned to the named type as an object literal, so a
// missing required field, a field of the wrong type or a field the type does not know is an error.
//
//   node check_request_type.mjs <module> <type>   e.g. openai/resources/responses/responses
//                                                     ResponseCreateParamsNonStreaming
//
// Exit 0 when the body fits the type, 1 with the compiler's messages when it does not, 2 when the
// SDK or the compiler is missing. Only the SDK's type declarations are read; nothing is sent.
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const [moduleName, typeName] = process.argv.slice(2);
if (!moduleName || !typeName) {
  console.error('usage: node check_request_type.mjs <module> <type> < body.json');
  process.exit(2);
}

const packageName = moduleName.startsWith('@') ? moduleName.split('/').slice(0, 2).join('/') : moduleName.split('/')[0];
let ts;
try {
  ts = require('typescript');
  if (!existsSync(path.join(here, 'node_modules', packageName, 'package.json'))) throw new Error(packageName);
} catch {
  console.error('tests/wire/node_modules is missing: run scripts/install-deps.sh (npm ci in tests/wire)');
  process.exit(2);
}

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  let body;
  try {
    body = JSON.parse(input);
  } catch (e) {
    console.error(`the body is not JSON: ${e.message}`);
    process.exit(1);
  }
  // One property per line, so a message names the line of the offending field.
  const literal = JSON.stringify(body, null, 2);
  // The check file lives beside node_modules (in memory only) so the SDK resolves from here.
  const file = path.join(here, '__request_check__.mts');
  const source = `import type { ${typeName} } from '${moduleName}';\nexport const body: ${typeName} = ${literal};\n`;
  const options = {
    strict: true,
    noEmit: true,
    skipLibCheck: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext,
    types: [],
  };
  const host = ts.createCompilerHost(options);
  const getSourceFile = host.getSourceFile.bind(host);
  const fileExists = host.fileExists.bind(host);
  const readFile = host.readFile.bind(host);
  host.getSourceFile = (name, language, ...rest) =>
    path.resolve(name) === file ? ts.createSourceFile(name, source, language) : getSourceFile(name, language, ...rest);
  host.fileExists = (name) => path.resolve(name) === file || fileExists(name);
  host.readFile = (name) => (path.resolve(name) === file ? source : readFile(name));

  const program = ts.createProgram([file], options, host);
  const diagnostics = ts.getPreEmitDiagnostics(program);
  if (diagnostics.length === 0) process.exit(0);
  const lines = source.split('\n');
  for (const d of diagnostics) {
    const text = ts.flattenDiagnosticMessageText(d.messageText, '\n');
    if (d.file && d.start !== undefined && path.resolve(d.file.fileName) === file) {
      const { line } = d.file.getLineAndCharacterOfPosition(d.start);
      console.error(`line ${line + 1}: ${lines[line].trim()}\n  ${text}`);
    } else {
      console.error(text);
    }
  }
  process.exit(1);
});
