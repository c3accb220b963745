#include "skmd/drm/ae_xml.h"

#include <new>

namespace {

void element_destroy(ae_xml_node *node) {
    auto *element = static_cast<ae_xml_element *>(node);
    ae_xml_node *child = element->first_child;
    while (child != nullptr) {
        ae_xml_node *next = child->next;
        child->ops->destroy(child);
        child = next;
    }
    delete element;
}

size_t element_size(const ae_xml_node *node) {
    const auto *element = static_cast<const ae_xml_element *>(node);
    size_t size = 1 + element->name.size();
    for (const ae_xml_attribute &a : element->attributes) size += a.name.size() + a.value.size() + 4;
    if (element->empty) return size + 2;
    size += 1;
    for (const ae_xml_node *child = element->first_child; child != nullptr; child = child->next)
        size += child->ops->size(child);
    return size + element->name.size() + 3;
}

void element_write(const ae_xml_node *node, std::string &out) {
    const auto *element = static_cast<const ae_xml_element *>(node);
    out += '<';
    out += element->name;
    for (const ae_xml_attribute &a : element->attributes) {
        out += ' ';
        out += a.name;
        out += "=\"";
        out += a.value;
        out += '"';
    }
    if (element->empty) {
        out += "/>";
        return;
    }
    out += '>';
    for (const ae_xml_node *child = element->first_child; child != nullptr; child = child->next)
        child->ops->write(child, out);
    out += "</";
    out += element->name;
    out += '>';
}

void text_destroy(ae_xml_node *node) { delete static_cast<ae_xml_text *>(node); }

size_t text_size(const ae_xml_node *node) { return static_cast<const ae_xml_text *>(node)->text.size(); }

void text_write(const ae_xml_node *node, std::string &out) { out += static_cast<const ae_xml_text *>(node)->text; }

constexpr ae_xml_node_ops element_ops = {element_destroy, element_size, element_write};
constexpr ae_xml_node_ops text_ops = {text_destroy, text_size, text_write};

// The entity of a character that needs one, else an empty view.
std::string_view entity_of(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
    }
}

// Length of the character that starts at s[i]: a whole UTF-8 sequence when one starts there
// (only the continuation bytes actually present), otherwise the single byte.
size_t char_length(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if ((c & 0xe0) == 0xc0) n = 2;
    else if ((c & 0xf0) == 0xe0) n = 3;
    else if ((c & 0xf8) == 0xf0) n = 4;
    size_t k = 1;
    while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80) ++k;
    return k;
}

}  // namespace

ae_xml_element *ae_xml_element_new(std::string_view name, bool empty) {
    try {
        auto *element = new ae_xml_element{};
        element->ops = &element_ops;
        element->name.assign(name);
        element->empty = empty;
        return element;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

ae_xml_text *ae_xml_text_new(std::string_view text) {
    try {
        auto *node = new ae_xml_text{};
        node->ops = &text_ops;
        node->text.assign(text);
        return node;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void ae_xml_node_free(ae_xml_node *node) {
    if (node != nullptr) node->ops->destroy(node);
}

bool ae_xml_is_element(const ae_xml_node *node) { return node != nullptr && node->ops == &element_ops; }

ae_xml_element *ae_xml_as_element(ae_xml_node *node) {
    return ae_xml_is_element(node) ? static_cast<ae_xml_element *>(node) : nullptr;
}

const ae_xml_element *ae_xml_as_element(const ae_xml_node *node) {
    return ae_xml_is_element(node) ? static_cast<const ae_xml_element *>(node) : nullptr;
}

void ae_xml_escape(std::string_view in, std::string &out) {
    for (char c : in) {
        std::string_view entity = entity_of(c);
        if (entity.empty()) out += c;
        else out += entity;
    }
}

std::string ae_xml_escape_cut(std::string_view in, size_t limit) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        size_t n = char_length(in, i);
        std::string_view entity = n == 1 ? entity_of(in[i]) : std::string_view();
        size_t written = entity.empty() ? n : entity.size();
        if (out.size() + written > limit) break;
        if (entity.empty()) out.append(in.substr(i, n));
        else out += entity;
        i += n;
    }
    return out;
}

bool ae_xml_element_add_attribute(ae_xml_element *element, std::string_view name, const char *value) {
    if (value == nullptr) return true;
    return ae_xml_element_add_attribute(element, name, std::string_view(value));
}

bool ae_xml_element_add_attribute(ae_xml_element *element, std::string_view name, std::string_view value) {
    try {
        element->attributes.push_back({std::string(name), ae_xml_escape_cut(value, AE_XML_ATTRIBUTE_MAX)});
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool ae_xml_element_append(ae_xml_element *element, ae_xml_node *child) {
    if (element->empty || child == nullptr) return false;
    child->parent = element;
    child->next = nullptr;
    if (element->last_child != nullptr) element->last_child->next = child;
    else element->first_child = child;
    element->last_child = child;
    return true;
}

size_t ae_xml_node_size(const ae_xml_node *node) { return node->ops->size(node); }

void ae_xml_node_write(const ae_xml_node *node, std::string &out) { node->ops->write(node, out); }

size_t ae_xml_document_size(const ae_xml_element *root) { return AE_XML_PROLOG.size() + ae_xml_node_size(root); }

void ae_xml_document_write(const ae_xml_element *root, std::string &out) {
    out += AE_XML_PROLOG;
    ae_xml_node_write(root, out);
}
