// Session ids and where a session's folder lives.
#include "home/home.hpp"
#include "session/session.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace session {

// Maps session ids to folders below the sessions root and decides which ids may name one; the path
// builder joins whatever it is given, so callers check the id first.
fs::path sessions_root() {
    return home::get_vexalo_dir() / "sessions";
}
fs::path session_dir(std::string_view id) {
    return sessions_root() / std::string(id);
}

bool is_valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        // Neither a dot nor a slash passes, so an accepted id is a single path component, never
        // ".." or a hidden name such as a fork's ".fork-" folder.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

util::Result<std::string> resolve_session_id(const std::optional<std::string>& id) {
    std::string out;
    if (id) out = std::string(util::trim(*id));
    // An absent id and a blank one both arrive here empty and get a UUID; "a b" keeps its inner
    // space and is refused below.
    if (out.empty()) out = util::uuid_v4();
    if (!is_valid_session_id(out)) return util::err("会话 ID 不合法");
    return out;
}

}  // namespace session
