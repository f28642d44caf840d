// The user's guide against the code: the README's tool table must name the
// catalogue, and its algorithm table what a connection offers, so that
// neither can drift when a tool or an algorithm changes; its settings-file
// lines and its handles resource must be what the code reads and answers.
#include "McpSshdSupport.hpp"
#include "client/SshClientContext.hpp"
#include "common/config/AdaptiveConfiguration.hpp"
#include "common/ssh/SecurityLevel.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "mcp/McpToolset.hpp"
#include "orvanta/ssh/TransportProtocolHelper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace mcp {
namespace {

using Lines = std::vector<std::string>;

Lines readme() {
    std::ifstream in(ZENTROPE_README);
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The number of "#" that open a heading line, 0 for any other line.
std::size_t headingLevel(const std::string& line) {
    const std::size_t hashes = line.find_first_not_of('#');
    return hashes != std::string::npos && hashes > 0 && line[hashes] == ' ' ? hashes : 0;
}

// The lines under the heading, up to the next heading of its level or above;
// lines inside code fences are never headings.
Lines section(const Lines& lines, const std::string& heading) {
    const auto start = std::find(lines.begin(), lines.end(), heading);
    if (start == lines.end()) return {};
    const std::size_t level = headingLevel(heading);
    Lines out;
    bool fenced = false;
    for (auto it = start + 1; it != lines.end(); ++it) {
        if (it->rfind("```", 0) == 0) fenced = !fenced;
        const std::size_t l = fenced ? 0 : headingLevel(*it);
        if (l > 0 && l <= level) break;
        out.push_back(*it);
    }
    return out;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The cells of a table row; empty for a line that is no row.
Lines cells(const std::string& line) {
    if (line.rfind("|", 0) != 0) return {};
    Lines out;
    std::size_t start = 1;
    for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        out.push_back(trimmed(line.substr(start, bar - start)));
    return out;
}

// The names in backticks, in their order.
Lines quotedNames(const std::string& text) {
    static const std::regex quoted("`([^`]+)`");
    Lines names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

Lines commaList(const std::string& list) {
    Lines names;
    std::size_t start = 0;
    for (std::size_t comma; start <= list.size(); start = comma + 1) {
        comma = std::min(list.find(',', start), list.size());
        if (comma > start) names.push_back(list.substr(start, comma - start));
    }
    return names;
}

TEST(ReadmeTest, ToolTableNamesEveryToolOfTheCatalogueOnce) {
    // The first column of the one table under the heading: a tool in
    // backticks, or a family's name in bold.
    static const std::regex tool("`([a-z0-9_]+)`");
    const Lines lines = readme();
    ASSERT_FALSE(lines.empty()) << "cannot read " << ZENTROPE_README;
    Lines listed;
    for (const auto& line : section(lines, "## Tools")) {
        const Lines row = cells(line);
        std::smatch match;
        if (!row.empty() && std::regex_match(row[0], match, tool)) listed.push_back(match[1]);
    }
    std::multiset<std::string> inReadme(listed.begin(), listed.end());
    std::set<std::string> inCatalogue;
    for (const auto& entry : McpToolset::catalogue()) inCatalogue.insert(entry.name);

    for (const auto& name : inCatalogue)
        EXPECT_EQ(inReadme.count(name), 1u) << name << " should stand in the README's tool table once";
    for (const auto& name : inReadme)
        EXPECT_TRUE(inCatalogue.contains(name)) << "the README's tool table names " << name
                                                << ", which the catalogue lacks";
}

TEST(ReadmeTest, AlgorithmTableListsWhatAConnectionOffersInItsOrder) {
    // Each row: the family, what is offered by default (most preferred first),
    // what is never offered.
    const Lines lines = readme();
    ASSERT_FALSE(lines.empty()) << "cannot read " << ZENTROPE_README;
    std::map<std::string, Lines> offeredByReadme, neverByReadme;
    for (const auto& line : section(lines, "## Supported algorithms")) {
        const Lines row = cells(line);
        if (row.size() < 3) continue;
        offeredByReadme[row[0]] = quotedNames(row[1]);
        neverByReadme[row[0]] = quotedNames(row[2]);
    }

    // The lists of a client's KEXINIT: key exchanges, host keys, then each
    // of ciphers, MACs and compressions in both directions.
    const auto context = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
    const Lines lists = orvanta::ssh::TransportProtocolHelper::localLists(*context);
    ASSERT_EQ(lists.size(), 8u);
    const struct {
        const char* family;
        std::vector<std::size_t> lists;
    } families[] = {
        {"Key exchange", {0}}, {"Host keys and user keys", {1}}, {"Ciphers", {2, 3}},
        {"MACs", {4, 5}},      {"Compression", {6, 7}},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.family);
        ASSERT_TRUE(offeredByReadme.contains(family.family)) << "no row for the family in the README";
        const Lines& readmeOffers = offeredByReadme[family.family];
        for (const std::size_t index : family.lists) {
            const Lines offered = commaList(lists[index]);
            EXPECT_EQ(readmeOffers, offered) << "the README's list, then the offered one";
            for (const auto& name : neverByReadme[family.family])
                EXPECT_EQ(std::count(offered.begin(), offered.end(), name), 0)
                    << name << " is offered, though the README says it never is";
        }
    }
}

} // namespace
} // namespace mcp

namespace mcp {
namespace {

// The settings table gives the defaults a fresh client context has, for the
// settings whose default a user most needs to know.
TEST(ReadmeTest, SettingsTableGivesTheContextsTimeOutDefaults) {
    const auto rows = section(readme(), "## Settings and environment");
    std::map<std::string, std::string> defaults;
    for (const auto& line : rows) {
        const auto row = cells(line);
        if (row.size() >= 2) defaults[row[0]] = row[1];
    }
    const auto context = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
    EXPECT_EQ(defaults["`zentrope.ReplyTimeout`"], "`" + std::to_string(context->getReplyTimeoutSeconds()) + "`");
    EXPECT_EQ(defaults["`zentrope.IdleConnectionTimeout`"],
              "`" + std::to_string(context->getIdleConnectionTimeoutSeconds()) + "`");
}

} // namespace
} // namespace mcp

namespace mcp {
namespace {

using Json = McpToolset::Json;

std::string joined(const Lines& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The second cell of the tool table's row for the tool.
std::string toolRow(const Lines& tools, const std::string& name) {
    for (const auto& line : tools) {
        const Lines row = cells(line);
        if (row.size() >= 2 && row[0] == "`" + name + "`") return row[1];
    }
    return "";
}

// The first ```json block of the lines, parsed; null when there is none.
Json jsonBlock(const Lines& lines) {
    const auto open = std::find(lines.begin(), lines.end(), "```json");
    if (open == lines.end()) return nullptr;
    const auto close = std::find(open + 1, lines.end(), "```");
    return Json::parse(joined(Lines(open + 1, close)), nullptr, false);
}

// An entry's member names with their JSON types, in their order.
Lines shapeOf(const Json& entry) {
    Lines shape;
    for (const auto& item : entry.items()) shape.push_back(item.key() + ":" + item.value().type_name());
    return shape;
}

Lines keysOf(const Json& object) {
    Lines keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// A line of the SSH settings file takes the name without the prefix, in any
// case, and wins over the process setting; one that keeps the prefix sets
// nothing. The lines the README gives as examples must stand in it.
TEST(ReadmeTest, SettingsFileLinesTakeTheNameWithoutThePrefix) {
    const std::string settingsText = joined(section(readme(), "## Settings and environment"));
    ASSERT_FALSE(settingsText.empty()) << "cannot read " << ZENTROPE_README;
    using orvanta::ssh::TransportProtocolHelper;
    constexpr auto WEAK = common::ssh::SecurityLevel::WEAK;
    const auto fresh = std::make_shared<client::SshClientContext>(nullptr, WEAK);
    const std::string defaultCiphers = TransportProtocolHelper::localLists(*fresh).at(2);
    const int32_t defaultReply = fresh->getReplyTimeoutSeconds();
    ASSERT_NE(defaultCiphers, "aes128-ctr");
    ASSERT_NE(defaultReply, 60);

    const struct {
        const char* line;
        bool inReadme;
        const char* cipherSetting; // zentrope.Ciphers, or none
        std::string ciphers;       // offered in both directions
        int32_t replyTimeout;
    } cases[] = {
        {"Ciphers aes128-ctr", true, nullptr, "aes128-ctr", defaultReply},
        {"ReplyTimeout 60", true, nullptr, defaultCiphers, 60},
        {"ciphers aes128-ctr", false, nullptr, "aes128-ctr", defaultReply},
        {"Ciphers aes128-ctr", false, "aes192-ctr", "aes128-ctr", defaultReply},
        {"zentrope.Ciphers aes128-ctr", true, nullptr, defaultCiphers, defaultReply},
    };
    testsupport::ScratchDirectory dir;
    int number = 0;
    for (const auto& c : cases) {
        const std::string over = c.cipherSetting ? std::string(" over zentrope.Ciphers=") + c.cipherSetting : "";
        SCOPED_TRACE(c.line + over);
        if (c.inReadme) {
            EXPECT_NE(settingsText.find("`" + std::string(c.line) + "`"), std::string::npos)
                << "the README's settings section should show the line";
        }
        // A file of its own for each row: a name's file is read once per process.
        const auto file = dir.path() / ("ssh-" + std::to_string(number++) + ".cfg");
        testsupport::writeFile(file, std::string(c.line) + "\n");
        testsupport::SettingsScope settings;
        settings.set(common::config::AdaptiveConfiguration::CONFIG_NAME_SETTING, file.string());
        if (c.cipherSetting) settings.set("zentrope.Ciphers", c.cipherSetting);
        else settings.remove("zentrope.Ciphers");
        const auto context = std::make_shared<client::SshClientContext>(nullptr, WEAK);
        const Lines lists = TransportProtocolHelper::localLists(*context);
        ASSERT_EQ(lists.size(), 8u);
        EXPECT_EQ(lists[2], c.ciphers);
        EXPECT_EQ(lists[3], c.ciphers);
        EXPECT_EQ(context->getReplyTimeoutSeconds(), c.replyTimeout);
    }
}

// The handles resource as the README shows it, against a live registry: a
// connection without credentials (which the README says is answered, not
// signed in) and a listener (whose answer the README says names bindPort).
TEST(ReadmeTest, HandlesResourceHasTheShapeTheReadmeShows) {
    if (!mcp_ssh_test::haveTestUser()) GTEST_SKIP() << "no user " << mcp_ssh_test::USER << " (scripts/install-deps)";
    const Lines tools = section(readme(), "## Tools");
    ASSERT_FALSE(tools.empty()) << "cannot read " << ZENTROPE_README;
    const Json shown = jsonBlock(tools);
    ASSERT_TRUE(shown.is_object()) << "no JSON block of the handles resource under the heading, or not JSON";
    EXPECT_NE(toolRow(tools, "ssh_connect").find("`\"authenticated\": false`"), std::string::npos);
    EXPECT_NE(toolRow(tools, "socket_listen_open").find("`bindPort`"), std::string::npos);

    mcp_ssh_test::PrivateSshd sshd;
    ASSERT_EQ(sshd.start(), "");
    McpToolset::setFlags(false, true);
    HandleRegistry registry;
    const struct Closer {
        HandleRegistry& registry;
        ~Closer() { registry.close(); }
    } closer{registry};
    TorvaneService service{TorvaneDeviceStore(std::filesystem::path("/nonexistent/torvane-mcp-test"))};

    const auto connected = McpToolset::sshConnect(
        Json{{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", mcp_ssh_test::USER},
             {"connectTimeoutMs", 20000}},
        registry, service);
    ASSERT_FALSE(connected.isError) << connected.content.dump();
    EXPECT_EQ(connected.structuredContent["authenticated"], false);
    const auto listening = McpToolset::socketListenOpen(Json{{"bindAddress", "127.0.0.1"}, {"bindPort", 0}}, registry);
    ASSERT_FALSE(listening.isError) << listening.content.dump();
    EXPECT_TRUE(listening.structuredContent.contains("bindPort")) << listening.structuredContent.dump();

    const Json actual = registry.snapshot();
    EXPECT_EQ(keysOf(shown), keysOf(actual)) << "the README's kinds, then the resource's";
    ASSERT_EQ(actual["ssh"].size(), 1u);
    ASSERT_EQ(actual["socketlistener"].size(), 1u);
    EXPECT_EQ(actual["ssh"][0]["authenticated"], false);
    // Every kind but ssh is described alike, so the listener's entry stands for them.
    for (const auto& [kind, entries] : shown.items()) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(entries.is_array());
        const Json& model = kind == "ssh" ? actual["ssh"][0] : actual["socketlistener"][0];
        for (const auto& entry : entries) {
            EXPECT_EQ(shapeOf(entry), shapeOf(model)) << entry.dump();
            EXPECT_EQ(entry.value("id", "").rfind(kind + "-", 0), 0u) << entry.dump();
        }
    }
}

} // namespace
} // namespace mcp
