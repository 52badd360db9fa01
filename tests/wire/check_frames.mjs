// Checks our Feishu frame codec against the frame definition shipped in the platform's Node SDK
// (its generated pbbp2 module, run on the protobufjs the SDK depends on), both ways and byte for
// byte: for each frame of the table, our bytes equal the SDK's, the SDK reads our bytes to the same
// values, and we read the SDK's bytes to the same values. Our side is the feishu_wire_codec helper
// (argument 1). Only the SDK's frame type is used; nothing here opens a connection.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const require = createRequire(import.meta.url);
const helperPath = process.argv[2];
if (!helperPath) {
  console.error('usage: node check_frames.mjs <feishu_wire_codec>');
  process.exit(2);
}

let sdkPath;
try {
  sdkPath = require.resolve('@larksuiteoapi/node-sdk');
} catch {
  console.error('tests/wire/node_modules is missing: run scripts/install-deps.sh (npm ci in tests/wire)');
  process.exit(1);
}
const sdkRequire = createRequire(sdkPath);
const protobuf = sdkRequire('protobufjs/minimal');
require(sdkPath); // registers pbbp2 in protobufjs's default root
const pbbp2 = protobuf.roots.default.pbbp2;
if (!pbbp2 || !pbbp2.Frame) {
  console.error('the SDK no longer registers pbbp2.Frame');
  process.exit(1);
}
// The SDK switches protobufjs's 64-bit support off (ids come out as doubles, rounded above 2^53).
// The wire form is the same either way; turn it back on so ids compare exactly.
protobuf.util.Long = createRequire(sdkRequire.resolve('protobufjs/minimal'))('long');
protobuf.configure();

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const utf8 = (text) => Buffer.from(text, 'utf8').toString('hex');

// A frame in the helper's form; fields left out are 0 or empty.
function frame(fields) {
  return {
    SeqID: '0', LogID: '0', service: 0, method: 0, headers: [],
    payloadEncoding: '', payloadType: '', payloadHex: '', LogIDNew: '', ...fields,
  };
}

function sdkEncode(f) {
  const plain = {
    SeqID: f.SeqID, LogID: f.LogID, service: f.service, method: f.method,
    headers: f.headers.map((h) => ({ key: h.key, value: h.value })),
  };
  // Optional fields are written when not empty, as ours are.
  if (f.payloadEncoding) plain.payloadEncoding = f.payloadEncoding;
  if (f.payloadType) plain.payloadType = f.payloadType;
  if (f.payloadHex) plain.payload = Buffer.from(f.payloadHex, 'hex');
  if (f.LogIDNew) plain.LogIDNew = f.LogIDNew;
  return hex(pbbp2.Frame.encode(pbbp2.Frame.fromObject(plain)).finish());
}

function sdkDecode(hexText) {
  const msg = pbbp2.Frame.decode(Buffer.from(hexText, 'hex'));
  const o = pbbp2.Frame.toObject(msg, { longs: String, defaults: true });
  return frame({
    SeqID: o.SeqID, LogID: o.LogID, service: o.service, method: o.method,
    headers: (o.headers || []).map((h) => ({ key: h.key, value: h.value })),
    payloadEncoding: o.payloadEncoding, payloadType: o.payloadType,
    payloadHex: hex(o.payload || []), LogIDNew: o.LogIDNew,
  });
}

// The helper process, one request a line.
const helper = spawn(helperPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: helper.stdout });
const waiting = [];
lines.on('line', (line) => waiting.shift()(JSON.parse(line)));
helper.on('exit', (code, signal) => {
  if (waiting.length) {
    console.error(`feishu_wire_codec ended (${signal ?? code}) with ${waiting.length} request(s) unanswered`);
    process.exit(1);
  }
});
helper.on('error', (e) => {
  console.error(`cannot start ${helperPath}: ${e.message}`);
  process.exit(1);
});
const ask = (request) => new Promise((resolve) => {
  waiting.push(resolve);
  helper.stdin.write(JSON.stringify(request) + '\n');
});

const eventHeaders = [{ key: 'type', value: 'event' }, { key: 'sum', value: '2' }, { key: 'seq', value: '1' }];
const table = [
  {
    name: 'ping for service 7',
    ours: { op: 'ping', service: 7 },
    expected: frame({ service: 7, headers: [{ key: 'type', value: 'ping' }] }),
    bytes: '08001000180720002a0c0a0474797065120470696e67',
  },
  { name: 'empty frame', expected: frame({}), bytes: '0800100018002000' },
  {
    name: 'ack of a split event part',
    ours: {
      op: 'ack', elapsed_ms: 0, code: 200,
      frame: frame({ SeqID: '17', LogID: '9', service: 42, method: 1, headers: eventHeaders,
        payloadHex: utf8('{"a":1}') }),
    },
    expected: frame({
      SeqID: '17', LogID: '9', service: 42, method: 1,
      headers: [...eventHeaders, { key: 'biz_rt', value: '0' }],
      payloadHex: utf8('{"code":200,"data":null,"headers":null}'),
    }),
  },
  { name: 'LogID above 2^53', expected: frame({ SeqID: '18446744073709551615', LogID: '9007199254740993', method: 1 }) },
  { name: 'service -1', expected: frame({ service: -1, method: -2147483648 }) },
  {
    name: 'payload holding 你好',
    expected: frame({ method: 1, headers: [{ key: 'type', value: 'event' }], payloadType: 'event',
      payloadEncoding: 'json', payloadHex: utf8('你好'), LogIDNew: 'log-新' }),
  },
  { name: 'header with an empty value', expected: frame({ headers: [{ key: 'trace', value: '' }, { key: '', value: 'x' }] }) },
];

let failed = 0;
function check(name, what, actual, wanted) {
  const a = JSON.stringify(actual);
  const w = JSON.stringify(wanted);
  if (a !== w) {
    failed++;
    console.error(`FAIL ${name}: ${what}\n  got    ${a}\n  wanted ${w}`);
  }
}

let rowsFailed = 0;
for (const row of table) {
  const before = failed;
  const sdkBytes = sdkEncode(row.expected);
  const ours = await ask(row.ours ?? { op: 'encode', frame: row.expected });
  if (ours.error) {
    failed++;
    console.error(`FAIL ${row.name}: our encoder: ${ours.error}`);
    continue;
  }
  check(row.name, 'our bytes equal the SDK\'s', ours.hex, sdkBytes);
  if (row.bytes) check(row.name, 'the SDK\'s bytes equal the known form', sdkBytes, row.bytes);
  try {
    check(row.name, 'the SDK reads our bytes', sdkDecode(ours.hex), row.expected);
  } catch (e) {
    failed++;
    console.error(`FAIL ${row.name}: the SDK cannot read our bytes: ${e.message}`);
  }
  const back = await ask({ op: 'decode', hex: sdkBytes });
  check(row.name, 'we read the SDK\'s bytes', back.frame ?? back, row.expected);
  if (failed === before) console.log(`ok ${row.name} (${sdkBytes.length / 2} bytes)`);
  else rowsFailed++;
}

// A message without the required fields, which the SDK's decoder refuses, is read by ours as zeros.
const before = failed;
const noRequired = await ask({ op: 'decode', hex: '' });
check('no fields', 'we read an empty message as zeros', noRequired.frame ?? noRequired, frame({}));
if (failed !== before) rowsFailed++;

helper.stdin.end();
console.log(`${table.length + 1 - rowsFailed} passed, ${rowsFailed} failed`);
process.exit(rowsFailed ? 1 : 0);
