// Every figure of the program in one run, as one table: figure, median [min–max], its floor, the
// ratio and the work counted. Where the figure and its floor were measured in interleaved pairs the
// ratio is the median of the per-pair ratios with their range and count ("1.24 [0.91–1.68] ×7"); a
// ratio of the medians stands only where no pairs exist, and says so ("1.10 of medians"). Runs the benchmarks of build/bench (only the rows the
// table names, each repeated), the idle figures of the program in the real window
// (bench/lib/idle_figures.mjs), the start-up, Python and huge-answer figures (bench/startup_figures.sh,
// bench/python_figures.sh, bench/huge_answer_figures.sh; their own output is kept in the log folder)
// and the executable's size.
//   node bench/all_figures.mjs            (scripts/bench.sh --table runs it)
//   FIGURES_REPS       repetitions of each benchmark (default 5)
//   FIGURES_SKIP       names of parts left out, comma-separated: startup, python, huge, idle, bench
//   FIGURES_LOG        folder for every part's own output (default a new temporary folder)
//   STARTUP_RUNS       pairs of the start-up figure (default 7 here, to keep the whole run short)
//   FIGURES_HEAVY=1    the heavy home's rows too (bench/heavy_figures.mjs: a home of a year's use
//                      against an empty one; the first run builds the home, about ten minutes)
// Load averages are printed at the start, at the end and beside each part. No threshold fails the
// run: it fails only when a part could not measure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.join(root, 'build');
const reps = Number(process.env.FIGURES_REPS ?? 5);
const skip = new Set((process.env.FIGURES_SKIP ?? '').split(',').filter(Boolean));
const logDir = process.env.FIGURES_LOG ?? fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-figures-'));
fs.mkdirSync(logDir, { recursive: true });
const started = Date.now();
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');
const rows = [];
const failures = [];
const notes = [];

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => { const s = sorted(xs); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };

// One row: xs the figure's measurements, floor a number or null, unit the unit of both; pairs the
// per-pair ratios where figure and floor were measured in interleaved pairs.
function row(figure, xs, floor, unit, work, floorName, pairs = null) {
  if (!xs.length) { failures.push(`${figure}: nothing measured`); return; }
  rows.push({ figure, xs, floor, unit, work, floorName, pairs, load: load() });
}
// The per-pair ratios of two lists measured in turns (the k-th of each belong together).
const ratios = (xs, floors) => xs.slice(0, floors.length).map((x, k) => x / floors[k]).filter(Number.isFinite);

function run(name, cmd, args, opts = {}) {
  const t = Date.now();
  const out = spawnSync(cmd, args, { cwd: root, encoding: 'utf8', maxBuffer: 256 * 1024 * 1024, ...opts });
  const log = path.join(logDir, `${name}.log`);
  fs.writeFileSync(log, `${out.stdout ?? ''}\n--- stderr\n${out.stderr ?? ''}`);
  console.error(`${name}: ${((Date.now() - t) / 1000).toFixed(0)} s, status ${out.status}, load ${load()} (${log})`);
  if (out.status !== 0) failures.push(`${name} (status ${out.status}${out.signal ? `, ${out.signal}` : ''}; see ${log})`);
  return out.stdout ?? '';
}

// The repetitions of a Google benchmark, by run name: [{real_time in ms, counters, label}].
function gbench(binary, filter, extra = []) {
  const exe = path.join(build, 'bench', binary);
  if (!fs.existsSync(exe)) { failures.push(`${binary}: not built`); return {}; }
  const json = path.join(logDir, `${binary}.json`);
  run(binary, exe, [`--benchmark_filter=${filter}`, `--benchmark_repetitions=${reps}`, '--benchmark_min_time=0.2',
    `--benchmark_out=${json}`, '--benchmark_out_format=json', '--benchmark_enable_random_interleaving=true', ...extra], { env: { ...process.env, TMPDIR: process.env.TMPDIR ?? '/tmp' } });
  if (!fs.existsSync(json)) return {};
  // A counter of no value (a rate over no time) is written as a bare nan or inf, which JSON lacks.
  const data = JSON.parse(fs.readFileSync(json, 'utf8').replace(/:\s*-?(nan|inf)\b/gi, ': null'));
  const scale = { ns: 1e-6, us: 1e-3, ms: 1, s: 1000 };
  const byName = {};
  for (const b of data.benchmarks ?? []) {
    if (b.run_type !== 'iteration' || b.error_occurred) {
      if (b.error_occurred) failures.push(`${binary} ${b.name}: ${b.error_message}`);
      continue;
    }
    const name = b.run_name ?? b.name;
    (byName[name] ??= []).push({ ms: b.real_time * scale[b.time_unit], b });
  }
  return byName;
}
const times = (runs) => (runs ?? []).map((r) => r.ms);
// A benchmark row against its floor benchmark: their repetitions ran interleaved in one random
// order, so the k-th of each pair up.
function benchRow(figure, runs, floorRuns, unit, work, floorName) {
  const xs = times(runs);
  const fs_ = times(floorRuns);
  row(figure, xs, fs_.length ? median(fs_) : null, unit, work, floorName, fs_.length ? ratios(xs, fs_) : null);
}
const counter = (runs, key) => (runs ?? []).map((r) => r.b[key]).filter((v) => typeof v === 'number');

if (!skip.has('bench')) {
  // Usage summary: each run times seven summaries and seven COUNT(*)s over the same million rows.
  const stat = gbench('stat_bench', '^BM_UsageSummary30Days/', ['--benchmark_repetitions=1']);
  for (const [arg, what] of [['1095', 'about 27k of 1M events in the window'], ['29', 'all 1M events in the window']]) {
    const r = stat[`BM_UsageSummary30Days/${arg}/iterations:7`];
    if (!r) { failures.push(`usage summary /${arg}: no result`); continue; }
    const b = r[0].b;
    rows.push({ figure: `usage summary, 30 days, 1M events (${arg} days)`, xs: [b.min_ms, b.median_ms, b.max_ms], floor: b.count_star_ms,
      unit: 'ms', work: `${Math.round(b.events_in_window)} events counted, 7 runs`, floorName: 'COUNT(*) of the table', load: load() });
  }
  const cfg = gbench('config_bench', '^BM_(GetGlobalConfigCached|GetGlobalConfigCachedFloor|StatConfigFileFloor)$');
  benchRow('get_global_config, cached, through the command table', cfg.BM_GetGlobalConfigCached, cfg.BM_GetGlobalConfigCachedFloor, 'ms',
    `${counter(cfg.BM_GetGlobalConfigCached, 'reply_bytes')[0]} reply bytes`, 'stat() of config.toml and a copy of the reply');
  const disp = gbench('dispatch_bench', '^BM_(SubmitRoundTrip|ThreadHopFloorWithWork)/real_time/threads:1$');
  benchRow('dispatch round trip (submit, worker, answer)', disp['BM_SubmitRoundTrip/real_time/threads:1'],
    disp['BM_ThreadHopFloorWithWork/real_time/threads:1'], 'ms', 'one get_session_messages_page call', 'two bare thread hops with the same call');
  const sess = gbench('session_bench', '^BM_(ListSessionsCold|ListSessionsColdFloor|ListSessionsCached|ListSessionsCachedFloor|ListSessionsExpired|ListSessionsExpiredFloor|DetailTail200|DetailTail200Floor)');
  const pick = (prefix) => Object.entries(sess).find(([k]) => k === prefix || k.startsWith(`${prefix}/`))?.[1];
  benchRow('list_sessions, 10,000 sessions, cold', pick('BM_ListSessionsCold'), pick('BM_ListSessionsColdFloor'), 'ms',
    `${counter(pick('BM_ListSessionsColdFloor'), 'files_parsed')[0]} state files`, 'every state.json read and parsed');
  benchRow('list_sessions, 10,000 sessions, cached', pick('BM_ListSessionsCached'), pick('BM_ListSessionsCachedFloor'), 'ms',
    `${counter(pick('BM_ListSessionsCachedFloor'), 'reply_bytes')[0]} reply bytes`, 'a copy of the reply');
  benchRow('list_sessions, 10,000 sessions, rescan after the list expired, none changed', pick('BM_ListSessionsExpired'), pick('BM_ListSessionsExpiredFloor'), 'ms',
    `${counter(pick('BM_ListSessionsExpired'), 'sessions')[0]} sessions listed`, "the folder walked, each session's two files looked at");
  benchRow('session detail, last 200 of 100,000 messages', pick('BM_DetailTail200'), pick('BM_DetailTail200Floor'), 'ms',
    `${counter(pick('BM_DetailTail200Floor'), 'lines')[0]} messages`, 'the last 200 lines read from the end and parsed');
  const mem = gbench('memory_bench', '^BM_PromptSection/');
  for (const n of ['2000', '10000']) {
    const r = mem[`BM_PromptSection/${n}`];
    row(`memory prompt section, ${n} entries`, times(r), null, 'ms', r?.[0]?.b.label ?? '', 'none that does the same work');
  }
  const sched = gbench('scheduler_bench', '^BM_(DuePassNoneDue|DuePassNoneDueFloor)/10000$|^BM_NextFireLeapDay$');
  benchRow('scheduler due check, 10,000 tasks, none due', sched['BM_DuePassNoneDue/10000'], sched['BM_DuePassNoneDueFloor/10000'], 'ms',
    `${counter(sched['BM_DuePassNoneDue/10000'], 'tasks')[0]} tasks, ${counter(sched['BM_DuePassNoneDue/10000'], 'writes')[0]} writes`, 'each known next fire compared with now');
  row('cron next fire (0 0 0 29 2 *, three years ahead)', times(sched.BM_NextFireLeapDay), null, 'ms', 'one next fire', 'none that does the same work');
  const feishu = gbench('feishu_frame_bench', '^BM_FeishuEventFrameDecodeReassembleParse$');
  const ding = gbench('dingtalk_frame_bench', '^BM_DingtalkCallbackParseAndAck$');
  for (const [name, runs, floorName] of [
    ['Feishu event frame, decoded and read as a message', feishu.BM_FeishuEventFrameDecodeReassembleParse, 'a bare protobuf walk and JSON parse of the same bytes'],
    ['DingTalk callback frame, read and acknowledged', ding.BM_DingtalkCallbackParseAndAck, 'a plain JSON parse of frame and data and the ack written'],
  ]) {
    const per = counter(runs, 'frames_per_s').map((f) => 1e3 / f);
    const floors = counter(runs, 'floor_frames_per_s').map((f) => 1e3 / f);
    // Each repetition times the frame and its floor in turn: a pair.
    row(name, per, floors.length ? median(floors) : null, 'ms', `${counter(runs, 'frame_bytes')[0]} bytes a frame`, floorName, ratios(per, floors));
  }
}

if (!skip.has('idle')) {
  const out = run('idle', path.join(root, 'scripts/headless.sh'), ['node', path.join(root, 'bench/lib/idle_figures.mjs')]);
  const m = /^idle-figures (.*)$/m.exec(out);
  if (m) {
    const v = JSON.parse(m[1]);
    const of = (side, key) => v[side].map((r) => r[key]);
    const settled = of('program', 'settled');
    const procs = of('program', 'processes');
    row('RSS of every process of the program after start-up', of('program', 'rss'), median(of('bare', 'rss')), 'MiB',
      `${v.program.length} pairs; ${Math.min(...procs)}–${Math.max(...procs)} processes summed (${v.program[0].names.join(', ')}); PSS ${median(of('program', 'pss')).toFixed(0)} against ${median(of('bare', 'pss')).toFixed(0)} MiB`,
      "every process of the bare window with one small page", ratios(of('program', 'rss'), of('bare', 'rss')));
    row('idle CPU of every process of the program, once settled', of('program', 'cpuPct'), median(of('bare', 'cpuPct')), '%',
      `${v.window_s} s windows, 10 ms ticks, from ${Math.min(...settled).toFixed(0)}–${Math.max(...settled).toFixed(0)} s after exec (two seconds in a row under ${v.quiet_pct} %)`,
      // A bare window that used no tick in the window is held to one, so the pair keeps a ratio.
      'every process of the bare window', ratios(of('program', 'cpuPct'), of('bare', 'cpuPct').map((c) => Math.max(c, 1 / v.window_s))));
  }
}

if (!skip.has('startup')) {
  const out = run('startup', 'bash', [path.join(root, 'bench/startup_figures.sh')], { env: { ...process.env, STARTUP_RUNS: process.env.STARTUP_RUNS ?? '7' } });
  const fig = (label) => {
    const m = new RegExp(`${label}\\s+median\\s+([\\d.]+) ms \\[([\\d.]+)-([\\d.]+)\\]`).exec(out);
    return m ? [Number(m[2]), Number(m[1]), Number(m[3])] : [];
  };
  // The per-pair ratios the script printed: "pair-ratios P/S screen-shown-ms r1 r2 ...".
  const pairs = (which, name) => {
    const m = new RegExp(`pair-ratios ${which} ${name}((?: [\\d.]+)+)`).exec(out);
    return m ? m[1].trim().split(' ').map(Number) : null;
  };
  const staticView = fig('bare window, the program\'s first view as a static page');
  const small = fig('bare window, its small page');
  row('start-up, exec to the settled drawn first view', fig('program, its first views'), staticView.length ? staticView[1] : null, 'ms',
    'screen watcher, interleaved pairs', 'the bare window showing the first view as a static page', pairs('P/S', 'screen-shown-ms'));
  row('  static first view (the floor above)', staticView, small.length ? small[1] : null, 'ms', 'same watcher', 'the bare window with one small page',
    pairs('S/B', 'screen-shown-ms'));
  // The part the page owns: from its document's arrival to the same drawn content.
  const fromDoc = (label) => {
    const at = out.indexOf('page document arrived to the drawn content');
    const m = new RegExp(`${label}\\s+median\\s+([\\d.]+) ms \\[([\\d.]+)-([\\d.]+)\\]`).exec(at < 0 ? '' : out.slice(at));
    return m ? [Number(m[2]), Number(m[1]), Number(m[3])] : [];
  };
  const docStatic = fromDoc('bare window, the program\'s first view as a static page');
  row('  page document arrived to the drawn first view', fromDoc('program, its first views'), docStatic.length ? docStatic[1] : null, 'ms',
    'load-committed mark to the watcher\'s settled screen', 'the static first view from its document', pairs('P/S', 'from-document-ms'));
  const key = fig('program, exec to its composer taking the first keystroke');
  if (key.length) {
    row('first keystroke taken by the composer, from exec', key, staticView.length ? staticView[1] : null, 'ms',
      'keys typed from the window\'s map on, the composer\'s first input', 'the static first view\'s settle time', pairs('K/S', 'keystroke-ms'));
  }
  const m = /CPU painting \(WEBKIT_SKIA_ENABLE_CPU_RENDERING\): (.*)/.exec(out);
  if (m) notes.push(`start-up CPU painting: ${m[1]}`);
}

if (!skip.has('python')) {
  const out = run('python', 'bash', [path.join(root, 'bench/python_figures.sh')]);
  const parse = (re) => { const m = re.exec(out); return m ? { med: Number(m[1]), min: Number(m[2]), max: Number(m[3]) } : null; };
  const first = parse(/first run \(new worker[^\n]*?median ([\d.]+) ms \[([\d.]+)–([\d.]+)\]/);
  const firstFloor = parse(/floor, the same worker's first run in a bare page[^\n]*?median ([\d.]+) ms \[([\d.]+)–([\d.]+)\]/);
  const warm = parse(/warm print\(1\)[^\n]*?median ([\d.]+) ms \[([\d.]+)–([\d.]+)\]/);
  const warmFloor = parse(/floor, the same worker's warm run in a bare page[^\n]*?median ([\d.]+) ms \[([\d.]+)–([\d.]+)\]/);
  const pairs = (which) => { const m = new RegExp(`pair-ratios ${which}((?: [\\d.]+)+)`).exec(out); return m ? m[1].trim().split(' ').map(Number) : null; };
  if (first) row('Python first run (execute_code in a turn)', [first.min, first.med, first.max], firstFloor?.med ?? null, 'ms', 'execution_ms of the back end, a fresh program a pair',
    'the same worker\'s first run in a bare page beside it', pairs('first'));
  if (warm) row('Python warm print(1) (execute_code in a turn)', [warm.min, warm.med, warm.max], warmFloor?.med ?? null, 'ms', 'the back end\'s time of the run, in µs (its debug record); a pair is a turn of runs and a bare window of as many',
    'the same worker\'s warm run in a bare page, in µs of the window process\'s clock', pairs('warm'));
  const mainCpu = /the same less as many turns of text alone: main thread ([\d.]+) ms CPU/.exec(out);
  const bareCpu = /bare page: main thread ([\d.]+) ms CPU/.exec(out);
  if (mainCpu) row('Python warm print(1): the page\'s main-thread CPU a run', [Number(mainCpu[1])], bareCpu ? Number(bareCpu[1]) : null, 'ms',
    'scheduler time of the page\'s main thread over the turns of runs less as many turns of text alone, a run',
    'the same thread of the bare page over its runs', pairs('main-thread CPU'));
}

if (!skip.has('huge')) {
  const out = run('huge', 'bash', [path.join(root, 'bench/huge_answer_figures.sh')]);
  const m = /^huge-figures (.*)$/m.exec(out);
  for (const r of m ? JSON.parse(m[1]) : []) {
    const work = `${r.characters} characters in ${r.pieces} pieces; the bubble checked to hold every one (${r.domChars} in ${r.domElements} elements)`;
    row(`huge answer (${r.answer}): drawn after its last piece`, r.drawnAfterLastMs, 2000, 'ms', work, 'the 2 s line');
    row(`huge answer (${r.answer}): a round trip while it is drawn`, r.tripMs, median(r.idleTripMs), 'ms',
      `list_sessions through the page's bridge every 50 ms; worst over idle ${median(r.worstTripRatio).toFixed(1)}`,
      'idle round trips of the same pair', r.tripRatio);
  }
}

if (process.env.FIGURES_HEAVY === '1' && !skip.has('heavy')) {
  const out = run('heavy', path.join(root, 'scripts/headless.sh'), ['node', path.join(root, 'bench/heavy_figures.mjs')]);
  const m = /^heavy-figures (.*)$/m.exec(out);
  if (m) {
    const v = JSON.parse(m[1]);
    for (const r of v.rows) {
      rows.push({ figure: `heavy home: ${r.figure}`, xs: r.heavy, floor: median(r.empty), unit: r.unit, work: r.work,
        floorName: 'the same in an empty home', pairs: r.ratios, load: r.load });
    }
  }
}

// The executable against its line.
const exe = path.join(build, 'bin', 'vexalo');
if (fs.existsSync(exe)) {
  const size = fs.statSync(exe).size / 1e6;
  const blob = path.join(build, 'generated/shell/embedded_assets.bin');
  const assets = fs.existsSync(blob) ? (fs.statSync(blob).size / 1e6).toFixed(2) : '?';
  rows.push({ figure: 'executable size, build/bin/vexalo', xs: [size], floor: 15, unit: 'MB', work: `the embedded page ${assets} MB of it`, floorName: 'the 15 MB line', load: load() });
}

const fmt = (v, unit) => {
  if (v === null || v === undefined || Number.isNaN(v)) return '-';
  if (unit === 'ms' && v < 0.01) return `${(v * 1e6).toFixed(0)} ns`;
  if (unit === 'ms' && v < 1) return `${(v * 1e3).toFixed(1)} µs`;
  if (unit === 'ms') return `${v.toFixed(1)} ms`;
  return `${v.toFixed(unit === 'MB' ? 2 : 1)} ${unit}`;
};
console.log(`\nload average at the start ${process.env.FIGURES_LOAD_START ?? '?'}, at the end ${load()}; ${os.cpus().length} cores; ${reps} repetitions a benchmark`);
console.log(['figure', 'median [min–max]', 'floor', 'ratio: per-pair median [range] ×pairs', 'work counted (floor)', 'load'].join(' | '));
for (const r of rows) {
  const m = median(r.xs);
  const range = r.xs.length > 1 ? ` [${fmt(Math.min(...r.xs), r.unit)}–${fmt(Math.max(...r.xs), r.unit)}]` : '';
  let ratio = '-';
  if (r.pairs?.length) ratio = `${median(r.pairs).toFixed(2)} [${Math.min(...r.pairs).toFixed(2)}–${Math.max(...r.pairs).toFixed(2)}] ×${r.pairs.length}`;
  else if (r.floor) ratio = `${(m / r.floor).toFixed(2)} of medians`;
  if (r.pairs && r.pairs.length > 0 && r.pairs.length < 5) notes.push(`${r.figure.trim()}: only ${r.pairs.length} pairs`);
  console.log(`${r.figure} | ${fmt(m, r.unit)}${range} | ${fmt(r.floor, r.unit)} | ${ratio} | ${r.work} (${r.floorName}) | ${r.load}`);
}
for (const n of notes) console.log(n);
console.log(`every part's own output: ${logDir}; the whole run took ${((Date.now() - started) / 60000).toFixed(1)} minutes`);
if (failures.length) {
  console.log('parts that could not measure:');
  for (const f of failures) console.log(`  ${f}`);
  process.exit(1);
}
