#include "app/record.hpp"

#include <cstdio>
#include <cstdlib>

namespace app {

std::string TsTypes::record(std::string_view name, Dir dir, std::string (*body)(TsTypes&, Dir)) {
    std::string key(name);
    // A record that contains itself: its name is enough inside its own body.
    if (pending_.count(key) != 0) return key;
    pending_.emplace(key, "");
    std::string text = body(*this, dir);
    pending_.erase(key);
    auto it = decls_.find(key);
    if (it != decls_.end() && it->second != text) {
        // Two forms under one name would leave the page one of them; the tables must say which.
        std::fprintf(stderr, "record %s has two page types (as a request and as an answer): declare two records\n",
                     key.c_str());
        std::abort();
    }
    decls_.emplace(key, std::move(text));
    return key;
}

std::string TsTypes::declarations() const {
    std::string out;
    // Type aliases rather than interfaces: a record is then also a Record<string, unknown> where the
    // page reads it generically.
    for (const auto& [name, body] : decls_) out += "export type " + name + " = " + body + ";\n\n";
    return out;
}

namespace rec {

std::string ts_key(std::string_view key) {
    bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (char c : key) {
        if (!(c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            plain = false;
    }
    if (plain) return std::string(key);
    return Json(std::string(key)).dump();
}

std::string ts_union_null(const std::string& type) {
    if (type == "unknown" || type.ends_with(" | null")) return type;
    return type + " | null";
}

std::string ts_list(const std::string& type) {
    if (type.find(' ') != std::string::npos) return "(" + type + ")[]";
    return type + "[]";
}

}  // namespace rec

}  // namespace app
