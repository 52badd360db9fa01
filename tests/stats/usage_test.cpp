// Usage events: validation, normalisation, rule pricing, OpenRouter prices and their cache, costs;
// pricing rules through their commands.
#include <gtest/gtest.h>
#include "util/time_format.hpp"

#include <cstdlib>
#include <mutex>

#include "db_probe.hpp"
#include "fakes/http_server.hpp"
#include "stats/internal.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

using namespace stat_test;
using testing_rig::call;

namespace {

stats::UsageEventInput event(std::optional<std::string> model = "gpt-4o") {
    stats::UsageEventInput e;
    e.source = "chat_assistant_stream";
    e.status = "success";
    e.model_id = std::move(model);
    return e;
}

// An absent provider or protocol makes the rule apply to any. The ASSERT here ends this helper
// alone, so a failed upsert does not stop the calling test.
void rule(const std::string& model, double prompt, double completion, const char* currency,
          std::optional<std::string> provider = std::nullopt,
          std::optional<std::string> protocol = std::nullopt) {
    stats::UpsertPricingRuleInput in;
    in.provider_name = std::move(provider);
    in.protocol = std::move(protocol);
    in.model_id = model;
    in.prompt_price_per_million = prompt;
    in.completion_price_per_million = completion;
    in.currency = currency;
    auto r = stats::upsert_pricing_rule(in);
    ASSERT_TRUE(r.ok()) << r.error();
}

// Reads the newest usage event by id. columns may be any SQL expression; tests wrap nullable
// columns in quote() so that a NULL comes back as the text "NULL".
std::string last(const std::string& columns) {
    return scalar("SELECT " + columns + " FROM usage_events ORDER BY id DESC LIMIT 1");
}

std::string model_list(const std::string& items) {
    return R"({"data":[)" + items + "]}";
}

// Points price requests at a local fake server through the environment, so these tests do not
// reach the real service. A test calls list() to set the answer, records events, and then reads
// request_count() to tell a fetch from a cache hit. The mutex guards answer, which the test
// changes while the server may be reading it.
class OpenRouter : public ::testing::Test {
  protected:
    void SetUp() override { setenv("VEXALO_OPENROUTER_BASE_URL", server.base_url().c_str(), 1); }
    void TearDown() override { unsetenv("VEXALO_OPENROUTER_BASE_URL"); }

    // One million prompt tokens make prompt_cost equal to the price per million, so the expected
    // numbers can be read directly.
    stats::UsageEventInput openrouter_event(const std::string& model = "openai/gpt-4o") {
        stats::UsageEventInput e = event(model);
        e.provider_name = "OpenRouter";
        e.prompt_tokens = 1000000;
        return e;
    }
    // The list's answer can change during a test; the route reads it on every request.
    void list(const std::string& items, int status = 200) {
        std::lock_guard lock(mutex);
        answer = fakes::Response::json(model_list(items), status);
        if (!routed) {
            routed = true;
            server.route("GET", "/api/v1/models", [this](const fakes::RecordedRequest&) {
                std::lock_guard lock(mutex);
                return answer;
            });
        }
    }
    fakes::HttpServer server;
    std::mutex mutex;
    fakes::Response answer;
    bool routed = false;
};

}  // namespace

TEST(UsageEvents, CostsFromARuleWithOnlyPromptTokens) {
    rule("gpt-4o", 3, 6, " cny ");
    // Model ids are trimmed and lower-cased before the lookup, so this finds the rule for gpt-4o.
    // 1000 tokens at 3 per million cost 0.003.
    auto e = event(" GPT-4o ");
    e.prompt_tokens = 1000;
    ASSERT_TRUE(stats::record_usage_event(e).ok());
    EXPECT_EQ(last("prompt_cost"), "0.003");
    // With no completion count the completion cost stays NULL instead of 0, and the totals are
    // taken from the prompt side alone.
    EXPECT_EQ(last("quote(completion_cost)"), "NULL");
    EXPECT_EQ(last("total_cost"), "0.003");
    EXPECT_EQ(last("total_tokens"), "1000");
    EXPECT_EQ(last("currency"), "CNY");
    EXPECT_EQ(last("model_id"), "gpt-4o");
}

TEST(UsageEvents, BlankSourceOrStatusWritesNothing) {
    auto e = event();
    e.source = "   ";
    auto r = stats::record_usage_event(e);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "source 不能为空");
    e = event();
    e.status = " \t";
    EXPECT_EQ(stats::record_usage_event(e).error(), "status 不能为空");
    EXPECT_EQ(scalar("SELECT count(*) FROM usage_events"), "0");
}

TEST(UsageEvents, TextsAreTrimmedCutAndKeyed) {
    auto e = event();
    e.source = std::string(70, 's');
    // Trimming must come before cutting: cutting first would keep two leading spaces and leave
    // 1998 characters, not 2000.
    e.error_message = "  " + std::string(3000, 'e') + "  ";
    e.provider_name = "  MyProvider ";
    e.session_id = "   ";
    e.source_meta.source_platform = "  feishu ";
    e.user_chars = 12;
    ASSERT_TRUE(stats::record_usage_event(e).ok());
    EXPECT_EQ(last("length(source)"), "64");
    EXPECT_EQ(last("length(error_message)"), "2000");
    EXPECT_EQ(last("provider_name"), "myprovider");
    EXPECT_EQ(last("quote(session_id)"), "NULL");
    EXPECT_EQ(last("source_platform"), "feishu");
    EXPECT_EQ(last("user_chars"), "12");
    EXPECT_EQ(last("length(event_id)"), "36");
    // created_at: RFC 3339 UTC written +00:00, the form the summary compares as text.
    EXPECT_NE(last("created_at").find("+00:00"), std::string::npos);
}

TEST(UsageEvents, TheMostSpecificRuleWins) {
    // Each rule has its own price, so the price stored with the event shows which rule was picked.
    // Rule provider "P" still matches " p ", since case and outer spaces do not count.
    rule("m", 1, 1, "USD");
    rule("m", 2, 2, "USD", "P");
    rule("m", 3, 3, "USD", std::nullopt, "openai");
    struct Case {
        std::optional<std::string> provider, protocol;
        const char* price;
    } cases[] = {
        {" p ", "gemini", "2.0"},  // provider match scores 2
        {"q", "openai", "3.0"},    // protocol match scores 1
        {"q", "gemini", "1.0"},    // any/any
        {"p", "openai", "2.0"},    // provider beats protocol
    };
    for (const Case& c : cases) {
        auto e = event("m");
        e.provider_name = c.provider;
        e.protocol = c.protocol;
        ASSERT_TRUE(stats::record_usage_event(e).ok());
        EXPECT_EQ(last("prompt_price_per_million"), c.price)
            << c.provider.value_or("") << "/" << c.protocol.value_or("");
    }
}

TEST(UsageEvents, PricedEventWithoutTokensKeepsPricesButNoCosts) {
    rule("gpt-4o", 3, 6, "USD");
    ASSERT_TRUE(stats::record_usage_event(event()).ok());
    // In SQL one NULL operand makes the whole || chain NULL, so this single comparison also proves
    // that all three columns are set.
    EXPECT_EQ(last("prompt_price_per_million || '/' || completion_price_per_million || '/' || currency"),
              "3.0/6.0/USD");
    // quote() turns each NULL into text, hence three joined NULLs. Unknown token counts give
    // unknown costs, not zero.
    EXPECT_EQ(last("quote(prompt_cost) || quote(total_cost) || quote(total_tokens)"), "NULLNULLNULL");
}

TEST(UsageEvents, HugeTokenCountsAreCappedAndSummedSaturating) {
    auto e = event(std::nullopt);
    // The count is capped at 9223372036854775807, the largest integer SQLite stores. Adding the 5
    // completion tokens must stay at that cap and not wrap to a negative number.
    e.prompt_tokens = UINT64_MAX;
    e.completion_tokens = 5;
    ASSERT_TRUE(stats::record_usage_event(e).ok());
    EXPECT_EQ(last("prompt_tokens"), "9223372036854775807");
    EXPECT_EQ(last("total_tokens"), "9223372036854775807");
    EXPECT_EQ(last("quote(currency)"), "NULL");
}

TEST_F(OpenRouter, ListPriceIsConvertedAndCachedForADay) {
    // The id differs in case from the event's model, and one price is a string while the other is
    // a number; both forms must be read.
    list(R"({"id":"OpenAI/GPT-4o","pricing":{"prompt":"0.000003","completion":0.000006}})");
    ASSERT_TRUE(stats::record_usage_event(openrouter_event()).ok());
    // The listed price is USD per token: 0.000003 × 1,000,000 × the default rate of 7.2 = 21.6 CNY
    // per million, and 0.000006 gives 43.2.
    EXPECT_EQ(last("prompt_price_per_million"), "21.6");
    EXPECT_EQ(last("completion_price_per_million"), "43.2");
    EXPECT_EQ(last("currency"), "CNY");
    EXPECT_EQ(last("prompt_cost"), "21.6");
    ASSERT_EQ(server.request_count(), 1u);
    auto req = server.requests()[0];
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), "vexalo-work/0.1");

    ASSERT_TRUE(stats::record_usage_event(openrouter_event()).ok());
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(last("prompt_price_per_million"), "21.6");
}

TEST_F(OpenRouter, CacheAgeDecidesBetweenCacheAndRefresh) {
    // The server's price converts to 7.2 and the seeded row's to 14.4, so the stored price shows
    // which source was used.
    list(R"({"id":"openai/gpt-4o","pricing":{"prompt":"0.000001","completion":"0.000001"}})");
    auto seed = [](int hours_ago) {
        auto when = std::chrono::system_clock::now() - std::chrono::hours(hours_ago);
        exec(
            "DELETE FROM openrouter_model_prices; INSERT INTO openrouter_model_prices VALUES "
            "('openai/gpt-4o', "
            "0.000002, 0.000002, '" +
            util::time_format::rfc3339_utc(when) + "')");
    };
    // The seed writes straight to the price table, so the store must exist before any event has
    // been recorded.
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    seed(23);
    ASSERT_TRUE(stats::record_usage_event(openrouter_event()).ok());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(last("prompt_price_per_million"), "14.4");

    // 23 hours counts as fresh and 25 as stale, which puts the limit around the one-day mark.
    seed(25);
    ASSERT_TRUE(stats::record_usage_event(openrouter_event()).ok());
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(last("prompt_price_per_million"), "7.2");

    // A failed refresh never falls back to the stale row.
    seed(25);
    // The refresh above renewed the cached price, so the stale row had to be seeded again before
    // the list starts to fail.
    list("", 500);
    auto priced = stats::resolve_event_price("openrouter", std::nullopt, "openai/gpt-4o", std::nullopt);
    ASSERT_TRUE(priced.ok());
    EXPECT_FALSE(priced->price.has_value());
}

TEST_F(OpenRouter, ErrorStatusIsAWarningAndTheEventIsUnpriced) {
    list("", 200);
    {
        std::lock_guard lock(mutex);
        answer = fakes::Response::text(std::string(300, 'z'), 404);
    }
    // No provider is given, so the host in the base URL is what marks this as OpenRouter, in
    // whatever letter case.
    auto priced = stats::resolve_event_price(std::nullopt, std::nullopt, "openai/gpt-4o",
                                             "https://OpenRouter.ai/api/v1");
    ASSERT_TRUE(priced.ok());
    EXPECT_FALSE(priced->price.has_value());
    ASSERT_TRUE(priced->warning.has_value());
    EXPECT_EQ(*priced->warning,
              "读取 OpenRouter 默认价格失败: OpenRouter 模型价格接口返回错误 (404 Not Found): " +
                  std::string(200, 'z'));
    ASSERT_TRUE(stats::record_usage_event(openrouter_event()).ok());
    EXPECT_EQ(last("quote(currency)"), "NULL");
}

TEST_F(OpenRouter, EntryWithoutBothPricesIsPassedOver) {
    // Three entries share one id. The first lacks a completion price and the second has a negative
    // prompt price, so the search must go on to the third rather than stop at the first matching
    // id.
    list(R"({"id":"openai/gpt-4o","pricing":{"prompt":"0.000001"}},)"
         R"({"id":"openai/gpt-4o","pricing":{"prompt":"-1","completion":"0"}},)"
         R"({"id":"openai/gpt-4o","pricing":{"prompt":"0.000002","completion":"0.000004"}})");
    auto p = stats::fetch_openrouter_pricing_from_api(" OPENAI/gpt-4o ");
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p->has_value());
    EXPECT_DOUBLE_EQ((*p)->prompt_per_token_usd, 0.000002);
    EXPECT_DOUBLE_EQ((*p)->completion_per_token_usd, 0.000004);

    // A model absent from the list is a success with an empty value, which keeps it apart from a
    // failed request.
    auto missing = stats::fetch_openrouter_pricing_from_api("other/model");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

TEST_F(OpenRouter, NoModelNoRequestAndAnUnreachableListIsAWarning) {
    list(R"({"id":"x","pricing":{"prompt":"1","completion":"1"}})");
    auto e = openrouter_event();
    e.model_id = "  ";
    ASSERT_TRUE(stats::record_usage_event(e).ok());
    EXPECT_EQ(server.request_count(), 0u);

    setenv("VEXALO_OPENROUTER_BASE_URL", ("http://127.0.0.1:" + std::to_string(fakes::closed_port())).c_str(),
           1);
    auto priced = stats::resolve_event_price("openrouter", std::nullopt, "x", std::nullopt);
    ASSERT_TRUE(priced.ok());
    ASSERT_TRUE(priced->warning.has_value());
    // rfind with start 0 tests for a prefix; the rest of the text comes from the failed connection
    // and may vary.
    EXPECT_EQ(priced->warning->rfind("读取 OpenRouter 默认价格失败: 请求 OpenRouter 模型价格失败: ", 0), 0u)
        << *priced->warning;
}

TEST(UsageEvents, ExchangeRateFromTheEnvironment) {
    // Unset, non-numeric, zero and negative rates fall back to 7.2, giving 3 × 7.2 = 21.6. " 7 "
    // is trimmed and gives 21.0, and 6.5 gives 19.5.
    struct Case {
        const char* value;
        double per_million;
    } cases[] = {{nullptr, 21.6}, {"abc", 21.6}, {"0", 21.6}, {"-3", 21.6}, {" 7 ", 21.0}, {"6.5", 19.5}};
    for (const Case& c : cases) {
        if (c.value) {
            setenv("VEXALO_OPENROUTER_USD_TO_CNY_RATE", c.value, 1);
        } else {
            unsetenv("VEXALO_OPENROUTER_USD_TO_CNY_RATE");
        }
        stats::Price p = stats::resolve_openrouter_pricing_values(0.000003, 0);
        EXPECT_DOUBLE_EQ(p.prompt_per_million, c.per_million) << (c.value ? c.value : "unset");
        EXPECT_EQ(p.currency, "CNY");
    }
}

TEST(PricingCommands, UpsertNormalisesAndKeepsCreatedAt) {
    app::Json req = {{"req",
                      {{"model_id", " GPT-4o "},
                       {"prompt_price_per_million", 3},
                       {"completion_price_per_million", 6},
                       {"currency", " cny "}}}};
    auto first = call("upsert_token_pricing_cmd", req);
    ASSERT_TRUE(first.ok()) << first.body;
    const app::Json& d = first.data();
    EXPECT_TRUE(d["provider_name"].is_null());
    EXPECT_TRUE(d["protocol"].is_null());
    EXPECT_EQ(d["model_id"], "gpt-4o");
    EXPECT_EQ(d["currency"], "CNY");
    EXPECT_TRUE(d["note"].is_null());
    // The data object starts at offset 18, right after the envelope's {"ok":true,"data": prefix.
    // Searching the raw body also fixes the key order, which parsed JSON may not show.
    EXPECT_EQ(first.body.find(R"({"provider_name":null,"protocol":null,"model_id":"gpt-4o")"), 18u)
        << first.body;

    // The second request has the same model and again no provider or protocol, so it must update
    // the first rule, even though SQL does not treat two NULLs as equal. A blank currency becomes
    // USD instead of keeping CNY, and a price of 0 is valid.
    req["req"]["currency"] = "  ";
    req["req"]["note"] = "  ";
    req["req"]["prompt_price_per_million"] = 0;
    auto second = call("upsert_token_pricing_cmd", req);
    ASSERT_TRUE(second.ok()) << second.body;
    EXPECT_EQ(second.data()["created_at"], d["created_at"]);
    // The two upserts run back to back, so updated_at needs finer resolution than a second for
    // this to hold.
    EXPECT_NE(second.data()["updated_at"], d["updated_at"]);
    EXPECT_EQ(second.data()["currency"], "USD");
    EXPECT_EQ(second.data()["prompt_price_per_million"], 0.0);
    EXPECT_EQ(scalar("SELECT count(*) FROM pricing_rules"), "1");
}

TEST(PricingCommands, InvalidRulesAreRefused) {
    auto bad_price =
        call("upsert_token_pricing_cmd",
             {{"req",
               {{"model_id", "m"}, {"prompt_price_per_million", -1}, {"completion_price_per_million", 1}}}});
    ASSERT_TRUE(bad_price.resolved);
    EXPECT_EQ(bad_price.error(), "prompt_price_per_million 必须是大于等于 0 的数字");
    auto bad_completion = call(
        "upsert_token_pricing_cmd",
        {{"req",
          {{"model_id", "m"}, {"prompt_price_per_million", 1}, {"completion_price_per_million", -0.5}}}});
    EXPECT_EQ(bad_completion.error(), "completion_price_per_million 必须是大于等于 0 的数字");
    auto blank_model =
        call("upsert_token_pricing_cmd",
             {{"req",
               {{"model_id", "  "}, {"prompt_price_per_million", 1}, {"completion_price_per_million", 1}}}});
    EXPECT_EQ(blank_model.error(), "model_id 不能为空");
    // A missing required key is the argument reader's rejection, not an envelope.
    auto missing =
        call("upsert_token_pricing_cmd", {{"req", {{"model_id", "m"}, {"prompt_price_per_million", 1}}}});
    EXPECT_FALSE(missing.resolved);
    EXPECT_NE(missing.body.find("completion_price_per_million"), std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM pricing_rules"), "0");
}

TEST(PricingCommands, ListOrdersAnyProviderFirstWithinAModel) {
    // Rules are added out of order so that the listing has to sort: by model, then the rule with
    // no provider, then providers by name. "*" stands for no provider.
    rule("b", 1, 1, "USD");
    rule("a", 1, 1, "USD", "zeta");
    rule("a", 1, 1, "USD");
    rule("a", 1, 1, "USD", "alpha", "openai");
    auto r = call("list_token_pricing_cmd");
    ASSERT_TRUE(r.ok());
    std::vector<std::string> order;
    for (const auto& item : r.data())
        order.push_back(item["model_id"].get<std::string>() + ":" +
                        (item["provider_name"].is_null() ? "*" : item["provider_name"].get<std::string>()));
    EXPECT_EQ(order, (std::vector<std::string>{"a:*", "a:alpha", "a:zeta", "b:*"}));
}
