#pragma once
// Something that happened on a connection, a forward or an SFTP channel: a
// code, a success flag and attributes by text key.
#include "common/events/EventObject.hpp"
#include "common/events/EventTrigger.hpp"

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace common::events {

// Filled by the firing thread before it fires, only read afterwards.
class Event : public EventObject {
public:
    Event(const void* source, uint32_t code, bool success) noexcept
        : EventObject(source), code_(code), success_(success) {}

    uint32_t getCode() const noexcept { return code_; }
    bool isSuccess() const noexcept { return success_; }

    // Replaces the value of a key already present. Text of any kind is stored
    // as std::string; a connection is given as a shared_ptr to it.
    template <class T>
    Event& addAttribute(std::string_view key, T&& value);

    // The value, or null when the key is absent.
    const std::any* getAttribute(std::string_view key) const;
    // The value when it is held as a T, else null.
    template <class T>
    const T* getAttributeAs(std::string_view key) const {
        return std::any_cast<T>(getAttribute(key));
    }
    // The trigger that the attribute holds, or null when it holds none (or
    // something that is no trigger).
    std::shared_ptr<EventTrigger> getEventTrigger(std::string_view key) const;

    // key=value pairs joined by single spaces; "null" for no value.
    std::string logAttributes() const;

    // Text forms of attribute values, for values of other types.
    static std::string timeText(std::chrono::system_clock::time_point time);
    static std::string typeName(const std::type_info& type);
    static std::string addressText(const void* address);

private:
    struct Attribute {
        std::any value;
        std::string (*text)(const std::any&);
        std::shared_ptr<EventTrigger> (*trigger)(const std::any&); // null: holds no trigger
    };

    template <class V>
    static std::string textOf(const V& value);

    uint32_t code_;
    bool success_;
    std::map<std::string, Attribute, std::less<>> attributes_;
};

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {
    using element = U;
};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

template <class T>
concept HasToString = requires(const T& v) {
    { v.toString() } -> std::convertible_to<std::string>;
};

template <class T>
concept Streamable = requires(std::ostream& out, const T& v) { out << v; };

template <class T>
using Stored = std::conditional_t<TextLike<T>, std::string, std::decay_t<T>>;

} // namespace detail

template <class V>
std::string Event::textOf(const V& value) {
    if constexpr (std::is_same_v<V, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<V, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
        return "null";
    } else if constexpr (std::is_integral_v<V>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<V, std::chrono::system_clock::time_point>) {
        return timeText(value);
    } else if constexpr (detail::IsSharedPtr<V>::value) {
        using U = typename detail::IsSharedPtr<V>::element;
        if (!value) return "null";
        if constexpr (detail::HasToString<U> || detail::Streamable<U> || detail::TextLike<U>)
            return textOf<detail::Stored<U>>(*value);
        else
            return typeName(typeid(*value)) + "@" + addressText(value.get());
    } else if constexpr (detail::HasToString<V>) {
        return value.toString();
    } else if constexpr (detail::Streamable<V>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return typeName(typeid(V)) + "@" + addressText(&value);
    }
}

template <class T>
Event& Event::addAttribute(std::string_view key, T&& value) {
    using V = detail::Stored<T>;
    Attribute attribute{std::any(V(std::forward<T>(value))),
                        [](const std::any& a) { return textOf<V>(*std::any_cast<V>(&a)); }, nullptr};
    if constexpr (detail::IsSharedPtr<V>::value) {
        if constexpr (std::is_convertible_v<typename detail::IsSharedPtr<V>::element*, EventTrigger*>)
            attribute.trigger = [](const std::any& a) {
                return std::shared_ptr<EventTrigger>(*std::any_cast<V>(&a));
            };
    }
    attributes_.insert_or_assign(std::string(key), std::move(attribute));
    return *this;
}

} // namespace common::events
