// The reader of the appliance's XML answers (management API results and the cluster index):
// expat builds a tree of named values that callers search by a path of element names.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct cd_ctrl_blk;

// Management API request ids; QVI_CLUSTER_INDEX names the cluster index to the reader.
inline constexpr int DORQ_TRIGGER_TELO = 1;
inline constexpr int DORQ_SYSTEM_GET_INFO = 2;
inline constexpr int DORQ_AUTOINDEX_ENABLE = 3;
inline constexpr int DORQ_NET_INTERFACE_GET_ITER = 5;
inline constexpr int QVI_CLUSTER_INDEX = 20;

// Largest answer read.
inline constexpr long long CD_XML_MAX = 512000;

struct xml_node {
    std::string name;
    std::string value;
    xml_node *next = nullptr;    // next sibling
    xml_node *child = nullptr;   // first child
    xml_node *last_child = nullptr;
};

// What the expat handlers build: the nodes (owned here, so no chain is freed recursively), the
// root, and the attributes of a `results` element.
struct xml_parse_state {
    std::vector<std::unique_ptr<xml_node>> nodes;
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
    int error = 0;
    char status[12] = {};
    char err_no[8] = {};
    char reason[128] = {};
};

// Parses text whole into st. 0, or 45 (parse error logged with its line).
int cd_xml_parse_text(const char *text, size_t len, xml_parse_state &st);
// Reads the answer file (at most CD_XML_MAX bytes), parses it and interprets it for the id.
int cd_xml_parser_parse(const char *file, int rqst_id, cd_ctrl_blk *cb);
// The node at path ("a#b#c") from first and its siblings; null when none.
const xml_node *xml_adt_search(const char *path, const xml_node *first);
int interpret_dorq_result(const xml_parse_state &st, int rqst_id, cd_ctrl_blk *cb);
long long get_file_size(const char *path);
void free_mgmt_ip_list(cd_ctrl_blk *cb);
