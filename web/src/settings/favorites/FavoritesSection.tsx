// The favourites tab: saved messages grouped by character, with removal.
import { useEffect, useState } from "react";
import { listCharacterRefs, listFavoritesPage, removeFavorite, type CharacterRef, type Favorite } from "./api";
import { formatDateTime } from "../../shared/format";

const UNKNOWN = "__unknown__";

/** Groups in order of first appearance; favourites of characters no longer listed share one "未知" group. */
export function groupFavorites(favorites: readonly Favorite[], characters: readonly CharacterRef[]) {
  const groups: { key: string; label: string; count: number }[] = [];
  for (const f of favorites) {
    const c = characters.find((x) => x.id === f.character_id);
    const key = c ? c.id : UNKNOWN;
    const g = groups.find((x) => x.key === key);
    if (g) g.count += 1;
    else groups.push({ key, label: c ? `${c.avatar_emoji} ${c.name}`.trim() : "未知", count: 1 });
  }
  return groups;
}

export default function FavoritesSection() {
  const [favorites, setFavorites] = useState<Favorite[]>([]);
  const [characters, setCharacters] = useState<CharacterRef[]>([]);
  const [loading, setLoading] = useState(false);
  const [tab, setTab] = useState("all");

  const load = async () => {
    setLoading(true);
    const [f, c] = await Promise.all([listFavoritesPage(), listCharacterRefs()]);
    setLoading(false);
    setFavorites(f.ok && Array.isArray(f.data) ? f.data : []);
    setCharacters(c.ok && Array.isArray(c.data) ? c.data : []);
  };

  useEffect(() => {
    void load();
  }, []);

  const groups = groupFavorites(favorites, characters);
  const activeTab = tab === "all" || groups.some((g) => g.key === tab) ? tab : "all";
  const groupOf = (f: Favorite) => (characters.some((c) => c.id === f.character_id) ? f.character_id : UNKNOWN);
  const shown = activeTab === "all" ? favorites : favorites.filter((f) => groupOf(f) === activeTab);

  const remove = async (id: string) => {
    const r = await removeFavorite(id);
    if (r.ok) setFavorites((fs) => fs.filter((f) => f.id !== id));
  };

  return (
    <div className="favorites-section">
      <div className="section-toolbar">
        <p className="section-description">查看和管理收藏的消息，按聊天对象分组浏览</p>
        <button type="button" className="btn" disabled={loading} onClick={() => void load()}>
          {loading ? "加载中…" : "刷新"}
        </button>
      </div>
      {favorites.length === 0 && !loading ? (
        <div className="empty-state">
          <div>还没有收藏任何消息</div>
          <div className="muted">在对话中点击消息右上角的「…」按钮，选择「收藏」即可添加</div>
        </div>
      ) : (
        <>
          <div className="chip-row" role="tablist">
            <button type="button" role="tab" aria-selected={activeTab === "all"} className={activeTab === "all" ? "chip is-active" : "chip"} onClick={() => setTab("all")}>
              全部 {favorites.length}
            </button>
            {groups.map((g) => (
              <button key={g.key} type="button" role="tab" aria-selected={activeTab === g.key} className={activeTab === g.key ? "chip is-active" : "chip"} onClick={() => setTab(g.key)}>
                {g.label} {g.count}
              </button>
            ))}
          </div>
          {shown.map((f) => {
            const c = characters.find((x) => x.id === f.character_id);
            return (
              <div key={f.id} className="settings-card favorite-item">
                <div className="card-head">
                  <span>{f.message_role === "user" ? "你" : c?.name || "助手"}</span>
                  <span className="muted">{formatDateTime(f.created_at)}</span>
                </div>
                <div className="favorite-content">{f.message_content}</div>
                <div className="form-actions">
                  <button type="button" className="btn btn-danger" onClick={() => void remove(f.id)}>
                    删除收藏
                  </button>
                </div>
              </div>
            );
          })}
        </>
      )}
    </div>
  );
}
