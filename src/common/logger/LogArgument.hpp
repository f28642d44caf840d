/*
 * Erases the type of a log argument and later picks its text form. LogArgument stores the value's
 * address beside a function instantiated for its type; appendTo calls that function, which
 * restores the type and hands the value to appendValue. There a compile-time chain of type tests
 * chooses the form, recursing through enums, pointers and optionals, while the non-template
 * functions convert numbers, addresses and streamed values.
 */
#pragma once
// One value for a "{}" placeholder, held by reference and turned into text only
// when a line is actually written. Lives no longer than the log call.
#include "common/logger/LogLevel.hpp"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace common::logger {

namespace detail {

void appendSigned(std::string& out, long long value);
void appendUnsigned(std::string& out, unsigned long long value);
void appendFloating(std::string& out, double value);
void appendAddress(std::string& out, const void* address);
void appendStreamed(std::string& out, const void* value, void (*put)(std::ostream&, const void*));

template <class T>
struct IsSmartPointer : std::false_type {};
template <class U>
struct IsSmartPointer<std::shared_ptr<U>> : std::true_type {};
template <class U, class D>
struct IsSmartPointer<std::unique_ptr<U, D>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
concept CharType = std::same_as<T, char> || std::same_as<T, signed char> || std::same_as<T, unsigned char>;

template <class T>
concept HasToString = requires(const T& v) {
    { v.toString() } -> std::convertible_to<std::string>;
};

// std::filesystem::path and its kind, without pulling in <filesystem>.
template <class T>
concept PathLike = requires(const T& v) {
    v.native();
    { v.string() } -> std::convertible_to<std::string>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

// Depends on a type so that the assertion ending appendValue fails only for a type that gets that
// far, not for the template itself.
template <class>
inline constexpr bool unsupported = false;

// The text form of a value: "null" for a missing one (null pointer, empty
// optional, nullptr), "true"/"false" for bool, the level's name for a level.
template <class T>
void appendValue(std::string& out, const T& value) {
    using U = std::remove_cv_t<T>;
    // The order of the tests matters: bool and char are integral too, and would print as numbers
    // if the integral branches came first.
    if constexpr (std::is_same_v<U, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<U, char>) {
        out += value;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        out += "null";
    } else if constexpr (std::is_same_v<U, LogLevel>) {
        out += levelName(value);
    } else if constexpr (std::is_enum_v<U>) {
        // An enumerator of value 3 prints as 3, unless the underlying type is bool or char, whose
        // own branches then apply.
        appendValue(out, static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        appendSigned(out, value);
    } else if constexpr (std::is_integral_v<U>) {
        // A single uint8_t of 65 prints as 65, although an array of them prints as text.
        appendUnsigned(out, value);
    } else if constexpr (std::is_floating_point_v<U>) {
        // A float is widened first, so 0.1f prints as 0.10000000149011612.
        appendFloating(out, static_cast<double>(value));
    } else if constexpr (std::is_array_v<U>) {
        static_assert(CharType<std::remove_cv_t<std::remove_extent_t<U>>>, "only character arrays print as text");
        // Reads up to the first NUL and ignores the array's length, so the array must contain one.
        out += std::string_view(reinterpret_cast<const char*>(value));
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        if (value == nullptr) {
            out += "null";
        } else if constexpr (CharType<P>) {
            out += std::string_view(reinterpret_cast<const char*>(value));
        } else if constexpr (std::is_void_v<P> || std::is_function_v<P>) {
            appendAddress(out, reinterpret_cast<const void*>(value));
        } else {
            // Prints the pointee, not the address, so it must still be alive here; a pointer to a
            // pointer is followed at each level.
            appendValue(out, *value);
        }
    } else if constexpr (IsSmartPointer<U>::value) {
        if (value) appendValue(out, *value);
        else out += "null";
    } else if constexpr (IsOptional<U>::value) {
        if (value) appendValue(out, *value);
        else out += "null";
    } else if constexpr (PathLike<U>) {
        out += value.string(); // not its quoted stream form
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        out += std::string_view(value);
    } else if constexpr (HasToString<U>) {
        out += value.toString();
    } else if constexpr (Streamable<U>) {
        appendStreamed(out, &value, [](std::ostream& os, const void* v) { os << *static_cast<const U*>(v); });
    } else {
        static_assert(unsupported<U>, "no text form for this log argument type");
    }
}

} // namespace detail

class LogArgument {
public:
    // std::addressof finds the object even when its type overloads the & operator.
    template <class T>
    LogArgument(const T& value) noexcept // NOLINT: implicit on purpose, built from each argument
        : value_(static_cast<const void*>(std::addressof(value))), append_(&appendAs<T>) {}

    void appendTo(std::string& out) const { append_(out, value_); }

private:
    template <class T>
    static void appendAs(std::string& out, const void* value) {
        detail::appendValue(out, *static_cast<const T*>(value));
    }

    const void* value_;
    // Points to appendAs for the very type value_ was taken from; the cast back is valid only
    // while the two stay paired.
    void (*append_)(std::string&, const void*);
};

using LogArguments = std::span<const LogArgument>;

} // namespace common::logger
