/*
 * Expands the lists of event codes and attribute keys into constant tables that pair each name
 * with its value.
 */
#include "common/events/EventCodes.hpp"

namespace common::events {
namespace {

#define ZENTROPE_EVENT_CODE_ENTRY(name, value) EventCodes::NamedCode{#name, EventCodes::name},
constexpr EventCodes::NamedCode CODES[] = {ZENTROPE_EVENT_CODES(ZENTROPE_EVENT_CODE_ENTRY)};
#undef ZENTROPE_EVENT_CODE_ENTRY

// The text argument goes unused: the value is read from the constant itself, so table and constant
// cannot differ.
#define ZENTROPE_EVENT_ATTRIBUTE_ENTRY(name, text) EventCodes::NamedAttribute{#name, EventCodes::name},
constexpr EventCodes::NamedAttribute ATTRIBUTES[] = {ZENTROPE_EVENT_ATTRIBUTES(ZENTROPE_EVENT_ATTRIBUTE_ENTRY)};
#undef ZENTROPE_EVENT_ATTRIBUTE_ENTRY

} // namespace

std::span<const EventCodes::NamedCode> EventCodes::eventCodes() noexcept { return CODES; }

std::span<const EventCodes::NamedAttribute> EventCodes::attributeKeys() noexcept { return ATTRIBUTES; }

} // namespace common::events
