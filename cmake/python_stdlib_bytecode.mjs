// node python_stdlib_bytecode.mjs RUNTIME_DIR OUT_ZIP — writes the runtime's standard library
// archive with the compiled form of each module beside its source.
//
// The runtime imports its modules from the archive, and an archive cannot take the compiled files
// Python would otherwise cache: every start compiled more than a hundred modules from source again
// (about a third of a new worker's load). The runtime itself compiles them here, once per build,
// exactly as its importer would: the same file name inside the archive, the same flags. The files
// are hash-based and unchecked (the archive never changes under them), so nothing is compared at
// import. Each source stays in the archive, byte for byte, so tracebacks and `inspect` still show
// its lines.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [runtimeDir, outZip] = process.argv.slice(2);
if (!runtimeDir || !outZip) {
  console.error('usage: node python_stdlib_bytecode.mjs RUNTIME_DIR OUT_ZIP');
  process.exit(2);
}
const indexURL = path.resolve(runtimeDir) + path.sep;
const { loadPyodide } = await import(pathToFileURL(path.join(indexURL, 'pyodide.mjs')).href);
const py = await loadPyodide({ indexURL });
py.FS.writeFile('/tmp/stdlib_in.zip', fs.readFileSync(path.join(indexURL, 'python_stdlib.zip')));
const count = py.runPython(`
import importlib._bootstrap_external as external
import importlib.util
import sys
import zipfile

# Where the runtime mounts the archive: the compiled files carry the file names its importer would
# give them when compiling the sources there.
ARCHIVE = next(p for p in sys.path if p.endswith(".zip")) + "/"
with zipfile.ZipFile("/tmp/stdlib_in.zip") as src, zipfile.ZipFile("/tmp/stdlib_out.zip", "w") as out:
    count = 0
    for info in src.infolist():
        data = src.read(info)
        out.writestr(info, data)
        if not info.filename.endswith(".py"):
            continue
        code = compile(data, ARCHIVE + info.filename, "exec", dont_inherit=True)
        compiled = external._code_to_hash_pyc(code, importlib.util.source_hash(data), checked=False)
        entry = zipfile.ZipInfo(info.filename + "c", date_time=info.date_time)
        entry.compress_type = info.compress_type
        entry.external_attr = info.external_attr
        out.writestr(entry, bytes(compiled))
        count += 1
count
`);
if (!(count > 0)) throw new Error('no module was compiled');
fs.mkdirSync(path.dirname(outZip), { recursive: true });
const tmp = `${outZip}.tmp`;
fs.writeFileSync(tmp, py.FS.readFile('/tmp/stdlib_out.zip'));
fs.renameSync(tmp, outZip);
