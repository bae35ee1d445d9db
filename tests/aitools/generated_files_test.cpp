// Connect then disconnect over many generated configuration files: whenever the edit
// is made on the text, the original bytes come back, and every result reads as the
// wanted document. The generator is seeded, so every run sees the same files.
#include <gtest/gtest.h>

#include <random>
#include <toml++/toml.h>

#include "aitools/json_config.h"
#include "aitools/toml_config.h"

namespace tq::aitools {
namespace {

// Command written into every connected entry; both tests expect to read it back after a connect.
const std::string exe = "/opt/tq/tessavel-quorvan";

// Builds reproducible JSON and TOML configuration texts. m_unit and m_break are reset by each
// json_file call, and m_keys only ever grows, so the sequence of calls decides every file a run
// sees.
class Generator {
public:
    explicit Generator(unsigned seed) : m_random(seed) {}

    // Gives a value from 0 to n - 1, so n must be at least 1 and pick needs a non-empty list.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))]; }

    // The bases carry non-ASCII text, a space and a quote, so keys need escaping. The suffix runs
    // from 0 to 49, so a key can repeat, and a repeat overwrites the earlier member in the objects
    // built below. No base plus suffix can spell mcpServers or tessavel.
    std::string key() { return pick<std::string>({"a", "name", "caf\u00e9", "with space", "q\"uote", "x1", "projects", "servers", "z"}) + std::to_string(below(50)); }

    // Six kinds at equal odds: an integer from -500 to 499, a multiple of 0.25 from 0.5 to 25.25,
    // a string that needs escapes or is empty, true, null, or an unsigned integer above 32 bits.
    Json scalar() {
        switch (below(6)) {
        case 0: return below(1000) - 500;
        case 1: return below(100) / 4.0 + 0.5;
        case 2: return pick<std::string>({"text", "tab\tand\nline", "\u00e9\u20ac\U0001F600", "", "back\\slash"});
        case 3: return true;
        case 4: return nullptr;
        default: return std::uint64_t(1) << 40;
        }
    }

    // Gives a scalar half the time, and always once depth reaches 0. Otherwise it gives an array
    // or object of 0 to 3 children one level shallower, so value(3) nests at most three containers
    // deep.
    Json value(int depth) {
        if (depth <= 0 || chance(50)) return scalar();
        if (chance(50)) {
            Json array = Json::array();
            for (int i = below(4); i > 0; --i) array.push_back(value(depth - 1));
            return array;
        }
        Json object = Json::object();
        for (int i = below(4); i > 0; --i) object[key()] = value(depth - 1);
        return object;
    }

    // Writes JSON in a layout chosen at random per container, as people and tools
    // leave them: one member per line, everything on one line, odd spacing.
    void write(std::string& out, const Json& v, const std::string& indent, bool multi_line) {
        // Scalars and empty containers are written whole; an empty object is spelled either way so
        // that both forms occur.
        if (!(v.is_object() || v.is_array()) || v.empty()) {
            out += v.is_object() ? (chance(50) ? "{}" : "{ }") : dump_json(v);
            return;
        }
        const bool object = v.is_object();
        out += object ? '{' : '[';
        bool first = true;
        const std::string inner = indent + m_unit;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // On one line a comma may have a space on either side; in multi-line output a plain
            // comma comes before each break.
            if (!first) out += multi_line ? "," : pick<std::string>({",", ", ", " ,"});
            first = false;
            if (multi_line) out += m_break + inner;
            if (object) out += dump_json(Json(it.key())) + pick<std::string>({": ", ":", " : "});
            // A child can break across lines only inside a multi-line parent, so a one-line
            // container never holds a line break.
            write(out, *it, inner, multi_line ? chance(60) : false);
        }
        if (multi_line) out += m_break + indent;
        out += object ? '}' : ']';
    }

    // edited_in_place is true when the server list was absent or multi-line; only then does the
    // JSON test require the original bytes back.
    struct JsonFile {
        std::string text;
        Json document;
        bool edited_in_place;
    };

    JsonFile json_file() {
        // Indent unit and line break are chosen once per file, so every line of one file shares
        // them.
        m_unit = pick<std::string>({"  ", "    ", "\t", " "});
        m_break = chance(25) ? "\r\n" : "\n";
        Json root = Json::object();
        for (int i = 1 + below(4); i > 0; --i) root[key()] = value(3);
        bool servers_multi_line = true;
        std::string servers_text;
        const bool with_servers = chance(70);
        Json servers = Json::object();
        if (with_servers) {
            for (int i = 1 + below(3); i > 0; --i) servers[key()] = Json{{"command", "/usr/bin/x"}, {"args", value(1)}};
            servers_multi_line = chance(75);
        }
        // Slot where mcpServers is written among the top-level members: 0 puts it first, and
        // root.size() puts it last, which is handled after the loop.
        const auto position = static_cast<std::size_t>(below(static_cast<int>(root.size()) + 1));
        std::string out = "{";
        std::size_t index = 0;
        bool first = true;
        // Each top-level member starts its own line at one indent unit, so the root is always
        // multi-line whatever its members use.
        auto member = [&](const std::string& name, const Json& v, bool multi_line) {
            if (!first) out += ",";
            first = false;
            out += m_break + m_unit + dump_json(Json(name)) + ": ";
            write(out, v, m_unit, multi_line);
        };
        // Filled in the same order as the text, so it is exactly what parsing the text should
        // give.
        Json document = Json::object();
        for (auto it = root.begin(); it != root.end(); ++it, ++index) {
            if (with_servers && index == position) {
                member("mcpServers", servers, servers_multi_line);
                document["mcpServers"] = servers;
            }
            member(it.key(), *it, chance(60));
            document[it.key()] = *it;
        }
        if (with_servers && position == root.size()) {
            member("mcpServers", servers, servers_multi_line);
            document["mcpServers"] = servers;
        }
        out += m_break + "}";
        // The final break is optional, so round trips are checked both with and without one.
        if (chance(70)) out += m_break;
        return {out, document, servers_multi_line};
    }

    // Keys are numbered so that no table repeats one.
    std::string toml_key() {
        // Pre-increment starts numbering at 1 and keeps counting across all files of a run, so no
        // table ever repeats a key.
        const std::string number = std::to_string(++m_keys);
        return chance(20) ? "\"quoted key " + number + "\"" : pick<std::string>({"model", "approval", "x", "sandbox"}) + number;
    }
    // Besides plain values, there is a multi-line array with a comment and a multi-line string
    // whose middle line looks like a table header. A header-like line inside a value must not be
    // taken as a table.
    std::string toml_value() {
        return pick<std::string>({"\"text\"", "'literal'", "42", "3.5", "true", "[1, 2]", "[\n  \"a\", # note\n  \"b\",\n]",
                                  "{ a = 1 }", "\"\"\"\nmulti\n[not_a_table]\n\"\"\"", "2024-01-02"});
    }
    // Two of the four picks are empty; the others add a trailing comment, one of which looks like
    // a server table header.
    std::string comment() { return pick<std::string>({"", "", "  # why", " #[mcp_servers.fake]"}); }

    std::string toml_file() {
        const std::string line_break = chance(25) ? "\r\n" : "\n";
        std::vector<std::string> lines;
        auto add = [&](std::string line) { lines.push_back(std::move(line)); };
        auto body = [&](int count) {
            for (int i = 0; i < count; ++i) {
                if (chance(20)) add("# comment " + std::to_string(i));
                add(toml_key() + pick<std::string>({" = ", "=", "  =  "}) + toml_value() + comment());
            }
        };
        if (chance(50)) add("# codex settings");
        body(below(3));
        // form sets how servers already appear. 0 gives none unless the 30% branch below adds
        // sub-tables, 1 gives a dotted key at the root, 2 gives an [mcp_servers] table with an
        // inline entry plus sub-tables, and 3 gives only sub-tables.
        const int form = below(4);
        if (form == 1) add("mcp_servers.root" + std::to_string(below(9)) + ".command = \"r\"");
        if (chance(50)) add("");
        auto table = [&](const std::string& header) {
            add(header + comment());
            body(below(3));
            if (chance(70)) add("");
        };
        if (chance(50)) table("[tui]");
        if (form == 2) {
            add("[mcp_servers]");
            add("inline_one = { command = \"i\", args = [\"x\"] }");
            if (chance(70)) add("");
        }
        if (form >= 2 || chance(30)) {
            // Adds from 0 to 2 sub-tables, named in falling order, s2 then s1.
            for (int i = below(3); i > 0; --i) table("[mcp_servers.s" + std::to_string(i) + "]");
        }
        // Tables after the server tables must come through a connect and disconnect untouched.
        if (chance(50)) table("[profiles.p]");
        if (chance(30)) table("[[hooks]]");
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            // Every line but the last always gets a break; the last gets one 80% of the time.
            if (i + 1 < lines.size() || chance(80)) out += line_break;
        }
        return out;
    }

private:
    std::mt19937 m_random;
    std::string m_unit;
    std::string m_break;
    int m_keys = 0;
};

// With a fixed seed the 400 files are the same on each run. Each must first be valid JSON, so that
// a failure points at the editor and not the generator.
TEST(GeneratedFiles, JsonConnectThenDisconnect) {
    Generator generate(20240611);
    const Json value = {{"type", "stdio"}, {"command", exe}, {"args", {"mcp"}}, {"env", Json::object()}};
    for (int round = 0; round < 400; ++round) {
        const auto file = generate.json_file();
        SCOPED_TRACE(file.text);
        ASSERT_TRUE(Json::accept(file.text));
        auto config = JsonConfig::read(file.text, "mcpServers");
        ASSERT_TRUE(config.has_value()) << config.error();
        auto connected = config->edited(Change::connect, value);
        ASSERT_TRUE(connected.has_value()) << connected.error();
        // Connect must add or replace only the tessavel entry, creating mcpServers when it is
        // absent; same_json ignores member order.
        Json wanted = file.document;
        wanted["mcpServers"]["tessavel"] = value;
        ASSERT_TRUE(same_json(Json::parse(*connected), wanted)) << *connected;

        auto reread = JsonConfig::read(*connected, "mcpServers");
        ASSERT_TRUE(reread.has_value());
        // Disconnect on the reread text must give back the original document, which drops
        // mcpServers again when connect created it.
        auto disconnected = reread->edited(Change::disconnect, value);
        ASSERT_TRUE(disconnected.has_value());
        ASSERT_TRUE(same_json(Json::parse(*disconnected), file.document)) << *disconnected;
        // Bytes must match only when the server list was absent or multi-line, since a one-line
        // list may come back laid out differently.
        if (file.edited_in_place) {
            ASSERT_EQ(*disconnected, file.text);
        }
    }
}

// Unlike the JSON test, every TOML round trip must restore the exact bytes, comments, line breaks
// and final break included.
TEST(GeneratedFiles, TomlConnectThenDisconnect) {
    Generator generate(77);
    for (int round = 0; round < 400; ++round) {
        const std::string text = generate.toml_file();
        SCOPED_TRACE(text);
        auto config = TomlConfig::read(text);
        ASSERT_TRUE(config.has_value()) << config.error();
        auto connected = config->edited(Change::connect, exe);
        ASSERT_TRUE(connected.has_value()) << connected.error();
        toml::table document = toml::parse(*connected);
        // The new entry must hold exactly two keys, command and args, with mcp as the first
        // argument.
        EXPECT_EQ(document["mcp_servers"]["tessavel"]["command"].value_or(std::string()), exe);
        EXPECT_EQ(document["mcp_servers"]["tessavel"]["args"][0].value_or(std::string()), "mcp");
        EXPECT_EQ(document["mcp_servers"]["tessavel"].as_table()->size(), 2u);

        auto reread = TomlConfig::read(*connected);
        ASSERT_TRUE(reread.has_value());
        auto disconnected = reread->edited(Change::disconnect, exe);
        ASSERT_TRUE(disconnected.has_value()) << disconnected.error();
        ASSERT_EQ(*disconnected, text);
    }
}

} // namespace
} // namespace tq::aitools
