#include "web_tools/html.hpp"

#include <gumbo.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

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

    std::mutex mutex;
    std::vector<void*> blocks;
};

SpareBlocks& spare_blocks() {
    static SpareBlocks spare;
    return spare;
}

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

Document::Document(std::string_view html) : text_(html), arena_(std::make_unique<Arena>()) {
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
