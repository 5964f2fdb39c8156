#pragma once

#include "documents/KvXml.h"
#include "platform/Utf.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace doctest {

inline std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(DOCUMENTS_FIXTURES) / name;
}

inline std::string Utf8(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

template <class T>
T ReadFixture(const std::string& name) {
    T object;
    std::string error;
    EXPECT_EQ(KvXml::ReadFromFile(object, Fixture(name).c_str(), &error), KvXml::KVXML_OK) << error;
    return object;
}

// Reads UTF-8 text (written here for readability) through the UTF-16 entry.
template <class T>
long Read(T& object, const std::string& utf8, std::string* error = nullptr) {
    long code = -1;
    KvXml::Unmarshal(object, platform::Utf8ToUtf16(utf8), &code, error);
    return code;
}

// Marshals the object and reads the text back into reread; returns the text
// as UTF-8.
template <class T>
std::string WriteAndReread(const T& object, T& reread) {
    std::u16string xml;
    long code = -1;
    std::string error;
    EXPECT_TRUE(KvXml::Marshal(object, xml, &code, &error)) << error;
    EXPECT_EQ(code, KvXml::KVXML_OK);
    EXPECT_TRUE(KvXml::Unmarshal(reread, xml, &code, &error)) << error;
    return Utf8(xml);
}

// The attribute names of the first element called name in the text, in the
// order in which they were written.
inline std::vector<std::string> AttributeOrder(const std::string& utf8Xml, const char* name) {
    std::vector<std::string> names;
    xmlDocPtr doc = xmlReadMemory(utf8Xml.data(), static_cast<int>(utf8Xml.size()), nullptr,
                                  "UTF-8", XML_PARSE_IGNORE_ENC | XML_PARSE_NONET);
    if (doc == nullptr) {
        ADD_FAILURE() << "not XML: " << utf8Xml;
        return names;
    }
    std::vector<xmlNode*> pending{xmlDocGetRootElement(doc)};
    while (!pending.empty()) {
        xmlNode* node = pending.back();
        pending.pop_back();
        if (node->type == XML_ELEMENT_NODE &&
            std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0) {
            for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
                names.emplace_back(reinterpret_cast<const char*>(a->name));
            }
            break;
        }
        std::vector<xmlNode*> children;
        for (xmlNode* child = node->children; child != nullptr; child = child->next) {
            children.push_back(child);
        }
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    xmlFreeDoc(doc);
    return names;
}

// A sealed document's SSD is the seal of what was written, not what was
// read; the tests compare everything else.
template <class T>
void ExpectEqualButSeal(const T& read, T reread) {
    EXPECT_TRUE(reread.m_strSSD.IsSet());
    EXPECT_EQ(reread.m_strSSD->size(), 40u);
    reread.m_strSSD = read.m_strSSD;
    EXPECT_TRUE(read == reread);
}

// For a document whose fixture leaves attributes out: those that are always
// written come back marked as set, so the object read back differs from the
// one read first in its markers only. Every value is in the written text, so
// equal texts mean equal values; and from then on objects and texts are
// stable.
template <class T>
void ExpectSameValuesAfterRoundTrip(const T& read) {
    std::string first;
    std::string second;
    ASSERT_TRUE(KvXml::MarshalToUtf8(read, first));
    T reread;
    ASSERT_TRUE(KvXml::UnmarshalFromBytes(reread, first.data(), first.size()));
    ASSERT_TRUE(KvXml::MarshalToUtf8(reread, second));
    EXPECT_EQ(first, second);
    T again;
    ASSERT_TRUE(KvXml::UnmarshalFromBytes(again, second.data(), second.size()));
    EXPECT_TRUE(reread == again);
}

} // namespace doctest
