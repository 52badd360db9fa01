// What the web tools read out of pages: result lists of the search pages, the text of a fetched
// page, and the checks and decodings around them. No network here.
#include <gumbo.h>

#include "util/text.hpp"
#include "web_tools/web_tools.hpp"

namespace web_tools {

namespace {

constexpr std::string_view kDdgDomain = "duckduckgo.com";

// Text nodes of the whole document in document order (the frameset case: no body).
void append_all_text_nodes(const GumboNode* root, std::string& out) {
    out += html::all_text(root);
}

bool skipped_subtree(const std::string& name) {
    return name == "script" || name == "style" || name == "noscript" || name == "iframe" || name == "svg";
}

bool breaks_line(const std::string& name) {
    static constexpr std::string_view kBlocks[] = {"p",  "div", "br", "h1", "h2", "h3",
                                                   "h4", "h5",  "h6", "li", "tr"};
    for (std::string_view b : kBlocks)
        if (name == b) return true;
    return false;
}

// The two rules above by gumbo's tag number, which names every element of those names; only an
// element gumbo does not know needs its name spelled out.
struct TextRole {
    bool skipped = false;
    bool breaks = false;
};

TextRole text_role(const GumboNode* element) {
    switch (element->v.element.tag) {
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_SVG:
            return {true, false};
        case GUMBO_TAG_P:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_BR:
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_TR:
            return {false, true};
        case GUMBO_TAG_UNKNOWN: {
            const std::string name = html::local_name(element);
            return {skipped_subtree(name), breaks_line(name)};
        }
        default:
            return {};
    }
}

std::string trimmed_text(const html::Node* node) {
    return util::trim_copy(html::all_text(node));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string leading_code_points(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t seen = 0; seen < n && pos < text.size(); ++seen) util::decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

}  // namespace

void collect_text_from_element(const html::Node* element, std::string& out) {
    if (element == nullptr || element->type != GUMBO_NODE_ELEMENT) return;
    // Depth-first without recursion; a line feed is written when a block element is entered.
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{element, 0}};
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        const GumboVector& kids = current->v.element.children;
        if (next >= kids.length) {
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(kids.data[next++]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
            child->type == GUMBO_NODE_CDATA) {
            std::string_view text = util::trim(child->v.text.text);
            if (text.empty()) continue;
            if (!out.empty() && out.back() != '\n' && out.back() != ' ') out += ' ';
            out += text;
        } else if (child->type == GUMBO_NODE_ELEMENT) {
            const TextRole role = text_role(child);
            if (role.skipped) continue;
            if (role.breaks) out += '\n';
            stack.emplace_back(child, 0);
        }
    }
}

std::string html_to_text(std::string_view html_text, std::size_t max_chars) {
    html::Document doc(html_text);
    std::string raw;
    const html::Node* body = html::select_first_descendant(doc.root(), html::Selector{"body", ""});
    if (body != nullptr) {
        collect_text_from_element(body, raw);
    } else {
        append_all_text_nodes(doc.root(), raw);
    }
    std::string out;
    std::string_view rest(raw);
    while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = util::trim(rest.substr(0, nl));
        if (!line.empty()) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return leading_code_points(out, max_chars);
}

bool is_error_page(std::string_view text) {
    const std::string lowered = util::unicode_lower(text);
    std::string_view t = util::trim(lowered);
    if (t.size() >= 200) return false;
    static constexpr std::string_view kMarkers[] = {
        "403 forbidden", "403</title>", "access denied", "blocked", "captcha", "请完成安全验证", "cf-error"};
    for (std::string_view m : kMarkers)
        if (t.find(m) != std::string_view::npos) return true;
    return false;
}

std::string extract_ddg_url(std::string_view href) {
    std::size_t at = href.find("uddg=");
    if (at == std::string_view::npos) return std::string(href);
    std::string_view value = href.substr(at + 5);
    value = value.substr(0, value.find('&'));
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
            hex_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            bytes += value[i];
        }
    }
    return util::utf8_lossy(bytes);
}

std::vector<SearchResult> parse_ddg_html_results(std::string_view page, std::size_t max_results) {
    std::vector<SearchResult> hits;
    html::Document doc(page);
    const html::Selector link_sel{"", "result__a"};
    const html::Selector snippet_sel{"", "result__snippet"};
    for (const html::Node* result : html::select_all(doc.root(), html::Selector{"", "result"})) {
        if (hits.size() >= max_results) break;
        SearchResult hit;
        if (const html::Node* link = html::select_first_descendant(result, link_sel)) {
            hit.title = trimmed_text(link);
            if (const char* href = html::attribute(link, "href")) hit.url = extract_ddg_url(href);
        }
        if (const html::Node* snippet = html::select_first_descendant(result, snippet_sel))
            hit.content = trimmed_text(snippet);
        if (hit.title.empty() && hit.url.empty()) continue;
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::vector<SearchResult> parse_ddg_lite_results(std::string_view page, std::size_t max_results) {
    std::vector<SearchResult> hits;
    html::Document doc(page);
    const auto links = html::select_all(doc.root(), html::Selector{"a", "result-link"});
    const auto snippets = html::select_all(doc.root(), html::Selector{"td", "result-snippet"});
    for (std::size_t i = 0; i < std::min(max_results, links.size()); ++i) {
        SearchResult hit;
        hit.title = trimmed_text(links[i]);
        if (const char* href = html::attribute(links[i], "href")) hit.url = extract_ddg_url(href);
        if (i < snippets.size()) hit.content = trimmed_text(snippets[i]);
        if (hit.title.empty() && hit.url.empty()) continue;
        hits.push_back(std::move(hit));
    }
    if (!hits.empty()) return hits;

    // A Lite page without marked links: the rows whose first link leads to another site.
    for (const html::Node* row : html::select_all(doc.root(), html::Selector{"tr", ""})) {
        if (hits.size() >= max_results) break;
        const html::Node* link = html::select_first_descendant(row, html::Selector{"a", ""});
        if (link == nullptr) continue;
        const char* href_text = html::attribute(link, "href");
        std::string_view href = href_text == nullptr ? std::string_view() : std::string_view(href_text);
        if (href.size() < 4 || !href.starts_with("http") || href.find(kDdgDomain) != std::string_view::npos)
            continue;
        SearchResult hit;
        hit.title = trimmed_text(link);
        hit.url = extract_ddg_url(href);
        if (hit.title.empty() && hit.url.empty()) continue;
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace web_tools
