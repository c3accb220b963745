/*
 * Runs the agent's XML writer at two levels: escaping single strings, and turning whole element
 * trees into text. The string tests put tables of input and expected output through ae_xml_escape
 * and ae_xml_escape_cut, while the tree tests build elements by hand and compare the written text
 * byte for byte. Where the library also reports a size, it must equal the length of the text
 * really written. A test owns the root of its tree through a smart pointer; an appended child
 * passes to its parent, and a refused one stays with the caller.
 */
#include <gtest/gtest.h>

#include <string>

#include "skmd/drm/ae_xml.h"

namespace {

std::string write(const ae_xml_node *node) {
    std::string out;
    ae_xml_node_write(node, out);
    return out;
}

struct cut_case {
    const char *what;
    std::string in;
    std::string expected;
};

TEST(XmlAttribute, EscapedAndCutAtCharacterBoundaries) {
    // The limit counts bytes after escaping. After 248 bytes there is room for 2 more, so the 5
    // bytes of an escaped ampersand do not fit but a two-byte character just does; after 249 that
    // same character is dropped whole.
    const std::string a248(248, 'a');
    const std::string a249(249, 'a');
    std::string amp50;
    // 50 entities of 5 bytes make exactly 250, so the last 10 of the 60 ampersands below find no
    // room.
    for (int i = 0; i < 50; ++i) amp50 += "&amp;";
    const cut_case cases[] = {
        {"300 plain characters keep their first 250", std::string(300, 'x'), std::string(250, 'x')},
        {"exactly 250 plain characters stay whole", std::string(250, 'y'), std::string(250, 'y')},
        {"60 ampersands keep 50 whole entities", std::string(60, '&'), amp50},
        {"an entity that would pass 250 is left out whole", a248 + "&", a248},
        {"an entity that ends at 250 is kept", std::string(245, 'a') + "&", std::string(245, 'a') + "&amp;"},
        {"a two-byte character that would pass 250 is left out", a249 + "\xc3\xa9", a249},
        {"a two-byte character that ends at 250 is kept", a248 + "\xc3\xa9", a248 + "\xc3\xa9"},
        {"a three-byte character is never split", a248 + "\xe2\x82\xac", a248},
        {"a four-byte character is never split", std::string(247, 'a') + "\xf0\x9d\x84\x9e",
         std::string(247, 'a')},
        {"all five entities", "a\"b'c<d>e&f", "a&quot;b&apos;c&lt;d&gt;e&amp;f"},
        {"empty value", "", ""},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = ae_xml_escape_cut(c.in, AE_XML_ATTRIBUTE_MAX);
        EXPECT_EQ(got, c.expected);
        EXPECT_LE(got.size(), AE_XML_ATTRIBUTE_MAX);
    }
}

TEST(XmlText, WhatXmlCannotCarryBecomesTheReplacementCharacter) {
    const std::string fffd = "\xef\xbf\xbd";
    struct text_case {
        const char *what;
        std::string in;
        std::string escaped;  // what ae_xml_escape gives
    };
    // The number of replacements depends on how far a sequence was valid. E2 82 is a good
    // beginning of a three-byte character, so both bytes become one replacement. C0 can begin
    // nothing and 80 is no first byte, so C0 80 gives two.
    const text_case cases[] = {
        {"tab, line feed and carriage return stay", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"a control character", std::string("a\x01" "b\x1f" "c\x7f", 6), "a" + fffd + "b" + fffd + "c\x7f"},
        {"a lone continuation byte", "a\x80" "b", "a" + fffd + "b"},
        {"a sequence cut short by a plain character", "\xe2\x82" "a", fffd + "a"},
        {"a sequence cut short by the end", "a\xf0\x9d\x84", "a" + fffd},
        {"an overlong form, byte by byte", "\xc0\x80", fffd + fffd},
        {"a surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a byte that never starts a character", "\xff<", fffd + "&lt;"},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", fffd + fffd},
        {"valid characters of every length stay", "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xef\xbf\xbd",
         "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xef\xbf\xbd"},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        ae_xml_escape(c.in, out);
        EXPECT_EQ(out, c.escaped);
        // Equality works as the test of validity because the one row with a markup character is
        // invalid anyway. A valid row holding an ampersand would be escaped and break this line.
        EXPECT_EQ(ae_xml_text_valid(c.in), c.in == c.escaped);
        EXPECT_TRUE(ae_xml_text_valid(out));
        // The attribute form mends the same way and never cuts a replacement in half.
        EXPECT_EQ(ae_xml_escape_cut(c.in, AE_XML_ATTRIBUTE_MAX), c.escaped);
    }
    // The replacement takes 3 bytes: after 248 it would end at 251 and is left out, after 247 it
    // ends at 250 and stays.
    EXPECT_EQ(ae_xml_escape_cut(std::string(248, 'a') + "\x01", AE_XML_ATTRIBUTE_MAX), std::string(248, 'a'));
    EXPECT_EQ(ae_xml_escape_cut(std::string(247, 'a') + "\x01", AE_XML_ATTRIBUTE_MAX), std::string(247, 'a') + fffd);
}

TEST(XmlAttribute, SixtyAmpersandsSerializeTo250Bytes) {
    ae_xml_element_ptr e(ae_xml_element_new("a", true));
    ASSERT_TRUE(ae_xml_element_add_attribute(e.get(), "v", std::string(60, '&')));
    ASSERT_EQ(e->attributes.size(), 1u);
    // The value is stored escaped and already cut: uncut it would be 300 bytes.
    EXPECT_EQ(e->attributes[0].value.size(), 250u);
    // <a v="...250..."/>
    EXPECT_EQ(write(e.get()).size(), 250u + 9u);
}

TEST(XmlTree, SerializesExactlyAndCountsItsOwnLength) {
    ae_xml_element_ptr root(ae_xml_element_new("root", false));
    ASSERT_TRUE(ae_xml_element_add_attribute(root.get(), "first", "1"));
    // A null value reports success and adds no attribute: the expected text goes from first
    // straight to second.
    ASSERT_TRUE(ae_xml_element_add_attribute(root.get(), "skipped", static_cast<const char *>(nullptr)));
    ASSERT_TRUE(ae_xml_element_add_attribute(root.get(), "second", "<2>"));
    ae_xml_element *empty = ae_xml_element_new("e", true);
    ae_xml_element *open = ae_xml_element_new("o", false);
    ASSERT_TRUE(ae_xml_element_append(root.get(), empty));
    ASSERT_TRUE(ae_xml_element_append(root.get(), open));
    // Text children are written as they are: they already are XML.
    ASSERT_TRUE(ae_xml_element_append(open, ae_xml_text_new("<k>&amp;</k>")));
    ASSERT_TRUE(ae_xml_element_append(root.get(), ae_xml_element_new("n", false)));

    const std::string expected =
        "<root first=\"1\" second=\"&lt;2&gt;\"><e/><o><k>&amp;</k></o><n></n></root>";
    EXPECT_EQ(write(root.get()), expected);
    EXPECT_EQ(ae_xml_node_size(root.get()), expected.size());

    std::string doc;
    ae_xml_document_write(root.get(), doc);
    EXPECT_EQ(doc, "<?xml ?>" + expected);
    EXPECT_EQ(ae_xml_document_size(root.get()), doc.size());
}

TEST(XmlTree, ElementMarkedEmptyTakesNoChildren) {
    ae_xml_element_ptr e(ae_xml_element_new("e", true));
    // This append is meant to fail, so the test keeps an owner for the child.
    ae_xml_node_ptr child(ae_xml_text_new("x"));
    EXPECT_FALSE(ae_xml_element_append(e.get(), child.get()));
    EXPECT_EQ(e->first_child, nullptr);
    EXPECT_EQ(write(e.get()), "<e/>");
}

}  // namespace
