/*
 * Checks reportStatusObject against a slower reading of the same text that builds the full JSON
 * tree first. For each sample text, wholeTreeReading parses everything and hands the status object
 * to reportView, which cuts it down by the report's rules. The two readings must agree on whether
 * there is a result and then on its value. The member lists are written out again here, so a
 * member added to the reader must be added to reportView too.
 */
#include "reports/status_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace brimvane {
namespace {

// What the report keeps of a whole status object, in the object's order: its
// wanted members, a container as an empty one of its kind, the last
// adventure's two members.
brimvane::Json reportView(const brimvane::Json& status) {
    // Scalars, null included, pass through unchanged, while {"v":1} becomes {} and ["y"] becomes
    // [].
    auto kindOnly = [](const brimvane::Json& v) {
        return v.is_object() ? brimvane::Json::object() : v.is_array() ? brimvane::Json::array() : v;
    };
    // A wanted name missing from the object stays missing and is not filled with null:
    // {"turnsthisrun":41,"link":"x"} gives {"turnsthisrun":41}.
    auto keep = [&](const brimvane::Json& object, std::initializer_list<std::string_view> names) {
        brimvane::Json kept = brimvane::Json::object();
        for (const auto& [name, value] : object.items())
            if (std::find(names.begin(), names.end(), name) != names.end()) kept[name] = kindOnly(value);
        return kept;
    };
    brimvane::Json view = keep(status, {"turnsthisrun", "daysthisrun", "rollover", "freedralph", "rawmuscle",
                                        "rawmysticality", "rawmoxie", "lastadv"});
    // The pass above has already emptied an object lastadv to {}, so its two members are put back
    // from the full status. A lastadv that is an array keeps the [] it got there.
    auto lastadv = status.find("lastadv");
    if (lastadv != status.end() && lastadv->is_object()) view["lastadv"] = keep(*lastadv, {"name", "container"});
    return view;
}

// Gives nothing for text that does not parse, a root that is no object, and a status that is
// missing or no object.
std::optional<brimvane::Json> wholeTreeReading(const std::string& text) {
    auto parsed = brimvane::parseJsonBytes(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto status = parsed->find("status");
    if (status == parsed->end() || !status->is_object()) return std::nullopt;
    return reportView(*status);
}

TEST(ReportStatusReader, KeepsOnlyWhatTheWholeJsonTreeShowsOfTheWantedMembers) {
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
        // Escapes and bytes of 0x80 and above, with members the report does not read.
        "{\"status\":{\"pwd\":\"s\\u00e9cret\",\"turnsthisrun\":3,\"effects\":{\"Caf\xe9\":[1,{\"rawmoxie\":2}]},"
        "\"lastadv\":{\"name\":\"Caf\xe9\",\"container\":\"T\",\"link\":\"adventure.php\"}},\"inventory\":{\"1\":2}}",
        R"({"st\u0061tus":{"turnsth\u0069srun":4,"\u006castadv":{"n\u0061me":"N","container":"C","x":{}},"p\u0077d":"x"}})",
        R"({"status":{"rawmuscle":1,"raw\u006duscle":2,"lastadv":{"name":"a","\u006eame":"b"}}})",
        "{\"status\":{\"rawmuscle\":{\"deep\":{\"\xff\":1}},\"lastadv\":{\"name\":{\"a\":\"\xe9\"},\"container\":[\"\\u00e9\"]}}}",
        "{\"status\":{\"\xe9\":1,\"\\u00e9\":2,\"rollover\":\"\\u0033\",\"lastadv\":{\"name\":\"\\u20ac\",\"container\":\"\xe9\"}}}",
        "{\"status\":{\"lastadv\":{\"name\":\"\\ud800\",\"container\":\"C\"}}}",
        // Nesting beyond what the JSON reader takes, with and without high bytes.
        R"({"status":{"turnsthisrun":1,"deep":)" + std::string(300, '[') + std::string(300, ']') + "}}",
        "{\"status\":{\"turnsthisrun\":1,\"deep\xe9\":" + std::string(300, '[') + std::string(300, ']') + "}}",
    };
    for (const std::string& text : texts) {
        auto fast = reportStatusObject(text);
        auto whole = wholeTreeReading(text);
        // Must stop the test on a mismatch, because *whole below is read after checking fast
        // alone.
        ASSERT_EQ(fast.has_value(), whole.has_value()) << text;
        // Shown with the byte-safe writer: the texts hold bytes that are not UTF-8.
        if (fast) {
            EXPECT_TRUE(*fast == *whole) << text << "\n gives " << brimvane::dumpJsonBytes(*fast) << "\n rather than "
                                         << brimvane::dumpJsonBytes(*whole);
        }
    }
}

}  // namespace
}  // namespace brimvane
