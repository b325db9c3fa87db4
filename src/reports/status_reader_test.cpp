#include "reports/status_reader.h"

#include <gtest/gtest.h>

namespace brimvane {
namespace {

// What the report can see of a whole status object: its wanted members, a
// container as an empty one of its kind, the last adventure's two members.
brimvane::Json reportView(const brimvane::Json& status) {
    auto kindOnly = [](const brimvane::Json& v) {
        return v.is_object() ? brimvane::Json::object() : v.is_array() ? brimvane::Json::array() : v;
    };
    brimvane::Json view = brimvane::Json::object();
    for (const char* name : {"turnsthisrun", "daysthisrun", "rollover", "freedralph", "rawmuscle", "rawmysticality",
                             "rawmoxie", "lastadv"}) {
        auto it = status.find(name);
        if (it != status.end()) view[name] = kindOnly(*it);
    }
    auto lastadv = status.find("lastadv");
    if (lastadv != status.end() && lastadv->is_object())
        for (const char* name : {"name", "container"})
            if (auto it = lastadv->find(name); it != lastadv->end()) view["lastadv"][name] = kindOnly(*it);
    return view;
}

std::optional<brimvane::Json> wholeTreeReading(const std::string& text) {
    auto parsed = brimvane::parseJsonBytes(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto status = parsed->find("status");
    if (status == parsed->end() || !status->is_object()) return std::nullopt;
    return reportView(*status);
}

TEST(ReportStatusReader, SeesWhatTheWholeJsonTreeShowsOfTheWantedMembers) {
    const std::string texts[] = {
        R"({"status":{"turnsthisrun":41,"daysthisrun":"2","rawmuscle":5.5,"rawmysticality":null,"rawmoxie":-3,
            "lastadv":{"name":"The Pier","container":"Town","link":"x"},"effects":{"a":[1,2,{"turnsthisrun":9}]}},
            "inventory":{"1":2}})",
        R"({"status":{"turnsthisrun":1,"turnsthisrun":2,"lastadv":{"name":"a"},"lastadv":{"container":"b"}}})",
        R"({"status":{"turnsthisrun":1},"status":{"rollover":4}})",
        R"({"status":{"turnsthisrun":1},"status":[]})",
        R"({"status":{"lastadv":[{"name":"x"}],"rawmoxie":{"v":1},"freedralph":true,"rollover":18446744073709551615}})",
        R"({"status":{"lastadv":{"name":{"inner":"x"},"container":["y"]}}})",
        R"({"inner":{"status":{"turnsthisrun":1}}})",
        R"([{"status":{"turnsthisrun":1}}])",
        R"({"status":{"turnsthisrun":1}} trailing)",
        R"({"status":{"turnsthisrun":1)",
        "",
        "<html>maintenance</html>",
        "{\"status\":{\"lastadv\":{\"name\":\"Caf\xe9 \\u00e9 \\u20ac\",\"container\":\"T\"}}}",
        R"({"status":{"lastadv":{"name":"tab\tquote\"slash\/","container":"T"}}})",
    };
    for (const std::string& text : texts) {
        auto fast = reportStatusObject(text);
        auto whole = wholeTreeReading(text);
        ASSERT_EQ(fast.has_value(), whole.has_value()) << text;
        if (fast) {
            EXPECT_EQ(reportView(*fast), *whole) << text;
        }
    }
}

}  // namespace
}  // namespace brimvane
