/*
 * Turns an XML answer into a tree of linked nodes and copies the wanted values into the control
 * block. An answer file is read whole into memory, expat drives the handlers, which share one
 * xml_parse_state, and the finished tree is interpreted for its request id through path searches.
 * The state owns the tree and frees it on destruction, so no node pointer may be kept beyond it.
 * Once a handler sets the state's error, later callbacks do nothing.
 */
#include "diagfetchd/cd_xml.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <expat.h>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "beats/safe_io.h"
#include "common/kvx_log.h"
#include "diagfetchd/cd_ctrl.h"

namespace {

constexpr size_t kTagMax = 127;

void copy_cut(char *dst, size_t size, const char *src) { std::snprintf(dst, size, "%s", src); }

// Ends the parse: the answer is refused.
void refuse(xml_parse_state &st, const char *why) {
    // Only the first reason is logged. expat may still deliver a callback after the stop, which is
    // why the other handlers test error too.
    if (st.error) return;
    CD_LOG_LIMITED(0, LOG_ERR, "XML answer refused: %s", why);
    st.error = 1;
    if (st.parser != nullptr) XML_StopParser(st.parser, XML_FALSE);
}

void XMLCALL xml_start_element(void *data, const XML_Char *name, const XML_Char **atts) {
    auto &st = *static_cast<xml_parse_state *>(data);
    if (st.error) return;
    if (++st.elements > CD_XML_ELEMENTS_MAX) {
        refuse(st, "too many elements");
        return;
    }
    // Taken and skipped ancestors both count. With 32 already open the next one is refused, so 32
    // is the deepest level reached.
    if (st.open.size() + static_cast<size_t>(st.skip_depth) >= CD_XML_DEPTH_MAX) {
        refuse(st, "nested too deep");
        return;
    }
    if (st.skip_depth > 0) {
        ++st.skip_depth;
        return;
    }
    if (st.open.empty()) {
        // Any other top-level element is passed over with its whole subtree. The parse can still
        // succeed then, but root stays null and a search from it finds nothing.
        if (std::strcmp(name, "orvane") != 0 && std::strcmp(name, "qvi-cluster-index") != 0) {
            st.skip_depth = 1;
            return;
        }
        if (st.root_done) {
            CD_LOG_LIMITED(0, LOG_ERR, "Parser initialization error");
            st.error = 1;
            return;
        }
    }
    xml_node *n = xml_adt_new_node(name);
    if (n == nullptr) {
        refuse(st, "no memory for a node");
        return;
    }
    if (st.open.empty()) {
        st.root = n;
        st.root_done = true;
    } else {
        auto &parent = st.open.back();
        parent.has_children = true;
        // Appending through last_child keeps document order without walking the siblings. child
        // and last_child must be set together, since xml_adt_free follows last_child whenever
        // child is set.
        if (parent.node->last_child == nullptr)
            parent.node->child = n;
        else
            parent.node->last_child->next = n;
        parent.node->last_child = n;
        if (std::strcmp(name, "results") == 0) {
            for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
                if (std::strcmp(atts[i], "status") == 0) copy_cut(st.status, sizeof st.status, atts[i + 1]);
                else if (std::strcmp(atts[i], "errno") == 0) copy_cut(st.err_no, sizeof st.err_no, atts[i + 1]);
                else if (std::strcmp(atts[i], "reason") == 0) copy_cut(st.reason, sizeof st.reason, atts[i + 1]);
            }
        }
    }
    st.open.push_back({n, {}, false});
}

void XMLCALL xml_end_element(void *data, const XML_Char *) {
    auto &st = *static_cast<xml_parse_state *>(data);
    if (st.error) return;
    // Skipped elements were never pushed onto open, so their end only lowers the counter; it
    // reaches 0 at the end of the top-level one.
    if (st.skip_depth > 0) {
        --st.skip_depth;
        return;
    }
    if (st.open.empty()) return;
    auto &e = st.open.back();
    // An element's value is its own text; the layout between child elements is not a value.
    if (!e.has_children && e.node != st.root && xml_adt_set_value(e.node, e.text.data(), e.text.size()) != 0) {
        refuse(st, "no memory for a value");
        return;
    }
    st.open.pop_back();
}

void XMLCALL xml_char_data(void *data, const XML_Char *s, int len) {
    auto &st = *static_cast<xml_parse_state *>(data);
    if (st.error || st.skip_depth > 0 || st.open.empty() || len <= 0) return;
    auto &e = st.open.back();
    // expat may deliver one text in several pieces, so they are gathered until the element ends.
    // Text after a child is dropped here; text before it is gathered but never stored, as
    // has_children is set by then.
    if (e.node == st.root || e.has_children) return;
    if (e.text.size() + static_cast<size_t>(len) > static_cast<size_t>(CD_XML_MAX)) return;
    e.text.append(s, static_cast<size_t>(len));
}

// Any entity declaration (an internal subset): entities could make a small answer huge.
void XMLCALL xml_entity_decl(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                             const XML_Char *, const XML_Char *, const XML_Char *) {
    refuse(*static_cast<xml_parse_state *>(data), "entity declaration");
}

struct parser_guard {
    XML_Parser p;
    ~parser_guard() {
        if (p != nullptr) XML_ParserFree(p);
    }
};

// Parses text whole with p into st: 0, or 45 (a parse error logged with its line, or an answer
// refused by the handlers).
int parse_with(XML_Parser p, const char *text, size_t len, xml_parse_state &st) {
    st.parser = p;
    XML_SetUserData(p, &st);
    XML_SetElementHandler(p, xml_start_element, xml_end_element);
    XML_SetCharacterDataHandler(p, xml_char_data);
    XML_SetEntityDeclHandler(p, xml_entity_decl);
    const XML_Status done = XML_Parse(p, text, static_cast<int>(len), 1);
    // Cleared because the caller's state can outlive the parser, which parser_guard frees.
    st.parser = nullptr;
    if (done == XML_STATUS_ERROR) {
        if (XML_GetErrorCode(p) != XML_ERROR_ABORTED)
            CD_LOG_LIMITED(0, LOG_ERR, "Parse error at line %d:\n%s\n", static_cast<int>(XML_GetCurrentLineNumber(p)),
                          XML_ErrorString(XML_GetErrorCode(p)));
        return CD_PELOXI_NOT_PARSED;
    }
    return 0;
}

// "PELOXI error ..." from the answer's error number and reason, and its result code.
int map_dorq_error(const xml_parse_state &st, cd_ctrl_blk *cb) {
    CD_LOG_LIMITED(0, LOG_ERR, "dorq returned error: %s (%s) ", st.err_no, st.reason);
    // The reply's text field holds 128 bytes: a long reason is cut there.
    const std::string text = std::string("PELOXI error ") + st.err_no + " (" + st.reason + ")";
    copy_cut(cb->peloxi_error, sizeof cb->peloxi_error, text.c_str());
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(st.err_no, &end, 10);
    // The whole field must be a number: an empty one or "13x" gives the general error. 13003 gives
    // CD_HTTP_AUTH, while 13001 or 13004 gives CD_PELOXI_ERROR.
    if (errno != 0 || end == st.err_no || *end != '\0' || n < 13002) return CD_PELOXI_ERROR;
    if (n == 13002 || n == 13003 || n == 13214) return CD_HTTP_AUTH;
    return CD_PELOXI_ERROR;
}

}  // namespace

long long get_file_size(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

xml_node *xml_adt_new_node(const char *name) {
    auto *n = new (std::nothrow) xml_node;
    if (n == nullptr) return nullptr;
    try {
        n->name = name;
    } catch (const std::bad_alloc &) {
        delete n;
        return nullptr;
    }
    return n;
}

int xml_adt_set_value(xml_node *node, const char *text, size_t len) {
    try {
        node->value.assign(text, len);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

void xml_adt_free_node(xml_node *node) { delete node; }

void xml_adt_free(xml_node *tree) {
    // Children are spliced in front of the siblings still to free: one pass, no recursion.
    while (tree != nullptr) {
        xml_node *n = tree;
        if (n->child != nullptr) {
            // For A with children B and C and next sibling D, C's next becomes D and the walk goes
            // on at B, then C, then D. This must happen before A is deleted, since its links are
            // read here.
            n->last_child->next = n->next;
            tree = n->child;
        } else {
            tree = n->next;
        }
        xml_adt_free_node(n);
    }
}

int cd_xml_parse_text(const char *text, size_t len, xml_parse_state &st) {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (p == nullptr) {
        kvx_log(LOG_ERR, "memory allocation failure for parser");
        std::exit(1);
    }
    parser_guard guard{p};
    return parse_with(p, text, len, st);
}

int cd_xml_parser_init(XML_Parser *parser, const char *file, std::string *text) {
    *parser = XML_ParserCreate(nullptr);
    if (*parser == nullptr) {
        kvx_log(LOG_ERR, "memory allocation failure for parser");
        std::exit(1);
    }
    const long long size = get_file_size(file);
    if (size < 0) return CD_FILE_SIZE;
    if (size > CD_XML_MAX) return CD_PELOXI_TOO_BIG;
    text->assign(static_cast<size_t>(size), '\0');
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "cd_xml_parser init: file open error");
        return CD_FILE_OPEN;
    }
    ssize_t n = safe_read(fd, text->data(), text->size());
    close(fd);
    if (n < 0) {
        kvx_log_errno(LOG_ERR, "cd_xml_parser init: bytes_rd is less than 0 ");
        return CD_FILE_READ;
    }
    // Fewer bytes than stat reported, as from a file shortened in between, are refused rather than
    // parsed with the zero bytes left at the end.
    if (n != size) {
        kvx_log(LOG_ERR, "cd_xml_parser init: bytes_rd is not same as dorq output file size\n");
        return CD_FILE_READ;
    }
    return 0;
}

int cd_xml_parser_parse(const char *file, int rqst_id, cd_ctrl_blk *cb) {
    XML_Parser p = nullptr;
    std::string text;
    int rc = cd_xml_parser_init(&p, file, &text);
    // The parser exists even when the file could not be read, so the guard takes it before rc is
    // tested.
    parser_guard guard{p};
    if (rc != 0) return rc;
    xml_parse_state st;
    rc = parse_with(p, text.data(), text.size(), st);
    if (rc != 0) return rc;
    // The tree goes away with st on return, so the interpretation copies what it keeps into cb.
    return interpret_dorq_result(st, rqst_id, cb);
}

namespace {

// A node address goes into URLs: an IP literal or a host name that fits its entry, nothing else.
bool usable_address(const std::string &a) {
    if (a.empty() || a.size() >= sizeof(cd_node_ip::addr)) return false;
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1) return true;
    // label counts the characters since the last dot. A label has 1 to 63 of them and a hyphen may
    // neither start nor end it: node-1.lab passes, while node-.lab, a..b and a name with a
    // trailing dot do not.
    size_t label = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const char c = a[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        (c == '-' && label > 0 && i + 1 < a.size() && a[i + 1] != '.');
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

}  // namespace

// Takes the first name match at each level and does not go back: for a#b, when the first a has no
// b, a second a is not tried. The search covers first and its later siblings, then the children of
// each match.
const xml_node *xml_adt_search(const char *path, const xml_node *first) {
    if (path == nullptr || *path == '\0' || first == nullptr) {
        kvx_log(LOG_ERR, "Starting xml_adt_search for %s, but either the root is NULL or the request string is",
                path == nullptr ? "(null)" : path);
        return nullptr;
    }
    const xml_node *level = first;
    const xml_node *found = nullptr;
    const char *p = path;
    for (;;) {
        const char *end = std::strchr(p, '#');
        const size_t len = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
        if (len > kTagMax) {
            kvx_log(LOG_DEBUG, "Possible incorrect request, tagname too long");
            return nullptr;
        }
        found = nullptr;
        for (const xml_node *n = level; n != nullptr; n = n->next) {
            // The lengths must agree first, or the path part "value" would also match an element
            // named "values".
            if (n->name.size() == len && n->name.compare(0, len, p, len) == 0) {
                found = n;
                break;
            }
        }
        if (found == nullptr || end == nullptr) return found;
        level = found->child;
        p = end + 1;
    }
}

void free_mgmt_ip_list(cd_ctrl_blk *cb) {
    if (cb == nullptr) {
        kvx_log(LOG_ERR, "function recieved (null) as pointer to control block");
        return;
    }
    cb->node_ips.clear();
    // The index goes back to -1 with the list, so it cannot name an entry that is gone.
    cb->current_node = -1;
}

int interpret_dorq_result(const xml_parse_state &st, int rqst_id, cd_ctrl_blk *cb) {
    // Checked before error and root, so a failure the appliance reported keeps its own number and
    // reason. DORQ_TRIGGER_TELO is left out because one of its failures counts as acceptance
    // below.
    if (rqst_id != DORQ_TRIGGER_TELO && std::strcmp(st.status, "failed") == 0) return map_dorq_error(st, cb);
    if (st.error) return CD_PELOXI_NOT_PARSED;
    const xml_node *root = st.root;
    switch (rqst_id) {
    case DORQ_TRIGGER_TELO:
        if (root != nullptr && std::strcmp(st.status, "passed") == 0) {
            cb->telo_accepted = 1;
            return 0;
        }
        // Outside a cluster, a failure numbered 13001 is taken as acceptance too; in a cluster it
        // goes to map_dorq_error like the rest.
        if (root != nullptr && !cb->clustered && std::strcmp(st.status, "failed") == 0 &&
            std::strcmp(st.err_no, "13001") == 0) {
            cb->telo_accepted = 1;
            return 0;
        }
        return map_dorq_error(st, cb);
    case DORQ_SYSTEM_GET_INFO: {
        const xml_node *n = xml_adt_search("orvane#results#system-info#system-id", root);
        if (n == nullptr) return CD_PELOXI_NOT_PARSED;
        copy_cut(cb->system_id, sizeof cb->system_id, n->value.c_str());
        return 0;
    }
    case DORQ_AUTOINDEX_ENABLE: {
        // The value is looked for directly under results, then inside an option-info list. Only
        // the exact text "on" gives 1; "On" or "true" gives 0.
        const xml_node *n = xml_adt_search("orvane#results#value", root);
        if (n == nullptr) n = xml_adt_search("orvane#results#attributes-list#option-info#value", root);
        if (n == nullptr) return CD_PELOXI_NOT_PARSED;
        cb->autoindex_enabled = n->value == "on" ? 1 : 0;
        return 0;
    }
    case DORQ_NET_INTERFACE_GET_ITER: {
        const xml_node *n = xml_adt_search("orvane#results#attributes-list#net-interface-info", root);
        if (n == nullptr) return CD_PELOXI_NOT_PARSED;
        // Built apart from cb, so a refused address leaves the old list and its index untouched.
        std::vector<cd_node_ip> list;
        for (; n != nullptr; n = n->next) {
            const xml_node *a = xml_adt_search("address", n->child);
            // An address that does not fit is refused whole: a cut address would be another one.
            if (a == nullptr || !usable_address(a->value)) return CD_PELOXI_NOT_PARSED;
            cd_node_ip ip{};
            copy_cut(ip.addr, sizeof ip.addr, a->value.c_str());
            list.push_back(ip);
        }
        // The working address found last stays in use while the appliance still lists it: a read
        // of the list does not send the next search back to addresses that did not answer.
        const std::string kept = cb->current_node >= 0 && static_cast<size_t>(cb->current_node) < cb->node_ips.size()
                                     ? cb->node_ips[static_cast<size_t>(cb->current_node)].addr
                                     : "";
        // kept is a copy, as this call clears the entry it came from. With B in use at index 1, a
        // new list of B, C gives index 0; a list without B leaves -1.
        free_mgmt_ip_list(cb);
        cb->node_ips = std::move(list);
        for (size_t i = 0; i < cb->node_ips.size() && !kept.empty(); ++i) {
            if (kept == cb->node_ips[i].addr) {
                cb->current_node = static_cast<int>(i);
                break;
            }
        }
        return 0;
    }
    case QVI_CLUSTER_INDEX:
        // Only the presence of the three elements is checked, not their values.
        if (xml_adt_search("qvi-cluster-index#qvi-version", root) != nullptr &&
            xml_adt_search("qvi-cluster-index#cluster-name", root) != nullptr &&
            xml_adt_search("qvi-cluster-index#cluster-uuid", root) != nullptr)
            return 0;
        return CD_PELOXI_NOT_PARSED;
    default:
        kvx_log(LOG_ERR, "Invalid Dorq rqst - %d - rcvd", rqst_id);
        return CD_PELOXI_INVALID_RQST;
    }
}
