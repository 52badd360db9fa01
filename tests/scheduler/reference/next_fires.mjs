// Reads [{"cron": "...", "after": unix_seconds, "count": n}, ...] on stdin and prints, for each
// row, the next n fire times as Unix seconds (an empty list when there is none, or the error).
// Fire times are computed in the zone of TZ.
import { CronExpressionParser } from 'cron-parser';

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const rows = JSON.parse(input);
  const out = rows.map((row) => {
    try {
      const it = CronExpressionParser.parse(row.cron, {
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
