// The answer reader: the tree, the search, the answers of each request id and the file limits.
#include <gtest/gtest.h>

#include <fstream>

#include "diagfetchd/cd_xml.h"
#include "diagfetchd/tests/cd_test_support.h"

namespace {

// Points the control block at the parameters held in the same object, so a copy would still refer
// to the original's. Several runs on one object share the block, which lets a test see what an
// earlier answer left behind.
struct parsed {
    cd_config_params params{};
    cd_ctrl_blk cb;
    parsed() { cb.config = &params; }
    int run(const std::string &text, int id) {
        const std::string path = kvx_test::scratch_dir() + "/answer.xml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the parser opens it. Each run overwrites the previous answer.
        std::ofstream(path) << text;
        return cd_xml_parser_parse(path.c_str(), id, &cb);
    }
};

// The declaration before the newline is 21 characters long; the entity test cuts it off by that
// count, so a change to it must be matched there.
std::string orvane(const std::string &inner) { return "<?xml version='1.0'?>\n<orvane version=\"1.4\">" + inner + "</orvane>"; }

TEST(CdXml, TreeValuesAndSearch) {
    xml_parse_state st;
    const std::string text =
        "<orvane>\n  <results status=\"passed\">\n    <value>o&amp;<![CDATA[n]]></value>\n"
        "    <list><a>1</a><a>2</a><b/></list>\n  </results>\n</orvane>";
    ASSERT_EQ(0, cd_xml_parse_text(text.data(), text.size(), st));
    const xml_node *v = xml_adt_search("orvane#results#value", st.root);
    ASSERT_NE(nullptr, v);
    // The value arrives as "o", the decoded "&" and the CDATA "n", and must come out as one
    // string.
    EXPECT_EQ("o&n", v->value) << "text pieces are joined until the element ends";
    const xml_node *results = xml_adt_search("orvane#results", st.root);
    ASSERT_NE(nullptr, results);
    EXPECT_EQ("", results->value) << "layout between elements is no value";
    const xml_node *a = xml_adt_search("orvane#results#list#a", st.root);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("1", a->value);
    ASSERT_NE(nullptr, a->next);
    EXPECT_EQ("2", a->next->value);
    EXPECT_EQ(nullptr, xml_adt_search("orvane#results#nothere", st.root));
    EXPECT_EQ(nullptr, xml_adt_search("", st.root));
    // A step of 128 characters matches no element and must end in a null result like any other
    // unknown name.
    EXPECT_EQ(nullptr, xml_adt_search((std::string("orvane#") + std::string(128, 'x')).c_str(), st.root));
    EXPECT_STREQ("passed", st.status);
}

TEST(CdXml, AnswersByRequestId) {
    {
        parsed p;
        EXPECT_EQ(0, p.run("<qvi-cluster-index>\n  <qvi-version>1</qvi-version>\n  <cluster-name>a &lt;b&gt;</cluster-name>\n"
                           "  <cluster-uuid>u</cluster-uuid>\n</qvi-cluster-index>\n",
                           QVI_CLUSTER_INDEX));
        EXPECT_EQ(CD_PELOXI_NOT_PARSED, p.run("<html><body>x</body></html>", QVI_CLUSTER_INDEX));
    }
    {
        parsed p;
        EXPECT_EQ(0, p.run(orvane("<results status=\"passed\"><system-info><system-id>0151234567</system-id>"
                                  "</system-info></results>"),
                           DORQ_SYSTEM_GET_INFO));
        EXPECT_STREQ("0151234567", p.cb.system_id);
        // The setting is accepted at two depths: inside option-info here, and directly under
        // results in the next answer. That one says off, so it also shows the flag going from 1
        // back to 0.
        EXPECT_EQ(0, p.run(orvane("<results status=\"passed\"><attributes-list><option-info><value>on</value>"
                                  "</option-info></attributes-list></results>"),
                           DORQ_AUTOINDEX_ENABLE));
        EXPECT_EQ(1u, p.cb.autoindex_enabled);
        EXPECT_EQ(0, p.run(orvane("<results status=\"passed\"><value>off</value></results>"), DORQ_AUTOINDEX_ENABLE));
        EXPECT_EQ(0u, p.cb.autoindex_enabled);
    }
    {
        parsed p;
        std::string infos;
        for (const char *a : {"10.0.0.1", "10.0.0.2", "fd00::3", "10.0.0.4"})
            infos += std::string("<net-interface-info><address>") + a + "</address></net-interface-info>";
        EXPECT_EQ(0, p.run(orvane("<results status=\"passed\"><attributes-list>" + infos + "</attributes-list></results>"),
                           DORQ_NET_INTERFACE_GET_ITER));
        ASSERT_EQ(4u, p.cb.node_ips.size());
        EXPECT_STREQ("fd00::3", p.cb.node_ips[2].addr);
        // Moved off zero so that a reset by the refused answer below would show.
        p.cb.current_node = 1;
        EXPECT_EQ(CD_PELOXI_NOT_PARSED,
                  p.run(orvane("<results status=\"passed\"><attributes-list><net-interface-info><address>10.9.9.9"
                               "</address></net-interface-info><net-interface-info/></attributes-list></results>"),
                        DORQ_NET_INTERFACE_GET_ITER));
        EXPECT_EQ(4u, p.cb.node_ips.size()) << "the old list stays";
        EXPECT_EQ(1, p.cb.current_node);
    }
    {
        parsed p;
        // A failed status is sorted by errno: 13003 gives the authentication code, while 13004
        // gives the general error and a text built from the number and reason.
        EXPECT_EQ(CD_HTTP_AUTH, p.run(orvane("<results status=\"failed\" errno=\"13003\" reason=\"denied\"/>"),
                                      DORQ_SYSTEM_GET_INFO));
        EXPECT_EQ(CD_PELOXI_ERROR, p.run(orvane("<results status=\"failed\" errno=\"13004\" reason=\"busy\"/>"),
                                         DORQ_SYSTEM_GET_INFO));
        EXPECT_STREQ("PELOXI error 13004 (busy)", p.cb.peloxi_error);
        // For this request, errno 13001 counts as success although the status is failed.
        EXPECT_EQ(0, p.run(orvane("<results status=\"failed\" errno=\"13001\" reason=\"already\"/>"), DORQ_TRIGGER_TELO));
        EXPECT_EQ(1u, p.cb.telo_accepted);
        // A wrong root gives a different code by request: not parsed here, the general error for
        // the trigger request below.
        EXPECT_EQ(CD_PELOXI_NOT_PARSED, p.run("<other><results status=\"passed\"/></other>", DORQ_SYSTEM_GET_INFO));
        EXPECT_EQ(CD_PELOXI_ERROR, p.run("<other><results status=\"passed\"/></other>", DORQ_TRIGGER_TELO));
        // Two root elements are not well-formed XML.
        EXPECT_EQ(CD_PELOXI_NOT_PARSED, p.run(orvane("") + "<orvane/>", DORQ_SYSTEM_GET_INFO));
        // The answer itself is good; the request id alone causes the refusal.
        EXPECT_EQ(CD_PELOXI_INVALID_RQST, p.run(orvane("<results status=\"passed\"/>"), 4));
    }
}

TEST(CdXml, BrokenAndOversizedAnswers) {
    parsed p;
    // Drops earlier messages so that the count below covers this test only.
    kvx_test::syslog_clear();
    EXPECT_EQ(CD_PELOXI_NOT_PARSED, p.run("<orvane>\n<results>\n</orvane>", DORQ_SYSTEM_GET_INFO));
    EXPECT_EQ(1u, kvx_test::syslog_grep("Parse error at line 3:").size());
    // Blanks between tags are valid XML, so only the size can refuse this answer.
    EXPECT_EQ(CD_PELOXI_TOO_BIG, p.run(orvane(std::string(600000, ' ')), DORQ_SYSTEM_GET_INFO));
    EXPECT_EQ(CD_FILE_SIZE, cd_xml_parser_parse("/nonexistent/answer", DORQ_SYSTEM_GET_INFO, &p.cb));
}

TEST(CdXml, EntityDeclarationsAreRefusedAndElementsCapped) {
    // Leaves results open so that fillers can follow; each user appends the end tag.
    const std::string info = "<results status=\"passed\"><system-info><system-id>015</system-id></system-info>";
    // The root, results, system-info and system-id, and fillers up to the cap.
    auto with_elements = [&](size_t n) {
        std::string fill;
        // Counting starts at 4 for the elements already present: n = 6 adds two fillers. An n
        // below 4 still yields four elements.
        for (size_t i = 4; i < n; ++i) fill += "<a/>";
        return orvane(info + fill + "</results>");
    };
    struct row {
        const char *name;
        std::string answer;
        int rc;
    };
    // An XML declaration may stand only at the very start, so substr(21) removes it where a
    // document type comes first. The unused entity shows that declaring one is enough for refusal,
    // without any reference to it.
    const row rows[] = {
        {"an external document type", "<?xml version='1.0'?><!DOCTYPE orvane SYSTEM 'file:/etc/orvane_tarmo.dtd'>" +
                                          orvane(info + "</results>").substr(21), 0},
        {"an internal entity", "<!DOCTYPE orvane [<!ENTITY x \"015\">]><orvane>" + info + "</results></orvane>",
         CD_PELOXI_NOT_PARSED},
        {"an unused internal entity", "<!DOCTYPE orvane [<!ENTITY x \"y\">]>" + orvane(info + "</results>").substr(21),
         CD_PELOXI_NOT_PARSED},
        {"a parameter entity", "<!DOCTYPE orvane [<!ENTITY % p \"y\">]>" + orvane(info + "</results>").substr(21),
         CD_PELOXI_NOT_PARSED},
        {"an external entity", "<!DOCTYPE orvane [<!ENTITY e SYSTEM \"file:/etc/passwd\">]><orvane>" + info +
                                   "<v>&e;</v></results></orvane>",
         CD_PELOXI_NOT_PARSED},
        {"as many elements as allowed", with_elements(CD_XML_ELEMENTS_MAX), 0},
        {"one element more", with_elements(CD_XML_ELEMENTS_MAX + 1), CD_PELOXI_NOT_PARSED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new block for each row, since a system id left by an accepted row would spoil the
        // empty check of a refused one.
        parsed p;
        EXPECT_EQ(r.rc, p.run(r.answer, DORQ_SYSTEM_GET_INFO));
        // With one element too many, the system id comes before the point of refusal, yet it must
        // not be stored.
        EXPECT_STREQ(r.rc == 0 ? "015" : "", p.cb.system_id);
    }
}

}  // namespace
