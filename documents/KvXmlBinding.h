#pragma once

#include "documents/KvXmlOptional.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

// The declaration tables that bind every document class to its XML form.
//
// Each element class derives from KvXml::CElement and declares, in one static
// table, its attributes (name, type, default, required or optional, written
// always or only when set) and its children (name, kind, cardinality, in
// document order). The one reader (KvXmlReader.cpp) and the one writer
// (KvXmlWriter.cpp) walk these tables; no document class has reading or
// writing code of its own.
//
// The tables refer to the members through member pointers, so the value type
// of an attribute is taken from the member itself and cannot disagree with the
// table. A member that carries an is-set marker is a TOptional, which holds
// the marker next to the value; the table takes both from the one member.
namespace KvXml {

class CElement {
public:
    CElement() = default;
    CElement(const CElement&) = default;
    CElement(CElement&&) = default;
    CElement& operator=(const CElement&) = default;
    CElement& operator=(CElement&&) = default;
    virtual ~CElement() = default;
    bool operator==(const CElement&) const = default;
};

// An element the program does not interpret but writes back as it was read:
// its XML text, with the blank text between its elements left out (the
// writer indents it afresh), attributes and their order kept.
//
// A class derived from it may name the typed form of its content as
// `using Content = ...;`. The reader then checks the element against that
// form's declaration, as it checks every other element, before it keeps the
// text, and the writer checks the kept text the same way.
class CPassThrough : public CElement {
public:
    std::string m_strXml;
    bool operator==(const CPassThrough&) const = default;
};

enum class Type { Bool, UInt32, Int32, Int64, String };

template <class T>
constexpr Type TypeOf() {
    if constexpr (std::is_same_v<T, bool>) {
        return Type::Bool;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return Type::UInt32;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return Type::Int32;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return Type::Int64;
    } else {
        static_assert(std::is_same_v<T, std::string>, "unsupported attribute type");
        return Type::String;
    }
}

template <auto Member>
struct MemberOf;
template <class C, class T, T C::*Member>
struct MemberOf<Member> {
    using Class = C;
    using Value = T;
};

template <class T>
struct ValueOf {
    using Type = T;
};
template <class T>
struct ValueOf<TOptional<T>> {
    using Type = T;
};

// Type-erased access to one member of an element object: the value itself,
// inside its TOptional when it has one.
template <auto Member>
void* AccessValue(CElement& element) {
    using C = typename MemberOf<Member>::Class;
    auto& member = static_cast<C&>(element).*Member;
    if constexpr (kIsOptional<typename MemberOf<Member>::Value>) {
        return &OptionalAccess::Value(member);
    } else {
        return &member;
    }
}

using MarkerFn = bool* (*)(CElement&);

// The is-set marker of a TOptional member; nullptr for a plain member.
template <auto Member>
constexpr MarkerFn MarkerAccess() {
    if constexpr (kIsOptional<typename MemberOf<Member>::Value>) {
        return [](CElement& element) -> bool* {
            using C = typename MemberOf<Member>::Class;
            return &OptionalAccess::Marker(static_cast<C&>(element).*Member);
        };
    } else {
        return nullptr;
    }
}

// The presence flag of a child element object, or nullptr for none.
template <auto Flag>
constexpr MarkerFn FlagAccess() {
    if constexpr (std::is_same_v<decltype(Flag), std::nullptr_t>) {
        return nullptr;
    } else {
        static_assert(std::is_same_v<typename MemberOf<Flag>::Value, bool>);
        return [](CElement& element) -> bool* {
            return static_cast<bool*>(AccessValue<Flag>(element));
        };
    }
}

struct AttributeDecl {
    const char* name;
    Type type;
    // The default in its XML form; nullptr gives false, 0 or "".
    const char* defaultValue;
    bool required;
    // Written only when its is-set marker is set; otherwise always written.
    bool writeWhenSet;
    void* (*value)(CElement&);
    // The is-set marker of a TOptional member, or nullptr for a plain one.
    bool* (*marker)(CElement&);

    constexpr AttributeDecl Required() const {
        AttributeDecl copy = *this;
        copy.required = true;
        return copy;
    }
    // Only a TOptional member can be written only when set.
    constexpr AttributeDecl WhenSet() const {
        AttributeDecl copy = *this;
        copy.writeWhenSet = true;
        return copy;
    }
};

// An attribute bound to Member: a plain value, or a TOptional that carries
// its is-set marker.
template <auto Member>
constexpr AttributeDecl Attr(const char* name, const char* defaultValue = nullptr) {
    using T = typename ValueOf<typename MemberOf<Member>::Value>::Type;
    return {name,  TypeOf<T>(),          defaultValue,          false,
            false, &AccessValue<Member>, MarkerAccess<Member>()};
}

struct ElementDecl;

enum class ChildKind {
    Element,     // one element object with an optional presence flag
    List,        // a vector of element objects, in document order
    Text,        // an element whose text content is one typed value
    PassThrough, // an element kept as XML text (CPassThrough)
};

enum class Occurs {
    Optional,  // ?
    Required,  // exactly one
    Any,       // *
    OneOrMore, // +
};

struct ChildDecl {
    const char* name;
    ChildKind kind;
    Occurs occurs;
    // Element and List: the declaration of the child's class. PassThrough:
    // the declaration of its typed content, or nullptr.
    const ElementDecl& (*declaration)();
    // Element: the child object. Text: the typed value. PassThrough: the
    // CPassThrough object.
    void* (*value)(CElement&);
    // The presence flag, or nullptr.
    bool* (*present)(CElement&);
    // List access.
    CElement& (*append)(CElement&);
    std::size_t (*count)(const CElement&);
    const CElement& (*at)(const CElement&, std::size_t);
    // Text: the value's type.
    Type textType;
    // PassThrough with typed content: a new object of the content's class.
    std::unique_ptr<CElement> (*content)();

    constexpr ChildDecl Required() const {
        ChildDecl copy = *this;
        copy.occurs = occurs == Occurs::Any ? Occurs::OneOrMore : Occurs::Required;
        return copy;
    }
};

template <class T>
constexpr bool kHasContent = requires {
    typename T::Content;
};

// A child element held by value in Member, present when the flag is set.
template <auto Member, auto Present = nullptr>
constexpr ChildDecl Child(const char* name) {
    using T = typename MemberOf<Member>::Value;
    static_assert(std::is_base_of_v<CElement, T>);
    if constexpr (std::is_base_of_v<CPassThrough, T>) {
        const ElementDecl& (*declaration)() = nullptr;
        std::unique_ptr<CElement> (*content)() = nullptr;
        if constexpr (kHasContent<T>) {
            using Content = typename T::Content;
            static_assert(std::is_base_of_v<CElement, Content>);
            declaration = &Content::Declaration;
            content = []() -> std::unique_ptr<CElement> { return std::make_unique<Content>(); };
        }
        return {name,
                ChildKind::PassThrough,
                Occurs::Optional,
                declaration,
                &AccessValue<Member>,
                FlagAccess<Present>(),
                nullptr,
                nullptr,
                nullptr,
                Type::String,
                content};
    } else {
        return {name,
                ChildKind::Element,
                Occurs::Optional,
                &T::Declaration,
                &AccessValue<Member>,
                FlagAccess<Present>(),
                nullptr,
                nullptr,
                nullptr,
                Type::String,
                nullptr};
    }
}

// Any number of child elements kept in the vector Member.
template <auto Member>
constexpr ChildDecl List(const char* name) {
    using V = typename MemberOf<Member>::Value;
    using C = typename MemberOf<Member>::Class;
    using T = typename V::value_type;
    static_assert(std::is_same_v<V, std::vector<T>> && std::is_base_of_v<CElement, T>);
    return {name,
            ChildKind::List,
            Occurs::Any,
            &T::Declaration,
            nullptr,
            nullptr,
            [](CElement& element) -> CElement& {
                return (static_cast<C&>(element).*Member).emplace_back();
            },
            [](const CElement& element) -> std::size_t {
                return (static_cast<const C&>(element).*Member).size();
            },
            [](const CElement& element, std::size_t i) -> const CElement& {
                return (static_cast<const C&>(element).*Member)[i];
            },
            Type::String,
            nullptr};
}

// An element whose text content is the value of Member. A TOptional member
// makes the element optional, present when set; a plain member is for an
// element declared Required().
template <auto Member>
constexpr ChildDecl Text(const char* name) {
    using T = typename ValueOf<typename MemberOf<Member>::Value>::Type;
    return {name,
            ChildKind::Text,
            Occurs::Optional,
            nullptr,
            &AccessValue<Member>,
            MarkerAccess<Member>(),
            nullptr,
            nullptr,
            nullptr,
            TypeOf<T>(),
            nullptr};
}

struct ElementDecl {
    const char* name;
    std::span<const AttributeDecl> attributes;
    std::span<const ChildDecl> children;
    // The children may come in any order (each list keeps its own document
    // order); otherwise they must follow the order of the table.
    bool anyOrder = false;
    // The document carries the seal in its "SSD" child (root elements only).
    bool sealed = false;
};

// Sets every attribute of the element to its default and clears its markers.
// Every element class calls it from its constructor, so the defaults live in
// the table only.
void ApplyDefaults(CElement& element, const ElementDecl& declaration);

} // namespace KvXml
