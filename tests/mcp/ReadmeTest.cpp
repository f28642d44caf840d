// The user's guide against the code: the README's tool table must name the
// catalogue, and its algorithm table what a connection offers, so that
// neither can drift when a tool or an algorithm changes.
#include "client/SshClientContext.hpp"
#include "common/ssh/SecurityLevel.hpp"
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
