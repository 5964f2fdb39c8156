#pragma once

// Helpers shared by the files that make up the document conventions: the
// error texts, the value conversions, the parser, and the small libxml2
// shorthands. Only the KvXml*.cpp files include this header.
#include "documents/KvXml.h"

#include <libxml/tree.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace KvXml::detail {

inline constexpr const char* kTextNullBuffer = "Bad argument; pXmlBuf is NULL.";
inline constexpr const char* kTextNullPath = "Bad argument; pFilePath is NULL.";
inline constexpr const char* kTextNullOutDoc = "Bad argument; ppOutXmlDoc is NULL.";
inline constexpr const char* kTextNullDoc = "Bad argument; pDoc is NULL.";
inline constexpr const char* kTextNoFile = "KvXmlImpl::CreateDoc: the file does not exist.";
inline constexpr const char* kTextLoadFile = "KvXmlImpl::CreateDoc--CreateXmlDocFromFile() failed";
inline constexpr const char* kTextLoadBuffer =
    "KvXmlImpl::CreateDoc--CreateXmlDocFromBuffer() failed";
inline constexpr const char* kTextGetXml = "KvXmlImpl::GetXml--GetXmlBufferFromDoc() failed";
inline constexpr const char* kTextSave = "KvXmlImpl::SaveFile--SaveXmlDocToFile() failed";
inline constexpr const char* kTextConversion =
    "MultiByteToWideChar failed to convert from UTF-8 to UTF-16; error = ";
inline constexpr const char* kTextReadException =
    "KvXmlImpl: reading the XML document raised an exception";
inline constexpr const char* kTextWriteException =
    "KvXmlImpl: writing the XML document raised an exception";

inline long Report(long code, std::string* errorText, const std::string& text) {
    if (errorText != nullptr) {
        *errorText = text;
    }
    return code;
}

inline bool Finish(long result, long* code) {
    if (code != nullptr) {
        *code = result;
    }
    return Succeeded(result);
}

inline const char* Name(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

inline const xmlChar* X(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

inline bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsBlank(const xmlChar* text) {
    if (text == nullptr) {
        return true;
    }
    for (; *text != 0; ++text) {
        if (!IsXmlSpace(static_cast<char>(*text))) {
            return false;
        }
    }
    return true;
}

// Values (KvXmlValues.cpp).
std::string_view Collapse(std::string_view text);
bool ParseValue(Type type, std::string_view text, void* out);
std::string FormatValue(Type type, const void* value);
const char* TypeName(Type type);
bool ToUtf16(std::string_view text, std::u16string& out);
bool ToUtf8(const char16_t* text, std::string& out);

// Parsing (KvXmlParse.cpp).
void InitLibrary();
xmlDocPtr Parse(const void* data, std::size_t size, const char* encoding, std::string& detail);

// Removes the white space between elements (the indentation) below node
// (KvXmlReader.cpp).
void StripBlanks(xmlNode* node);
// Reads node into a freshly constructed object through its declaration, with
// the reader's rules and codes (KvXmlReader.cpp).
long ReadInto(xmlNode* node, CElement& object, const ElementDecl& declaration,
              std::string* errorText);

} // namespace KvXml::detail
