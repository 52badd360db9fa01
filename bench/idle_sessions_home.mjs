// A home of N stored sessions in the program's own formats (state.json, messages.jsonl and, for the
// agent-mode ones, task.json), as a year of use leaves it: mostly finished chats, some paused or
// crashed tasks, a few pinned, spread over four characters, plus the default session of the
// default character left active between turns. N = 0 gives an empty home with the same layout.
//   node bench/idle_sessions_home.mjs HOME N
import fs from 'node:fs';
import path from 'node:path';

const CHARACTERS = ['vexalo', 'writer', 'coder', 'helper'];
const DAY_S = 86400;

function id(i) {
  const h = (n, w) => n.toString(16).padStart(w, '0');
  // A v4-shaped id that depends on i alone, so that two homes of the same size are alike.
  return `${h((i * 2654435761) >>> 0, 8)}-${h(i % 0x10000, 4)}-4${h((i * 7) % 0x1000, 3)}-a${h((i * 13) % 0x1000, 3)}-${h(i, 12)}`;
}

const iso = (s) => new Date(s * 1000).toISOString().replace(/\.\d{3}Z$/, '+00:00');

function stateRecord(sid, i, base) {
  const created = base - (i * 3 + 7) * 900;
  const updated = created + 600 + (i % 17) * 60;
  const roll = i % 100;
  const state = roll < 90 ? 'completed' : roll < 95 ? 'paused' : roll < 98 ? 'crashed' : 'active';
  return {
    id: sid,
    state,
    created_at: iso(created),
    updated_at: iso(updated),
    project_path: i % 5 === 0 ? `/home/user/projects/p${i % 40}` : null,
    message_count: 4,
    steps: 0,
    title: `整理第 ${i} 份周报的要点`,
    pid: null,
    source: null,
    source_label: null,
    source_platform: null,
    source_chat_id: null,
    pinned: i % 997 === 0,
    character_id: CHARACTERS[i % CHARACTERS.length],
    context_compression: null,
    parent_session_id: null,
    fork_at_message_index: null,
  };
}

function messages(i, created) {
  const line = (role, content, at) => JSON.stringify({ role, content, timestamp: iso(at) });
  return [
    line('user', `请帮我整理第 ${i} 份周报的要点，列出三条。`, created),
    line('assistant', '好的，要点如下：\n1. 进度按计划推进\n2. 接口联调完成\n3. 下周开始测试', created + 20),
    line('user', '第二条再展开一点。', created + 300),
    line('assistant', '接口联调覆盖了登录、同步和导出三个模块，遗留两个小问题已记录。', created + 320),
  ].join('\n') + '\n';
}

function taskRecord(rec) {
  const status = rec.state === 'crashed' ? 'failed' : rec.state === 'paused' ? 'paused' : rec.state === 'active' ? 'running' : 'completed';
  const done = status === 'completed';
  return {
    status,
    progress: done ? 100 : 50,
    title: rec.title,
    description: rec.title,
    created_at: rec.created_at,
    updated_at: rec.updated_at,
    project_path: rec.project_path,
    mode: 'agent',
    steps: [
      { label: '读取资料', done: true, in_progress: false },
      { label: '整理要点', done, in_progress: !done },
    ],
  };
}

function writePrivate(file, text) {
  fs.writeFileSync(file, text, { mode: 0o600 });
}

export function makeHome(home, n) {
  const sessions = path.join(home, '.vexalo', 'work', 'sessions');
  fs.mkdirSync(sessions, { recursive: true, mode: 0o700 });
  const base = Math.floor(Date.now() / 1000) - DAY_S;
  for (let i = 0; i < n; i++) {
    const sid = id(i);
    const dir = path.join(sessions, sid);
    fs.mkdirSync(dir, { mode: 0o700 });
    const rec = stateRecord(sid, i, base);
    writePrivate(path.join(dir, 'state.json'), JSON.stringify(rec, null, 2));
    writePrivate(path.join(dir, 'messages.jsonl'), messages(i, Date.parse(rec.created_at) / 1000));
    if (i % 3 === 0) writePrivate(path.join(dir, 'task.json'), JSON.stringify(taskRecord(rec), null, 2));
  }
  return sessions;
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  const [home, n] = process.argv.slice(2);
  if (!home || !/^\d+$/.test(n ?? '')) {
    console.error('usage: node bench/idle_sessions_home.mjs HOME N');
    process.exit(2);
  }
  makeHome(home, Number(n));
}
