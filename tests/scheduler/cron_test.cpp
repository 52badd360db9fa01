// The cron dialect: what it accepts and refuses, and next fire times in a zone with daylight-saving
// changes, checked against the decided values and against an independent implementation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "scheduler/cron.hpp"
#include "scheduler/scheduler.hpp"
#include "support/test_env.hpp"
#include "util/time_format.hpp"

namespace cron = scheduler::cron;

namespace {

// TZ belongs to the whole process and outlasts the test, so a test whose expectations depend on
// local time calls this first. tzset makes the C library take up the new value, which functions
// such as localtime_r need not do by themselves.
void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// A local wall-clock time ("2025-03-29 09:00:00") that occurs once, as Unix seconds.
std::int64_t local(const std::string& text) {
    // strptime fills in just the fields its format names, so the others must start from zero.
    std::tm tm{};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
    // With -1, mktime works out from the zone whether summer time applies. The zero from the
    // initializer would claim standard time: 09:00 on a June day in Berlin would be taken as
    // 09:00+01:00, which is 10:00+02:00, an hour late.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// The text carries the UTC offset, which tells the two 02:00 instants of the autumn change apart:
// +02:00 comes first, +01:00 an hour later.
std::string local_text(std::int64_t t) {
    return util::time_format::rfc3339_local(t, 0);
}

// Takes five or six fields, since the expression is normalized before it is parsed. Returns at
// most count times in ascending order, and fewer when the search runs out, so an expression that
// cannot fire gives an empty list.
std::vector<std::string> next_fires(const std::string& expression, std::int64_t after, std::size_t count) {
    auto widened = scheduler::normalize_cron_expression(expression);
    EXPECT_TRUE(widened.ok()) << expression;
    // A failed normalization is already recorded above; the fallback avoids reading a value that
    // is not there.
    auto schedule = cron::parse(widened.ok() ? *widened : "");
    EXPECT_TRUE(schedule.ok()) << expression << ": " << (schedule.ok() ? "" : schedule.error());
    std::vector<std::string> out;
    // EXPECT_TRUE records a failure but does not leave the function, so a failed parse has to stop
    // here, before schedule is dereferenced.
    if (!schedule) return out;
    for (std::size_t i = 0; i < count; ++i) {
        auto next = cron::next_fire_after(*schedule, after);
        if (!next) break;
        out.push_back(local_text(*next));
        // The search looks strictly later than its argument, so feeding back the time just found
        // moves on to the following one instead of returning it again.
        after = *next;
    }
    return out;
}

// How a row relates to the two reference releases: FromFiveOnly rows differ from 5.x but agree
// with 4.9.0, and FromBoth rows differ from both. A row that differed from 4.9.0 alone could not
// be expressed.
enum class Differs { FromNone, FromFiveOnly, FromBoth };

struct FireCase {
    std::string expression;
    std::string base;  // local time
    // Consecutive fire times after base. The length also sets how many times are asked for, and an
    // empty list means that the expression has no fire time.
    std::vector<std::string> expected;
    // Rows where a pinned release of the independent implementation reads differently.
    Differs differs = Differs::FromNone;
};

// Shared by the table test and the reference test, so a changed row is checked against both
// implementations. On 2025-03-30 the Berlin clock jumps from 02:00 to 03:00, and on 2025-10-26 it
// goes from 03:00 back to 02:00. A fixed time inside the spring gap is expected at 03:00 instead
// of being dropped; a fixed time in the repeated autumn hour is expected once, at its first
// instant.
std::vector<FireCase> berlin_cases() {
    // "a/n" runs from a to the end of the field: 45/10 in the seconds gives 45 and 55, and 25/3 in
    // the days gives 25, 28 and 31, of which June lacks the 31st. In the weekday field the end is
    // 7, so 1/2 gives 1, 3, 5 and 7, and after Tuesday 2025-06-10 come Wednesday 11, Friday 13 and
    // Sunday 15. With "13 * 6" either day field is enough: Saturdays 5 and 12 July, then Sunday
    // 13.
    return {
        {"0 0 9 * * *", "2025-03-29 09:00:00", {"2025-03-30T09:00:00+02:00"}},
        {"0 0 * * * *", "2025-03-30 01:30:00", {"2025-03-30T03:00:00+02:00", "2025-03-30T04:00:00+02:00"}},
        {"0 */15 * * * *",
         "2025-03-30 01:40:00",
         {"2025-03-30T01:45:00+01:00", "2025-03-30T03:00:00+02:00", "2025-03-30T03:15:00+02:00"}},
        // Both releases keep the minute across the gap (03:30).
        {"0 30 2 * * *",
         "2025-03-29 12:00:00",
         {"2025-03-30T03:00:00+02:00", "2025-03-31T02:30:00+02:00"},
         Differs::FromBoth},
        {"0 0 * * * *",
         "2025-10-26 01:30:00",
         {"2025-10-26T02:00:00+02:00", "2025-10-26T02:00:00+01:00", "2025-10-26T03:00:00+01:00"}},
        {"0 30 2 * * *", "2025-10-25 12:00:00", {"2025-10-26T02:30:00+02:00", "2025-10-27T02:30:00+01:00"}},
        {"0 0 9 * * 1", "2025-10-20 12:00:00", {"2025-10-27T09:00:00+01:00"}},
        {"0 0 9 * * MON", "2025-10-20 12:00:00", {"2025-10-27T09:00:00+01:00"}},
        {"0 0 9 * * 0", "2025-10-20 12:00:00", {"2025-10-26T09:00:00+01:00"}},
        {"0 0 9 * * 7", "2025-10-20 12:00:00", {"2025-10-26T09:00:00+01:00"}},
        {"0 0 0 13 * 6",
         "2025-07-01 00:00:00",
         {"2025-07-05T00:00:00+02:00", "2025-07-12T00:00:00+02:00", "2025-07-13T00:00:00+02:00"}},
        {"0 0 0 29 2 *", "2025-03-01 00:00:00", {"2028-02-29T00:00:00+01:00"}},
        {"0 0 0 31 2 *", "2025-06-01 00:00:00", {}},
        {"0 0 9 * * *", "2025-06-10 08:59:30", {"2025-06-10T09:00:00+02:00"}},
        {"0 0 9 * * *", "2025-06-10 09:00:00", {"2025-06-11T09:00:00+02:00"}},
        {"30 8 * * *", "2025-06-10 08:00:00", {"2025-06-10T08:30:00+02:00", "2025-06-11T08:30:00+02:00"}},
        {"0 0 9 * JAN-MAR 1-5",
         "2025-03-28 12:00:00",
         {"2025-03-31T09:00:00+02:00", "2026-01-01T09:00:00+01:00"}},
        // Steps, "*/n", "a-b/n" and "a/n", in every field.
        {"*/20 * * * * *",
         "2025-06-10 08:00:05",
         {"2025-06-10T08:00:20+02:00", "2025-06-10T08:00:40+02:00", "2025-06-10T08:01:00+02:00"}},
        {"10-30/10 * * * * *",
         "2025-06-10 08:00:25",
         {"2025-06-10T08:00:30+02:00", "2025-06-10T08:01:10+02:00", "2025-06-10T08:01:20+02:00"}},
        {"45/10 * * * * *",
         "2025-06-10 08:00:50",
         {"2025-06-10T08:00:55+02:00", "2025-06-10T08:01:45+02:00"}},
        {"0 */20 * * * *",
         "2025-06-10 08:05:00",
         {"2025-06-10T08:20:00+02:00", "2025-06-10T08:40:00+02:00", "2025-06-10T09:00:00+02:00"}},
        {"0 10-30/10 9 * * *",
         "2025-06-10 09:15:00",
         {"2025-06-10T09:20:00+02:00", "2025-06-10T09:30:00+02:00", "2025-06-11T09:10:00+02:00"}},
        {"0 50/5 8 * * *",
         "2025-06-10 08:00:00",
         {"2025-06-10T08:50:00+02:00", "2025-06-10T08:55:00+02:00", "2025-06-11T08:50:00+02:00"}},
        {"0 0 */6 * * *",
         "2025-06-10 07:00:00",
         {"2025-06-10T12:00:00+02:00", "2025-06-10T18:00:00+02:00", "2025-06-11T00:00:00+02:00"}},
        {"0 0 9-17/4 * * *",
         "2025-06-10 10:00:00",
         {"2025-06-10T13:00:00+02:00", "2025-06-10T17:00:00+02:00", "2025-06-11T09:00:00+02:00"}},
        {"0 0 20/2 * * *",
         "2025-06-10 19:00:00",
         {"2025-06-10T20:00:00+02:00", "2025-06-10T22:00:00+02:00", "2025-06-11T20:00:00+02:00"}},
        {"0 9 */2 * *",
         "2025-06-10 12:00:00",
         {"2025-06-11T09:00:00+02:00", "2025-06-13T09:00:00+02:00", "2025-06-15T09:00:00+02:00"}},
        {"0 0 9 10-20/5 * *",
         "2025-06-10 12:00:00",
         {"2025-06-15T09:00:00+02:00", "2025-06-20T09:00:00+02:00", "2025-07-10T09:00:00+02:00"}},
        {"0 0 9 25/3 * *",
         "2025-06-26 00:00:00",
         {"2025-06-28T09:00:00+02:00", "2025-07-25T09:00:00+02:00", "2025-07-28T09:00:00+02:00",
          "2025-07-31T09:00:00+02:00"}},
        {"0 0 9 1 */4 *",
         "2025-02-01 12:00:00",
         {"2025-05-01T09:00:00+02:00", "2025-09-01T09:00:00+02:00", "2026-01-01T09:00:00+01:00"}},
        {"0 0 9 1 2-8/3 *",
         "2025-03-01 00:00:00",
         {"2025-05-01T09:00:00+02:00", "2025-08-01T09:00:00+02:00", "2026-02-01T09:00:00+01:00"}},
        {"0 0 9 1 10/2 *",
         "2025-06-01 00:00:00",
         {"2025-10-01T09:00:00+02:00", "2025-12-01T09:00:00+01:00", "2026-10-01T09:00:00+02:00"}},
        // 2025-06-10 is a Tuesday; "*/2" is Sunday, Tuesday, Thursday, Saturday.
        {"0 9 * * */2",
         "2025-06-10 12:00:00",
         {"2025-06-12T09:00:00+02:00", "2025-06-14T09:00:00+02:00", "2025-06-15T09:00:00+02:00"}},
        {"0 0 9 * * 1-5/2",
         "2025-06-10 12:00:00",
         {"2025-06-11T09:00:00+02:00", "2025-06-13T09:00:00+02:00", "2025-06-16T09:00:00+02:00"}},
        {"0 0 9 * * 1/2",
         "2025-06-10 12:00:00",
         {"2025-06-11T09:00:00+02:00", "2025-06-13T09:00:00+02:00", "2025-06-15T09:00:00+02:00"}},
        // Both day fields restricted by steps: the 1st, 11th, 21st, 31st or a Monday.
        {"0 0 */10 * 1",
         "2025-06-10 12:00:00",
         {"2025-06-11T00:00:00+02:00", "2025-06-16T00:00:00+02:00", "2025-06-21T00:00:00+02:00",
          "2025-06-23T00:00:00+02:00"}},
        // A day field whose set is the whole range leaves the other one alone to decide, as 4.x
        // reads it; 5.x counts only a literal "*" as unrestricted and fires every day here.
        {"0 0 9 */1 * 1",
         "2025-06-10 12:00:00",
         {"2025-06-16T09:00:00+02:00", "2025-06-23T09:00:00+02:00"},
         Differs::FromFiveOnly},
        {"0 0 9 1-31 * MON",
         "2025-06-10 12:00:00",
         {"2025-06-16T09:00:00+02:00", "2025-06-23T09:00:00+02:00"},
         Differs::FromFiveOnly},
        {"0 0 9 13 * */1",
         "2025-06-10 12:00:00",
         {"2025-06-13T09:00:00+02:00", "2025-07-13T09:00:00+02:00"},
         Differs::FromFiveOnly},
        // The repeated autumn hour: every hour, however written, fires at both instants; a stepped
        // hour only at the first.
        {"0 0 */1 * * *",
         "2025-10-26 01:30:00",
         {"2025-10-26T02:00:00+02:00", "2025-10-26T02:00:00+01:00", "2025-10-26T03:00:00+01:00"}},
        {"0 0 0-23 * * *",
         "2025-10-26 01:30:00",
         {"2025-10-26T02:00:00+02:00", "2025-10-26T02:00:00+01:00", "2025-10-26T03:00:00+01:00"}},
        {"0 0 */2 * * *", "2025-10-26 01:30:00", {"2025-10-26T02:00:00+02:00", "2025-10-26T04:00:00+01:00"}},
    };
}

}  // namespace

// Calls cron::parse directly, without the widening that next_fires applies. The rows here have six
// fields, so a refusal comes from what a field contains and not from the number of fields.
TEST(CronDialect, AcceptsTheListedFormsAndRefusesTheRest) {
    struct Case {
        std::string fields;
        bool ok;
    };
    // Names pass in any of the shown cases and also written out in full. Sunday may be 0 or 7.
    // Among the refused forms are a range that runs backwards (FRI-MON), a step of zero, a list
    // ending in a comma, and the marks ?, L, W and #.
    const Case cases[] = {
        {"0 0 9 * * MON", true},
        {"0 0 9 * * sun", true},
        {"0 0 9 * * 0", true},
        {"0 0 9 * * 7", true},
        {"0 0 9 * JAN-MAR 1-5", true},
        {"0 0 9 * * Monday", true},
        {"*/15 10-50/5 1,2,3 * * *", true},
        {"5/20 * * * * *", true},
        {"0 0 0 1 december *", true},
        {"61 * * * * *", false},
        {"0 0 9 * * 8", false},
        {"0 0 9 ? * 2", false},
        {"0 0 9 L * *", false},
        {"0 0 9 * * 1#2", false},
        {"0 0 9 15W * *", false},
        {"0 0 9 * * FRI-MON", false},
        {"*/0 * * * * *", false},
        {"0 0 24 * * *", false},
        {"0 0 9 0 * *", false},
        {"0 0 9 * 13 *", false},
        {"0 0 9 * * 1,", false},
        {"0 0 9 * * -1", false},
        {"0 0 9 * foo *", false},
        {"0 0 9 * * *x", false},
    };
    for (const Case& c : cases) {
        auto r = cron::parse(c.fields);
        // The error text exists only for a refused expression, so it is read only in that case.
        EXPECT_EQ(r.ok(), c.ok) << c.fields << (r.ok() ? "" : " → " + r.error());
    }
}

TEST(CronDialect, EitherDayFieldMatchesWhenBothAreRestricted) {
    // If an unrestricted day field took part in the either-or, it would match any day and both
    // expressions would fire on 2 July. Instead the first waits for the 13th, a Sunday, and the
    // second for Saturday the 5th. The row "0 0 0 13 * 6" in berlin_cases covers both fields being
    // restricted.
    use_zone("UTC");
    // The 13th or a Saturday; with only one restricted, that one alone.
    EXPECT_EQ(next_fires("0 0 0 13 * *", local("2025-07-01 00:00:00"), 1),
              std::vector<std::string>{"2025-07-13T00:00:00+00:00"});
    EXPECT_EQ(next_fires("0 0 0 * * 6", local("2025-07-01 00:00:00"), 1),
              std::vector<std::string>{"2025-07-05T00:00:00+00:00"});
}

TEST(CronNextFire, BerlinTableWithDaylightSavingChanges) {
    use_zone("Europe/Berlin");
    for (const FireCase& c : berlin_cases()) {
        // Asks for at least one time even when none is expected. With a count of zero the loop in
        // next_fires would not run, and the 31 February row would pass without any search.
        EXPECT_EQ(next_fires(c.expression, local(c.base), std::max<std::size_t>(c.expected.size(), 1)),
                  c.expected)
            << c.expression << " after " << c.base;
    }
}

TEST(CronNextFire, NeverMatchingExpressionEndsAtOnceAndFiveFieldsReadWithSecondZero) {
    use_zone("Europe/Berlin");
    auto never = scheduler::next_fire_time("0 0 0 31 2 *", local("2025-01-01 00:00:00"));
    ASSERT_TRUE(never.ok());
    // The result has two layers: ok means that the expression could be read, and the empty
    // optional inside means that it has no fire time. A caller has to check both.
    EXPECT_FALSE(never->has_value());
    // The bases lie before the day's fire time, in the last second of a year, and exactly on the
    // fire time on the day before a leap day.
    for (const char* base : {"2025-06-10 08:00:00", "2025-12-31 23:59:59", "2024-02-28 08:30:00"}) {
        auto five = scheduler::next_fire_time("30 8 * * *", local(base));
        auto six = scheduler::next_fire_time("0 30 8 * * *", local(base));
        // Both results are dereferenced below, so this has to end the test on failure rather than
        // just record it.
        ASSERT_TRUE(five.ok() && six.ok());
        EXPECT_EQ(*five, *six) << base;
    }
}

// The same rows through two pinned releases of the cron-parser package (5.x and 4.9.0), with
// weekday numbers and names passed as they are. Rows marked as differing keep the decided value; the
// release must still differ there, so a stale mark shows up.
TEST(CronNextFire, AgreesWithTheIndependentReference) {
    use_zone("Europe/Berlin");
    const std::vector<FireCase> cases = berlin_cases();
    app::Json rows = app::Json::array();
    for (const FireCase& c : cases) {
        // The script gets the base as Unix seconds, so it need not interpret local time itself.
        // The count has the same minimum of one as in the table test, so that rows without a fire
        // time are really searched.
        rows.push_back({{"cron", c.expression},
                        {"after", local(c.base)},
                        {"count", std::max<std::size_t>(c.expected.size(), 1)}});
    }
    std::filesystem::path dir = testing_rig::source_dir() / "tests" / "scheduler" / "reference";
    // package is both the directory name under node_modules and the argument given to the script.
    // differs turns a row's mark into what is expected of this release.
    struct Release {
        const char* package;
        bool (*differs)(Differs);
    };
    const Release releases[] = {
        {"cron-parser", [](Differs d) { return d != Differs::FromNone; }},
        {"cron-parser-v4", [](Differs d) { return d == Differs::FromBoth; }},
    };
    for (const Release& release : releases) {
        // The messages below name the expression but not the release, so the trace adds it.
        SCOPED_TRACE(release.package);
        ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / release.package))
            << "the reference package is missing: run scripts/install-deps.sh";
        // Runs inside dir, where the script and node_modules lie, and gives node the same zone as
        // this process. The rows go in as JSON on standard input.
        auto run = testing_rig::run_process(
            "cd '" + dir.string() + "' && TZ=Europe/Berlin node next_fires.mjs " + release.package,
            rows.dump());
        ASSERT_EQ(run.status, 0) << run.err;
        app::Json answers = app::Json::parse(run.out);
        // Answers are matched to rows by position, so the sizes must agree before indexing.
        ASSERT_EQ(answers.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::vector<std::string> theirs;
            for (const auto& t : answers[i]["times"]) theirs.push_back(local_text(t.get<std::int64_t>()));
            // A FromFiveOnly row must differ for cron-parser and agree for cron-parser-v4; a
            // FromBoth row must differ for both.
            if (release.differs(cases[i].differs)) {
                EXPECT_NE(theirs, cases[i].expected)
                    << "known difference no longer differs: " << cases[i].expression;
            } else {
                EXPECT_EQ(theirs, cases[i].expected) << cases[i].expression << " after " << cases[i].base;
            }
        }
    }
}
