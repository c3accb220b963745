// The reader of the server's answers: parses one answer document (over expat) into an element
// tree and walks it. Also used by the application's own command handlers.
//
// Answer document: root "SoapResponseBundle"; its "SOAP-ENV:Envelope" children each hold
// "SOAP-ENV:Body" elements; the method of an envelope is the first element child of the first body
// that has one. Element names are compared exactly, attribute names without regard to case.
//
// Character data between two tags becomes one text node (expat's pieces are joined, so entities
// and line breaks stay inside the value); its leading blanks, tabs and line breaks are dropped,
// and data made only of those is no node at all. An element that ends without children is marked
// empty. Every navigation call returns nullptr when there is nothing to return.
#pragma once

#include <cstddef>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_xml.h"

// Deepest nesting of elements the reader accepts; a deeper document counts as not well formed.
inline constexpr size_t AE_DRM_SOAP_MAX_DEPTH = 64;
// Longest text value or attribute value the reader keeps; a longer one makes the document count as
// not well formed. A document with a document type declaration counts as not well formed too.
inline constexpr size_t AE_DRM_SOAP_MAX_VALUE = 64 * 1024;
// Memory the tree of one document may take: its nodes, their names, attributes and texts as
// counted by the reader. A document whose tree would take more counts as not well formed (an
// answer of 1 MiB of empty elements would otherwise make a tree of about 30 MB).
inline constexpr size_t AE_DRM_SOAP_MAX_TREE_BYTES = 4 * 1024 * 1024;

struct ae_drm_soap {
    ae_xml_element *document;  // root element, or nullptr
};

ae_drm_soap *ae_drm_soap_new();
void ae_drm_soap_destroy(ae_drm_soap *reader);
// Parses the whole buffer as one final piece, replacing the reader's document: 1 when well formed,
// else 0 (and the document is empty).
int ae_drm_soap_parse(ae_drm_soap *reader, const char *buffer, size_t length);

ae_drm_soap_method *ae_drm_soap_get_first_method(ae_drm_soap *reader);
// The method of the next envelope (with a method) after this method's envelope.
ae_drm_soap_method *ae_drm_soap_get_next_method(ae_drm_soap_method *method);
// The first method whose name is name exactly.
ae_drm_soap_method *ae_drm_soap_get_method_by_name(ae_drm_soap *reader, const char *name);
const char *ae_drm_soap_get_method_name(const ae_drm_soap_method *method);

// Parameters are the element children of a method or of another parameter.
ae_xml_element *ae_drm_soap_get_first_parameter(ae_xml_element *element);
ae_xml_element *ae_drm_soap_get_next_parameter(ae_xml_element *element);
ae_xml_element *ae_drm_soap_get_parameter_by_name(ae_xml_element *element, const char *name);
ae_xml_element *ae_drm_soap_get_parameter_first_child(ae_xml_element *element);
const char *ae_drm_soap_get_parameter_name(const ae_xml_element *element);
// The text of the element's first text child.
const char *ae_drm_soap_get_parameter_value(const ae_xml_element *element);
// The value of the element's first child element named name.
const char *ae_drm_soap_get_parameter_value_by_name(ae_xml_element *element, const char *name);
// The first attribute whose name matches without regard to case.
const ae_xml_attribute *ae_drm_soap_get_attribute_by_name(const ae_xml_element *element, const char *name);
const char *ae_drm_soap_get_attribute_value_by_name(const ae_xml_element *element, const char *name);
