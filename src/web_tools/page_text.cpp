// What the web tools read out of pages: result lists of the search pages, the text of a fetched
// page, and the checks and decodings around them. No network here.
#include <gumbo.h>

#include <cstdlib>
#include <vector>

#include "util/text.hpp"
#include "web_tools/web_tools.hpp"

namespace web_tools {

namespace {

// Marks links that lead back into the search engine itself; the fallback of parse_ddg_lite_results
// drops rows holding one.
constexpr std::string_view kDdgDomain = "duckduckgo.com";

// Text nodes of the whole document in document order (the frameset case: no body).
void append_all_text_nodes(const GumboNode* root, std::string& out) {
    out += html::all_text(root);
}

bool skipped_subtree(const std::string& name) {
    return name == "script" || name == "style" || name == "noscript" || name == "iframe" || name == "svg" ||
           name == "template";
}

// How an element shapes the page text. Everything not named here is inline: its text joins the
// text around it with no blank added.
enum class Layout {
    Inline,
    Skipped,    // nothing of it is text
    Block,      // starts a line, and what follows it starts another
    LineBreak,  // <br>
    Cell,       // a table cell: set apart from the cell before it by a blank
    Item,       // a list item: a line of its own with its bullet or number
    List,       // ul, menu, dir: bulleted items
    Ordered,    // ol: numbered items
    Pre,        // text as it stands, line ends and indentation kept
    Image,      // its alt text stands in for it
};

// Decides by name alone, and the order matters only for the first and last answers: skipped names
// go out before anything else, and a name in none of the lists ends as Inline, so an unknown or
// custom element never breaks a line.
Layout layout_by_name(const std::string& name) {
    if (skipped_subtree(name)) return Layout::Skipped;
    static constexpr std::string_view kBlocks[] = {
        "address",    "article", "aside",  "blockquote", "body",     "caption", "center",
        "dd",         "details", "dialog", "div",        "dl",       "dt",      "fieldset",
        "figcaption", "figure",  "footer", "form",       "frameset", "h1",      "h2",
        "h3",         "h4",      "h5",     "h6",         "header",   "hgroup",  "hr",
        "html",       "legend",  "main",   "nav",        "optgroup", "option",  "p",
        "section",    "summary", "table",  "tbody",      "tfoot",    "thead",   "tr"};
    for (std::string_view b : kBlocks)
        if (name == b) return Layout::Block;
    if (name == "br") return Layout::LineBreak;
    if (name == "td" || name == "th") return Layout::Cell;
    if (name == "li") return Layout::Item;
    if (name == "ul" || name == "menu" || name == "dir") return Layout::List;
    if (name == "ol") return Layout::Ordered;
    if (name == "pre" || name == "listing" || name == "xmp" || name == "plaintext" || name == "textarea")
        return Layout::Pre;
    if (name == "img") return Layout::Image;
    return Layout::Inline;
}

// Needs an element node, since the tag is read from the element member of Gumbo's union. Common
// tags are settled by their enum value without building a name string. A tag listed here never
// reaches layout_by_name, so the answers for script, p, div and the like must stay the same in
// both places.
Layout layout_of(const GumboNode* element) {
    switch (element->v.element.tag) {
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_TEMPLATE:
            return Layout::Skipped;
        case GUMBO_TAG_SPAN:
        case GUMBO_TAG_A:
        case GUMBO_TAG_B:
        case GUMBO_TAG_I:
        case GUMBO_TAG_EM:
        case GUMBO_TAG_STRONG:
        case GUMBO_TAG_CODE:
        case GUMBO_TAG_FONT:
            return Layout::Inline;
        case GUMBO_TAG_P:
        case GUMBO_TAG_DIV:
            return Layout::Block;
        default:
            return layout_by_name(html::local_name(element));
    }
}

// Only these five ASCII characters collapse. A no-break space is two other bytes in UTF-8, so
// text() keeps it as an ordinary character.
bool is_source_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The lines of the page text as they are written: blanks of the source collapse to one, a line is
// trimmed and an empty one dropped, except in preformatted text, which stays as it stands.
class PageWriter {
  public:
    // Can be called many times for one line: the state carries over, so "a " from one inline
    // element and "b" from the next give "a b", while "a" and "b" give "ab".
    void text(std::string_view t) {
        if (pre_depth_ > 0) {
            for (char c : t) {
                // In preformatted text each line end pushes a line, an empty one too; dropping
                // '\r' makes "\r\n" count as one line end.
                if (c == '\n') {
                    lines_.push_back(std::move(line_));
                    line_.clear();
                } else if (c != '\r') {
                    line_ += c;
                }
            }
            return;
        }
        for (char c : t) {
            if (is_source_blank(c)) {
                // A blank is only remembered here, and only when the line already has text, so no
                // line starts with one. A run such as " \n\t " sets the same flag again and again
                // and so ends as a single space.
                blank_ = !line_.empty();
                continue;
            }
            // The remembered blank is written just before the next visible character, which keeps
            // blanks off the end of a line.
            if (blank_) line_ += ' ';
            blank_ = false;
            line_ += c;
        }
    }
    // Asks for a separator without writing it. The first cell of a row finds an empty line and
    // gets none; two cells "a" and "b" become "a b".
    void blank() {
        if (!line_.empty()) blank_ = true;
    }
    // Harmless to call twice: the second call finds an empty line and adds nothing. That is why
    // closing one block and opening the next yields one line break and no empty line between them.
    void end_line() {
        std::string_view kept = util::trim(line_);
        if (!kept.empty()) lines_.emplace_back(kept);
        line_.clear();
        blank_ = false;
    }
    // The ordinary line in progress is closed first, so its text is trimmed and its pending blank
    // dropped before characters start being taken literally.
    void begin_pre() {
        end_line();
        ++pre_depth_;
    }
    // Must pair with begin_pre. Only the outermost end returns to collapsing blanks; the last line
    // is kept untrimmed if it has text, and a final '\n' in the block adds no extra empty line.
    void end_pre() {
        if (--pre_depth_ == 0) {
            if (!line_.empty()) lines_.push_back(std::move(line_));
            line_.clear();
        }
    }
    bool in_pre() const { return pre_depth_ > 0; }

    // Closes the line still open, then joins with '\n' between lines and none at the end. Empty
    // preformatted lines that come before any text leave no mark, because the separator is added
    // only once there is output.
    std::string finish() {
        end_line();
        std::string out;
        for (const auto& l : lines_) {
            if (!out.empty()) out += '\n';
            out += l;
        }
        return out;
    }

  private:
    std::vector<std::string> lines_;
    std::string line_;
    // A blank was seen after text on this line but is not written yet.
    bool blank_ = false;
    // A count and not a flag, so that a pre inside a textarea or another pre does not end the
    // outer one early.
    int pre_depth_ = 0;
};

std::string trimmed_text(const html::Node* node) {
    return util::trim_copy(html::all_text(node));
}

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test for the negative value
// before they combine two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The limit counts code points, not bytes, so the cut never falls inside a valid UTF-8 sequence:
// "中文abc" with n = 2 keeps 6 bytes. Text shorter than the limit comes back whole.
std::string leading_code_points(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t seen = 0; seen < n && pos < text.size(); ++seen) util::decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

}  // namespace

// Walks the tree with its own stack, so deeply nested markup cannot exhaust the call stack. Each
// element's layout acts on the writer twice, through enter before its children and leave after
// them. The result is appended to out on a new line; a null or non-element node leaves out
// untouched.
void collect_text_from_element(const html::Node* element, std::string& out) {
    if (element == nullptr || element->type != GUMBO_NODE_ELEMENT) return;
    PageWriter writer;
    // The numbering of the lists open around the current node: 0 for a bulleted list.
    std::vector<long> lists;
    // Depth-first without recursion; each element is entered and left once.
    struct Frame {
        const GumboNode* node;
        // Index of the child to visit when this frame is on top again.
        unsigned next;
        // Kept from entering, so that leave undoes exactly what enter did.
        Layout layout;
    };
    auto enter = [&](const GumboNode* e, Layout layout) {
        switch (layout) {
            case Layout::Block:
                writer.end_line();
                break;
            case Layout::LineBreak:
                // In preformatted text a <br> goes in as a real line end, so two in a row keep an
                // empty line. Elsewhere it only closes the line, and a second one adds nothing.
                if (writer.in_pre()) {
                    writer.text("\n");
                } else {
                    writer.end_line();
                }
                break;
            case Layout::Cell:
                writer.blank();
                break;
            case Layout::Item: {
                writer.end_line();
                // The number belongs to the innermost open list and goes up with each item: a list
                // starting at 3 gives "3. ", then "4. ". An item outside any list gets a dash.
                if (!lists.empty() && lists.back() > 0) {
                    writer.text(std::to_string(lists.back()++) + ". ");
                } else {
                    writer.text("- ");
                }
                break;
            }
            case Layout::List:
                writer.end_line();
                lists.push_back(0);
                break;
            case Layout::Ordered: {
                writer.end_line();
                long start = 1;
                if (const char* value = html::attribute(e, "start")) {
                    char* end = nullptr;
                    long n = std::strtol(value, &end, 10);
                    // Only a positive start below the bound is taken, since 0 on the lists stack
                    // means a bulleted list. strtol stops at the first character that is no digit,
                    // so "5abc" starts at 5, while "abc" leaves end at value and the list starts
                    // at 1.
                    if (end != value && n > 0 && n < 1000000000) start = n;
                }
                lists.push_back(start);
                break;
            }
            case Layout::Pre:
                writer.begin_pre();
                break;
            case Layout::Image:
                if (const char* alt = html::attribute(e, "alt")) writer.text(alt);
                break;
            case Layout::Inline:
            case Layout::Skipped:
                break;
        }
    };
    auto leave = [&](Layout layout) {
        switch (layout) {
            case Layout::Block:
            case Layout::Item:
                writer.end_line();
                break;
            case Layout::List:
            case Layout::Ordered:
                writer.end_line();
                // Matches the push made in enter for the same two layouts, so numbering of the
                // outer list goes on where it stopped.
                lists.pop_back();
                break;
            case Layout::Pre:
                writer.end_pre();
                break;
            default:
                break;
        }
    };
    // The root is treated as a block whatever its tag is and is not passed to enter; the fresh
    // writer has no line to close.
    std::vector<Frame> stack{{element, 0, Layout::Block}};
    while (!stack.empty()) {
        // This reference dies with any push or pop on the stack. That is why the layout is copied
        // out before pop_back, and next is moved on before the child is pushed.
        Frame& top = stack.back();
        const GumboVector& kids = top.node->v.element.children;
        if (top.next >= kids.length) {
            Layout done = top.layout;
            stack.pop_back();
            leave(done);
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(kids.data[top.next++]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
            child->type == GUMBO_NODE_CDATA) {
            writer.text(child->v.text.text);
        } else if (child->type == GUMBO_NODE_ELEMENT) {
            // Nodes that are neither text nor elements, such as comments, match no branch and add
            // nothing.
            const Layout layout = layout_of(child);
            if (layout == Layout::Skipped) continue;
            enter(child, layout);
            stack.push_back({child, 0, layout});
        }
    }
    if (!out.empty()) out += '\n';
    out += writer.finish();
}

// The limit is applied last, to the finished text, so it counts neither markup nor collapsed
// blanks.
std::string html_to_text(std::string_view html_text, std::size_t max_chars) {
    html::Document doc(html_text);
    std::string out;
    const html::Node* body = html::select_first_descendant(doc.root(), html::Selector{"body", ""});
    if (body != nullptr) {
        collect_text_from_element(body, out);
    } else {
        // The frameset case: no body, the text of the whole document, one line a line of it.
        std::string raw;
        append_all_text_nodes(doc.root(), raw);
        std::string_view rest(raw);
        while (true) {
            std::size_t nl = rest.find('\n');
            std::string_view line = util::trim(rest.substr(0, nl));
            if (!line.empty()) {
                if (!out.empty()) out += '\n';
                out += line;
            }
            // The last piece has no line end after it; it is handled above before the loop stops.
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    return leading_code_points(out, max_chars);
}

// Only short texts can be error pages: a long article may well mention "blocked" or "captcha". The
// limit is in bytes of the lowered, trimmed text, so about 66 Chinese characters already reach it.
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

// Takes the target out of a redirect link: "?uddg=a%2Fb&rut=1" gives "a/b". An address without the
// parameter is returned unchanged.
std::string extract_ddg_url(std::string_view href) {
    std::size_t at = href.find("uddg=");
    if (at == std::string_view::npos) return std::string(href);
    std::string_view value = href.substr(at + 5);
    value = value.substr(0, value.find('&'));
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A '%' counts as an escape only with two hex digits after it, so "%zz" or a '%' at the
        // very end stays as written. For "%2F" the byte is 2 * 16 + 15 = 47, a slash.
        if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
            hex_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            bytes += value[i];
        }
    }
    // The escapes may spell any bytes, so the result is made valid UTF-8 only after all of them
    // are joined; a character can span several escapes.
    return util::utf8_lossy(bytes);
}

// Title, address and snippet are looked up inside each result block, so a missing snippet cannot
// shift those of later results.
std::vector<SearchResult> parse_ddg_html_results(std::string_view page, std::size_t max_results) {
    std::vector<SearchResult> hits;
    html::Document doc(page);
    const html::Selector link_sel{"", "result__a"};
    const html::Selector snippet_sel{"", "result__snippet"};
    for (const html::Node* result : html::select_all(doc.root(), html::Selector{"", "result"})) {
        // Tested before a result is read, so a limit of 0 gives no hits, and skipped blocks do not
        // count towards it.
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

// Links and snippets are two separate lists here, joined by position: the snippet at index i goes
// to the link at index i, and a link beyond the last snippet keeps an empty content.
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
    // The row scan below runs only if the marked links gave nothing.
    if (!hits.empty()) return hits;

    // A Lite page without marked links: the rows whose first link leads to another site.
    for (const html::Node* row : html::select_all(doc.root(), html::Selector{"tr", ""})) {
        if (hits.size() >= max_results) break;
        const html::Node* link = html::select_first_descendant(row, html::Selector{"a", ""});
        if (link == nullptr) continue;
        const char* href_text = html::attribute(link, "href");
        std::string_view href = href_text == nullptr ? std::string_view() : std::string_view(href_text);
        // Leaves out relative links, other schemes and links into the search site, which are
        // navigation and not results. A row without an href has an empty view here and is left out
        // too.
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
