// Whole messages: their exact text, the size budget, and a property test over random content.
#include <gtest/gtest.h>

#include <expat.h>

#include <functional>
#include <random>
#include <string>

#include "drm_test_support.h"
#include "skmd/drm/ae_element.h"
#include "skmd/drm/ae_emessage.h"
#include "skmd/drm/ae_xml.h"

namespace {

using drm_test::kWallStamp;

// Lets a unique_ptr release messages through the engine's own destroy function, so a test that
// leaves early on a failed ASSERT still frees them.
struct message_deleter {
    void operator()(ae_drm_e_message *m) const { ae_drm_e_message_destroy(m); }
};
using message_ptr = std::unique_ptr<ae_drm_e_message, message_deleter>;

// Version, budget and time are the same for each message made here, so two messages of one type
// differ at first in their id alone.
message_ptr new_message(int32_t type = AE_DRM_E_MESSAGE) {
    return message_ptr(ae_drm_e_message_new(type, 3, 7, AE_DRM_MESSAGE_LIMIT,
                                            {drm_test::kWallSec, 89999}));
}

// A failed conversion is recorded but does not stop the test; the comparison that follows then
// works on whatever text was produced.
std::string text_of(const ae_drm_e_message *m) {
    std::string out;
    EXPECT_TRUE(ae_drm_e_message_to_text(m, out));
    return out;
}

// Ids depend on how many messages the process has made before, so the expected text takes the id
// from the message itself. This fits the eMessage type; MtMessage texts are spelled out where they
// are used.
std::string head(const ae_drm_e_message *m) {
    return "<?xml ?><eMessage id=\"" + std::to_string(m->id) + "\" rc=\"0\" v=\"3.7\">";
}

// The width of an id in the text, needed because the size of an empty message grows with it: 9
// takes one byte and 120 takes three.
int digits(int64_t v) { return static_cast<int>(std::to_string(v).size()); }

// Well-formed as XML once the prolog (which is no XML declaration) is set aside.
bool parses(const std::string &doc) {
    std::string_view body(doc);
    // A text without the prolog passes through unchanged, which lets the same check serve for
    // single fragments wrapped in a root element.
    if (body.substr(0, AE_XML_PROLOG.size()) == AE_XML_PROLOG) body.remove_prefix(AE_XML_PROLOG.size());
    XML_Parser parser = XML_ParserCreate(nullptr);
    // The last argument marks this as the final piece, so an element left open counts as an error
    // too. With no encoding named, the parser reads the bytes as UTF-8 and also rejects broken
    // sequences.
    bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

class Messages : public drm_test::Engine {
protected:
    void SetUp() override {
        // The engine has to be set up before a device can be added to it. The master becomes
        // device 0, whose M and S appear in the expected texts.
        Engine::SetUp();
        add_master();
    }
    // Posts through post, then hands back the one queued text (and empties the queue).
    std::string queued(const std::function<int32_t()> &post) {
        EXPECT_EQ(post(), AE_SUCCESS);
        std::vector<std::string> texts = queued_texts();
        // Exactly one text is expected, because each call starts from the fresh queue that the
        // previous call left behind. The texts are copies, so the returned one outlives the queue.
        EXPECT_EQ(texts.size(), 1u);
        // The engine state still points at the destroyed queue until the next line replaces it, so
        // nothing may post between the two.
        ae_drm_queue_destroy(ae_drm_engine_state().queue);
        ae_drm_engine_state().queue = ae_drm_queue_new();
        return texts.empty() ? std::string() : texts[0];
    }
    // A message holding exactly the given item texts for device 0.
    std::string data_message(const std::vector<std::string> &items) {
        message_ptr m = new_message();
        for (const std::string &item : items)
            EXPECT_EQ(ae_drm_e_message_add_data(m.get(), 0, "O", item.c_str(), item.size()), 1);
        std::string text = text_of(m.get());
        // The size is a running count kept while items are added. It has to match the real length
        // to the byte, prolog included, because the budget is decided from it.
        EXPECT_EQ(static_cast<int64_t>(text.size()), m->size);
        EXPECT_TRUE(parses(text)) << text;
        // Items for the same device share one De and are copied in as they stand, in the order
        // added, without being escaped a second time.
        std::string expected = head(m.get()) + "<De mn=\"M\" sn=\"S\" ow=\"O\">";
        for (const std::string &item : items) expected += item;
        EXPECT_EQ(text, expected + "</De></eMessage>");
        return text;
    }
};

TEST_F(Messages, EmptyMessagesCountFiftyOrThirtySevenPlusTheIdDigits) {
    // Ids rise by one per message for the life of the process; walk them past 9 and 99.
    for (int i = 0; i < 120; ++i) {
        // Both message types draw on one counter, so each pass uses two consecutive ids, 240 over
        // the whole loop.
        message_ptr e = new_message(AE_DRM_E_MESSAGE);
        message_ptr mt = new_message(AE_DRM_MT_MESSAGE);
        ASSERT_EQ(mt->id, e->id + 1);
        // The 50 bytes are the 8 of the prolog, 31 for the opening tag with an empty id, and 11
        // for the closing tag. For MtMessage the sum is 8 + 17 + 12 = 37.
        EXPECT_EQ(e->size, 50 + digits(e->id));
        EXPECT_EQ(mt->size, 37 + digits(mt->id));
        EXPECT_EQ(text_of(e.get()), head(e.get()) + "</eMessage>");
        EXPECT_EQ(text_of(mt.get()), "<?xml ?><MtMessage id=\"" + std::to_string(mt->id) + "\"></MtMessage>");
    }
}

TEST_F(Messages, RegistrationPingAndMaintenance) {
    // In this mode the registration carries the word systime in place of a time, as the expected
    // text below shows.
    ae_drm_set_time_stamp_mode(1);
    message_ptr reg = new_message();
    EXPECT_EQ(ae_drm_e_message_add_registration(reg.get(), 0, "O", {300, 0}), 1);
    EXPECT_EQ(text_of(reg.get()),
              head(reg.get()) + "<De mn=\"M\" sn=\"S\" ow=\"O\"><Re r=\"300000\" t=\"systime\" y=\"3\"/></De></eMessage>");
    EXPECT_EQ(reg->size, static_cast<int64_t>(text_of(reg.get()).size()));
    // The De has its child: neither a second registration nor a ping goes in.
    EXPECT_EQ(ae_drm_e_message_add_registration(reg.get(), 0, "O", {300, 0}), 0);
    // A refusal is a return of 0 and not an error code, so a caller can leave the record for
    // another message.
    EXPECT_EQ(ae_drm_e_message_add_ping(reg.get(), 0, "O"), 0);

    ae_drm_set_time_stamp_mode(0);
    message_ptr ping = new_message();
    // A null owner leaves out the ow attribute, and the size must shrink with it.
    EXPECT_EQ(ae_drm_e_message_add_ping(ping.get(), 0, nullptr), 1);
    EXPECT_EQ(text_of(ping.get()),
              head(ping.get()) + "<De mn=\"M\" sn=\"S\"><Pi t=\"" + kWallStamp + "\"/></De></eMessage>");

    message_ptr mt = new_message(AE_DRM_MT_MESSAGE);
    EXPECT_EQ(ae_drm_e_message_add_maintenance(mt.get(), 0, "O"), 1);
    EXPECT_EQ(text_of(mt.get()),
              "<?xml ?><MtMessage id=\"" + std::to_string(mt->id) + "\"><De mn=\"M\" sn=\"S\" ow=\"O\"/></MtMessage>");
    // A maintenance De is marked empty: nothing can be put under it.
    EXPECT_EQ(ae_drm_e_message_add_ping(mt.get(), 0, "O"), 0);
    EXPECT_EQ(ae_drm_e_message_add_data(mt.get(), 0, "O", "<x/>", 4), 0);
    // Comparing after the two refused additions shows that they left neither text nor a wrong
    // count behind.
    EXPECT_EQ(mt->size, static_cast<int64_t>(text_of(mt.get()).size()));

    // Devices that are not configured get nothing.
    EXPECT_EQ(ae_drm_e_message_add_registration(ping.get(), 5, "O", {300, 0}), 0);
    // Looking up the unknown device confirms that the refused registration did not create an entry
    // for it.
    EXPECT_EQ(ae_drm_e_message_find_device(ping.get(), 5), nullptr);
}

TEST_F(Messages, DataItemsAlarmEventStatusAndUploadRequest) {
    // The quality is not set and so stays zero, which the expected text below shows as q="g".
    auto item = [](const char *name, int32_t v) {
        ae_drm_data_item i{};
        i.name = name;
        i.value.type = AE_DRM_DATA_DIGITAL;
        i.value.time_stamp = {drm_test::kWallSec, 89999};
        i.value.data.digital = v;
        return i;
    };
    ae_drm_data_item a = item("RemoteSupportEnabled", 1);
    ae_drm_data_item b = item("ProxyConfigured", 0);
    // The posting call is handed over as a lambda so that queued can run it against an empty
    // queue. Capturing by reference is fine because it runs before queued returns.
    std::string da = queued([&] { return ae_drm_post_data_item(0, 0, 1, &a); });
    std::string db = queued([&] { return ae_drm_post_data_item(0, 0, 1, &b); });
    EXPECT_EQ(da, std::string("<Da><Di t=\"") + kWallStamp + "\" n=\"RemoteSupportEnabled\" y=\"d\" q=\"g\">1</Di></Da>");
    // The texts returned by queued are put into a message directly. Two separate posts keep their
    // own Da elements inside the one De.
    data_message({da, db});

    ae_drm_alarm alarm{"Log file upload failed.(x)", "SKM generated alarm", nullptr, {drm_test::kWallSec, 0}, 10, 1,
                       0, nullptr};
    std::string al = queued([&] { return ae_drm_post_alarm(0, 0, 2, &alarm); });
    EXPECT_EQ(al, std::string("<Al t=\"2010-03-04T05:06:07.000Z\" n=\"Log file upload failed.(x)\" sv=\"10\" "
                              "de=\"SKM generated alarm\" at=\"y\" ak=\"n\"></Al>"));
    // The alarm text is now used as message content, which checks that it is well-formed and
    // counted correctly in its final place.
    data_message({al});

    // The null message leaves out the me attribute, and the zero microseconds still print as three
    // digits, .000.
    ae_drm_event event{"Getting size for (core). Case ID (7)", nullptr, {drm_test::kWallSec, 0}, 1};
    std::string ev = queued([&] { return ae_drm_post_event(0, 0, 1, &event); });
    EXPECT_EQ(ev, "<Ev t=\"2010-03-04T05:06:07.000Z\" n=\"Getting size for (core). Case ID (7)\" sv=\"1\"/>");
    data_message({ev});

    ae_drm_soap_command_id id{"17", "bralco"};
    ae_drm_soap_command_status status{AE_DRM_SOAP_COMMAND_STATUS_FAILED, "failed"};
    // No time is passed with a status, so the stamp in the expected text has to come from the
    // engine's clock, which the fixture holds at a fixed value.
    std::string st = queued([&] { return AePostSOAPStatus(0, 0, 1, &id, &status); });
    EXPECT_EQ(st, std::string("<SOAPStatus cmdId=\"17\" sc=\"c0000002\" xsc=\"failed\" t=\"") + kWallStamp +
                      "\" userId=\"bralco\"/>");
    data_message({st});

    ae_file_upload_spec list{"Dir_List.txt", 0, 0};
    ae_file_upload_spec *specs[] = {&list, nullptr};
    ae_file_upload_request_param params{13, "FileListing;file_name=/tmp/skmd/list;", nullptr, 1,
                                        AE_FILE_COMPRESSION_TAR_GZIP};
    std::string ur = queued([&] { return ae_drm_post_file_upload_request_ex(0, 0, 1, specs, &params); });
    EXPECT_EQ(ur, "<Ur cid=\"FileListing;file_name=/tmp/skmd/list;\" p=\"1\" ct=\"tar-gzip\"><Fi n=\"Dir_List.txt\" "
                  "d=\"n\"/></Ur>");
    // Different kinds of records may share a De, and they appear in the order given here, not in
    // the order they were posted.
    data_message({ur, st, ev});
}

TEST_F(Messages, OneOversizedItemTravelsAloneInAFreshDataElement) {
    // The markup around the filler is 7 bytes in front and 3 behind, hence 60000 - 10 filler
    // characters.
    const std::string big = "<Ev n=\"" + std::string(60000 - 10, 'x') + "\"/>";
    ASSERT_EQ(big.size(), 60000u);
    message_ptr m = new_message();
    // The item alone exceeds the 51200-byte budget, yet it is accepted because it is the first
    // data of its element. Refusing it would mean that no message with this limit could ever carry
    // it.
    EXPECT_EQ(ae_drm_e_message_add_data(m.get(), 0, "O", big.c_str(), big.size()), 1);
    EXPECT_GT(m->size, AE_DRM_MESSAGE_LIMIT);
    EXPECT_EQ(m->size, static_cast<int64_t>(text_of(m.get()).size()));
    // The budget is spent: not even the smallest item follows.
    EXPECT_EQ(ae_drm_e_message_add_data(m.get(), 0, "O", "<x/>", 4), 0);
    EXPECT_EQ(m->size, static_cast<int64_t>(text_of(m.get()).size()));
}

TEST_F(Messages, TheFirstAdditionFixesTheKindOfADevicesElement) {
    int32_t second = -1;
    // Starting from -1 keeps an id that was not filled in from being taken for device 0, the
    // master.
    ASSERT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "M2", "S2", &second), AE_SUCCESS);

    message_ptr m = new_message();
    EXPECT_EQ(ae_drm_e_message_add_registration(m.get(), 0, "O", {60, 0}), 1);
    // Data after a registration De is refused (its kind is not data).
    EXPECT_EQ(ae_drm_e_message_add_data(m.get(), 0, "O", "<x/>", 4), 0);
    // A ping after data is refused (the De has a child).
    EXPECT_EQ(ae_drm_e_message_add_data(m.get(), second, "O", "<x/>", 4), 1);
    // The refused ping must not change the kind of the element: the data added right after it is
    // still accepted.
    EXPECT_EQ(ae_drm_e_message_add_ping(m.get(), second, "O"), 0);
    EXPECT_EQ(ae_drm_e_message_add_data(m.get(), second, "O", "<y/>", 4), 1);

    // Two devices: two De elements in the order first added.
    EXPECT_EQ(text_of(m.get()), head(m.get()) + "<De mn=\"M\" sn=\"S\" ow=\"O\"><Re r=\"60000\" t=\"" + kWallStamp +
                                    "\" y=\"3\"/></De><De mn=\"M2\" sn=\"S2\" ow=\"O\"><x/><y/></De></eMessage>");
    // This one is an ASSERT because the following lines read through the returned pointer.
    ASSERT_NE(ae_drm_e_message_find_device(m.get(), second), nullptr);
    EXPECT_EQ(ae_drm_e_message_find_device(m.get(), second)->kind, AE_DRM_DE_DATA);
    // The refused data left the first device's element as a registration, so the kind is set by
    // what succeeded and not by what was tried.
    EXPECT_EQ(ae_drm_e_message_find_device(m.get(), 0)->kind, AE_DRM_DE_REGISTRATION);
}

TEST_F(Messages, AdditionsStopAtTheBudget) {
    const std::string item = "<Ev n=\"" + std::string(990, 'e') + "\"/>";  // 1000 bytes
    message_ptr m = new_message();
    int added = 0;
    while (ae_drm_e_message_add_data(m.get(), 0, "O", item.c_str(), item.size()) == 1) ++added;
    // 51 + the De's 30 bytes, then 1000 per item: 51 items fit in 51200.
    EXPECT_EQ(added, 51);
    // Together with the next check this pins the stopping point: the message is within the budget,
    // yet one more item would break it. With a one-digit id the size is 81 + 51000 = 51081, which
    // leaves 119 bytes.
    EXPECT_LE(m->size, AE_DRM_MESSAGE_LIMIT);
    EXPECT_GT(m->size + 1000, AE_DRM_MESSAGE_LIMIT);
    EXPECT_EQ(m->size, static_cast<int64_t>(text_of(m.get()).size()));
    // A new device's De that would not fit is refused too, and leaves no trace.
    int32_t second = -1;
    // A model of 200 characters makes the new De alone 230 bytes, far more than what is left,
    // although the 4-byte item by itself would still fit.
    ASSERT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, std::string(200, 'm').c_str(), "S2", &second), AE_SUCCESS);
    EXPECT_EQ(ae_drm_e_message_add_data(m.get(), second, "O", "<x/>", 4), 0);
    // No entry may remain for the refused device; otherwise a later addition could find an element
    // that was never counted in the size.
    EXPECT_EQ(ae_drm_e_message_find_device(m.get(), second), nullptr);
    EXPECT_EQ(m->size, static_cast<int64_t>(text_of(m.get()).size()));
}

// ---------------------------------------------------------------- property test

// Random texts mixing plain characters, markup characters and multi-byte UTF-8.
std::string random_text(std::mt19937 &rng, size_t max_len) {
    static const char *pieces[] = {"a", "Z", "0", " ", "&", "<", ">", "\"", "'", "\xc3\xa9", "\xe2\x82\xac",
                                   "\xf0\x9d\x84\x9e", ";", "=", "/", "\t"};
    // The length counts pieces and not bytes. A piece may take up to four bytes, so 300 pieces can
    // reach 1200 bytes before escaping makes them longer still. Zero is possible and gives an
    // empty text.
    std::uniform_int_distribution<size_t> len(0, max_len);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::string s;
    for (size_t n = len(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
}

// Every attribute of the tree fits the writer's limit.
bool attributes_within_limit(const ae_xml_node *node) {
    // A node that is not an element has no attributes to measure and no children to visit, so the
    // recursion ends there.
    const ae_xml_element *e = ae_xml_as_element(node);
    if (e == nullptr) return true;
    for (const ae_xml_attribute &a : e->attributes)
        if (a.value.size() > AE_XML_ATTRIBUTE_MAX) return false;
    for (const ae_xml_node *c = e->first_child; c != nullptr; c = c->next)
        if (!attributes_within_limit(c)) return false;
    return true;
}

TEST_F(Messages, RandomContentIsAccountedExactlyAndWellFormed) {
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 rng(20100304);
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> kind(0, 7);

    // A few more devices with awkward names.
    std::vector<int32_t> devices = {0};
    for (int i = 0; i < 4; ++i) {
        int32_t id = -1;
        // The number at the end keeps the models distinct even when the random part is empty or
        // repeats, so no device is refused as a duplicate.
        std::string model = random_text(rng, 80) + std::to_string(i);
        std::string serial = random_text(rng, 300);
        ASSERT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, model.c_str(), serial.c_str(), &id), AE_SUCCESS);
        devices.push_back(id);
    }
    std::uniform_int_distribution<size_t> pick_device(0, devices.size() - 1);

    for (int round = 0; round < 300; ++round) {
        ae_drm_set_time_stamp_mode(coin(rng));
        // Post a batch of random records.
        for (int n = 0; n < 12; ++n) {
            // The records below only borrow pointers into these strings, so the strings have to
            // stay alive and unchanged until the posting call has returned.
            std::string t1 = random_text(rng, 300), t2 = random_text(rng, 300), t3 = random_text(rng, 40);
            int32_t dev = devices[pick_device(rng)];
            ae_drm_data_item item{};
            item.name = t1.c_str();
            // The remainder keeps type and quality within the three known values each. Nothing
            // here may be refused, which is why the result is later compared with success alone.
            item.value.type = kind(rng) % 3;
            item.value.quality = kind(rng) % 3;
            // Seconds reach almost 4000000000, which is beyond the range of a signed 32-bit time,
            // while microseconds stay below one million.
            item.value.time_stamp = {static_cast<int64_t>(rng() % 4000000000u), static_cast<int32_t>(rng() % 1000000)};
            item.value.data.string = t2.c_str();
            // The member that belongs to the type is written last, so it holds the right value
            // even if the members share storage. Results run from about -286 million to +328
            // million, mostly with fractions.
            if (item.value.type == AE_DRM_DATA_ANALOG) item.value.data.analog = (static_cast<double>(rng()) - 2e9) / 7.0;
            if (item.value.type == AE_DRM_DATA_DIGITAL) item.value.data.digital = static_cast<int32_t>(rng());
            ae_drm_alarm alarm{t1.c_str(), coin(rng) ? t2.c_str() : nullptr, t3.c_str(), item.value.time_stamp,
                               static_cast<int32_t>(rng()), coin(rng), coin(rng), coin(rng) ? &item : nullptr};
            ae_drm_event event{t2.c_str(), t1.c_str(), item.value.time_stamp, static_cast<int32_t>(rng() % 20)};
            ae_drm_email mail{t3.c_str(), t1.c_str(), t3.c_str(), t2.c_str(), t3.c_str(), "text/plain", t2.c_str()};
            ae_drm_soap_command_id id{t3.c_str(), coin(rng) ? t1.c_str() : nullptr};
            ae_drm_soap_command_status status{static_cast<uint32_t>(rng()), coin(rng) ? t2.c_str() : nullptr};
            ae_file_upload_spec spec{t1.c_str(), coin(rng), 0};
            // The same file listed twice is allowed and gives two entries in the request.
            ae_file_upload_spec *specs[] = {&spec, &spec, nullptr};
            // A mask from 0 to 15 covers every combination of the four optional fields, and the
            // random compression, 0 or 1, is accepted either way.
            ae_file_upload_request_param params{static_cast<int32_t>(rng() % 16), t2.c_str(), t3.c_str(), 1,
                                                coin(rng)};
            int32_t r = AE_SUCCESS;
            switch (kind(rng)) {
            case 0: r = ae_drm_post_data_item(dev, 0, rng() % 3, &item); break;
            case 1: r = ae_drm_post_alarm(dev, 0, rng() % 3, &alarm); break;
            case 2: r = ae_drm_post_event(dev, 0, rng() % 3, &event); break;
            case 3: r = ae_drm_post_email(dev, 0, rng() % 3, &mail); break;
            case 4: r = AePostSOAPStatus(dev, 0, rng() % 3, &id, &status); break;
            case 5: r = ae_drm_post_file_upload_request_ex(dev, 0, rng() % 3, specs, &params); break;
            // The text may hold raw markup characters, yet what gets queued must parse as a
            // fragment further down, so it cannot be queued as it is.
            case 6: r = ae_drm_post_opaque(dev, 0, rng() % 3, t2.c_str()); break;
            default: r = ae_drm_post_file_upload_request(dev, 0, rng() % 3, specs); break;
            }
            ASSERT_EQ(r, AE_SUCCESS);
        }

        // Compose one message from registrations, pings and the queued items.
        message_ptr m = new_message(AE_DRM_E_MESSAGE);
        // The walk lies between a begin and an end call, and removal waits until after the end.
        // Items that were not taken in earlier rounds are still queued and come up again here.
        ae_drm_queue_iterator it = ae_drm_queue_begin(queue());
        while (ae_drm_queue_item *qi = ae_drm_queue_next(it)) {
            // Each queued text is a well-formed fragment on its own.
            EXPECT_TRUE(parses("<r>" + std::string(qi->text.get()) + "</r>")) << qi->text.get();
            // This device is used for registrations and pings; data goes to the device the item
            // was posted for. The two compete for the same De elements, so refusals are expected
            // and the results are ignored.
            int32_t dev = devices[pick_device(rng)];
            switch (kind(rng)) {
            case 0: ae_drm_e_message_add_registration(m.get(), dev, coin(rng) ? "O" : nullptr, {static_cast<int64_t>(rng() % 1000), 0}); break;
            case 1: ae_drm_e_message_add_ping(m.get(), dev, "own&er"); break;
            default:
                if (ae_drm_e_message_add_data(m.get(), qi->device_id, "O", qi->text.get(), qi->text.length()) == 1)
                    qi->message_id = m->id;
                break;
            }
            std::string text = text_of(m.get());
            // Checking after each step, refused ones included, shows a miscount at the addition
            // that caused it and not just at the end.
            ASSERT_EQ(m->size, static_cast<int64_t>(text.size()));
        }
        ae_drm_queue_end(queue());
        std::string text = text_of(m.get());
        EXPECT_TRUE(parses(text)) << text;
        EXPECT_TRUE(attributes_within_limit(m->document));
        // Takes out the items marked with this message's id, as if it had been delivered. The
        // others stay for later rounds.
        ae_drm_queue_remove_delivered(queue(), m->id, -1);

        message_ptr mt = new_message(AE_DRM_MT_MESSAGE);
        // Each device gets at most one maintenance element, since a device is visited once and
        // skipped about half the time.
        for (int32_t dev : devices)
            if (coin(rng)) ae_drm_e_message_add_maintenance(mt.get(), dev, coin(rng) ? "O" : nullptr);
        std::string mt_text = text_of(mt.get());
        EXPECT_EQ(mt->size, static_cast<int64_t>(mt_text.size()));
        EXPECT_TRUE(parses(mt_text)) << mt_text;
    }
}

// Any bytes a caller may pass (all but NUL, which ends a C text), weighted towards the awkward ones.
std::string random_bytes(std::mt19937 &rng, size_t max_len) {
    static const char *pieces[] = {"a", "&", "<", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xef\xbf\xbf"};
    std::uniform_int_distribution<size_t> len(0, max_len);
    // The range starts at 1 because a zero byte would end the text early in c_str. It is an int
    // distribution because the standard does not allow one over char.
    std::uniform_int_distribution<int> byte(1, 255);
    // With 7 pieces the pick runs from 0 to 14: values 0 to 6 choose a piece and the other 8 a
    // single raw byte, so a little over half of the steps add a byte that may fit no valid
    // sequence.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(pieces)) * 2);
    std::string s;
    for (size_t n = len(rng); n > 0; --n) {
        int p = pick(rng);
        if (p < static_cast<int>(std::size(pieces))) s += pieces[p];
        else s += static_cast<char>(byte(rng));
    }
    return s;
}

// Whatever bytes the caller passes, a posting call either refuses a name it cannot write (2,
// nothing queued) or queues text that makes a well-formed message.
TEST_F(Messages, ArbitraryBytesNeverMakeAnIllFormedMessage) {
    std::mt19937 rng(424242);
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> kind(0, 6);
    size_t refused = 0, queued_items = 0;
    auto t2_owner = [](std::mt19937 &g) { return random_bytes(g, 40); };
    for (int round = 0; round < 200; ++round) {
        std::string model = random_bytes(rng, 20), serial = random_bytes(rng, 20);
        int32_t dev = 0;
        int32_t added = ae_drm_add_device(AE_DRM_DEVICE_MANAGED, model.c_str(), serial.c_str(), &dev);
        // Random names can repeat, above all short or empty ones, so an existing device is as good
        // an answer as a new one. A name that cannot be written must be refused outright.
        if (ae_xml_text_valid(model) && ae_xml_text_valid(serial)) EXPECT_TRUE(added == AE_SUCCESS || added == AE_ALREADY_EXISTS);
        else EXPECT_EQ(added, AE_INVALID_ARGUMENT);
        // When no new device was made the round posts to the master, so the records still have a
        // valid target.
        if (added != AE_SUCCESS) dev = 0;

        for (int n = 0; n < 8; ++n) {
            std::string t1 = random_bytes(rng, 60), t2 = random_bytes(rng, 300), t3 = random_bytes(rng, 30);
            ae_drm_data_item item{};
            item.name = t1.c_str();
            item.value.type = AE_DRM_DATA_STRING;
            item.value.quality = AE_DRM_QUALITY_GOOD;
            item.value.data.string = t2.c_str();
            ae_drm_alarm alarm{t3.c_str(), t2.c_str(), t1.c_str(), {1, 0}, 1, coin(rng), coin(rng), coin(rng) ? &item : nullptr};
            ae_drm_event event{t3.c_str(), t2.c_str(), {1, 0}, 2};
            ae_drm_email mail{t1.c_str(), t3.c_str(), t1.c_str(), t3.c_str(), t1.c_str(), t3.c_str(), t2.c_str()};
            ae_drm_soap_command_id id{t3.c_str(), t1.c_str()};
            ae_drm_soap_command_status status{0xc0000002u, t2.c_str()};
            ae_file_upload_spec spec{t1.c_str(), 0, 0};
            ae_file_upload_spec *specs[] = {&spec, nullptr};
            // Stays true for the kinds without a checked name: email, status, upload request and
            // opaque text must be accepted whatever bytes they carry.
            bool name_ok = true;
            int32_t r = AE_SUCCESS;
            // Counting before the call lets the check below see the effect of this one post: one
            // item more on success, none on refusal.
            size_t before = queued_texts().size();
            switch (kind(rng)) {
            case 0:
                name_ok = ae_xml_text_valid(t1);
                r = ae_drm_post_data_item(dev, 0, 1, &item);
                break;
            case 1:
                // The alarm's own name must be valid, and the item's name as well, but only when
                // an item is attached. The same t1 also serves as the alarm type, where bad bytes
                // are no ground for refusal.
                name_ok = ae_xml_text_valid(t3) && (alarm.data_item == nullptr || ae_xml_text_valid(t1));
                r = ae_drm_post_alarm(dev, 0, 1, &alarm);
                break;
            case 2:
                name_ok = ae_xml_text_valid(t3);
                r = ae_drm_post_event(dev, 0, 1, &event);
                break;
            case 3: r = ae_drm_post_email(dev, 0, 1, &mail); break;
            case 4: r = AePostSOAPStatus(dev, 0, 1, &id, &status); break;
            case 5: r = ae_drm_post_file_upload_request(dev, 0, 1, specs); break;
            default: r = ae_drm_post_opaque(dev, 0, 1, t2.c_str()); break;
            }
            // The result has to agree with the validity check in both directions: a bad name may
            // not slip through, and a good name may not be refused because of bad bytes in another
            // field.
            EXPECT_EQ(r, name_ok ? AE_SUCCESS : AE_INVALID_ARGUMENT);
            EXPECT_EQ(queued_texts().size(), before + (name_ok ? 1 : 0));
            (name_ok ? queued_items : refused) += 1;
        }

        // The round's items (of device dev) with a registration of another device whose owner
        // text is no better.
        message_ptr m = new_message(AE_DRM_E_MESSAGE);
        // Skipped when the items belong to device 0, because a registration would claim that
        // device's De first and the data after it would be refused.
        if (dev != 0) ae_drm_e_message_add_registration(m.get(), 0, t2_owner(rng).c_str(), {300, 0});
        ae_drm_queue_iterator it = ae_drm_queue_begin(queue());
        while (ae_drm_queue_item *qi = ae_drm_queue_next(it))
            ae_drm_e_message_add_data(m.get(), qi->device_id, "O", qi->text.get(), qi->text.length());
        ae_drm_queue_end(queue());
        std::string text = text_of(m.get());
        EXPECT_TRUE(parses(text)) << text;
        // The items were not marked as delivered, so the queue is replaced as a whole and the next
        // round starts empty.
        ae_drm_queue_destroy(queue());
        ae_drm_engine_state().queue = ae_drm_queue_new();
    }
    // Both outcomes were seen many times.
    EXPECT_GT(refused, 100u);
    // Of the 1600 posts at least 101 must be refused and 501 accepted. Without these floors the
    // test could pass while the random bytes exercised one outcome alone.
    EXPECT_GT(queued_items, 500u);
}

}  // namespace
