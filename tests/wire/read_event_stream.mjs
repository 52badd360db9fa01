// Reads event streams with the npm package eventsource-parser, the way its stream pipeline reads
// bytes (a UTF-8 TextDecoder in streaming mode, which drops a leading byte-order mark, in front of
// the parser). Input on stdin: {"cases": [{"name", "chunks": [hex, ...]}]}. Output on stdout:
// {"cases": [{"name", "reference": [data, ...], "closed": [data, ...]}]}: "reference" is what the
// package hands out for the bytes as they are; "closed" the same for the bytes with an unfinished
// last line cut off and a blank line added, that is with the last event's blank line supplied.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let createParser;
try {
  ({ createParser } = await import(require.resolve('eventsource-parser')));
} catch {
  console.error('tests/wire/node_modules is missing: run scripts/install-deps.sh (npm ci in tests/wire)');
  process.exit(1);
}

function read(chunks) {
  const events = [];
  const parser = createParser({ onEvent: (event) => events.push(event.data) });
  const decoder = new TextDecoder('utf-8');
  for (const chunk of chunks) parser.feed(decoder.decode(chunk, { stream: true }));
  parser.feed(decoder.decode());
  return events;
}

function closed(chunks) {
  const bytes = Buffer.concat(chunks);
  let end = bytes.length;
  while (end > 0 && bytes[end - 1] !== 0x0a && bytes[end - 1] !== 0x0d) --end;
  return read([bytes.subarray(0, end), Buffer.from('\n\n')]);
}

let input = '';
for await (const piece of process.stdin) input += piece;
const cases = JSON.parse(input).cases.map(({ name, chunks }) => {
  const buffers = chunks.map((hex) => Buffer.from(hex, 'hex'));
  return { name, reference: read(buffers), closed: closed(buffers) };
});
process.stdout.write(JSON.stringify({ cases }));
