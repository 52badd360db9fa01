#pragma once
// HTML documents for the web tools: a whole-document parse by the HTML5 rules (gumbo) and the few
// selectors the result pages need — `tag`, `.class`, `tag.class` — matched over the tree.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace web_tools::html {

using Node = GumboInternalNode;

// A parsed document; the nodes it hands out live as long as it does.
class Document {
  public:
    explicit Document(std::string_view html);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    const Node* root() const;

  private:
    struct Arena;
    std::string text_;              // gumbo keeps pointers into its input
    std::unique_ptr<Arena> arena_;  // every allocation of the parse; the tree goes with it
    GumboInternalOutput* output_;
};

// A compound selector: an element name (lower case), a class token, or both; an empty part matches
// anything. Class tokens match exactly, case-sensitively.
struct Selector {
    std::string tag;
    std::string cls;
    static Selector parse(std::string_view text);  // "a", ".result", "td.result-snippet"
};

bool matches(const Node* element, const Selector& selector);
// Every matching element under `root` (the root itself included), in document order.
std::vector<const Node*> select_all(const Node* root, const Selector& selector);
// The first matching descendant of `element` (never the element itself), or nullptr.
const Node* select_first_descendant(const Node* element, const Selector& selector);

// The element's local name in lower case ("" for anything that is not an element).
std::string local_name(const Node* node);
// The attribute's value, or nullptr when the element has none of that name.
const char* attribute(const Node* element, const char* name);
// The descendant text nodes of `node`, concatenated in document order.
std::string all_text(const Node* node);

}  // namespace web_tools::html
