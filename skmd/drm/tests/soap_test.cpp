// The answer reader, the status answer and the dispatch of server commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drm_test_support.h"
#include "loop_test_support.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_soap.h"

namespace {

using loop_test::bundle;
using loop_test::envelope;

// A parsed document that frees itself.
struct parsed {
    // The parse result is kept, not asserted, so a test can also look at a reader whose document
    // was refused.
    explicit parsed(const std::string &text) : reader(ae_drm_soap_new()) {
        ok = ae_drm_soap_parse(reader, text.data(), text.size());
    }
    ~parsed() { ae_drm_soap_destroy(reader); }
    // Copies each name into a std::string, so the list stays valid after the reader that owns the
    // tree is destroyed.
    std::vector<std::string> method_names() {
        std::vector<std::string> names;
        for (ae_drm_soap_method *m = ae_drm_soap_get_first_method(reader); m != nullptr; m = ae_drm_soap_get_next_method(m))
            names.emplace_back(ae_drm_soap_get_method_name(m));
        return names;
    }
    ae_drm_soap *reader;
    int ok;
};

// At most one method is taken from each Envelope directly under the root, and the walk from first
// to next keeps the order of the text.
TEST(SoapReader, MethodsOnePerEnvelopeInDocumentOrder) {
    // Traced: the first envelope gives A. The second skips Other and the body holding just text,
    // takes B from the next body, and passes over its sibling C and the later body with D. The
    // empty envelope gives nothing, E sits under Stray instead of an Envelope, and the last one
    // gives F.
    parsed doc(bundle(envelope("<A/>") +
                      // Only the first body that has an element counts; other children are ignored.
                      "<SOAP-ENV:Envelope><Other/><SOAP-ENV:Body>text</SOAP-ENV:Body>"
                      "<SOAP-ENV:Body><B/><C/></SOAP-ENV:Body><SOAP-ENV:Body><D/></SOAP-ENV:Body></SOAP-ENV:Envelope>" +
                      "<SOAP-ENV:Envelope/>" + "<Stray><SOAP-ENV:Body><E/></SOAP-ENV:Body></Stray>" + envelope("<F/>")));
    ASSERT_EQ(doc.ok, 1);
    EXPECT_EQ(doc.method_names(), (std::vector<std::string>{"A", "B", "F"}));
    ASSERT_NE(ae_drm_soap_get_method_by_name(doc.reader, "F"), nullptr);
    // Lookup by name compares case exactly and finds the same methods as the walk, so C, which the
    // walk leaves out, is not found either.
    EXPECT_EQ(ae_drm_soap_get_method_by_name(doc.reader, "f"), nullptr);
    EXPECT_EQ(ae_drm_soap_get_method_by_name(doc.reader, "C"), nullptr);

    // Names are exact: a root written in lower case holds no methods.
    parsed lower("<soapresponsebundle>" + envelope("<A/>") + "</soapresponsebundle>");
    // An unexpected root is no parse error: the text is well formed, so the parse succeeds and the
    // walk is simply empty.
    EXPECT_EQ(lower.ok, 1);
    EXPECT_TRUE(lower.method_names().empty());
}

// Case matters for parameter names but not for attribute names, as the lookups of "first" and
// "cmdId" below show.
TEST(SoapReader, ParametersValuesAndAttributes) {
    // Each child covers one way text can arrive: leading blanks, an entity with a line break,
    // blanks alone, text on both sides of a child, no text, and a nested element with its own
    // attribute.
    parsed doc(bundle(envelope("<M CmdID=\"7\" userid=\"u&amp;v\">\n  <First>  lead</First>\n"
                               "  <Joined>a &amp; b\nc&lt;d</Joined>\n  <Blank>  \n </Blank>"
                               "<Mixed>x<Child/>  y</Mixed><Empty></Empty><Nested><Inner k=\"v\">deep</Inner></Nested></M>")));
    ASSERT_EQ(doc.ok, 1);
    ae_drm_soap_method *m = ae_drm_soap_get_first_method(doc.reader);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(ae_drm_soap_get_attribute_value_by_name(m, "cmdId"), "7");
    EXPECT_STREQ(ae_drm_soap_get_attribute_value_by_name(m, "USERID"), "u&v");
    EXPECT_EQ(ae_drm_soap_get_attribute_value_by_name(m, "none"), nullptr);

    std::vector<std::string> names;
    for (ae_xml_element *p = ae_drm_soap_get_first_parameter(m); p != nullptr; p = ae_drm_soap_get_next_parameter(p))
        names.emplace_back(ae_drm_soap_get_parameter_name(p));
    // The list holds direct children: Child and Inner are one level deeper and do not appear, and
    // neither do the line breaks between the elements.
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Joined", "Blank", "Mixed", "Empty", "Nested"}));

    // Leading blanks go; a value with an entity or a line break arrives whole.
    EXPECT_STREQ(ae_drm_soap_get_parameter_value_by_name(m, "First"), "lead");
    EXPECT_STREQ(ae_drm_soap_get_parameter_value_by_name(m, "Joined"), "a & b\nc<d");
    // Blanks alone read as no value, so by value a blank parameter looks the same as a missing
    // one. Telling them apart takes the lookup of the element itself.
    EXPECT_EQ(ae_drm_soap_get_parameter_value_by_name(m, "Blank"), nullptr);
    // The value is the text ahead of the first child. The "  y" after Child is not joined to it.
    EXPECT_STREQ(ae_drm_soap_get_parameter_value_by_name(m, "Mixed"), "x");
    EXPECT_EQ(ae_drm_soap_get_parameter_value_by_name(m, "Missing"), nullptr);
    ae_xml_element *empty = ae_drm_soap_get_parameter_by_name(m, "Empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->empty);
    // Blanks alone are no text: that element ended without children too.
    EXPECT_TRUE(ae_drm_soap_get_parameter_by_name(m, "Blank")->empty);
    EXPECT_FALSE(ae_drm_soap_get_parameter_by_name(m, "Mixed")->empty);
    // A child of a parameter is read with the same value and attribute calls as a parameter or a
    // method, so nested data needs no calls of its own beyond this step down.
    ae_xml_element *inner = ae_drm_soap_get_parameter_first_child(ae_drm_soap_get_parameter_by_name(m, "Nested"));
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(ae_drm_soap_get_parameter_value(inner), "deep");
    EXPECT_STREQ(ae_drm_soap_get_attribute_value_by_name(inner, "K"), "v");
    EXPECT_EQ(ae_drm_soap_get_parameter_by_name(m, "first"), nullptr);
}

// Refusal is all or nothing: whatever the reason, the parse returns 0 and the reader holds no
// tree. Each limit is tried just past its edge here, and the depth and value limits also exactly
// at it further down.
TEST(SoapReader, BrokenOrHostileDocumentsGiveNothing) {
    std::string deep;
    // One level more than allowed, opened and closed correctly, so that depth is the sole reason
    // to refuse it.
    for (size_t i = 0; i < AE_DRM_SOAP_MAX_DEPTH + 1; ++i) deep += "<x>";
    for (size_t i = 0; i < AE_DRM_SOAP_MAX_DEPTH + 1; ++i) deep += "</x>";
    // Strips the outermost pair, 3 characters of "<x>" in front and 4 of "</x>" behind, hence 7 in
    // all. That leaves exactly AE_DRM_SOAP_MAX_DEPTH levels, which must still parse.
    std::string deep_enough = deep.substr(3, deep.size() - 7);
    // An internal entity that a small answer uses many times over.
    std::string entity = "<!DOCTYPE SoapResponseBundle [<!ENTITY e \"" + std::string(1000, 'e') + "\">]>";
    std::string uses;
    // 1,000 references of 3 characters each would expand to 1,000 times 1,000, a million
    // characters. The list below also has a DOCTYPE without any entity, which is refused as well.
    for (int i = 0; i < 1000; ++i) uses += "&e;";
    // Exactly at the cap, so a single further character makes a value too long.
    const std::string longest(AE_DRM_SOAP_MAX_VALUE, 'v');
    // Under 1 MiB of text whose tree would be far larger: 60,000 empty File elements.
    std::string files, some_files;
    // Each element is 15 characters, so the text is 900,000 characters long. The size of the text
    // alone would not show how large the tree gets.
    for (int i = 0; i < 60000; ++i) files += "<File name=\"\"/>";
    for (int i = 0; i < 5000; ++i) some_files += "<File name=\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"/>";
    // In the entry split by an entity, substr(1) leaves one character less than the cap, and the
    // entity and the final v add two. The sum is one too many, although no single run of text
    // passes the cap.
    const std::string bad[] = {
        bundle(envelope("<A>" + files + "</A>")),
        "",
        "<SoapResponseBundle>",
        bundle(envelope("<A>")),
        "<SoapResponseBundle></SoapResponseBundle><Second/>",
        deep,
        entity + bundle(envelope("<A>" + uses + "</A>")),
        "<!DOCTYPE SoapResponseBundle>" + bundle(envelope("<A/>")),
        bundle(envelope("<A>" + longest + "v</A>")),
        // A value split by an entity still counts whole.
        bundle(envelope("<A>" + longest.substr(1) + "&amp;v</A>")),
        bundle(envelope("<A v=\"" + longest + "v\"/>")),
    };
    for (const std::string &text : bad) {
        parsed doc(text);
        // The message is cut to 60 characters because some of these documents are hundreds of
        // thousands of characters long.
        EXPECT_EQ(doc.ok, 0) << text.substr(0, 60);
        EXPECT_EQ(doc.reader->document, nullptr);
        // Asking a reader without a document for its first method is allowed and gives null, so a
        // caller's walk ends at once.
        EXPECT_EQ(ae_drm_soap_get_first_method(doc.reader), nullptr);
    }
    parsed ok(deep_enough);
    EXPECT_EQ(ok.ok, 1);
    // A package of 5,000 named files makes a tree well within the cap.
    parsed many(bundle(envelope("<A>" + some_files + "</A>")));
    EXPECT_EQ(many.ok, 1);
    // Values up to the cap are read whole.
    parsed longest_value(bundle(envelope("<A v=\"" + longest + "\">" + longest + "</A>")));
    ASSERT_EQ(longest_value.ok, 1);
    // The text stands directly in the method element, so the parameter value call is given the
    // method itself.
    ae_drm_soap_method *a = ae_drm_soap_get_first_method(longest_value.reader);
    EXPECT_EQ(strlen(ae_drm_soap_get_parameter_value(a)), AE_DRM_SOAP_MAX_VALUE);
    EXPECT_EQ(strlen(ae_drm_soap_get_attribute_value_by_name(a, "v")), AE_DRM_SOAP_MAX_VALUE);

    // A reader parses again from scratch.
    parsed doc(bundle(envelope("<A/>")));
    std::string broken = "<x";
    // The failed second parse must also drop the tree of the first. Otherwise A would still be
    // found and an old command could be taken for a new one.
    EXPECT_EQ(ae_drm_soap_parse(doc.reader, broken.data(), broken.size()), 0);
    EXPECT_EQ(ae_drm_soap_get_first_method(doc.reader), nullptr);
}

// ---------------------------------------------------------------- status answer

class StatusAnswer : public loop_test::Loop {};

// Status and Inst are matched in any case, and what cannot be read as a status is left out without
// disturbing the ones after it.
TEST_F(StatusAnswer, StatusElementsAreRead) {
    configure();
    parsed doc(bundle(loop_test::response(
        "<Status owner=\"own\">0</Status><status>2<Inst intv=\"60\" url=\"http://m/Mt\"/></status>"
        "<Status>1000<inst url=\"/e\"/></Status><Status>2<Inst intv=\"zero\"/></Status>"
        "<Status>ok</Status><Status/><Other>5</Other><Status>\n 7 \n</Status>")));
    ASSERT_EQ(doc.ok, 1);
    ae_drm_post post;
    ae_drm_read_response_status(&post, ae_drm_soap_get_first_method(doc.reader));
    post.message = nullptr;
    // Eight elements go in and five come out: "ok" and the empty Status have no number, and Other
    // is not a status. The entry with 7 therefore lands at index 4.
    ASSERT_EQ(post.statuses.size(), 5u);
    const auto &s = post.statuses;
    EXPECT_EQ(s[0].code, 0);
    EXPECT_STREQ(s[0].owner.get(), "own");
    // 120 is the interval used when the status has no Inst element. The entry with intv "zero"
    // falls back to the same figure.
    EXPECT_EQ(s[0].interval, 120);
    EXPECT_EQ(s[0].url.get(), nullptr);
    EXPECT_EQ(s[1].code, 2);
    EXPECT_EQ(s[1].interval, 60);
    EXPECT_STREQ(s[1].url.get(), "http://m/Mt");
    EXPECT_EQ(s[2].code, 1000);
    // A relative address is stored as it was written. It is not joined to a server address at this
    // stage.
    EXPECT_STREQ(s[2].url.get(), "/e");
    // A poll interval that is no positive number is taken as not given.
    EXPECT_EQ(s[3].interval, 120);
    // A status whose text is no number is no status at all.
    EXPECT_EQ(s[4].code, 7);
    // None of these elements names a device, so each status applies to all devices and the device
    // id stays 0.
    for (const auto &status : s) {
        EXPECT_EQ(status.all_devices, 1);
        EXPECT_EQ(status.device_id, 0);
    }
}

// ---------------------------------------------------------------- dispatch

struct calls {
    // One record of what the callbacks below were given. The counters show whether a callback ran
    // at all. Fields a callback does not write keep their value from an earlier command, so
    // compare a value only after checking its counter or flag.
    int set_tag = 0;
    std::string tag_name;
    int32_t tag_type = -1;
    std::string tag_string;
    int32_t tag_digital = 0;
    double tag_analog = 0;
    int set_time = 0;
    // Time and zone arrive as pointers that may be null. The had_ flags are written on each call,
    // while the value beside them changes only when there was one.
    bool had_time = false;
    int64_t time = 0;
    bool had_zone = false;
    int32_t zone = 0;
    int restart = 0;
    int32_t hard = -1;
    int soap = 0;
    int soap_ex = 0;
    // Device 0 and server 0 are real ids, so -1 marks that no callback has filled these in yet.
    int32_t device = -1;
    int32_t server = -1;
    std::string cmd_id;
    std::string user_id;
    std::string method;
    int rate_updates = 0;
    ae_time_value rate{};
    bool had_duration = false;
    ae_time_value duration{};
    uint32_t reply = 0;  // the status the callbacks give
};
// Global because the callbacks are plain functions whose arguments carry no pointer of the test's
// own. The fixture resets it before each test.
calls seen;

// The type decides which member of the value may be read, so each one is copied under its own
// check. The strings are copied because the tests look at them after the dispatched document is
// gone.
void on_set_tag(int32_t device, ae_drm_data_item *item, ae_drm_soap_command_status *status) {
    ++seen.set_tag;
    seen.device = device;
    seen.tag_name = item->name;
    seen.tag_type = item->value.type;
    if (item->value.type == AE_DRM_DATA_STRING) seen.tag_string = item->value.data.string;
    if (item->value.type == AE_DRM_DATA_DIGITAL) seen.tag_digital = item->value.data.digital;
    if (item->value.type == AE_DRM_DATA_ANALOG) seen.tag_analog = item->value.data.analog;
    status->code = seen.reply;
    status->reason = nullptr;
}

// A command may give a time, a zone or both, and a null pointer means that part was not in it.
void on_set_time(int32_t, ae_time_value *time, int32_t *zone, ae_drm_soap_command_status *status) {
    ++seen.set_time;
    seen.had_time = time != nullptr;
    if (time != nullptr) seen.time = time->sec;
    seen.had_zone = zone != nullptr;
    if (zone != nullptr) seen.zone = *zone;
    status->code = seen.reply;
    status->reason = nullptr;
}

void on_restart(int32_t, int32_t hard, ae_drm_soap_command_status *status) {
    ++seen.restart;
    seen.hard = hard;
    status->code = seen.reply;
    status->reason = nullptr;
}

void on_soap(int32_t device, ae_drm_soap_method *method, ae_drm_soap_command_status *status) {
    ++seen.soap;
    seen.device = device;
    seen.method = ae_drm_soap_get_method_name(method);
    status->code = seen.reply;
    status->reason = "done";
}

void on_soap_ex(int32_t device, int32_t server, ae_drm_soap_method *method, ae_drm_soap_command_id *id,
                ae_drm_soap_command_status *status) {
    ++seen.soap_ex;
    seen.device = device;
    seen.server = server;
    seen.method = ae_drm_soap_get_method_name(method);
    // A std::string must not be built from a null pointer, so a missing id is recorded as a marker
    // text.
    seen.cmd_id = id->cmd_id != nullptr ? id->cmd_id : "(none)";
    seen.user_id = id->user_id != nullptr ? id->user_id : "(none)";
    status->code = seen.reply;
    status->reason = nullptr;
}

// A null duration means the new rate has no end. When there is one it is copied by value, as the
// pointer is not kept beyond the call.
void on_rate(int32_t server, ae_drm_ping_rate *rate) {
    ++seen.rate_updates;
    seen.server = server;
    seen.rate = rate->rate;
    seen.had_duration = rate->duration != nullptr;
    if (rate->duration != nullptr) seen.duration = *rate->duration;
}

class Dispatch : public loop_test::Loop {
protected:
    // The base fixture comes first, then a clean record, then the configuration and a managed
    // device. The tests expect that device as id 1, and commands that name no device as id 0.
    void SetUp() override {
        Loop::SetUp();
        seen = calls{};
        configure();
        int32_t id = -1;
        ASSERT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Box", "B-1", &id), AE_SUCCESS);
        // Makes the post look like one whose answer came from server 0, which is where the tests
        // expect the statuses to be queued.
        post_.server_id = 0;
        post_.url = ae_drm_find_server(0)->url;
    }
    void TearDown() override {
        post_.message = nullptr;
        Loop::TearDown();
    }

    // Dispatches the method written in text on an empty queue; returns the SOAPStatus texts
    // queued by it.
    std::vector<std::string> dispatch(const std::string &method) {
        ae_drm_engine &engine = ae_drm_engine_state();
        // The old queue is replaced at once, so the texts found afterwards belong to this command
        // alone. The new one stays in the engine, so a test can look at it after the call.
        ae_drm_queue_destroy(engine.queue);
        engine.queue = ae_drm_queue_new();
        parsed doc(bundle(envelope(method)));
        EXPECT_EQ(doc.ok, 1) << method;
        ae_drm_soap_method *m = ae_drm_soap_get_first_method(doc.reader);
        EXPECT_NE(m, nullptr);
        // An ASSERT cannot be used in a function that returns a value, and a failed EXPECT runs
        // on, so the null check keeps a missing method from being dispatched.
        if (m != nullptr) ae_drm_dispatch_command(&post_, m);
        std::vector<std::string> added;
        for (const std::string &t : queued_texts())
            if (t.rfind("<SOAPStatus", 0) == 0) added.push_back(t);
        return added;
    }

    ae_drm_post post_;
};

TEST_F(Dispatch, CommandsReachTheirCallbacksWithTheirStatus) {
    ae_drm_set_on_command_set_tag(on_set_tag);
    ae_drm_set_on_command_set_time(on_set_time);
    ae_drm_set_on_command_restart(on_restart);

    struct row {
        const char *method;
        const char *status;  // expected "sc" and "xsc" part of the SOAPStatus
    };
    // Each command is answered by exactly one status. The failing rows cover an unknown type,
    // trailing text after a number, a missing name, a missing value and missing or unreadable
    // parameters. The Package and RConnection rows are answered without any callback registered
    // here.
    const row rows[] = {
        {"<DynamicData.SetTag cmdId=\"1\" userId=\"u\"><DataItem name=\"T\" type=\"STRING\">a &amp; b\nc</DataItem>"
         "</DynamicData.SetTag>",
         "sc=\"0\""},
        {"<dynamicdata.settag><DataItem name=\"D\" type=\"digital\">17</DataItem></dynamicdata.settag>", "sc=\"0\""},
        {"<DynamicData.SetTag><DataItem name=\"A\" type=\"Analog\"> 2.5 </DataItem></DynamicData.SetTag>", "sc=\"0\""},
        {"<DynamicData.SetTag><DataItem name=\"F\" type=\"FLOAT\">1</DataItem></DynamicData.SetTag>",
         "sc=\"c0000003\" xsc=\"invalid parameters\""},
        {"<DynamicData.SetTag><DataItem name=\"D\" type=\"DIGITAL\">17x</DataItem></DynamicData.SetTag>",
         "sc=\"c0000003\" xsc=\"invalid parameters\""},
        {"<DynamicData.SetTag><DataItem type=\"STRING\">v</DataItem></DynamicData.SetTag>",
         "sc=\"c0000003\" xsc=\"invalid parameters\""},
        {"<DynamicData.SetTag><DataItem name=\"S\" type=\"STRING\"/></DynamicData.SetTag>",
         "sc=\"c0000003\" xsc=\"invalid parameters\""},
        {"<EEnterpriseProxy.St><Tz>-60</Tz></EEnterpriseProxy.St>", "sc=\"0\""},
        {"<EEnterpriseProxy.St><Ti>1267679167</Ti><Tz>1</Tz></EEnterpriseProxy.St>", "sc=\"0\""},
        {"<EEnterpriseProxy.St/>", "sc=\"c0000003\" xsc=\"invalid parameters\""},
        {"<EEnterpriseProxy.St><Ti>soon</Ti><Tz>1</Tz></EEnterpriseProxy.St>",
         "sc=\"c0000003\" xsc=\"invalid parameters\""},
        {"<EEnterpriseProxy.Rs><ha>1</ha></EEnterpriseProxy.Rs>", "sc=\"0\""},
        {"<EEnterpriseProxy.Rs/>", "sc=\"c0000003\" xsc=\"invalid parameters\""},
        {"<Vendor.Unknown cmdId=\"9\"/>", "sc=\"c0000009\" xsc=\"not implemented\""},
        {"<Package.Execute jobId=\"j\" id=\"i\"/>", "sc=\"0\""},
        {"<Package.PauseJob/>", "sc=\"c0000003\" xsc=\"invalid parameters\""},
        {"<Package.CancelJob jobId=\"nobody\"/>", "sc=\"0\""},
        // No interface of that name: failed.
        {"<RConnection.StartInterface/>", "sc=\"c0000002\" xsc=\"failed\""},
    };
    for (const row &r : rows) {
        std::vector<std::string> statuses = dispatch(r.method);
        ASSERT_EQ(statuses.size(), 1u) << r.method;
        EXPECT_NE(statuses[0].find(r.status), std::string::npos) << r.method << "\n" << statuses[0];
    }
    // The callbacks ran for the valid rows alone: three tags (T, D and A), two time commands and
    // one restart. The rows with invalid parameters were answered before reaching the application.
    EXPECT_EQ(seen.set_tag, 3);
    EXPECT_EQ(seen.set_time, 2);
    EXPECT_EQ(seen.restart, 1);
}

TEST_F(Dispatch, ParametersArriveAsRead) {
    ae_drm_set_on_command_set_tag(on_set_tag);
    ae_drm_set_on_command_set_time(on_set_time);
    ae_drm_set_on_command_restart(on_restart);

    auto status = dispatch("<DynamicData.SetTag cmdId=\"c1\" userId=\"u1\"><DataItem name=\"T\" type=\"STRING\">"
                           "a &amp; b\nc</DataItem></DynamicData.SetTag>");
    EXPECT_EQ(seen.tag_name, "T");
    EXPECT_EQ(seen.tag_type, AE_DRM_DATA_STRING);
    EXPECT_EQ(seen.tag_string, "a & b\nc");
    EXPECT_EQ(seen.device, 0);
    ASSERT_EQ(status.size(), 1u);
    // The whole text is compared: the command's ids are echoed, and with a null reason there is no
    // xsc attribute.
    EXPECT_EQ(status[0], "<SOAPStatus cmdId=\"c1\" sc=\"0\" t=\"" + std::string(drm_test::kWallStamp) +
                             "\" userId=\"u1\"/>");

    dispatch("<DynamicData.SetTag><DataItem name=\"D\" type=\"digital\">17</DataItem></DynamicData.SetTag>");
    // The type name is matched in any case, as "digital" here and "ANALOG" below both work.
    EXPECT_EQ(seen.tag_type, AE_DRM_DATA_DIGITAL);
    EXPECT_EQ(seen.tag_digital, 17);
    dispatch("<DynamicData.SetTag><DataItem name=\"A\" type=\"ANALOG\">-0.25</DataItem></DynamicData.SetTag>");
    EXPECT_EQ(seen.tag_type, AE_DRM_DATA_ANALOG);
    EXPECT_DOUBLE_EQ(seen.tag_analog, -0.25);

    // Either of Ti and Tz is enough on its own, and the one left out reaches the callback as null.
    // The zone may be negative.
    dispatch("<EEnterpriseProxy.St><Tz>-60</Tz></EEnterpriseProxy.St>");
    EXPECT_FALSE(seen.had_time);
    EXPECT_TRUE(seen.had_zone);
    EXPECT_EQ(seen.zone, -60);
    dispatch("<EEnterpriseProxy.St><Ti>1267679167</Ti></EEnterpriseProxy.St>");
    EXPECT_TRUE(seen.had_time);
    EXPECT_EQ(seen.time, 1267679167);
    EXPECT_FALSE(seen.had_zone);

    dispatch("<EEnterpriseProxy.Rs><ha>0</ha></EEnterpriseProxy.Rs>");
    EXPECT_EQ(seen.hard, 0);
    dispatch("<EEnterpriseProxy.Rs><ha>2</ha></EEnterpriseProxy.Rs>");
    // The callback gets a plain flag: a value of 2 in the command arrives as 1.
    EXPECT_EQ(seen.hard, 1);

    // The managed device by model and serial number; a known model with another serial number
    // is nobody: the command is dropped without a status.
    dispatch("<DynamicData.SetTag mn=\"Box\" sn=\"B-1\"><DataItem name=\"T\" type=\"STRING\">v</DataItem>"
             "</DynamicData.SetTag>");
    EXPECT_EQ(seen.device, 1);
    // Taken before the dropped command, so an unchanged count proves that the callback was not
    // called for the wrong device.
    int before = seen.set_tag;
    EXPECT_TRUE(dispatch("<DynamicData.SetTag mn=\"Box\" sn=\"B-2\"><DataItem name=\"T\" type=\"STRING\">v</DataItem>"
                         "</DynamicData.SetTag>")
                    .empty());
    // Looks at all queued texts, since dispatch returns just the SOAPStatus ones and a different
    // text would go unnoticed.
    EXPECT_TRUE(queued_texts().empty());
    EXPECT_EQ(seen.set_tag, before);
}

TEST_F(Dispatch, OtherMethodsGoToTheApplication) {
    // Without a callback: not implemented.
    auto status = dispatch("<Vendor.Thing/>");
    ASSERT_EQ(status.size(), 1u);
    // The command had neither cmdId nor userId, and the status then leaves both attributes out
    // instead of writing them empty.
    EXPECT_EQ(status[0], "<SOAPStatus sc=\"c0000009\" xsc=\"not implemented\" t=\"" +
                             std::string(drm_test::kWallStamp) + "\"/>");

    ae_drm_set_on_soap_method(on_soap);
    dispatch("<Vendor.Thing cmdId=\"1\"/>");
    EXPECT_EQ(seen.soap, 1);
    EXPECT_EQ(seen.method, "Vendor.Thing");

    // The extended slot wins and gets the server and the command's ids.
    ae_drm_set_on_soap_method_ex(on_soap_ex);
    dispatch("<Vendor.Other cmdId=\"42\" USERID=\"me\" mn=\"Box\" sn=\"B-1\"/>");
    // Still 1 with both callbacks registered: a command goes to one of them, not to both.
    EXPECT_EQ(seen.soap, 1);
    EXPECT_EQ(seen.soap_ex, 1);
    EXPECT_EQ(seen.device, 1);
    EXPECT_EQ(seen.server, 0);
    EXPECT_EQ(seen.cmd_id, "42");
    EXPECT_EQ(seen.user_id, "me");

    // The application answers later itself: no status now.
    seen.reply = AE_DRM_SOAP_COMMAND_STATUS_DEFERRED;
    EXPECT_TRUE(dispatch("<Vendor.Later cmdId=\"5\"/>").empty());
    // The callback did run for the deferred command. What is held back is the status alone.
    EXPECT_EQ(seen.soap_ex, 2);
}

// A rate with a duration is temporary and a rate without one is lasting. The two differ in whether
// the configured rate changes and whether an expiry is set.
TEST_F(Dispatch, PingRateUpdates) {
    ae_drm_set_on_ping_rate_update(on_rate);
    // A fixed engine time makes the expiry predictable: 5000 seconds plus a duration of 600000 ms,
    // which is 600 seconds, gives 5600.
    ae_drm_engine_state().last_tick = {5000, 0};
    ae_drm_server *server = ae_drm_find_server(0);

    auto status = dispatch("<EEnterpriseProxy.Pu cmdId=\"p\"><Ra duration=\"600000\">60000</Ra></EEnterpriseProxy.Pu>");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].find("sc=\"0\""), std::string::npos);
    EXPECT_EQ(server->current_ping_rate.sec, 60);
    // The configured rate keeps its 300 seconds under a temporary rate, so there is something to
    // return to once that rate expires.
    EXPECT_EQ(server->configured_ping_rate.sec, 300);
    EXPECT_EQ(server->rate_expiry.sec, 5600);
    EXPECT_EQ(seen.rate_updates, 1);
    EXPECT_EQ(seen.rate.sec, 60);
    EXPECT_TRUE(seen.had_duration);
    EXPECT_EQ(seen.duration.sec, 600);
    // Read from the queue directly, as dispatch filters out the Pr text, which reports the new
    // rate in milliseconds.
    std::vector<std::string> texts = queued_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "<Pr r=\"60000\"/>"), 1);
    // The status goes to the server whose answer carried the command, at priority 1.
    for (auto &item : ae_drm_engine_state().queue->items) {
        EXPECT_EQ(item.server_id, 0);
        EXPECT_EQ(item.priority, 1u);
    }

    // 1500 ms is split into 1 second and 500000 microseconds. Without a duration it also becomes
    // the configured rate, and the expiry left by the command before is cleared to 0.
    dispatch("<EEnterpriseProxy.Pu><Ra>1500</Ra></EEnterpriseProxy.Pu>");
    EXPECT_EQ(server->current_ping_rate.sec, 1);
    EXPECT_EQ(server->current_ping_rate.usec, 500000);
    EXPECT_EQ(server->configured_ping_rate.usec, 500000);
    EXPECT_EQ(server->rate_expiry.sec, 0);
    EXPECT_FALSE(seen.had_duration);

    // A missing rate, zero, a negative rate and an unreadable duration are each refused as a
    // whole. A good rate beside a bad duration is not applied either.
    for (const char *bad : {"<EEnterpriseProxy.Pu/>", "<EEnterpriseProxy.Pu><Ra>0</Ra></EEnterpriseProxy.Pu>",
                            "<EEnterpriseProxy.Pu><Ra>-5</Ra></EEnterpriseProxy.Pu>",
                            "<EEnterpriseProxy.Pu><Ra duration=\"x\">1000</Ra></EEnterpriseProxy.Pu>"}) {
        auto s = dispatch(bad);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_NE(s[0].find("sc=\"c0000003\""), std::string::npos) << bad;
    }
    EXPECT_EQ(server->current_ping_rate.sec, 1);
    // Still the two calls from the valid commands, so the refused ones never reached the callback.
    EXPECT_EQ(seen.rate_updates, 2);
}

}  // namespace
