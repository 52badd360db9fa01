// Reads [{"cron": "...", "after": unix_seconds, "count": n}, ...] on stdin and prints, for each
// row, the next n fire times as Unix seconds (an empty list when there is none, or the error).
// Fire times are computed in the zone of TZ. Argument 1 picks the pinned release: "cron-parser"
// (5.x, the default) or "cron-parser-v4" (4.9.0, whose reading of a day field differs: a field
// whose values cover the whole range counts as unrestricted, not only a literal "*").
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const release = process.argv[2] || 'cron-parser';
if (release !== 'cron-parser' && release !== 'cron-parser-v4') {
  console.error(`unknown release: ${release}`);
  process.exit(2);
}
const cron = require(release);
// 5.x parses through CronExpressionParser.parse, 4.x through parseExpression; both iterators
// answer hasNext() and next() with a date that has getTime().
const parse = cron.CronExpressionParser
  ? (text, options) => cron.CronExpressionParser.parse(text, options)
  : (text, options) => cron.parseExpression(text, options);

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const rows = JSON.parse(input);
  const out = rows.map((row) => {
    try {
      const it = parse(row.cron, {
        currentDate: new Date(row.after * 1000),
        tz: process.env.TZ,
      });
      const times = [];
      for (let i = 0; i < row.count; i++) {
        if (!it.hasNext()) break;
        times.push(Math.round(it.next().getTime() / 1000));
      }
      return { times };
    } catch (e) {
      return { times: [], error: String(e && e.message ? e.message : e) };
    }
  });
  process.stdout.write(JSON.stringify(out));
});
