// The XML element tree of the engine and its exact serializer. Nodes are elements or texts; every
// node starts with a pointer to its table of operations. The writer adds attribute values escaped
// (and cut so their escaped form fits 250 bytes); text children are written verbatim. Nothing adds
// white space: the text is exactly what the tree holds, and the accounted size of a tree is
// exactly the length of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ae_xml_node;
struct ae_xml_element;

struct ae_xml_node_ops {
    void (*destroy)(ae_xml_node *node);
    // Accounted size: the length of the node's text.
    size_t (*size)(const ae_xml_node *node);
    // Appends the node's text.
    void (*write)(const ae_xml_node *node, std::string &out);
};

struct ae_xml_node {
    const ae_xml_node_ops *ops;
    ae_xml_element *parent;
    ae_xml_node *next;  // next sibling
};

struct ae_xml_attribute {
    std::string name;
    std::string value;  // as written (the writer stores it escaped)
};

struct ae_xml_element : ae_xml_node {
    std::string name;
    std::vector<ae_xml_attribute> attributes;  // in the order added
    ae_xml_node *first_child;
    ae_xml_node *last_child;
    bool empty;  // written as "<name .../>"; takes no children
};

struct ae_xml_text : ae_xml_node {
    std::string text;
};

// Longest escaped attribute value the writer keeps.
inline constexpr size_t AE_XML_ATTRIBUTE_MAX = 250;
// The prolog every document starts with.
inline constexpr std::string_view AE_XML_PROLOG = "<?xml ?>";

// Creation (nullptr when memory runs out) and the matching free, which frees the node and
// everything under it (a node that is still some element's child is freed with that element).
ae_xml_element *ae_xml_element_new(std::string_view name, bool empty);
ae_xml_text *ae_xml_text_new(std::string_view text);
void ae_xml_node_free(ae_xml_node *node);

// Owning handles for code that builds trees.
struct ae_xml_node_deleter {
    void operator()(ae_xml_node *node) const { ae_xml_node_free(node); }
};
using ae_xml_element_ptr = std::unique_ptr<ae_xml_element, ae_xml_node_deleter>;
using ae_xml_node_ptr = std::unique_ptr<ae_xml_node, ae_xml_node_deleter>;

bool ae_xml_is_element(const ae_xml_node *node);
// The node as an element, or nullptr when it is a text.
ae_xml_element *ae_xml_as_element(ae_xml_node *node);
const ae_xml_element *ae_xml_as_element(const ae_xml_node *node);

// Adds an attribute in the writer's form: value escaped and cut (a nullptr value adds nothing).
// False when memory runs out.
bool ae_xml_element_add_attribute(ae_xml_element *element, std::string_view name, const char *value);
bool ae_xml_element_add_attribute(ae_xml_element *element, std::string_view name, std::string_view value);

// Appends child (a detached node) as the last child. False when the element is marked empty; the
// child then stays the caller's.
bool ae_xml_element_append(ae_xml_element *element, ae_xml_node *child);

size_t ae_xml_node_size(const ae_xml_node *node);
void ae_xml_node_write(const ae_xml_node *node, std::string &out);
// A document: the prolog and the root element.
size_t ae_xml_document_size(const ae_xml_element *root);
void ae_xml_document_write(const ae_xml_element *root, std::string &out);

// True when every character of in is one XML can carry: valid UTF-8, no control character other
// than tab, line feed and carriage return, neither U+FFFE nor U+FFFF.
bool ae_xml_text_valid(std::string_view in);
// Escapes & " ' < > to their entities, appending to out; every character XML cannot carry (each
// invalid byte or broken sequence, each other control character) becomes U+FFFD, so the result is
// always well formed.
void ae_xml_escape(std::string_view in, std::string &out);
// The escaped form of in (as ae_xml_escape), cut at a character boundary (UTF-8 sequences are
// kept whole) so that it fits limit bytes and never ends inside an entity.
std::string ae_xml_escape_cut(std::string_view in, size_t limit);
