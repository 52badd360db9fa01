#include "web_tools/html.hpp"

#include <gumbo.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace web_tools::html {

namespace {

bool is_text(const GumboNode* n) {
    return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// Elements and templates: the nodes with children. A template's content is a fragment of its own in
// the HTML5 tree, not children of the element, so its children are never visited.
bool is_element(const GumboNode* n) {
    return n->type == GUMBO_NODE_ELEMENT;
}

const GumboVector* children_of(const GumboNode* n) {
    if (n->type == GUMBO_NODE_ELEMENT) return &n->v.element.children;
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    return nullptr;
}

bool has_class_token(const GumboNode* element, std::string_view token) {
    const char* value = attribute(element, "class");
    if (value == nullptr) return false;
    std::string_view rest(value);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!rest.empty()) {
        std::size_t start = 0;
        while (start < rest.size() && is_space(rest[start])) ++start;
        std::size_t end = start;
        while (end < rest.size() && !is_space(rest[end])) ++end;
        if (end > start && rest.substr(start, end - start) == token) return true;
        rest.remove_prefix(end);
    }
    return false;
}

// Visits the elements in document order until `visit` answers false.
template <class Visit>
void walk_elements(const GumboNode* node, const Visit& visit) {
    // Document order without recursion: a deeply nested page must not exhaust the stack.
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{node, 0}};
    if (is_element(node) && !visit(node)) return;
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        const GumboVector* kids = children_of(current);
        if (kids == nullptr || next >= kids->length) {
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
        if (is_element(child)) {
            if (!visit(child)) return;
            stack.emplace_back(child, 0);
        }
    }
}

// Blocks of parse memory that finished documents handed back, for the next document: fresh pages
// cost a page fault each, which for a large page costs more than a third of the parse. At most
// kMaxSpareBlocks are kept.
struct SpareBlocks {
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kMaxSpareBlocks = 96;  // 24 MiB, what a 1 MB page needs

    // Guards blocks.
    std::mutex mutex;
    std::vector<void*> blocks;
};

SpareBlocks& spare_blocks() {
    static SpareBlocks spare;
    return spare;
}

// ---- what the parser is given

// The parse is bounded: the parser's cost grows with the depth of the open elements at every tag
// (scope checks walk them, the formatting elements are looked up among them), so a page of deeply
// nested markup would cost minutes. Only the first kMaxParsedBytes are parsed, and a start tag that
// would open an element deeper than kMaxTreeDepth is left out, with the end tag that closes it.
// The depth is followed the way the parser's tree grows closely enough for that purpose: void
// elements open nothing, an end tag closes up to the element it names, an element whose end tag
// may be left out (p, li, td, ...) closes an open one of its name, raw text (scripts, styles) is
// passed over whole.
constexpr std::size_t kMaxParsedBytes = 4u * 1024u * 1024u;
constexpr std::size_t kMaxTreeDepth = 256;

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_tag_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (name == n) return true;
    return false;
}

bool is_void_element(std::string_view name) {
    return one_of(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                         "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool closes_its_own_kind(std::string_view name) {
    return one_of(name, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rb", "rt", "rp",
                         "thead", "tbody", "tfoot", "a", "button", "form", "nobr"});
}

bool is_raw_text(std::string_view name) {
    // Not noscript: the parser reads its content as markup.
    return one_of(
        name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

class DepthBound {
  public:
    explicit DepthBound(std::string_view html) : in_(html.substr(0, kMaxParsedBytes)) {}

    // The markup to parse: the input itself, unless a tag had to be left out.
    std::string_view run() {
        std::size_t pos = 0;
        while ((pos = in_.find('<', pos)) != std::string_view::npos) {
            if (pos + 1 >= in_.size()) break;
            char next = in_[pos + 1];
            if (in_.substr(pos, 4) == "<!--") {
                std::size_t end = in_.find("-->", pos + 4);
                pos = end == std::string_view::npos ? in_.size() : end + 3;
            } else if (next == '!' || next == '?') {
                pos = skip_to_tag_end(pos + 2);
            } else if (next == '/' && pos + 2 < in_.size() && is_ascii_letter(in_[pos + 2])) {
                std::size_t name_end = pos + 2;
                std::string name = read_name(name_end);
                std::size_t end = skip_to_tag_end(name_end);
                end_tag(name, pos, end);
                pos = end;
            } else if (is_ascii_letter(next)) {
                std::size_t name_end = pos + 1;
                std::string name = read_name(name_end);
                std::size_t end = skip_to_tag_end(name_end);
                bool self_closing = end >= 2 && in_[end - 2] == '/';
                start_tag(name, self_closing, pos, end);
                pos = end;
                // Inside svg and math the same names are ordinary elements.
                if (is_raw_text(name) && foreign_ == 0) pos = skip_raw_text(name, pos);
            } else {
                ++pos;
            }
        }
        if (cuts_.empty()) return in_;
        std::size_t from = 0;
        for (const auto& [start, end] : cuts_) {
            out_.append(in_.substr(from, start - from));
            from = end;
        }
        out_.append(in_.substr(from));
        return out_;
    }

  private:
    std::string read_name(std::size_t& at) const {
        std::string name;
        while (at < in_.size() && !is_tag_blank(in_[at]) && in_[at] != '>' && in_[at] != '/') {
            char c = in_[at++];
            name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return name;
    }

    // Just past the '>' that ends the tag, quoted attribute values passed over.
    std::size_t skip_to_tag_end(std::size_t at) const {
        char quote = 0;
        for (; at < in_.size(); ++at) {
            char c = in_[at];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                // Only a quote that opens a value counts; one inside a name does not.
                if (at > 0 && (in_[at - 1] == '=' || is_tag_blank(in_[at - 1]))) quote = c;
            } else if (c == '>') {
                return at + 1;
            }
        }
        return in_.size();
    }

    std::size_t skip_raw_text(const std::string& name, std::size_t at) {
        for (;;) {
            std::size_t lt = in_.find("</", at);
            if (lt == std::string_view::npos) return in_.size();
            std::size_t name_end = lt + 2;
            if (read_name(name_end) == name) {
                std::size_t end = skip_to_tag_end(name_end);
                end_tag(name, lt, end);
                return end;
            }
            at = lt + 2;
        }
    }

    void start_tag(const std::string& name, bool self_closing, std::size_t start, std::size_t end) {
        if (is_void_element(name)) return;
        if (self_closing && foreign_ > 0) return;  // <path/> inside svg opens nothing
        if (closes_its_own_kind(name)) {
            // The nearest open one of its name, a few elements up at most, is closed by it.
            for (std::size_t i = open_.size(), seen = 0; i > 0 && seen < 8; --i, ++seen) {
                if (open_[i - 1] == name) {
                    pop_to(i - 1);
                    break;
                }
            }
        }
        if (open_.size() >= kMaxTreeDepth) {
            cuts_.emplace_back(start, end);
            ++left_out_[name];
            return;
        }
        open_.push_back(name);
        if (name == "svg" || name == "math") ++foreign_;
    }

    void end_tag(const std::string& name, std::size_t start, std::size_t end) {
        if (auto it = left_out_.find(name); it != left_out_.end() && it->second > 0) {
            --it->second;
            cuts_.emplace_back(start, end);
            return;
        }
        for (std::size_t i = open_.size(); i > 0; --i) {
            if (open_[i - 1] == name) {
                pop_to(i - 1);
                return;
            }
        }
    }

    void pop_to(std::size_t size) {
        while (open_.size() > size) {
            if (open_.back() == "svg" || open_.back() == "math") --foreign_;
            open_.pop_back();
        }
    }

    std::string_view in_;
    std::vector<std::string> open_;
    std::map<std::string, std::size_t> left_out_;
    std::vector<std::pair<std::size_t, std::size_t>> cuts_;
    int foreign_ = 0;
    std::string out_;
};

}  // namespace

// Gumbo's allocations for one document, carved from large blocks and released together with the
// document. The tree is nearly all that a parse allocates (what gumbo frees on the way is about a
// tenth), so freed pieces are not reused, and the tree is dropped whole instead of node by node.
// Pieces are 8-byte aligned: gumbo's records hold only pointers, integers and text.
struct Document::Arena {
    static constexpr std::size_t kBlock = SpareBlocks::kBlock;

    std::vector<void*> blocks;  // standard blocks, handed back to the spares
    std::vector<void*> large;   // pieces with a block of their own
    char* free_space = nullptr;
    std::size_t left = 0;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (void* b : large) std::free(b);
        SpareBlocks& spare = spare_blocks();
        std::lock_guard lock(spare.mutex);
        for (void* b : blocks) {
            if (spare.blocks.size() < SpareBlocks::kMaxSpareBlocks) {
                spare.blocks.push_back(b);
            } else {
                std::free(b);
            }
        }
    }

    void* allocate(std::size_t size) {
        size = (size + 7) & ~std::size_t{7};
        if (size > left) {
            // A piece larger than a quarter block gets a block of its own, so the current block's
            // remaining space is not thrown away for it.
            if (size > kBlock / 4) {
                void* piece = std::malloc(size);
                if (piece != nullptr) large.push_back(piece);
                return piece;
            }
            void* block = take_block();
            if (block == nullptr) return nullptr;
            blocks.push_back(block);
            free_space = static_cast<char*>(block);
            left = kBlock;
        }
        void* out = free_space;
        free_space += size;
        left -= size;
        return out;
    }

    static void* take_block() {
        SpareBlocks& spare = spare_blocks();
        {
            std::lock_guard lock(spare.mutex);
            if (!spare.blocks.empty()) {
                void* b = spare.blocks.back();
                spare.blocks.pop_back();
                return b;
            }
        }
        return std::malloc(kBlock);
    }

    static void* allocate_for_gumbo(void* arena, std::size_t size) {
        return static_cast<Arena*>(arena)->allocate(size);
    }
    static void release_for_gumbo(void*, void*) {}
};

Document::Document(std::string_view html) : text_(DepthBound(html).run()), arena_(std::make_unique<Arena>()) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate_for_gumbo;
    options.deallocator = &Arena::release_for_gumbo;
    options.userdata = arena_.get();
    // Parse errors are never read; recording them only costs allocations. The tree is the same.
    options.max_errors = 0;
    output_ = gumbo_parse_with_options(&options, text_.data(), text_.size());
}

// The arena holds the whole output, so dropping it frees the tree.
Document::~Document() = default;

const Node* Document::root() const {
    return output_ == nullptr ? nullptr : output_->document;
}

Selector Selector::parse(std::string_view text) {
    Selector s;
    std::size_t dot = text.find('.');
    s.tag = std::string(text.substr(0, dot));
    if (dot != std::string_view::npos) s.cls = std::string(text.substr(dot + 1));
    return s;
}

std::string local_name(const Node* node) {
    if (node == nullptr || !is_element(node)) return "";
    const GumboElement& e = node->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data == nullptr ? "" : std::string(piece.data, piece.length));
    for (char& c : name) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return name;
}

const char* attribute(const Node* element, const char* name) {
    if (element == nullptr || !is_element(element)) return nullptr;
    const GumboAttribute* a = gumbo_get_attribute(&element->v.element.attributes, name);
    return a == nullptr ? nullptr : a->value;
}

bool matches(const Node* element, const Selector& selector) {
    if (element == nullptr || !is_element(element)) return false;
    if (!selector.tag.empty() && local_name(element) != selector.tag) return false;
    if (!selector.cls.empty() && !has_class_token(element, selector.cls)) return false;
    return true;
}

std::vector<const Node*> select_all(const Node* root, const Selector& selector) {
    std::vector<const Node*> out;
    if (root == nullptr) return out;
    walk_elements(root, [&](const GumboNode* e) {
        if (matches(e, selector)) out.push_back(e);
        return true;
    });
    return out;
}

const Node* select_first_descendant(const Node* element, const Selector& selector) {
    if (element == nullptr) return nullptr;
    const Node* found = nullptr;
    walk_elements(element, [&](const GumboNode* e) {
        if (e != element && matches(e, selector)) found = e;
        return found == nullptr;
    });
    return found;
}

std::string all_text(const Node* node) {
    std::string out;
    if (node == nullptr) return out;
    if (is_text(node)) return node->v.text.text;
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{node, 0}};
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        const GumboVector* kids = children_of(current);
        if (kids == nullptr || next >= kids->length) {
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
        if (is_text(child)) {
            out += child->v.text.text;
        } else if (is_element(child)) {
            stack.emplace_back(child, 0);
        }
    }
    return out;
}

}  // namespace web_tools::html
