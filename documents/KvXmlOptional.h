#pragma once

#include <ostream>
#include <type_traits>
#include <utility>

namespace KvXml {

struct OptionalAccess;

// A member value together with its is-set marker.
//
// It always holds a value: the declared default until something assigns it.
// Assigning a value sets the marker, so no caller can give a member a value
// and forget the marker; an attribute written only when set then cannot be
// left out of the written document by mistake. The reader sets the marker for
// every attribute (or text child) the document gives, and Clear() takes it
// away again.
//
// Reading is through Get(), the arrow or the implicit conversion to the value;
// there is deliberately no way to change the value in place.
template <class T>
class TOptional {
public:
    using Value = T;

    TOptional() = default;

    TOptional& operator=(const T& value) {
        m_value = value;
        m_bSet = true;
        return *this;
    }
    TOptional& operator=(T&& value) {
        m_value = std::move(value);
        m_bSet = true;
        return *this;
    }

    bool IsSet() const { return m_bSet; }
    const T& Get() const { return m_value; }
    operator const T&() const { return m_value; }
    const T* operator->() const { return &m_value; }

    // Takes the marker away, so that an attribute written only when set is
    // left out again. The value stays: an attribute that is always written
    // is still written with it.
    void Clear() { m_bSet = false; }

    bool operator==(const TOptional&) const = default;
    friend bool operator==(const TOptional& left, const T& right) { return left.m_value == right; }
    friend std::ostream& operator<<(std::ostream& out, const TOptional& optional) {
        return out << optional.m_value << (optional.m_bSet ? "" : " (not set)");
    }

private:
    friend struct OptionalAccess;

    T m_value{};
    bool m_bSet = false;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<TOptional<T>> = true;

// The reader, the writer and the defaults reach the value and the marker
// separately through the declaration tables; nothing else should.
struct OptionalAccess {
    template <class T>
    static T& Value(TOptional<T>& optional) {
        return optional.m_value;
    }
    template <class T>
    static bool& Marker(TOptional<T>& optional) {
        return optional.m_bSet;
    }
};

} // namespace KvXml
