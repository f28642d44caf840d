/*
 * Checks the event object: its source, code and success flag, and the keyed attributes that can be
 * added in a chain, read back by type and written out as log text. The cases build an event, add
 * values and compare what the getters or logAttributes return. Two tests reach further: one joins
 * the event's text with the service's name for its code, the other picks a connection out of the
 * attributes as the trigger.
 */
#include "common/events/Event.hpp"

#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "ssh/TaskTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using common::events::Event;
using common::events::EventCodes;

// Offers toString and no stream operator, so the expected "named" can come only from that method.
struct Named {
    std::string toString() const { return "named"; }
};

TEST(EventTest, KeepsSourceCodeAndSuccess) {
    int source = 0;
    const Event e(&source, EventCodes::EVENT_CONNECTED, true);
    EXPECT_EQ(e.getSource(), &source);
    EXPECT_EQ(e.getCode(), 0xFF000001u);
    EXPECT_TRUE(e.isSuccess());
    EXPECT_EQ(e.logAttributes(), "");
}

// The second FILE_NAME overwrites the first instead of adding an entry, so the log text has two
// pairs and no /tmp/a.
TEST(EventTest, AttributesChainAndANewValueReplacesTheOld) {
    Event e(nullptr, EventCodes::EVENT_SFTP_FILE_RENAMED, true);
    e.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, "/tmp/a")
        .addAttribute(EventCodes::ATTRIBUTE_FILE_NEW_NAME, std::string("/tmp/b"))
        .addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, "/tmp/c");
    // Asserted first because the next line dereferences the pointer, which is null when the key is
    // absent or the value has another type. The value was given as a literal, yet it reads back as
    // std::string.
    ASSERT_NE(e.getAttributeAs<std::string>("FILE_NAME"), nullptr);
    EXPECT_EQ(*e.getAttributeAs<std::string>("FILE_NAME"), "/tmp/c");
    EXPECT_EQ(*e.getAttributeAs<std::string>("FILE_NEW_NAME"), "/tmp/b");
    EXPECT_EQ(e.getAttribute("DIRECTORY_PATH"), nullptr);
    EXPECT_EQ(e.getAttributeAs<int>("FILE_NAME"), nullptr); // held as text
    EXPECT_EQ(e.logAttributes(), "FILE_NAME=/tmp/c FILE_NEW_NAME=/tmp/b");
}

// Shared pointers are written as the value they point to, and an empty one as null, just like
// nullptr itself. The time is in UTC with milliseconds: 1700000000123 ms after the epoch is
// 22:13:20 on 14 November 2023, plus .123.
TEST(EventTest, LogsEachValueInItsTextForm) {
    using namespace std::chrono;
    const struct {
        const char* name;
        std::function<void(Event&)> add;
        const char* text;
    } CASES[] = {
        {"Text", [](Event& e) { e.addAttribute("K", std::string_view("v")); }, "K=v"},
        {"Integer", [](Event& e) { e.addAttribute("K", 42); }, "K=42"},
        {"Negative", [](Event& e) { e.addAttribute("K", int64_t{-7}); }, "K=-7"},
        {"Flag", [](Event& e) { e.addAttribute("K", false); }, "K=false"},
        {"NoValue", [](Event& e) { e.addAttribute("K", nullptr); }, "K=null"},
        {"EmptyPointer", [](Event& e) { e.addAttribute("K", std::shared_ptr<Named>()); }, "K=null"},
        {"PointerToText", [](Event& e) { e.addAttribute("K", std::make_shared<std::string>("t")); }, "K=t"},
        {"ToString", [](Event& e) { e.addAttribute("K", Named{}); }, "K=named"},
        {"PointerToToString", [](Event& e) { e.addAttribute("K", std::make_shared<Named>()); }, "K=named"},
        {"Time",
         [](Event& e) { e.addAttribute("K", system_clock::time_point(milliseconds(1700000000123))); },
         "K=2023-11-14T22:13:20.123Z"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        Event e(nullptr, EventCodes::EVENT_CONNECTED, true);
        c.add(e);
        EXPECT_EQ(e.logAttributes(), c.text);
    }
}

// What the service's DEBUG line is made of.
TEST(EventTest, DeletedFileEventNamesItselfAndItsFile) {
    Event e(nullptr, EventCodes::EVENT_SFTP_FILE_DELETED, true);
    e.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, "/tmp/a");
    common::events::EventServiceImplementation service;
    EXPECT_EQ("Firing " + service.getEventName(e.getCode()) + " success=" + (e.isSuccess() ? "true" : "false") + " " +
                  e.logAttributes(),
              "Firing EVENT_SFTP_FILE_DELETED success=true FILE_NAME=/tmp/a");
}

TEST(EventTest, TextFormNamesTheTypeAndTheSource) {
    // The source is only printed as an address and never dereferenced, so a made-up value will do.
    const Event e(reinterpret_cast<const void*>(0x1234), EventCodes::EVENT_CONNECTED, true);
    EXPECT_EQ(e.toString(), "common::events::Event[source=0x1234]");
}

// A key whose value is text, like REASON, gives null just as an absent key does, so callers have
// to check the result before using it.
TEST(EventTest, OnlyAConnectionAttributeYieldsATrigger) {
    orvanta::ssh::ConnectionManager manager("test");
    auto connection = std::make_shared<test_support::FakeConnection>(manager);
    Event e(nullptr, EventCodes::EVENT_CONNECTED, true);
    e.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection).addAttribute(EventCodes::ATTRIBUTE_REASON, "r");
    EXPECT_EQ(e.getEventTrigger("CONNECTION").get(), connection.get());
    EXPECT_EQ(e.getEventTrigger("REASON"), nullptr);
    EXPECT_EQ(e.getEventTrigger("ABSENT"), nullptr);
}

} // namespace
