/*
 * Pins the numbers and texts of EventCodes, so that a changed constant shows up as a failed test.
 * Two tests compare chosen constants with literals written out here; the other two walk the tables
 * from eventCodes() and attributeKeys() and check their size, the prefix of the names and that
 * nothing occurs twice. The tests share no state and can run in any order.
 */
#include "common/events/EventCodes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using common::events::EventCodes;

// The literals are repeated here on purpose: taking them from the header would compare a constant
// with itself. The codes do not form one run, as some start with 0xFF00 and others with 0x00FF, so
// a new one cannot be worked out from its neighbour.
TEST(EventCodesTest, FiredCodesHaveTheirValues) {
    const struct {
        const char* name;
        // Unsigned because codes such as 0xFF000001 (4278190081) lie above the largest signed
        // 32-bit value, 2147483647.
        uint32_t constant;
        uint32_t code;
    } FIRED[] = {
        {"EVENT_CONNECTED", EventCodes::EVENT_CONNECTED, 0xFF000001},
        {"EVENT_HOSTKEY_ACCEPTED", EventCodes::EVENT_HOSTKEY_ACCEPTED, 0xFF000004},
        {"EVENT_KEY_EXCHANGE_INIT", EventCodes::EVENT_KEY_EXCHANGE_INIT, 0xFF000005},
        {"EVENT_KEY_EXCHANGE_FAILURE", EventCodes::EVENT_KEY_EXCHANGE_FAILURE, 0xFF000006},
        {"EVENT_KEY_EXCHANGE_COMPLETE", EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 0xFF000007},
        {"EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT", EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT,
         0xFF000008},
        {"EVENT_NEGOTIATED_PROTOCOL", EventCodes::EVENT_NEGOTIATED_PROTOCOL, 0xFF00000A},
        {"EVENT_AUTHENTICATION_METHODS_RECEIVED", EventCodes::EVENT_AUTHENTICATION_METHODS_RECEIVED, 0xFF000012},
        {"EVENT_RECEIVED_DISCONNECT", EventCodes::EVENT_RECEIVED_DISCONNECT, 0xFF0000FE},
        {"EVENT_DISCONNECTED", EventCodes::EVENT_DISCONNECTED, 0xFF0000FF},
        {"EVENT_FORWARDING_LOCAL_STARTED", EventCodes::EVENT_FORWARDING_LOCAL_STARTED, 0x00FF0016},
        {"EVENT_FORWARDING_LOCAL_STOPPED", EventCodes::EVENT_FORWARDING_LOCAL_STOPPED, 0x00FF0018},
        {"EVENT_SFTP_FILE_CLOSED", EventCodes::EVENT_SFTP_FILE_CLOSED, 0x00FF0025},
        {"EVENT_SFTP_FILE_OPENED", EventCodes::EVENT_SFTP_FILE_OPENED, 0x00FF0026},
        {"EVENT_SFTP_DIRECTORY_DELETED", EventCodes::EVENT_SFTP_DIRECTORY_DELETED, 0xFF000053},
        {"EVENT_SFTP_FILE_RENAMED", EventCodes::EVENT_SFTP_FILE_RENAMED, 0xFF000054},
        {"EVENT_SFTP_FILE_DELETED", EventCodes::EVENT_SFTP_FILE_DELETED, 0xFF000055},
    };
    // EXPECT lets the loop go on, so one run reports all codes that differ, each with its name
    // from the trace.
    for (const auto& c : FIRED) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.constant, c.code);
    }
}

TEST(EventCodesTest, TableHoldsSixtySevenDistinctCodes) {
    const auto codes = EventCodes::eventCodes();
    // Adding or removing a table entry means changing this number too.
    EXPECT_EQ(codes.size(), 67u);
    std::set<uint32_t> values;
    // The views point at text owned elsewhere, which has to outlive this set.
    std::set<std::string_view> names;
    for (const auto& c : codes) {
        SCOPED_TRACE(std::string(c.name));
        // substr shortens its result when a name has fewer than six characters, so such a name
        // fails the comparison and does not throw.
        EXPECT_EQ(c.name.substr(0, 6), "EVENT_");
        // insert reports false when the value is already present, so the failure names the second
        // entry that uses it.
        EXPECT_TRUE(values.insert(c.code).second) << "value used twice";
        names.insert(c.name);
    }
    // Repeated names collapse in the set, so any duplicate makes it smaller than the table. Unlike
    // the check on values, this does not tell which name it was.
    EXPECT_EQ(names.size(), codes.size());
}

// These texts are compared in full because they cannot all be derived from the names:
// ATTRIBUTE_OPERATION_STARTED, for one, has the text "OP_STARTED".
TEST(EventCodesTest, CarriedAttributeKeysHaveTheirTexts) {
    const struct {
        std::string_view constant;
        const char* text;
    } CARRIED[] = {
        {EventCodes::ATTRIBUTE_CONNECTION, "CONNECTION"},
        {EventCodes::ATTRIBUTE_OPERATION_STARTED, "OP_STARTED"},
        {EventCodes::ATTRIBUTE_OPERATION_FINISHED, "OP_FINISHED"},
        {EventCodes::ATTRIBUTE_HOST_KEY, "HOST_KEY"},
        {EventCodes::ATTRIBUTE_HOST_PUBLIC_KEY, "HOST_PUBLIC_KEY"},
        {EventCodes::ATTRIBUTE_LOCAL_KEY_EXCHANGES, "LOCAL_KEY_EXCHANGES"},
        {EventCodes::ATTRIBUTE_REMOTE_KEY_EXCHANGES, "REMOTE_KEY_EXCHANGES"},
        {EventCodes::ATTRIBUTE_LOCAL_PUBLICKEYS, "LOCAL_PUBLICKEYS"},
        {EventCodes::ATTRIBUTE_REMOTE_PUBLICKEYS, "REMOTE_PUBLICKEYS"},
        {EventCodes::ATTRIBUTE_LOCAL_CIPHERS_CS, "LOCAL_CIPHERS_CS"},
        {EventCodes::ATTRIBUTE_REMOTE_CIPHERS_CS, "REMOTE_CIPHERS_CS"},
        {EventCodes::ATTRIBUTE_LOCAL_CIPHERS_SC, "LOCAL_CIPHERS_SC"},
        {EventCodes::ATTRIBUTE_REMOTE_CIPHERS_SC, "REMOTE_CIPHERS_SC"},
        {EventCodes::ATTRIBUTE_LOCAL_CS_MACS, "LOCAL_CS_MACS"},
        {EventCodes::ATTRIBUTE_REMOTE_CS_MACS, "REMOTE_CS_MACS"},
        {EventCodes::ATTRIBUTE_LOCAL_SC_MACS, "LOCAL_SC_MACS"},
        {EventCodes::ATTRIBUTE_REMOTE_SC_MACS, "REMOTE_SC_MACS"},
        {EventCodes::ATTRIBUTE_LOCAL_CS_COMPRESSIONS, "LOCAL_CS_COMPRESSIONS"},
        {EventCodes::ATTRIBUTE_REMOTE_CS_COMPRESSIONS, "REMOTE_CS_COMPRESSIONS"},
        {EventCodes::ATTRIBUTE_LOCAL_SC_COMPRESSIONS, "LOCAL_SC_COMPRESSIONS"},
        {EventCodes::ATTRIBUTE_REMOTE_SC_COMPRESSIONS, "REMOTE_SC_COMPRESSIONS"},
        {EventCodes::ATTRIBUTE_USING_KEY_EXCHANGE, "USING_KEY_EXCHANGE"},
        {EventCodes::ATTRIBUTE_USING_PUBLICKEY, "USING_PUBLICKEY"},
        {EventCodes::ATTRIBUTE_USING_CS_CIPHER, "USING_CS_CIPHER"},
        {EventCodes::ATTRIBUTE_USING_SC_CIPHER, "USING_SC_CIPHERC"},
        {EventCodes::ATTRIBUTE_USING_CS_MAC, "USING_CS_MAC"},
        {EventCodes::ATTRIBUTE_USING_SC_MAC, "USING_SC_MAC"},
        {EventCodes::ATTRIBUTE_USING_CS_COMPRESSION, "USING_CS_COMPRESSION"},
        {EventCodes::ATTRIBUTE_USING_SC_COMPRESSION, "USING_SC_COMPRESSION"},
        {EventCodes::ATTRIBUTE_LOCAL_COMPONENT_LIST, "LOCAL_COMPONENT_LIST"},
        {EventCodes::ATTRIBUTE_REMOTE_COMPONENT_LIST, "REMOTE_COMPONENT_LIST"},
        {EventCodes::ATTRIBUTE_AUTHENTICATION_METHODS, "AUTHENTICATION_METHODS"},
        {EventCodes::ATTRIBUTE_REASON, "REASON"},
        {EventCodes::ATTRIBUTE_FORWARDING_TUNNEL_HANDLE, "FORWARDING_TUNNEL_HANDLE"},
        {EventCodes::ATTRIBUTE_FORWARDING_TUNNEL_ENTRANCE, "FORWARDING_TUNNEL_ENTRANCE"},
        {EventCodes::ATTRIBUTE_FILE_NAME, "FILE_NAME"},
        {EventCodes::ATTRIBUTE_FILE_NEW_NAME, "FILE_NEW_NAME"},
        {EventCodes::ATTRIBUTE_DIRECTORY_PATH, "DIRECTORY_PATH"},
    };
    // Guards the list itself, since a row dropped by mistake would otherwise just go unchecked.
    EXPECT_EQ(std::size(CARRIED), 38u);
    for (const auto& c : CARRIED) {
        SCOPED_TRACE(c.text);
        // Compares the characters and not the addresses, as one side is a string_view.
        EXPECT_EQ(c.constant, c.text);
    }
}

// Every key is its constant's name without "ATTRIBUTE_", but for three.
TEST(EventCodesTest, TableHoldsSeventyOneDistinctAttributeKeys) {
    const auto keys = EventCodes::attributeKeys();
    EXPECT_EQ(keys.size(), 71u);
    // These three are left out of the name rule only; their exact texts are checked in
    // CarriedAttributeKeysHaveTheirTexts.
    const std::set<std::string_view> renamed = {"ATTRIBUTE_OPERATION_STARTED", "ATTRIBUTE_OPERATION_FINISHED",
                                                "ATTRIBUTE_USING_SC_CIPHER"};
    std::set<std::string_view> texts;
    for (const auto& k : keys) {
        SCOPED_TRACE(std::string(k.name));
        // ASSERT, not EXPECT, because substr(10) below throws std::out_of_range for a name shorter
        // than ten characters. A wrong prefix therefore ends the test here.
        ASSERT_EQ(k.name.substr(0, 10), "ATTRIBUTE_");
        if (!renamed.count(k.name)) {
            // For example, ATTRIBUTE_HOST_KEY must have the key "HOST_KEY".
            EXPECT_EQ(k.key, k.name.substr(10));
        }
        // The three exceptions take part here too, so none of them may share its text with another
        // key.
        EXPECT_TRUE(texts.insert(k.key).second) << "key used twice";
    }
}

} // namespace
