// The reader of the appliance's XML answers (management API results and the cluster index):
// expat builds a tree of named values that callers search by a path of element names.
#pragma once

#include <cstddef>
#include <expat.h>
#include <string>
#include <vector>

struct cd_ctrl_blk;

// Management API request ids; QVI_CLUSTER_INDEX names the cluster index to the reader.
inline constexpr int DORQ_TRIGGER_TELO = 1;
inline constexpr int DORQ_SYSTEM_GET_INFO = 2;
inline constexpr int DORQ_AUTOINDEX_ENABLE = 3;
inline constexpr int DORQ_NET_INTERFACE_GET_ITER = 5;
inline constexpr int QVI_CLUSTER_INDEX = 20;

// Largest answer read, and the most elements one answer may have: together they bound what an
// answer can make the daemon hold.
inline constexpr long long CD_XML_MAX = 512000;
inline constexpr size_t CD_XML_ELEMENTS_MAX = 100000;
// Elements open at once (real answers nest about 6 deep): a deeper answer is refused before the
// parser's and the tree's stacks can grow with it.
inline constexpr size_t CD_XML_DEPTH_MAX = 32;

struct xml_node {
    std::string name;
    std::string value;
    xml_node *next = nullptr;    // next sibling
    xml_node *child = nullptr;   // first child
    xml_node *last_child = nullptr;
};

// A node named name, without value or links; null when there is no memory.
xml_node *xml_adt_new_node(const char *name);
// The node's value becomes the len bytes at text; 0, or -1 when there is no memory.
int xml_adt_set_value(xml_node *node, const char *text, size_t len);
// Frees one node (its links are not followed).
void xml_adt_free_node(xml_node *node);
// Frees a tree: the node, its siblings after it and everything below them, without recursion.
void xml_adt_free(xml_node *tree);

// What the expat handlers build: the tree (freed with the state), and the attributes of a
// `results` element.
struct xml_parse_state {
    xml_parse_state() = default;
    xml_parse_state(const xml_parse_state &) = delete;
    xml_parse_state &operator=(const xml_parse_state &) = delete;
    ~xml_parse_state() { xml_adt_free(root); }
    XML_Parser parser = nullptr;  // to stop it
    xml_node *root = nullptr;
    // Open elements that were taken into the tree, innermost last; their text so far and
    // whether they have child elements.
    struct open_element {
        xml_node *node;
        std::string text;
        bool has_children;
    };
    std::vector<open_element> open;
    int skip_depth = 0;     // >0 while inside a top-level element that is not a root
    bool root_done = false;
    size_t elements = 0;    // every element started, taken or skipped
    int error = 0;
    char status[12] = {};
    char err_no[8] = {};
    char reason[128] = {};
};

// Parses text whole into st. 0, or 45 (parse error logged with its line).
int cd_xml_parse_text(const char *text, size_t len, xml_parse_state &st);
// Creates the parser into *parser and reads the answer file whole (at most
// CD_XML_MAX bytes) into text. 0, or 32 (no size), 48 (too long), 27 (open), 28 (read); the
// parser is made in every case (the process ends when it cannot be).
int cd_xml_parser_init(XML_Parser *parser, const char *file, std::string *text);
// Reads the answer file, parses it and interprets it for the id. An answer that declares an
// entity, has more than CD_XML_ELEMENTS_MAX elements or nests more than CD_XML_DEPTH_MAX deep is
// refused (45).
int cd_xml_parser_parse(const char *file, int rqst_id, cd_ctrl_blk *cb);
// The node at path ("a#b#c") from first and its siblings; null when none.
const xml_node *xml_adt_search(const char *path, const xml_node *first);
int interpret_dorq_result(const xml_parse_state &st, int rqst_id, cd_ctrl_blk *cb);
long long get_file_size(const char *path);
void free_mgmt_ip_list(cd_ctrl_blk *cb);
