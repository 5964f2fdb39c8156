#pragma once

#include "documents/KvXmlBinding.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct _xmlDoc;

// What every document shares: the result codes, reading a document object
// from UTF-16 text, from bytes or from a file, writing it as UTF-16 text or to
// a file, and the seal in the root's "SSD" child.
//
// No function here throws. Each reports a result code; the error text is
// filled when the caller passes a string for it.
namespace KvXml {

enum : long {
    KVXML_OK = 0,
    // The reader's second success code.
    KVXML_OK_ALT = 1010,
    KVXML_FILE_NOT_FOUND = 1,
    KVXML_CONVERSION_FAILED = 6,
    KVXML_BAD_ARGUMENT = 1000,
    KVXML_SAVE_FAILED = 1002,
    KVXML_GET_XML_FAILED = 1003,
    KVXML_LOAD_FILE_FAILED = 1004,
    KVXML_LOAD_BUFFER_FAILED = 1005,
    KVXML_EXCEPTION = 1009,
};

// The reader's and writer's own codes: a text that is not well-formed XML
// (or carries a DOCTYPE, which is never accepted) fails to load and gives
// 1004 or 1005 with libxml2's message in the error text; a well-formed text
// that breaks the rules of the declarations gives one of these.
enum : long {
    KVXML_ERR_ROOT = 9001,         // the root element has another name
    KVXML_ERR_VALUE = 9002,        // a value that is not of its type
    KVXML_ERR_DUPLICATE = 9003,    // an attribute or single child given twice
    KVXML_ERR_MISSING = 9004,      // a required attribute or child is absent
    KVXML_ERR_UNEXPECTED = 9005,   // an unknown or misplaced child element
    KVXML_ERR_TEXT = 9006,         // text where only elements may be
    KVXML_ERR_INVALID_CHAR = 9007, // a value that XML 1.0 cannot carry
    KVXML_ERR_WRITE = 9008,        // libxml2 could not build or write the tree
};

inline bool Succeeded(long code) {
    return code == KVXML_OK || code == KVXML_OK_ALT;
}

// True when text is valid UTF-8 made only of the characters XML 1.0 can
// carry; the writer refuses a value that is not (9007).
bool IsXmlText(std::string_view text);

// Appended to the error text before each repeated attempt to read a file.
inline constexpr const char* kReadRetrySeparator = "\n########## read retry ##########\n";
inline constexpr int kReadAttempts = 5;
inline constexpr int kReadRetryDelayMs = 10;

// Whether a read tries again when the file is not there: a file another
// process is about to write may appear, a file named afresh will not.
enum class MissingFile { Retry, Final };

// A loaded XML document.
class CDocument {
public:
    CDocument() = default;
    explicit CDocument(_xmlDoc* doc) : m_doc(doc) {}
    _xmlDoc* Get() const { return m_doc.get(); }
    explicit operator bool() const { return m_doc != nullptr; }

private:
    struct Free {
        void operator()(_xmlDoc* doc) const;
    };
    std::unique_ptr<_xmlDoc, Free> m_doc;
};

// The file helpers.
// path nullptr: 1000; a path that does not exist: 1; a document that cannot
// be read from it: 1004.
long CreateDocFromFile(const char* path, CDocument* outDoc, std::string* errorText);
// Bytes in the encoding their declaration or byte-order mark names (or the
// encoding given). data nullptr or outDoc nullptr: 1000; failure: 1005.
long CreateDocFromBuffer(const void* data, std::size_t size, CDocument* outDoc,
                         std::string* errorText, const char* encoding = nullptr);
// The UTF-8 text of a document, sealed first when seal is set. doc nullptr:
// 1000; failure: 1003.
long GetXml(CDocument* doc, bool seal, std::string* outText, std::string* errorText);
// Writes the text of GetXml to the file, replacing it in one step so that a
// reader never sees half a document. Failure: 1002.
long SaveFile(CDocument* doc, bool seal, const char* path, std::string* errorText);
// Writes text to the file the same way: whole, replacing it in one step.
// Failure: 1002.
long WriteWholeFile(const char* path, std::string_view text, std::string* errorText);

// The seal of a document: see ComputeSeal in KvXmlSeal.cpp for the hashed text
// and the digest's form. Empty when no digest could be computed.
std::string ComputeSeal(const CDocument& doc);
// Puts the seal into the root's "SSD" child, creating the child when absent.
bool Seal(CDocument& doc);
// True when the root's "SSD" child holds the document's seal.
bool CheckSeal(const CDocument& doc);

// Binds a loaded document to an element object through its declaration; the
// object must be freshly constructed.
long Load(const CDocument& doc, CElement& root, const ElementDecl& declaration,
          std::string* errorText);
// Builds a document from an element object.
long Build(const CElement& root, const ElementDecl& declaration, CDocument* outDoc,
           std::string* errorText);

// The untyped forms of the operations below; the templates fill in the class.
bool UnmarshalUtf16(CElement& root, const ElementDecl& declaration, const char16_t* xml, long* code,
                    std::string* errorText);
bool UnmarshalBytes(CElement& root, const ElementDecl& declaration, const void* data,
                    std::size_t size, long* code, std::string* errorText);
bool MarshalUtf16(const CElement& root, const ElementDecl& declaration, std::u16string& xml,
                  long* code, std::string* errorText);
bool MarshalUtf8(const CElement& root, const ElementDecl& declaration, std::string& xml, long* code,
                 std::string* errorText);
long ReadObjectFromFile(CElement& root, const ElementDecl& declaration, const char* path,
                        std::string* errorText, void (*reset)(CElement&), MissingFile missing);
long SaveObjectToFile(const CElement& root, const ElementDecl& declaration, const char* path,
                      std::string* errorText);

// Reads an object from UTF-16 text (NUL-terminated). The object is reset to
// its defaults first, whatever the outcome.
template <class T>
bool Unmarshal(T& object, const char16_t* xml, long* code = nullptr,
               std::string* errorText = nullptr) {
    if (xml != nullptr) {
        object = T();
    }
    return UnmarshalUtf16(object, T::Declaration(), xml, code, errorText);
}
template <class T>
bool Unmarshal(T& object, const std::u16string& xml, long* code = nullptr,
               std::string* errorText = nullptr) {
    return Unmarshal(object, xml.c_str(), code, errorText);
}

// Reads an object from bytes in any encoding the document declares.
template <class T>
bool UnmarshalFromBytes(T& object, const void* data, std::size_t size, long* code = nullptr,
                        std::string* errorText = nullptr) {
    if (data != nullptr) {
        object = T();
    }
    return UnmarshalBytes(object, T::Declaration(), data, size, code, errorText);
}

// Writes an object as UTF-16 text whose declaration names UTF-16.
template <class T>
bool Marshal(const T& object, std::u16string& xml, long* code = nullptr,
             std::string* errorText = nullptr) {
    return MarshalUtf16(object, T::Declaration(), xml, code, errorText);
}

// Writes an object as UTF-8 text (the form of the files).
template <class T>
bool MarshalToUtf8(const T& object, std::string& xml, long* code = nullptr,
                   std::string* errorText = nullptr) {
    return MarshalUtf8(object, T::Declaration(), xml, code, errorText);
}

// Reads an object from a file in up to five attempts, 10 ms apart; returns
// the last attempt's code. With MissingFile::Final a file that does not
// exist ends the read at the first attempt.
template <class T>
long ReadFromFile(T& object, const char* path, std::string* errorText = nullptr,
                  MissingFile missing = MissingFile::Retry) {
    return ReadObjectFromFile(
        object, T::Declaration(), path, errorText,
        [](CElement& element) { static_cast<T&>(element) = T(); }, missing);
}

template <class T>
long SaveToFile(const T& object, const char* path, std::string* errorText = nullptr) {
    return SaveObjectToFile(object, T::Declaration(), path, errorText);
}

} // namespace KvXml
