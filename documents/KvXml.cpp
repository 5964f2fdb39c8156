#include "documents/KvXmlDetail.h"

#include <cerrno>
#include <exception>

namespace KvXml {

using namespace detail;

bool UnmarshalBytes(CElement& root, const ElementDecl& declaration, const void* data,
                    std::size_t size, long* code, std::string* errorText) {
    if (data == nullptr) {
        return Finish(Report(KVXML_BAD_ARGUMENT, errorText, kTextNullBuffer), code);
    }
    CDocument doc;
    long result = CreateDocFromBuffer(data, size, &doc, errorText);
    if (result == KVXML_OK) {
        result = Load(doc, root, declaration, errorText);
    }
    return Finish(result, code);
}

bool UnmarshalUtf16(CElement& root, const ElementDecl& declaration, const char16_t* xml, long* code,
                    std::string* errorText) {
    if (xml == nullptr) {
        return Finish(Report(KVXML_BAD_ARGUMENT, errorText, kTextNullBuffer), code);
    }
    try {
        // The text is turned into UTF-8 here and the parser told to trust
        // that over the declaration, which may still name another encoding;
        // libxml2's own UTF-16 decoder is several times slower. A lone
        // surrogate makes the text unreadable, as it would for the parser.
        std::string bytes;
        if (!ToUtf8(xml, bytes)) {
            return Finish(
                Report(KVXML_LOAD_BUFFER_FAILED, errorText,
                       std::string(kTextLoadBuffer) + ": the text holds a lone UTF-16 surrogate"),
                code);
        }
        CDocument doc;
        long result = CreateDocFromBuffer(bytes.data(), bytes.size(), &doc, errorText, "UTF-8");
        if (result == KVXML_OK) {
            result = Load(doc, root, declaration, errorText);
        }
        return Finish(result, code);
    } catch (const std::exception& e) {
        return Finish(
            Report(KVXML_EXCEPTION, errorText, std::string(kTextReadException) + ": " + e.what()),
            code);
    }
}

bool MarshalUtf8(const CElement& root, const ElementDecl& declaration, std::string& xml, long* code,
                 std::string* errorText) {
    CDocument doc;
    long result = Build(root, declaration, &doc, errorText);
    if (result == KVXML_OK) {
        result = GetXml(&doc, declaration.sealed, &xml, errorText);
    }
    return Finish(result, code);
}

bool MarshalUtf16(const CElement& root, const ElementDecl& declaration, std::u16string& xml,
                  long* code, std::string* errorText) {
    std::string utf8;
    if (!MarshalUtf8(root, declaration, utf8, code, errorText)) {
        return false;
    }
    try {
        if (!ToUtf16(utf8, xml)) {
            xml.clear();
            return Finish(Report(KVXML_CONVERSION_FAILED, errorText,
                                 kTextConversion + std::to_string(EILSEQ)),
                          code);
        }
        // The declaration names the encoding the text now has. Only the
        // declaration is changed: a value that happens to contain "UTF-8"
        // is data and stays as it is.
        const std::size_t end = xml.find(u"?>");
        if (xml.compare(0, 5, u"<?xml") == 0 && end != std::u16string::npos) {
            const std::size_t at = xml.find(u"UTF-8");
            if (at != std::u16string::npos && at < end) {
                xml.replace(at, 5, u"UTF-16");
            }
        }
        return Finish(KVXML_OK, code);
    } catch (const std::exception& e) {
        return Finish(
            Report(KVXML_EXCEPTION, errorText, std::string(kTextWriteException) + ": " + e.what()),
            code);
    }
}

} // namespace KvXml
