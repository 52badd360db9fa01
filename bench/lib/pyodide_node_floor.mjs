// The floor of the Python figures: the same runtime (Pyodide 0.27.5, the copy the build installs
// from third_party/pyodide, with the standard library archive the build writes beside the program)
// loaded in Node, and the page worker's call sequence on it (the streams set once, at the first run,
// to writers that feed the run in progress; then runPythonAsync for each run). Run as its own process so that each
// load starts cold like a new page's worker; prints one JSON line:
//   {"load_ms", "first_ms", "warm_ms": [...]}
// where first_ms is the load and the first `print(1)` together, as a new worker's first run is.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

const here = path.dirname(fileURLToPath(import.meta.url));
const indexURL = path.join(here, '../../third_party/pyodide/node_modules/pyodide') + path.sep;
// The archive the worker loads: it holds each module compiled beside its source.
const dataDir = process.env.VEXALO_BIN_DIR ? path.join(process.env.VEXALO_BIN_DIR, '../share/vexalo/pyodide') : path.join(here, '../../build/share/vexalo/pyodide');
const stdLibURL = path.join(dataDir, 'python_stdlib.zip');
const warmRuns = Number(process.argv[2] ?? 30);


let current = null;
let streamsSet = false;
async function run(py, code) {
  if (!streamsSet) {
    py.setStdout({ write: (b) => { if (current) current.out += current.decoder.decode(b, { stream: true }); return b.length; } });
    py.setStderr({ write: (b) => b.length });
    streamsSet = true;
  }
  const run = { out: '', decoder: new TextDecoder() };
  current = run;
  try {
    await py.runPythonAsync(code);
  } finally {
    current = null;
  }
  if (run.out !== '1\n') throw new Error(`print(1) wrote ${JSON.stringify(run.out)}`);
}

// From the loader's import on, as the worker's load starts with fetching and running pyodide.js.
const t0 = performance.now();
const { loadPyodide } = await import(path.join(indexURL, 'pyodide.mjs'));
const py = await loadPyodide({ indexURL, stdLibURL });
const loaded = performance.now();
await run(py, 'print(1)  # 0');
const first = performance.now();
const warm = [];
for (let k = 1; k <= warmRuns; k++) {
  const t = performance.now();
  await run(py, `print(1)  # ${k}`);
  warm.push(performance.now() - t);
}
console.log(JSON.stringify({ load_ms: loaded - t0, first_ms: first - t0, warm_ms: warm }));
