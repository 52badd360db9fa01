#include "web_tools/html.hpp"

#include <gumbo.h>

#include <cstring>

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

template <class Visit>
void walk_elements(const GumboNode* node, const Visit& visit) {
    // Document order without recursion: a deeply nested page must not exhaust the stack.
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{node, 0}};
    if (is_element(node)) visit(node);
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        const GumboVector* kids = children_of(current);
        if (kids == nullptr || next >= kids->length) {
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
        if (is_element(child)) {
            visit(child);
            stack.emplace_back(child, 0);
        }
    }
}

}  // namespace

Document::Document(std::string_view html) : text_(html) {
    output_ = gumbo_parse_with_options(&kGumboDefaultOptions, text_.data(), text_.size());
}

Document::~Document() {
    if (output_ != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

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
    });
    return out;
}

const Node* select_first_descendant(const Node* element, const Selector& selector) {
    if (element == nullptr) return nullptr;
    const Node* found = nullptr;
    walk_elements(element, [&](const GumboNode* e) {
        if (found == nullptr && e != element && matches(e, selector)) found = e;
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
