/*
 * Scrubs texts in two passes: first all remembered secrets in their stored forms, then whatever
 * follows a few telltale markers, which also catches values nobody registered. Both passes put the
 * same placeholder in, and the second recognises it and steps over it. The registry is shared by
 * all threads: readers take a shared lock and a new secret takes the exclusive one.
 */
#include "util/secret_text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "util/url.hpp"

namespace util::secret_text {

namespace {

constexpr std::size_t kShortest = 8;

struct Registry {
    std::shared_mutex mutex;
    std::set<std::string, std::greater<>> forms;  // longer first among shared prefixes
    // Lets hide() skip the lock until a first secret is stored.
    std::atomic<bool> any{false};
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: errors may be made during exit
    return *r;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The search resumes after the inserted placeholder, so a secret that happens to occur inside the
// placeholder cannot loop forever.
void replace_all(std::string& text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kHidden.size()))
        text.replace(at, what.size(), kHidden);
}

// Taking the byte as unsigned makes bytes from 0x80 up part of the value, so non-ASCII text does
// not end it.
bool value_char(unsigned char c) {
    return c > 0x20 && c != '"' && c != '\'' && c != '&' && c != ',' && c != ';' && c != '<' && c != '>' &&
           c != ')' && c != ']' && c != '}' && c != 0x7F;
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Hides the value after each case-insensitive `marker` in `text`.
void hide_after(std::string& text, std::string_view marker) {
    std::size_t from = 0;
    for (;;) {
        auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), marker.begin(),
                              marker.end(), [](char a, char b) { return lower(a) == lower(b); });
        if (it == text.end()) return;
        std::size_t begin = static_cast<std::size_t>(it - text.begin()) + marker.size();
        // Without this test a second pass would damage the text: "]" ends a value, so the 9
        // characters "[REDACTED" would be replaced and "[REDACTED]]" left behind.
        if (std::string_view(text).substr(begin).starts_with(kHidden)) {
            from = begin + kHidden.size();  // hidden already (the text was scrubbed before)
            continue;
        }
        std::size_t end = begin;
        while (end < text.size() && value_char(static_cast<unsigned char>(text[end]))) ++end;
        // "key=abcdefgh&x=1" becomes "key=[REDACTED]&x=1", while "key=abc" stays and the search
        // goes on right after the marker.
        if (end - begin >= kShortest) {
            text.replace(begin, end - begin, kHidden);
            from = begin + kHidden.size();
        } else {
            from = begin;
        }
    }
}

}  // namespace

void remember(std::string_view secret) {
    while (!secret.empty() && is_blank(secret.front())) secret.remove_prefix(1);
    while (!secret.empty() && is_blank(secret.back())) secret.remove_suffix(1);
    if (secret.size() < kShortest) return;
    Registry& r = registry();
    std::string plain(secret);
    {
        // A secret remembered again costs only the shared lock. Two threads may both pass this
        // check with the same secret, which is harmless because the set drops duplicates.
        std::shared_lock lock(r.mutex);
        if (r.forms.count(plain) != 0) return;
    }
    std::unique_lock lock(r.mutex);
    r.forms.insert(plain);
    r.forms.insert(util::url::percent_encode(plain));
    r.forms.insert(util::url::form_urlencode(plain));
    r.any = true;
}

std::string hide(std::string text) {
    // A text this short cannot hold a secret or marked value of the minimum length.
    if (text.size() < kShortest) return text;
    Registry& r = registry();
    if (r.any) {
        std::shared_lock lock(r.mutex);
        for (const std::string& form : r.forms) replace_all(text, form);
    }
    for (std::string_view marker : {"bearer ", "key=", "token=", "secret="}) hide_after(text, marker);
    return text;
}

}  // namespace util::secret_text
