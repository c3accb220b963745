/*
 * Turns an XML answer into a tree with expat and finds the method calls in it, one per SOAP
 * envelope of a bundle. The expat handlers share one builder: start tags open elements, text
 * gathers until the next tag, and limits on depth, value length and total size stop the parse. A
 * finished tree passes to the reader, and the lookups return pointers into it, which hold only
 * until the reader parses again or is destroyed.
 */
#include "skmd/drm/ae_soap.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <expat.h>

namespace {

constexpr const char *bundle_name = "SoapResponseBundle";
// The prefix is part of the name: the parser is created without namespace handling, so another
// prefix for the same namespace does not match.
constexpr const char *envelope_name = "SOAP-ENV:Envelope";
constexpr const char *body_name = "SOAP-ENV:Body";

// What the expat handlers build.
struct builder {
    XML_Parser parser = nullptr;
    // Owns the whole tree during the parse, as each later element is attached below it; the
    // pointers in open own nothing.
    ae_xml_element *root = nullptr;
    std::vector<ae_xml_element *> open;  // elements started and not yet ended
    std::string text;                    // character data since the last tag
    size_t bytes = 0;                    // what the tree takes so far
    bool failed = false;
};

// Expat may still deliver a few callbacks after a stop, so the element and text handlers test
// failed before they touch the builder.
void stop(builder &b) {
    b.failed = true;
    XML_StopParser(b.parser, XML_FALSE);
}

// What a string of the tree takes beyond its record: its heap block when it does not fit inside.
size_t heap_of(size_t length) { return length < sizeof(std::string) / 2 ? 0 : length + 1 + 16; }

// Counts bytes more of the tree; false (and the parse stopped) when they would pass the cap.
bool take(builder &b, size_t bytes) {
    // Written as a subtraction so that a huge request cannot overflow the sum; b.bytes never
    // exceeds the cap, so the difference cannot wrap.
    if (bytes > AE_DRM_SOAP_MAX_TREE_BYTES - b.bytes) {
        stop(b);
        return false;
    }
    b.bytes += bytes;
    return true;
}

// The character data gathered since the last tag becomes one text node of the open element.
void flush_text(builder &b) {
    if (b.text.empty()) return;
    // Leading white space is cut and trailing kept: a line break, two spaces and "42 " become "42
    // ". Text of white space alone, such as indentation, makes no node.
    size_t start = b.text.find_first_not_of(" \t\n\r");
    if (start != std::string::npos && !b.open.empty()) {
        if (!take(b, sizeof(ae_xml_text) + 16 + heap_of(b.text.size() - start))) return;
        ae_xml_text *node = ae_xml_text_new(std::string_view(b.text).substr(start));
        if (node == nullptr) return stop(b);
        ae_xml_element_append(b.open.back(), node);
    }
    b.text.clear();
}

void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **attributes) {
    auto &b = *static_cast<builder *>(user);
    if (b.failed) return;
    // Text before this tag belongs to the parent and must be appended ahead of the new child to
    // keep document order.
    flush_text(b);
    if (b.failed) return;
    if (b.open.size() >= AE_DRM_SOAP_MAX_DEPTH) return stop(b);
    // The cost is added up before anything is allocated, so an element that would pass the cap is
    // never built.
    size_t count = 0, bytes = sizeof(ae_xml_element) + 16 + heap_of(strlen(name));
    // Expat passes names and values alternately, ended by a null pointer, hence the step of two.
    for (const XML_Char **a = attributes; a[0] != nullptr; a += 2) {
        const size_t length = strlen(a[1]);
        if (length > AE_DRM_SOAP_MAX_VALUE) return stop(b);
        ++count;
        bytes += sizeof(ae_xml_attribute) + heap_of(strlen(a[0])) + heap_of(length);
    }
    if (count > 0) bytes += 16;
    if (!take(b, bytes)) return;
    ae_xml_element *element = ae_xml_element_new(name, false);
    if (element == nullptr) return stop(b);
    try {
        element->attributes.reserve(count);
        for (const XML_Char **a = attributes; a[0] != nullptr; a += 2) element->attributes.push_back({a[0], a[1]});
        b.open.push_back(element);
    } catch (const std::bad_alloc &) {
        // The element is not yet linked to the tree, so freeing the root would miss it.
        ae_xml_node_free(element);
        return stop(b);
    }
    // The new element is already on the stack, so its parent is the last but one.
    if (b.open.size() == 1) b.root = element;
    else ae_xml_element_append(b.open[b.open.size() - 2], element);
}

void XMLCALL on_end(void *user, const XML_Char *) {
    auto &b = *static_cast<builder *>(user);
    if (b.failed) return;
    // Must come before the pop, or the element's closing text would go to its parent.
    flush_text(b);
    if (b.failed || b.open.empty()) return;
    ae_xml_element *element = b.open.back();
    b.open.pop_back();
    // Also set for a start and end tag with only white space between them, since that text was
    // dropped.
    if (element->first_child == nullptr) element->empty = true;
}

void XMLCALL on_text(void *user, const XML_Char *data, int length) {
    auto &b = *static_cast<builder *>(user);
    if (b.failed) return;
    // Expat may split one run of text over several calls, so the limit applies to the sum gathered
    // since the last tag, white space included.
    if (static_cast<size_t>(length) > AE_DRM_SOAP_MAX_VALUE - b.text.size()) return stop(b);
    try {
        b.text.append(data, static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        stop(b);
    }
}

// An answer never needs a document type: one could declare entities that grow a small answer into
// a huge value, so any document type ends the parse.
void XMLCALL on_doctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    stop(*static_cast<builder *>(user));
}

bool named(const ae_xml_element *e, const char *name) { return e != nullptr && e->name == name; }

// The given node itself counts, so callers pass the next sibling to move on.
ae_xml_element *first_element(ae_xml_node *node) {
    for (; node != nullptr; node = node->next)
        if (ae_xml_element *e = ae_xml_as_element(node)) return e;
    return nullptr;
}

// The method of an envelope: the first element child of its first body that has one.
ae_xml_element *method_of(ae_xml_element *envelope) {
    for (ae_xml_element *body = first_element(envelope->first_child); body != nullptr;
         body = first_element(body->next)) {
        if (!named(body, body_name)) continue;
        if (ae_xml_element *method = first_element(body->first_child)) return method;
    }
    return nullptr;
}

// The first method of the envelopes from this one on.
ae_xml_element *method_from(ae_xml_element *envelope) {
    for (; envelope != nullptr; envelope = first_element(envelope->next)) {
        if (!named(envelope, envelope_name)) continue;
        if (ae_xml_element *method = method_of(envelope)) return method;
    }
    return nullptr;
}

}  // namespace

ae_drm_soap *ae_drm_soap_new() { return new (std::nothrow) ae_drm_soap{nullptr}; }

void ae_drm_soap_destroy(ae_drm_soap *reader) {
    if (reader == nullptr) return;
    ae_xml_node_free(reader->document);
    delete reader;
}

int ae_drm_soap_parse(ae_drm_soap *reader, const char *buffer, size_t length) {
    // The old tree goes first, so pointers from an earlier parse are dead even when this one
    // fails.
    ae_xml_node_free(reader->document);
    reader->document = nullptr;
    // XML_Parse takes its length as an int.
    if (buffer == nullptr || length > static_cast<size_t>(INT_MAX)) return 0;

    builder b;
    b.parser = XML_ParserCreate(nullptr);
    if (b.parser == nullptr) return 0;
    XML_SetUserData(b.parser, &b);
    XML_SetElementHandler(b.parser, on_start, on_end);
    XML_SetCharacterDataHandler(b.parser, on_text);
    XML_SetStartDoctypeDeclHandler(b.parser, on_doctype);
    // The whole buffer is passed as the final piece, so a truncated document is an error. Any
    // well-formed root is accepted here; the bundle name is checked when methods are looked up.
    bool ok = XML_Parse(b.parser, buffer, static_cast<int>(length), XML_TRUE) == XML_STATUS_OK && !b.failed;
    XML_ParserFree(b.parser);
    if (!ok) {
        ae_xml_node_free(b.root);
        return 0;
    }
    reader->document = b.root;
    return 1;
}

ae_drm_soap_method *ae_drm_soap_get_first_method(ae_drm_soap *reader) {
    if (reader == nullptr || !named(reader->document, bundle_name)) return nullptr;
    return method_from(first_element(reader->document->first_child));
}

// Climbs from the method to its envelope and continues with the next one, so further elements in
// the same envelope are skipped. With A and B in the first envelope's body and C in the second's,
// the walk gives A, then C.
ae_drm_soap_method *ae_drm_soap_get_next_method(ae_drm_soap_method *method) {
    if (method == nullptr) return nullptr;
    ae_xml_element *body = method->parent;
    ae_xml_element *envelope = body != nullptr ? body->parent : nullptr;
    if (!named(body, body_name) || !named(envelope, envelope_name)) return nullptr;
    return method_from(first_element(envelope->next));
}

ae_drm_soap_method *ae_drm_soap_get_method_by_name(ae_drm_soap *reader, const char *name) {
    if (name == nullptr) return nullptr;
    for (ae_xml_element *m = ae_drm_soap_get_first_method(reader); m != nullptr; m = ae_drm_soap_get_next_method(m))
        if (m->name == name) return m;
    return nullptr;
}

const char *ae_drm_soap_get_method_name(const ae_drm_soap_method *method) {
    return method != nullptr ? method->name.c_str() : nullptr;
}

ae_xml_element *ae_drm_soap_get_first_parameter(ae_xml_element *element) {
    return element != nullptr ? first_element(element->first_child) : nullptr;
}

ae_xml_element *ae_drm_soap_get_next_parameter(ae_xml_element *element) {
    return element != nullptr ? first_element(element->next) : nullptr;
}

// Searches direct children only, matching case exactly; of duplicates the first wins.
ae_xml_element *ae_drm_soap_get_parameter_by_name(ae_xml_element *element, const char *name) {
    if (name == nullptr) return nullptr;
    for (ae_xml_element *p = ae_drm_soap_get_first_parameter(element); p != nullptr; p = ae_drm_soap_get_next_parameter(p))
        if (p->name == name) return p;
    return nullptr;
}

ae_xml_element *ae_drm_soap_get_parameter_first_child(ae_xml_element *element) {
    return ae_drm_soap_get_first_parameter(element);
}

const char *ae_drm_soap_get_parameter_name(const ae_xml_element *element) {
    return element != nullptr ? element->name.c_str() : nullptr;
}

// Gives the first text child only: for 12, a child element, then 34, the value is "12". An element
// without text gives nullptr, not an empty string.
const char *ae_drm_soap_get_parameter_value(const ae_xml_element *element) {
    if (element == nullptr) return nullptr;
    for (const ae_xml_node *n = element->first_child; n != nullptr; n = n->next)
        if (!ae_xml_is_element(n)) return static_cast<const ae_xml_text *>(n)->text.c_str();
    return nullptr;
}

const char *ae_drm_soap_get_parameter_value_by_name(ae_xml_element *element, const char *name) {
    return ae_drm_soap_get_parameter_value(ae_drm_soap_get_parameter_by_name(element, name));
}

// Attribute names match without regard to case, unlike element names.
const ae_xml_attribute *ae_drm_soap_get_attribute_by_name(const ae_xml_element *element, const char *name) {
    if (element == nullptr || name == nullptr) return nullptr;
    for (const ae_xml_attribute &a : element->attributes)
        if (strcasecmp(a.name.c_str(), name) == 0) return &a;
    return nullptr;
}

// An attribute present but empty gives "", an absent one nullptr.
const char *ae_drm_soap_get_attribute_value_by_name(const ae_xml_element *element, const char *name) {
    const ae_xml_attribute *a = ae_drm_soap_get_attribute_by_name(element, name);
    return a != nullptr ? a->value.c_str() : nullptr;
}
