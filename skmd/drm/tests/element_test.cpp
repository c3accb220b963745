// Golden texts of every element the engine writes.
#include <gtest/gtest.h>

#include <string>

#include "drm_test_support.h"
#include "skmd/drm/ae_element.h"
#include "skmd/drm/ae_time.h"

namespace {

using drm_test::kWallStamp;

// The element's queued text; the element is freed.
std::string text_of(ae_xml_element *element) {
    // Ownership is taken before the first return, so a caller can pass a freshly built element and
    // forget it. A builder that refuses its input gives null, which turns into a text that matches
    // no golden string, so the comparison fails instead of crashing.
    ae_xml_element_ptr owned(element);
    if (!owned) return "(null)";
    // Checking the computed size against the length of the real text here makes the golden-text
    // cases below test the size calculation as well, including escaped characters and omitted
    // attributes.
    EXPECT_EQ(ae_xml_node_size(owned.get()), ae_drm_element_to_text(owned.get()).length());
    return ae_drm_element_to_text(owned.get()).get();
}

// A valid item that the tests then alter one field at a time. Value initialization zeroes what is
// not set here. The 89999 microseconds print as .089, since the fraction is cut to milliseconds
// and not rounded to .090.
ae_drm_data_item digital(const char *name, int32_t value) {
    ae_drm_data_item item{};
    item.name = name;
    item.value.type = AE_DRM_DATA_DIGITAL;
    item.value.quality = AE_DRM_QUALITY_GOOD;
    item.value.time_stamp = {drm_test::kWallSec, 89999};
    item.value.data.digital = value;
    return item;
}

class Elements : public drm_test::Engine {};

TEST_F(Elements, RootsDevicesRegistrationAndPing) {
    EXPECT_EQ(text_of(ae_drm_element_e_message(0, 3, 7)), "<eMessage id=\"0\" rc=\"0\" v=\"3.7\"></eMessage>");
    EXPECT_EQ(text_of(ae_drm_element_mt_message(12)), "<MtMessage id=\"12\"></MtMessage>");
    EXPECT_EQ(text_of(ae_drm_element_device("M", "S", "O", false)), "<De mn=\"M\" sn=\"S\" ow=\"O\"></De>");
    EXPECT_EQ(text_of(ae_drm_element_device("M", "S", nullptr, false)), "<De mn=\"M\" sn=\"S\"></De>");
    EXPECT_EQ(text_of(ae_drm_element_device("M", "S", "O", true)), "<De mn=\"M\" sn=\"S\" ow=\"O\"/>");
    // The period is given as seconds and microseconds but written in whole milliseconds: {300, 0}
    // gives 300000, and {1, 999999} below gives 1999, cut and not rounded up to 2000.
    EXPECT_EQ(text_of(ae_drm_element_registration({300, 0}, "systime")), "<Re r=\"300000\" t=\"systime\" y=\"3\"/>");
    EXPECT_EQ(text_of(ae_drm_element_registration({1, 999999}, kWallStamp)),
              std::string("<Re r=\"1999\" t=\"") + kWallStamp + "\" y=\"3\"/>");
    EXPECT_EQ(text_of(ae_drm_element_ping(kWallStamp)), std::string("<Pi t=\"") + kWallStamp + "\"/>");
    EXPECT_EQ(text_of(ae_drm_element_ping_rate({60, 500000})), "<Pr r=\"60500\"/>");
}

TEST_F(Elements, DataItemValuesTypesAndQualities) {
    ae_drm_data_item item = digital("Count", 17);
    EXPECT_EQ(text_of(ae_drm_element_data(&item)),
              std::string("<Da><Di t=\"") + kWallStamp + "\" n=\"Count\" y=\"d\" q=\"g\">17</Di></Da>");
    // Passing false leaves out the t attribute, which the same item carried inside its Da element
    // just above.
    EXPECT_EQ(text_of(ae_drm_element_data_item(&item, false)), "<Di n=\"Count\" y=\"d\" q=\"g\">17</Di>");

    struct analog_case {
        double value;
        const char *text;
    };
    // Analog values are written in their short form: no trailing zeros, no point on whole numbers,
    // and no exponent even for 1e6.
    for (const analog_case &c : {analog_case{12.5, "12.5"}, {100.0, "100"}, {-0.5, "-0.5"}, {3.0, "3"},
                                 {0.0, "0"}, {3.25, "3.25"}, {1e6, "1000000"}}) {
        ae_drm_data_item a = digital("A", 0);
        a.value.type = AE_DRM_DATA_ANALOG;
        a.value.quality = AE_DRM_QUALITY_BAD;
        a.value.data.analog = c.value;
        EXPECT_EQ(text_of(ae_drm_element_data_item(&a, false)),
                  std::string("<Di n=\"A\" y=\"a\" q=\"b\">") + c.text + "</Di>");
    }

    ae_drm_data_item s = digital("Host<1>", 0);
    s.value.type = AE_DRM_DATA_STRING;
    s.value.quality = AE_DRM_QUALITY_UNCERTAIN;
    // The name is escaped as an attribute and this value as element text. Both go through the same
    // replacement of markup characters, the apostrophe included.
    s.value.data.string = "a<b & 'c'";
    EXPECT_EQ(text_of(ae_drm_element_data_item(&s, false)),
              "<Di n=\"Host&lt;1&gt;\" y=\"s\" q=\"u\">a&lt;b &amp; &apos;c&apos;</Di>");

    // Each refusal starts again from a valid item, so a single field is at fault: an unknown type,
    // then an unknown quality, then a string item without a string. The builder answers with null
    // and not with a partly filled element.
    ae_drm_data_item bad = digital("X", 1);
    bad.value.type = 3;
    EXPECT_EQ(ae_drm_element_data_item(&bad, true), nullptr);
    bad = digital("X", 1);
    bad.value.quality = 7;
    EXPECT_EQ(ae_drm_element_data_item(&bad, true), nullptr);
    bad = digital("X", 1);
    bad.value.type = AE_DRM_DATA_STRING;
    bad.value.data.string = nullptr;
    EXPECT_EQ(ae_drm_element_data_item(&bad, true), nullptr);
}

TEST_F(Elements, AlarmEventAndEmail) {
    ae_drm_data_item err = digital("Error Message", 0);
    err.value.type = AE_DRM_DATA_STRING;
    err.value.data.string = "disk full";
    // The nested item is written without its own time, because the alarm's t attribute already
    // carries one. Of the trailing numbers, 1, 1, 0 become sv, at and ak, the last two as y or n.
    ae_drm_alarm alarm{"core upload failure alarm", "SKM generated alarm", "core.1", {drm_test::kWallSec, 89999},
                       1, 1, 0, &err};
    EXPECT_EQ(text_of(ae_drm_element_alarm(&alarm)),
              std::string("<Al t=\"") + kWallStamp +
                  "\" n=\"core upload failure alarm\" sv=\"1\" de=\"SKM generated alarm\" y=\"core.1\" at=\"y\" "
                  "ak=\"n\"><Di n=\"Error Message\" y=\"s\" q=\"g\">disk full</Di></Al>");
    // Null texts drop their attributes altogether, a zero time prints as the start of 1970, and an
    // alarm without an item still gets separate opening and closing tags.
    ae_drm_alarm bare{"N", nullptr, nullptr, {0, 0}, 10, 0, 1, nullptr};
    EXPECT_EQ(text_of(ae_drm_element_alarm(&bare)),
              "<Al t=\"1970-01-01T00:00:00.000Z\" n=\"N\" sv=\"10\" at=\"n\" ak=\"y\"></Al>");

    // An empty message differs from a null one: empty is written as an empty me attribute, while
    // null leaves the attribute out.
    ae_drm_event event{"Uploading (core.1)", "", {drm_test::kWallSec, 89999}, 1};
    EXPECT_EQ(text_of(ae_drm_element_event(&event)),
              std::string("<Ev t=\"") + kWallStamp + "\" n=\"Uploading (core.1)\" sv=\"1\" me=\"\"/>");

    // The sender's name and address are joined into one fr attribute, with the address in angle
    // brackets, and the brackets are escaped along with the rest.
    ae_drm_email mail{"ops@example.org", "KVX", "kvx@example.org", "Report", "mail", "text/plain", "a < b & c"};
    EXPECT_EQ(text_of(ae_drm_element_email(&mail)),
              "<Em to=\"ops@example.org\" fr=\"KVX &lt;kvx@example.org&gt;\" su=\"Report\" sr=\"mail\" "
              "cn=\"text/plain\">a &lt; b &amp; c</Em>");
}

TEST_F(Elements, SoapStatusCarriesHexCodeAndTheRealTime) {
    // Time-stamp mode only ever affects the items' own times, not when a status was posted.
    ae_drm_set_time_stamp_mode(1);
    ae_drm_soap_command_id id{"c-17", "u-3"};
    // The code is printed as lowercase hex without a prefix or padding, so the zero status below
    // comes out as a single 0.
    ae_drm_soap_command_status invalid{AE_DRM_SOAP_COMMAND_STATUS_INVALID_PARAMS, "invalid parameters"};
    EXPECT_EQ(text_of(ae_drm_element_soap_status(&id, &invalid)),
              std::string("<SOAPStatus cmdId=\"c-17\" sc=\"c0000003\" xsc=\"invalid parameters\" t=\"") + kWallStamp +
                  "\" userId=\"u-3\"/>");
    ae_drm_soap_command_status ok{0, nullptr};
    EXPECT_EQ(text_of(ae_drm_element_soap_status(&id, &ok)),
              std::string("<SOAPStatus cmdId=\"c-17\" sc=\"0\" t=\"") + kWallStamp + "\" userId=\"u-3\"/>");
    // Null ids drop cmdId and userId, just as the null status text drops xsc. The code and the
    // time are still written.
    ae_drm_soap_command_id anonymous{nullptr, nullptr};
    EXPECT_EQ(text_of(ae_drm_element_soap_status(&anonymous, &ok)),
              std::string("<SOAPStatus sc=\"0\" t=\"") + kWallStamp + "\"/>");
}

TEST_F(Elements, PackageStatusUploadRequestAndApplications) {
    // With status 2 the last two arguments are dropped, although 26 and 1 are passed. With status
    // 3, on the next line, both appear, even when the last one is 0.
    EXPECT_EQ(text_of(ae_drm_element_package_status("J1", 2, 26, 1)), "<Ps jobId=\"J1\" sc=\"2\"/>");
    EXPECT_EQ(text_of(ae_drm_element_package_status("J1", 3, 2, 0)), "<Ps jobId=\"J1\" sc=\"3\" ec=\"2\" ii=\"0\"/>");

    ae_file_upload_spec list{"Dir_List.txt", 0, 0};
    ae_file_upload_spec core{"/etc/crash/core.1", 1, 0};
    // The null pointer ends the list, so specs + 1 holds just the second file and specs + 2 is an
    // empty list, which still gives a valid request without files.
    ae_file_upload_spec *specs[] = {&list, &core, nullptr};
    EXPECT_EQ(text_of(ae_drm_element_upload_request(specs, nullptr)),
              "<Ur><Fi n=\"Dir_List.txt\" d=\"n\"/><Fi n=\"/etc/crash/core.1\" d=\"y\"/></Ur>");
    // The first number is a mask of the fields to write: 13 is 8 + 4 + 1, so the bit worth 2 is
    // clear and the h text stays out although it is set. The request with 15 below writes all
    // four.
    ae_file_upload_request_param listing{13, "FileListing;file_name=/tmp/skmd/l;", "ignored", 1,
                                         AE_FILE_COMPRESSION_TAR_GZIP};
    EXPECT_EQ(text_of(ae_drm_element_upload_request(specs + 1, &listing)),
              "<Ur cid=\"FileListing;file_name=/tmp/skmd/l;\" p=\"1\" ct=\"tar-gzip\"><Fi n=\"/etc/crash/core.1\" "
              "d=\"y\"/></Ur>");
    ae_file_upload_request_param all{15, "c", "h1", -2, AE_FILE_COMPRESSION_NONE};
    EXPECT_EQ(text_of(ae_drm_element_upload_request(specs + 2, &all)),
              "<Ur cid=\"c\" h=\"h1\" p=\"-2\" ct=\"none\"></Ur>");
    // A compression value the engine does not know makes the whole request fail; the attribute is
    // not simply left out.
    ae_file_upload_request_param zip{8, nullptr, nullptr, 0, 5};
    EXPECT_EQ(ae_drm_element_upload_request(specs, &zip), nullptr);

    ae_xml_element *dapp = ae_drm_element_applications();
    // Appending must succeed before the text is compared. Children come out in the order they were
    // appended, and the number is written with a C in front of it.
    ASSERT_TRUE(ae_xml_element_append(dapp, ae_drm_element_application("ssh", "Shell", "lo", 22)));
    ASSERT_TRUE(ae_xml_element_append(dapp, ae_drm_element_application("web", "Pages", "x", 8080)));
    EXPECT_EQ(text_of(dapp),
              "<Dapp><Ap n=\"ssh\" de=\"Shell\" lo=\"lo\" co=\"C22\"/><Ap n=\"web\" de=\"Pages\" lo=\"x\" "
              "co=\"C8080\"/></Dapp>");
}

TEST_F(Elements, TimeStamps) {
    struct stamp_case {
        ae_time_value t;
        bool force;
        int32_t mode;
        const char *text;
    };
    // Mode 1 replaces the time with the word systime unless force is set, and mode -1 acts like 0.
    // Negative seconds are raised to the start of 1970, and surplus microseconds carry over:
    // 1999999 of them give 1.999 seconds.
    const stamp_case cases[] = {
        {{drm_test::kWallSec, 89999}, false, 0, "2010-03-04T05:06:07.089Z"},
        {{drm_test::kWallSec, 89999}, false, 1, "systime"},
        {{drm_test::kWallSec, 89999}, true, 1, "2010-03-04T05:06:07.089Z"},
        {{drm_test::kWallSec, 0}, false, -1, "2010-03-04T05:06:07.000Z"},
        {{-5, 0}, false, 0, "1970-01-01T00:00:00.000Z"},
        {{0, 1999999}, false, 0, "1970-01-01T00:00:01.999Z"},
        // Past 2038: seconds are 64-bit.
        {{4102444800LL, 0}, false, 0, "2100-01-01T00:00:00.000Z"},
    };
    for (const stamp_case &c : cases) {
        // The mode is engine-wide state and not an argument of the formatter, so it has to be set
        // again before each call.
        ae_drm_set_time_stamp_mode(c.mode);
        EXPECT_EQ(ae_drm_format_time_stamp(c.t, c.force), c.text);
    }
}

}  // namespace
