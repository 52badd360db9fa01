// Records declared as field tables: the reader gives the hand-written JsonFields readers' texts
// (required, optional and kept fields, the positional form, nested records and lists), the writer
// keeps the table's key order and its null/absent rules, and a typed row hands its handler the
// values its specs read.
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "support/ipc.hpp"

using app::Json;

namespace {

struct Endpoint {
    std::string protocol;
    std::string base_url;
};
// The unnamed tag only carries the type. Through it argument-dependent lookup finds this overload
// from inside the app templates, so the function has to stay in the same namespace as its struct.
constexpr auto record_fields(app::RecordTag<Endpoint>) {
    return app::table<Endpoint>("EndpointItem", app::field<&Endpoint::protocol>("protocol"),
                                app::field<&Endpoint::base_url>("base_url"));
}

// The width of a member sets its range: retries is a uint8_t, so 255 is the largest value and the
// 300 used below is refused.
struct Limits {
    std::optional<std::uint8_t> retries;
    std::optional<double> ratio;
};
constexpr auto record_fields(app::RecordTag<Limits>) {
    return app::table<Limits>("Limits", app::field<&Limits::retries>("retries"), app::field<&Limits::ratio>("ratio"));
}

// It has no field table of its own. Sample's table reaches note through a two-step member path, so
// in JSON `note` is a key of the outer object and no `inner` key exists.
struct Inner {
    std::optional<std::string> note;
};

// The member types and initialisers are part of the reading rules. Optional members accept null or
// a missing key. The initialisers "chat" and true are what mode and fallback hold when their keys
// are missing, and the hand-written reader repeats both values, so they must be changed together.
struct Sample {
    std::string name;
    std::optional<std::string> title;
    bool enabled = false;
    std::string mode = "chat";
    std::vector<std::string> tags;
    std::optional<std::vector<std::string>> labels;
    std::map<std::string, std::string> headers;
    std::optional<std::uint32_t> hours;
    std::optional<Limits> limits;
    std::vector<Endpoint> endpoints;
    bool fallback = true;
    Inner inner;
};

constexpr auto record_fields(app::RecordTag<Sample>) {
    using R = Sample;
    // Table order is reading order and also writing order. keep_default() leaves the initialiser
    // in place for a missing or null key. refuse_null() still allows `fallback` to be missing but
    // makes an explicit null an error, with its argument as the expected kind. name, enabled,
    // headers and endpoints carry no modifier and are not optional, so they are required.
    return app::table<R>("SampleRequest", app::field<&R::name>("name"), app::field<&R::title>("title"),
                         app::field<&R::enabled>("enabled"), app::field<&R::mode>("mode").keep_default(),
                         app::field<&R::tags>("tags").keep_default(), app::field<&R::labels>("labels"),
                         app::field<&R::headers>("headers"), app::field<&R::hours>("hours"),
                         app::field<&R::limits>("limits"), app::field<&R::endpoints>("endpoints"),
                         app::field<&R::fallback>("fallback").refuse_null("a boolean"),
                         app::field<&R::inner, &Inner::note>("note"));
}

// The same record read the way the command files read theirs by hand.
util::Result<Sample> read_by_hand(const Json& v) {
    // The reads follow the order of the table above. Only the first problem is kept, so a
    // different order here would give a different text for inputs with two bad fields.
    app::JsonFields f(v, "SampleRequest");
    Sample r;
    r.name = f.text("name");
    r.title = f.opt_text("title");
    r.enabled = f.boolean("enabled");
    r.mode = f.opt_text("mode").value_or("chat");
    r.tags = f.opt_text_list("tags").value_or(std::vector<std::string>{});
    r.labels = f.opt_text_list("labels");
    r.headers = f.text_map("headers");
    // The reader returns a 64-bit value already limited to UINT32_MAX, so the narrowing cast
    // cannot lose bits. The uint8_t cast for retries relies on its own limit in the same way.
    if (auto h = f.opt_unsigned("hours", UINT32_MAX)) r.hours = static_cast<std::uint32_t>(*h);
    if (const Json* l = f.opt_value("limits")) {
        // A nested record gets its own reader, so its errors gather in g and reach f only through
        // fail(). That puts the inner text under the key `limits`, and r.limits stays unset when
        // anything inside was wrong.
        app::JsonFields g(*l, "Limits");
        Limits limits;
        if (auto n = g.opt_unsigned("retries", UINT8_MAX)) limits.retries = static_cast<std::uint8_t>(*n);
        limits.ratio = g.opt_number("ratio");
        if (!g.ok()) {
            f.fail("limits", g.error().message);
        } else {
            r.limits = limits;
        }
    }
    // The key is required here, so value() is used rather than opt_value(), and a missing list is
    // a problem. An empty array is fine: the loop does not run and the vector stays empty.
    if (const Json* list = f.value("endpoints")) {
        if (!list->is_array()) {
            f.fail("endpoints", "invalid type, expected a sequence");
        } else {
            // Reading stops at the first bad element. An endpoint is appended only after its own
            // reader reports no problem, so no half-read element enters the list.
            for (const Json& item : *list) {
                app::JsonFields e(item, "EndpointItem");
                Endpoint endpoint{e.text("protocol"), e.text("base_url")};
                if (!e.ok()) {
                    f.fail("endpoints", e.error().message);
                    break;
                }
                r.endpoints.push_back(std::move(endpoint));
            }
        }
    }
    // This has to be asked separately, since opt_boolean() gives no value for null and
    // value_or(true) would then turn the null into a silent true.
    f.refuse_null("fallback", "a boolean");
    r.fallback = f.opt_boolean("fallback").value_or(true);
    r.inner.note = f.opt_text("note");
    if (!f.ok()) return f.error();
    return r;
}

// The smallest object the reader accepts: just the four required keys. Most cases below change a
// single key of it, so one problem at a time decides the expected text.
Json base() {
    return Json::parse(R"({"name":"n","enabled":true,"headers":{},"endpoints":[]})");
}

Json with(const char* key, Json value) {
    // Each call builds a fresh object, so a case can't affect the next. The assignment below adds
    // the key or overwrites the one from base().
    Json v = base();
    v[key] = std::move(value);
    return v;
}

Json without(const char* key) {
    Json v = base();
    v.erase(key);
    return v;
}

// The hand-written reader supplies the expected result, so no error text is spelled out in the
// cases. A new case needs only a name and an input, but a new field of Sample has to be added to
// the table and to read_by_hand alike.
TEST(RecordTable, ReaderGivesTheHandWrittenReadersTextsAndValues) {
    const std::vector<std::pair<std::string, Json>> cases = {
        {"whole", base()},
        {"every field", Json::parse(R"({"name":"n","title":"t","enabled":false,"mode":"agent","tags":["a"],
            "labels":["b"],"headers":{"k":"v"},"hours":7,"limits":{"retries":3,"ratio":0.5},
            "endpoints":[{"protocol":"p","base_url":"u"}],"fallback":false,"note":"x"})")},
        {"nulls of optional and kept fields", Json::parse(R"({"name":"n","title":null,"enabled":true,"mode":null,
            "tags":null,"labels":null,"headers":{},"hours":null,"limits":null,"endpoints":[],"note":null})")},
        {"missing required text", without("name")},
        {"missing required bool", without("enabled")},
        {"missing required map", without("headers")},
        {"missing required list of records", without("endpoints")},
        {"null required text", with("name", nullptr)},
        {"text of wrong type", with("name", 3)},
        {"optional text of wrong type", with("title", true)},
        {"kept text of wrong type", with("mode", Json::array())},
        {"list with a number", with("tags", Json::parse("[\"a\",1]"))},
        {"map with a number", with("headers", Json::parse(R"({"a":1})"))},
        {"integer too large", with("hours", 4294967296ull)},
        {"negative integer", with("hours", -1)},
        {"float for integer", with("hours", 1.5)},
        {"nested record field too large", with("limits", Json::parse(R"({"retries":300})"))},
        {"nested record not an object", with("limits", "x")},
        {"nested number of wrong type", with("limits", Json::parse(R"({"ratio":"x"})"))},
        {"list of records not a list", with("endpoints", Json::object())},
        {"element missing a field", with("endpoints", Json::parse(R"([{"protocol":"p"}])"))},
        {"element not an object", with("endpoints", Json::parse("[1]"))},
        {"refused null", with("fallback", nullptr)},
        {"nested path of wrong type", with("note", 1)},
        {"first problem wins", Json::parse(R"({"title":1,"enabled":"x"})")},
        {"not an object", Json("text")},
        {"an array without a positional form", Json::array()},
        {"null", Json()},
    };
    for (const auto& [what, input] : cases) {
        SCOPED_TRACE(what);
        util::Result<Sample> want = read_by_hand(input);
        util::Result<Sample> got = app::read_record<Sample>(input);
        // The success flags are compared first, because the checks below use the error or the
        // value of both results. If they differ, the message prints the error of whichever side
        // failed; gtest evaluates it only when the assertion fails.
        ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error());
        if (!want.ok()) {
            EXPECT_EQ(got.error(), want.error());
            continue;
        }
        // The records have no equality operator, so both are written through the same table and
        // compared as text. This covers the values behind each key in the table, including nested
        // ones.
        EXPECT_EQ(app::to_answer_json(*got).dump(), app::to_answer_json(*want).dump());
    }
}

struct Pair {
    std::string first;
    std::string second = "-";
    std::optional<bool> third;
};
constexpr auto record_fields(app::RecordTag<Pair>) {
    // positional_form() is what lets an array be read as this record; Sample lacks it and refuses
    // arrays. Array elements follow the order of the fields in this table, so inserting or moving
    // a field changes the meaning of arrays that callers already send.
    return app::table<Pair>("PairRequest", app::field<&Pair::first>("first"),
                            app::field<&Pair::second>("second").keep_default(), app::field<&Pair::third>("third"))
        .positional_form();
}

// `["a"]` ends before second and third, so second keeps "-" and third is null. `[]` is refused as
// a whole with the field count 3, while `[null]` gets as far as the first field and fails there.
// Elements beyond the third are ignored.
TEST(RecordTable, PositionalFormTakesValuesInTableOrder) {
    const struct {
        const char* input;
        const char* result;  // the record as JSON, or the error
    } cases[] = {
        {R"(["a","b",true])", R"({"first":"a","second":"b","third":true})"},
        {R"(["a"])", R"({"first":"a","second":"-","third":null})"},
        {R"(["a","b",false,"ignored"])", R"({"first":"a","second":"b","third":false})"},
        {R"([])", "invalid length 0, expected struct PairRequest with 3 elements"},
        {R"([null])", "`first`: invalid type: null"},
        {R"(["a",2])", "`second`: invalid type: integer `2`, expected a string"},
        {R"({"first":"a"})", R"({"first":"a","second":"-","third":null})"},
        {R"(7)", "invalid type: integer `7`, expected struct PairRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        util::Result<Pair> r = app::read_record<Pair>(Json::parse(c.input));
        // One column serves both outcomes: a successful read is compared as written JSON and a
        // failed one by its error text, so a wrong outcome shows up as a text mismatch.
        EXPECT_EQ(r.ok() ? app::to_answer_json(*r).dump() : r.error(), c.result);
    }
}

struct Answer {
    std::string id;
    std::optional<std::string> when;
    std::optional<std::string> hint;
    std::vector<Endpoint> endpoints;
    std::uint64_t count = 0;
    int level = 0;
};
// The numeric level itself is never written; the key `level` carries this text instead. Zero and
// negative values give "low".
std::string level_text(const Answer& a) { return a.level > 0 ? "high" : "low"; }
constexpr auto record_fields(app::RecordTag<Answer>) {
    // when and hint are both optional but differ on output: an unset when is written as null,
    // while omit_empty() drops the hint key altogether. The computed entry takes a function of the
    // whole record instead of a member.
    return app::table<Answer>("Answer", app::field<&Answer::id>("id"), app::field<&Answer::when>("when"),
                              app::field<&Answer::hint>("hint").omit_empty(),
                              app::field<&Answer::endpoints>("endpoints"), app::field<&Answer::count>("count"),
                              app::computed<Answer>("level", &level_text));
}

TEST(RecordTable, WriterKeepsTableOrderNullsAndOmissions) {
    // 18446744073709551615 is the largest uint64_t. It must come out digit for digit, which a
    // signed integer or a double on the way would not allow. Level 0 gives "low", and the unset
    // hint leaves no key.
    Answer a{"z", std::nullopt, std::nullopt, {}, 18446744073709551615ull, 0};
    EXPECT_EQ(app::to_answer_json(a).dump(),
              R"({"id":"z","when":null,"endpoints":[],"count":18446744073709551615,"level":"low"})");
    // The same record with everything set: hint now appears between when and endpoints, its place
    // in the table, and level 2 gives "high".
    a = {"z", "t", "h", {{"p", "u"}}, 1, 2};
    EXPECT_EQ(app::to_answer_json(a).dump(),
              R"({"id":"z","when":"t","hint":"h","endpoints":[{"protocol":"p","base_url":"u"}],"count":1,"level":"high"})");
    EXPECT_EQ(app::to_answer_json(std::vector<Answer>{}).dump(), "[]");
    EXPECT_EQ(app::to_answer_json(std::optional<Answer>{}).dump(), "null");
}

// The two calls share one collector, and declarations() prints what both gathered. EndpointItem is
// never asked for directly; it comes in through Answer's endpoints. An answer marks only the
// omitted hint with `?`, while a request marks the kept and optional fields with `?` and also
// allows null, since the reader takes both forms.
TEST(RecordTable, PageTypesFollowTheDirection) {
    app::TsTypes ts;
    EXPECT_EQ(app::ts_type<std::vector<Answer>>(ts, app::TsTypes::Dir::Out), "Answer[]");
    EXPECT_EQ(app::ts_type<Pair>(ts, app::TsTypes::Dir::In), "PairRequest");
    EXPECT_EQ(ts.declarations(),
              "export type Answer = {\n  id: string;\n  when: string | null;\n  hint?: string;\n"
              "  endpoints: EndpointItem[];\n  count: number;\n  level: string;\n};\n\n"
              "export type EndpointItem = {\n  protocol: string;\n  base_url: string;\n};\n\n"
              "export type PairRequest = {\n  first: string;\n  second?: string | null;\n  third?: boolean | null;\n};\n\n");
}

// A typed row: the dispatcher reads the specs in order and the handler gets the values; the texts
// of unreadable arguments are the rows' texts.
const app::CommandTable& typed_table() {
    // The local static is built on the first call and lives to the end of the process, so the
    // returned reference and the pointers from find() stay usable across the test.
    static const app::CommandTable t = [] {
        app::CommandTable table;
        using namespace app::arg;
        // The specs match the handler's parameters by position, so the two lists must change
        // together. app_handle() fills its parameter without a key in the payload, as the cases
        // below show by never passing one.
        table.add_sync("typed_cmd", app::args(text("taskId"), opt_u32("limit"), record<Pair>("req"), app_handle()),
                       [](const std::string& id, std::optional<std::uint32_t> limit, const Pair& req,
                          const app::AppHandle&) -> util::Result<Pair> {
                           // An error returned by the handler resolves the call with ok false and
                           // this text, whereas an unreadable argument is turned away before the
                           // handler runs.
                           if (id == "fail") return util::err("任务不存在");
                           // With id "t", limit 3 and `["a"]` this gives first "t/a" and second
                           // "3". A missing limit would give "0".
                           return Pair{id + "/" + req.first, std::to_string(limit.value_or(0)), req.third};
                       });
        table.add_sync("status_cmd", app::args(), []() -> util::Status { return {}; });
        return table;
    }();
    return t;
}

// The fourth case has a bad limit next to a good req, and the fifth a bad req alone, so each text
// must name the argument that failed. The record's own error is carried inside the text for req.
TEST(RecordTable, TypedRowReadsItsArgumentsInOrder) {
    const struct {
        const char* name;
        const char* payload;
        bool resolved;
        const char* body;
    } cases[] = {
        {"typed_cmd", R"({"taskId":"t","limit":3,"req":["a"]})", true,
         R"({"ok":true,"data":{"first":"t/a","second":"3","third":null},"error":null})"},
        {"typed_cmd", R"({"taskId":"fail","req":{"first":"a"}})", true, R"({"ok":false,"data":null,"error":"任务不存在"})"},
        {"typed_cmd", R"({"limit":3,"req":["a"]})", false, "命令 typed_cmd 的参数 taskId 无效: 缺少必需的参数"},
        {"typed_cmd", R"({"taskId":"t","limit":-1,"req":["a"]})", false,
         "命令 typed_cmd 的参数 limit 无效: 超出范围，应为 0 到 4294967295 之间的整数"},
        {"typed_cmd", R"({"taskId":"t","req":[]})", false,
         "命令 typed_cmd 的参数 req 无效: invalid length 0, expected struct PairRequest with 3 elements"},
        {"status_cmd", "{}", true, R"({"ok":true,"data":null,"error":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        testing_rig::CallResult r = testing_rig::call_on(typed_table(), c.name, Json::parse(c.payload));
        EXPECT_EQ(r.resolved, c.resolved);
        EXPECT_EQ(r.body, c.body);
    }
    // This stops the test before the next lookup is dereferenced. The answer type comes out as
    // PairRequest, the table name of Pair, although the handler returns it wrapped in a Result.
    ASSERT_NE(typed_table().find("typed_cmd"), nullptr);
    app::TsTypes ts;
    EXPECT_EQ(typed_table().find("typed_cmd")->ts_answer(ts), "PairRequest");
}

}  // namespace
