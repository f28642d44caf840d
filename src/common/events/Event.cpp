/*
 * Looks up, logs and formats the attributes of an event. Each value is stored with function
 * pointers chosen while its type was still known, so the code here can print a type-erased value
 * or take its trigger without knowing what it holds. The static helpers give text for times and
 * for types that have no text form of their own.
 */
#include "common/events/Event.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace common::events {

// The pointer leads into the event's own map: it dies with the event, and adding the same key
// again changes the value behind it.
const std::any* Event::getAttribute(std::string_view key) const {
    auto it = attributes_.find(key);
    return it == attributes_.end() ? nullptr : &it->second.value;
}

std::shared_ptr<EventTrigger> Event::getEventTrigger(std::string_view key) const {
    auto it = attributes_.find(key);
    if (it == attributes_.end() || !it->second.trigger) return nullptr;
    return it->second.trigger(it->second.value);
}

std::string Event::logAttributes() const {
    std::string text;
    for (const auto& [key, attribute] : attributes_) {
        if (!text.empty()) text += ' ';
        text += key;
        text += '=';
        text += attribute.text(attribute.value);
    }
    return text;
}

std::string Event::timeText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    // Integer division rounds toward zero, so a fraction before 1970 needs one second less: -1500
    // ms gives -1 - 1 = -2 s here and 500 ms below, together -1.5 s.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const int millis = static_cast<int>((ms % 1000 + 1000) % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96]; // room for any int in every field
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

std::string Event::typeName(const std::type_info& type) {
    int status = 0;
    // The demangled name comes from malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string Event::addressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

} // namespace common::events
