#include "skmd/drm/ae_xml.h"

#include <cstdint>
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

// One character of a text as the writer sees it: length bytes from where it starts, and whether
// XML may carry it. An invalid UTF-8 sequence counts as one character of the longest prefix that
// could have begun a valid one (at least one byte); control characters other than tab, line feed
// and carriage return, and U+FFFE and U+FFFF, are valid UTF-8 but not XML characters.
struct xml_char {
    size_t length;
    bool valid;
};

xml_char next_char(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return {1, c >= 0x20 || c == '\t' || c == '\n' || c == '\r'};
    size_t n;
    uint32_t code;
    // Bounds of the second byte (they exclude overlong forms, surrogates and code points past
    // U+10FFFF); the bytes after it are plain continuation bytes.
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        code = c & 0x0f;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        code = c & 0x07;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return {1, false};
    }
    for (size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {k, false};
        const unsigned char b = byte(k);
        if (k == 1 ? (b < low || b > high) : (b & 0xc0) != 0x80) return {k, false};
        code = (code << 6) | (b & 0x3f);
    }
    return {n, code != 0xfffe && code != 0xffff};
}

// What replaces a character XML cannot carry.
constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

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

bool ae_xml_text_valid(std::string_view in) {
    for (size_t i = 0; i < in.size();) {
        xml_char c = next_char(in, i);
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

void ae_xml_escape(std::string_view in, std::string &out) {
    for (size_t i = 0; i < in.size();) {
        xml_char c = next_char(in, i);
        std::string_view entity = c.length == 1 ? entity_of(in[i]) : std::string_view();
        if (!c.valid) out += replacement;
        else if (!entity.empty()) out += entity;
        else out.append(in.substr(i, c.length));
        i += c.length;
    }
}

std::string ae_xml_escape_cut(std::string_view in, size_t limit) {
    std::string out;
    for (size_t i = 0; i < in.size();) {
        xml_char c = next_char(in, i);
        std::string_view entity = c.length == 1 ? entity_of(in[i]) : std::string_view();
        std::string_view written = !c.valid ? replacement : !entity.empty() ? entity : in.substr(i, c.length);
        if (out.size() + written.size() > limit) break;
        out += written;
        i += c.length;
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
