#include "documents/KvXml.h"

#include "platform/Utf.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace KvXml {

namespace {

const char* const kTextNullBuffer = "Bad argument; pXmlBuf is NULL.";
const char* const kTextNullPath = "Bad argument; pFilePath is NULL.";
const char* const kTextNullOutDoc = "Bad argument; ppOutXmlDoc is NULL.";
const char* const kTextNullDoc = "Bad argument; pDoc is NULL.";
const char* const kTextNoFile = "KvXmlImpl::CreateDoc: the file does not exist.";
const char* const kTextLoadFile = "KvXmlImpl::CreateDoc--CreateXmlDocFromFile() failed";
const char* const kTextLoadBuffer = "KvXmlImpl::CreateDoc--CreateXmlDocFromBuffer() failed";
const char* const kTextGetXml = "KvXmlImpl::GetXml--GetXmlBufferFromDoc() failed";
const char* const kTextSave = "KvXmlImpl::SaveFile--SaveXmlDocToFile() failed";
const char* const kTextConversion =
    "MultiByteToWideChar failed to convert from UTF-8 to UTF-16; error = ";
const char* const kTextReadException = "KvXmlImpl: reading the XML document raised an exception";
const char* const kTextWriteException = "KvXmlImpl: writing the XML document raised an exception";

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

long Report(long code, std::string* errorText, const std::string& text) {
    if (errorText != nullptr) {
        *errorText = text;
    }
    return code;
}

bool Finish(long result, long* code) {
    if (code != nullptr) {
        *code = result;
    }
    return Succeeded(result);
}

const char* Name(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

const xmlChar* X(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsBlank(const xmlChar* text) {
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

// ---------------------------------------------------------------------------
// Values

// Booleans and numbers are read after white-space collapsing, so only the
// white space around the value can go.
std::string_view Collapse(std::string_view text) {
    while (!text.empty() && IsXmlSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsXmlSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

template <class T>
bool ParseInteger(std::string_view text, bool allowMinus, T& out) {
    // XML Schema integers allow a leading "+", which from_chars does not.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return false;
        }
    }
    if (text.empty() || (!allowMinus && text.front() == '-')) {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

bool ParseValue(Type type, std::string_view text, void* out) {
    switch (type) {
    case Type::String:
        static_cast<std::string*>(out)->assign(text);
        return true;
    case Type::Bool: {
        const std::string_view value = Collapse(text);
        if (value == "true" || value == "1") {
            *static_cast<bool*>(out) = true;
        } else if (value == "false" || value == "0") {
            *static_cast<bool*>(out) = false;
        } else {
            return false;
        }
        return true;
    }
    case Type::UInt32: {
        std::uint32_t value = 0;
        if (!ParseInteger(Collapse(text), false, value)) {
            return false;
        }
        *static_cast<std::uint32_t*>(out) = value;
        return true;
    }
    case Type::Int32: {
        std::int32_t value = 0;
        if (!ParseInteger(Collapse(text), true, value)) {
            return false;
        }
        *static_cast<std::int32_t*>(out) = value;
        return true;
    }
    case Type::Int64: {
        std::int64_t value = 0;
        if (!ParseInteger(Collapse(text), true, value)) {
            return false;
        }
        *static_cast<std::int64_t*>(out) = value;
        return true;
    }
    }
    return false;
}

std::string FormatValue(Type type, const void* value) {
    switch (type) {
    case Type::String:
        return *static_cast<const std::string*>(value);
    case Type::Bool:
        return *static_cast<const bool*>(value) ? "true" : "false";
    case Type::UInt32:
        return std::to_string(*static_cast<const std::uint32_t*>(value));
    case Type::Int32:
        return std::to_string(*static_cast<const std::int32_t*>(value));
    case Type::Int64:
        return std::to_string(*static_cast<const std::int64_t*>(value));
    }
    return {};
}

const char* TypeName(Type type) {
    switch (type) {
    case Type::Bool:
        return "a boolean";
    case Type::UInt32:
        return "an unsigned 32-bit integer";
    case Type::Int32:
        return "a signed 32-bit integer";
    case Type::Int64:
        return "a 64-bit integer";
    case Type::String:
        return "a string";
    }
    return "";
}

// ---------------------------------------------------------------------------
// Parsing

struct ParseState {
    bool sawDtd = false;
    std::string firstError;
    int firstErrorCode = 0;
};

// A DOCTYPE is refused as soon as the parser meets it, before the internal
// subset is read: no entity is ever declared, so none can be expanded, and no
// external subset or entity is ever opened.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    static_cast<ParseState*>(ctxt->_private)->sawDtd = true;
    xmlStopParser(ctxt);
}

void RefuseEntity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    static_cast<ParseState*>(ctxt->_private)->sawDtd = true;
    xmlStopParser(ctxt);
}

void CollectError(void* context, xmlErrorPtr error) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    auto* state = static_cast<ParseState*>(ctxt->_private);
    if (error == nullptr || error->level < XML_ERR_ERROR || !state->firstError.empty()) {
        return;
    }
    std::string message = error->message != nullptr ? error->message : "unknown error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    state->firstErrorCode = error->code;
    state->firstError = "line " + std::to_string(error->line) + ": " + message +
                        " (libxml2 error " + std::to_string(error->code) + ")";
}

// Options for every document: never expand entities (no XML_PARSE_NOENT),
// never load a DTD (no XML_PARSE_DTDLOAD), no network, libxml2's size and
// depth limits kept (no XML_PARSE_HUGE).
int ParseOptions(bool ignoreDeclaredEncoding) {
    int options = XML_PARSE_NONET | XML_PARSE_NOCDATA;
#ifdef XML_PARSE_NO_XXE
    options |= XML_PARSE_NO_XXE;
#endif
    if (ignoreDeclaredEncoding) {
        options |= XML_PARSE_IGNORE_ENC;
    }
    return options;
}

// Parses bytes into a document; on failure the detail text says why.
xmlDocPtr Parse(const void* data, std::size_t size, const char* encoding, std::string& detail) {
    InitLibrary();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        detail = "the text is larger than the parser takes";
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        detail = "out of memory";
        return nullptr;
    }
    ParseState state;
    ctxt->_private = &state;
    ctxt->sax->internalSubset = RefuseDoctype;
    ctxt->sax->externalSubset = RefuseDoctype;
    ctxt->sax->entityDecl = RefuseEntity;
    ctxt->sax->serror = CollectError;
    ctxt->sax->error = nullptr;
    ctxt->sax->warning = nullptr;
    ctxt->sax->fatalError = nullptr;
    ctxt->vctxt.error = nullptr;
    ctxt->vctxt.warning = nullptr;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, size == 0 ? "" : static_cast<const char*>(data),
                                      static_cast<int>(size), nullptr, encoding,
                                      ParseOptions(encoding != nullptr));
    // An undefined namespace prefix is only a namespace error to libxml2;
    // such a text could not be written back as a well-formed document.
    const bool wellFormed = ctxt->wellFormed != 0 && ctxt->nsWellFormed != 0;
    xmlFreeParserCtxt(ctxt);
    if (state.sawDtd ||
        (doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr))) {
        xmlFreeDoc(doc);
        detail = "a DOCTYPE is not accepted in this document";
        return nullptr;
    }
    if (doc == nullptr || !wellFormed || xmlDocGetRootElement(doc) == nullptr) {
        xmlFreeDoc(doc);
        detail = state.firstError.empty() ? std::string("the text is not an XML document")
                                          : state.firstError;
        return nullptr;
    }
    return doc;
}

// ---------------------------------------------------------------------------
// Reading an element object from a loaded document

class Reader {
public:
    explicit Reader(std::string* errorText) : m_errorText(errorText) {}

    long Code() const { return m_code; }

    bool ReadElement(xmlNode* node, CElement& object, const ElementDecl& declaration) {
        return ReadAttributes(node, object, declaration) && ReadChildren(node, object, declaration);
    }

    bool Fail(long code, const xmlNode* node, const std::string& text) {
        m_code = code;
        if (m_errorText != nullptr) {
            *m_errorText = "line " + std::to_string(node != nullptr ? node->line : 0) + ": " + text;
        }
        return false;
    }

private:
    static std::string AttributeText(const xmlAttr* attribute) {
        std::string text;
        for (const xmlNode* part = attribute->children; part != nullptr; part = part->next) {
            if (part->content != nullptr) {
                text += reinterpret_cast<const char*>(part->content);
            }
        }
        return text;
    }

    bool ReadAttributes(xmlNode* node, CElement& object, const ElementDecl& declaration) {
        const auto& attributes = declaration.attributes;
        std::vector<bool> seen(attributes.size(), false);
        for (const xmlAttr* attribute = node->properties; attribute != nullptr;
             attribute = attribute->next) {
            // Attributes of other namespaces (xsi:schemaLocation and the
            // like) are not ours.
            if (attribute->ns != nullptr) {
                continue;
            }
            const char* name = reinterpret_cast<const char*>(attribute->name);
            std::size_t index = 0;
            while (index < attributes.size() && std::strcmp(attributes[index].name, name) != 0) {
                ++index;
            }
            if (index == attributes.size()) {
                continue; // unknown attributes are ignored
            }
            const AttributeDecl& decl = attributes[index];
            if (seen[index]) {
                return Fail(KVXML_ERR_DUPLICATE, node,
                            std::string("element <") + Name(node) + "> has the attribute " + name +
                                " twice");
            }
            seen[index] = true;
            const std::string text = AttributeText(attribute);
            if (!ParseValue(decl.type, text, decl.value(object))) {
                return Fail(KVXML_ERR_VALUE, node,
                            std::string("attribute ") + name + " of <" + Name(node) +
                                "> has the value \"" + text + "\", which is not " +
                                TypeName(decl.type));
            }
            if (decl.marker != nullptr) {
                *decl.marker(object) = true;
            }
        }
        for (std::size_t index = 0; index < attributes.size(); ++index) {
            if (attributes[index].required && !seen[index]) {
                return Fail(KVXML_ERR_MISSING, node,
                            std::string("element <") + Name(node) +
                                "> lacks the required attribute " + attributes[index].name);
            }
        }
        return true;
    }

    static bool IsRequired(const ChildDecl& child) {
        return child.occurs == Occurs::Required || child.occurs == Occurs::OneOrMore;
    }

    static std::size_t Find(const ElementDecl& declaration, std::size_t from, const char* name) {
        for (std::size_t index = from; index < declaration.children.size(); ++index) {
            if (std::strcmp(declaration.children[index].name, name) == 0) {
                return index;
            }
        }
        return declaration.children.size();
    }

    bool MissingChild(const xmlNode* node, const ChildDecl& child) {
        return Fail(KVXML_ERR_MISSING, node,
                    std::string("element <") + Name(node) +
                        (child.occurs == Occurs::OneOrMore ? "> needs at least one <"
                                                           : "> lacks the required child <") +
                        child.name + ">");
    }

    bool ReadChildren(xmlNode* node, CElement& object, const ElementDecl& declaration) {
        const auto& children = declaration.children;
        std::vector<std::size_t> counts(children.size(), 0);
        std::size_t position = 0;
        for (xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
                if (!IsBlank(child->content)) {
                    return Fail(KVXML_ERR_TEXT, child,
                                std::string("element <") + Name(node) +
                                    "> holds text where only elements may be");
                }
                continue;
            }
            if (child->type != XML_ELEMENT_NODE) {
                continue; // comments and processing instructions
            }
            const char* name = Name(child);
            std::size_t index = Find(declaration, declaration.anyOrder ? 0 : position, name);
            if (index == children.size()) {
                const bool misplaced = Find(declaration, 0, name) < children.size();
                return Fail(KVXML_ERR_UNEXPECTED, child,
                            std::string("element <") + name + "> is " +
                                (misplaced ? "out of place" : "not expected") + " in <" +
                                Name(node) + ">");
            }
            if (!declaration.anyOrder) {
                for (std::size_t skipped = position; skipped < index; ++skipped) {
                    if (IsRequired(children[skipped]) && counts[skipped] == 0) {
                        return MissingChild(node, children[skipped]);
                    }
                }
                position = index;
            }
            const ChildDecl& decl = children[index];
            const bool single = decl.kind != ChildKind::List;
            if (single && counts[index] != 0) {
                return Fail(KVXML_ERR_DUPLICATE, child,
                            std::string("element <") + Name(node) + "> has more than one <" + name +
                                ">");
            }
            ++counts[index];
            if (!ReadChild(child, object, decl)) {
                return false;
            }
        }
        for (std::size_t index = 0; index < children.size(); ++index) {
            if (IsRequired(children[index]) && counts[index] == 0) {
                return MissingChild(node, children[index]);
            }
        }
        return true;
    }

    bool ReadChild(xmlNode* child, CElement& object, const ChildDecl& decl) {
        switch (decl.kind) {
        case ChildKind::Element: {
            auto& element = *static_cast<CElement*>(decl.value(object));
            if (!ReadElement(child, element, decl.declaration())) {
                return false;
            }
            break;
        }
        case ChildKind::List:
            return ReadElement(child, decl.append(object), decl.declaration());
        case ChildKind::Text: {
            std::string text;
            for (const xmlNode* part = child->children; part != nullptr; part = part->next) {
                if (part->type == XML_ELEMENT_NODE) {
                    return Fail(KVXML_ERR_UNEXPECTED, part,
                                std::string("element <") + Name(child) +
                                    "> holds text only, not <" + Name(part) + ">");
                }
                if ((part->type == XML_TEXT_NODE || part->type == XML_CDATA_SECTION_NODE) &&
                    part->content != nullptr) {
                    text += reinterpret_cast<const char*>(part->content);
                }
            }
            if (!ParseValue(decl.textType, text, decl.value(object))) {
                return Fail(KVXML_ERR_VALUE, child,
                            std::string("element <") + Name(child) + "> holds \"" + text +
                                "\", which is not " + TypeName(decl.textType));
            }
            break;
        }
        case ChildKind::PassThrough: {
            StripBlanks(child);
            xmlBufferPtr buffer = xmlBufferCreate();
            if (buffer == nullptr) {
                return Fail(KVXML_ERR_WRITE, child, "out of memory");
            }
            // Attribute values are escaped by the document's encoding, and a
            // document read without a declaration has none; naming UTF-8 for
            // the dump keeps the kept text the same however it was read.
            // A copy of its own carries the declarations of the namespace
            // prefixes it uses from its ancestors, so the kept text stands on
            // its own.
            xmlDoc* doc = child->doc;
            xmlNode* copy = xmlDocCopyNode(child, doc, 1);
            if (copy == nullptr) {
                xmlBufferFree(buffer);
                return Fail(KVXML_ERR_WRITE, child, "out of memory");
            }
            const xmlChar* encoding = doc->encoding;
            doc->encoding = X("UTF-8");
            xmlNodeDump(buffer, doc, copy, 0, 0);
            doc->encoding = encoding;
            xmlFreeNode(copy);
            static_cast<CPassThrough*>(decl.value(object))
                ->m_strXml.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                                  static_cast<std::size_t>(xmlBufferLength(buffer)));
            xmlBufferFree(buffer);
            break;
        }
        }
        if (decl.present != nullptr) {
            *decl.present(object) = true;
        }
        return true;
    }

    std::string* m_errorText;
    long m_code = KVXML_OK;

public:
    // Removes the white space between elements (the indentation) below node.
    static void StripBlanks(xmlNode* node) {
        bool hasElements = false;
        for (xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                hasElements = true;
                StripBlanks(child);
            }
        }
        if (!hasElements) {
            return;
        }
        for (xmlNode* child = node->children; child != nullptr;) {
            xmlNode* next = child->next;
            if (child->type == XML_TEXT_NODE && IsBlank(child->content)) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            }
            child = next;
        }
    }
};

// ---------------------------------------------------------------------------
// Writing an element object into a new document

class Writer {
public:
    explicit Writer(std::string* errorText) : m_errorText(errorText) {}

    long Code() const { return m_code; }

    bool WriteElement(xmlNode* node, const CElement& constObject, const ElementDecl& declaration) {
        // The accessors of the tables take a mutable object; the writer only
        // reads through them.
        CElement& object = const_cast<CElement&>(constObject);
        for (const AttributeDecl& decl : declaration.attributes) {
            if (decl.writeWhenSet && decl.marker != nullptr && !*decl.marker(object)) {
                continue;
            }
            const std::string text = FormatValue(decl.type, decl.value(object));
            if (!CheckText(text, declaration.name, decl.name)) {
                return false;
            }
            if (xmlNewProp(node, X(decl.name), X(text.c_str())) == nullptr) {
                return Fail(KVXML_ERR_WRITE, "out of memory");
            }
        }
        for (const ChildDecl& decl : declaration.children) {
            if (!WriteChild(node, object, decl)) {
                return false;
            }
        }
        return true;
    }

private:
    bool Fail(long code, const std::string& text) {
        m_code = code;
        if (m_errorText != nullptr) {
            *m_errorText = text;
        }
        return false;
    }

    bool CheckText(const std::string& text, const char* element, const char* name) {
        if (IsXmlText(text)) {
            return true;
        }
        return Fail(KVXML_ERR_INVALID_CHAR, std::string("the value of ") + name + " in <" +
                                                element +
                                                "> holds a character that XML cannot carry");
    }

    bool WriteChild(xmlNode* node, CElement& object, const ChildDecl& decl) {
        const bool present =
            decl.present == nullptr ? decl.occurs == Occurs::Required : *decl.present(object);
        switch (decl.kind) {
        case ChildKind::Element: {
            if (!present) {
                return true;
            }
            xmlNode* child = xmlNewChild(node, nullptr, X(decl.name), nullptr);
            if (child == nullptr) {
                return Fail(KVXML_ERR_WRITE, "out of memory");
            }
            return WriteElement(child, *static_cast<CElement*>(decl.value(object)),
                                decl.declaration());
        }
        case ChildKind::List: {
            const ElementDecl& declaration = decl.declaration();
            const std::size_t count = decl.count(object);
            for (std::size_t index = 0; index < count; ++index) {
                xmlNode* child = xmlNewChild(node, nullptr, X(decl.name), nullptr);
                if (child == nullptr) {
                    return Fail(KVXML_ERR_WRITE, "out of memory");
                }
                if (!WriteElement(child, decl.at(object, index), declaration)) {
                    return false;
                }
            }
            return true;
        }
        case ChildKind::Text: {
            if (!present) {
                return true;
            }
            const std::string text = FormatValue(decl.textType, decl.value(object));
            if (!CheckText(text, Name(node), decl.name)) {
                return false;
            }
            if (xmlNewTextChild(node, nullptr, X(decl.name), X(text.c_str())) == nullptr) {
                return Fail(KVXML_ERR_WRITE, "out of memory");
            }
            return true;
        }
        case ChildKind::PassThrough: {
            if (!present) {
                return true;
            }
            const std::string& xml = static_cast<const CPassThrough*>(decl.value(object))->m_strXml;
            if (xml.empty()) {
                return xmlNewChild(node, nullptr, X(decl.name), nullptr) != nullptr ||
                       Fail(KVXML_ERR_WRITE, "out of memory");
            }
            std::string detail;
            xmlDocPtr source = Parse(xml.data(), xml.size(), "UTF-8", detail);
            if (source == nullptr) {
                return Fail(KVXML_ERR_WRITE, std::string("the kept text of <") + decl.name +
                                                 "> is not XML: " + detail);
            }
            xmlNode* root = xmlDocGetRootElement(source);
            if (std::strcmp(Name(root), decl.name) != 0) {
                xmlFreeDoc(source);
                return Fail(KVXML_ERR_WRITE, std::string("the kept text of <") + decl.name +
                                                 "> holds <" + Name(root) + "> instead");
            }
            xmlNode* copy = xmlDocCopyNode(root, node->doc, 1);
            xmlFreeDoc(source);
            if (copy == nullptr || xmlAddChild(node, copy) == nullptr) {
                xmlFreeNode(copy);
                return Fail(KVXML_ERR_WRITE, "out of memory");
            }
            return true;
        }
        }
        return true;
    }

    std::string* m_errorText;
    long m_code = KVXML_OK;
};

xmlNode* FindSsd(xmlNode* root) {
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && std::strcmp(Name(child), "SSD") == 0) {
            return child;
        }
    }
    return nullptr;
}

// Converts UTF-8 to UTF-16, refusing a text that is not valid UTF-8.
bool ToUtf16(std::string_view text, std::u16string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::DecodeUtf8(text, pos, cp);
        if (cp == platform::kReplacementCharacter &&
            text.compare(pos, length, "\xEF\xBF\xBD") != 0) {
            return false;
        }
        platform::AppendUtf16(out, cp);
        pos += length;
    }
    return true;
}

// Converts NUL-terminated UTF-16 to UTF-8, refusing a lone surrogate.
bool ToUtf8(const char16_t* text, std::string& out) {
    out.clear();
    for (const char16_t* p = text; *p != 0; ++p) {
        char32_t cp = *p;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p[1] < 0xDC00 || p[1] > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else {
            platform::AppendUtf8(out, cp);
        }
    }
    return true;
}

} // namespace

// libxml2 would write any other character as a character reference that no
// parser reads back, so the writer refuses such a value before it can produce
// a document that cannot be read.
bool IsXmlText(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::DecodeUtf8(text, pos, cp);
        if (cp == platform::kReplacementCharacter &&
            text.compare(pos, length, "\xEF\xBF\xBD") != 0) {
            return false;
        }
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) {
            return false;
        }
        pos += length;
    }
    return true;
}

void CDocument::Free::operator()(_xmlDoc* doc) const {
    xmlFreeDoc(doc);
}

void ApplyDefaults(CElement& element, const ElementDecl& declaration) {
    for (const AttributeDecl& decl : declaration.attributes) {
        void* value = decl.value(element);
        const char* text = decl.defaultValue != nullptr ? decl.defaultValue : "";
        if (!ParseValue(decl.type, text, value)) {
            // No default text: false, 0 or "".
            ParseValue(decl.type, decl.type == Type::Bool ? "false" : "0", value);
        }
        if (decl.marker != nullptr) {
            *decl.marker(element) = false;
        }
    }
}

long CreateDocFromBuffer(const void* data, std::size_t size, CDocument* outDoc,
                         std::string* errorText, const char* encoding) {
    try {
        if (outDoc == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullOutDoc);
        }
        if (data == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullBuffer);
        }
        std::string detail;
        xmlDocPtr doc = Parse(data, size, encoding, detail);
        if (doc == nullptr) {
            return Report(KVXML_LOAD_BUFFER_FAILED, errorText,
                          std::string(kTextLoadBuffer) + ": " + detail);
        }
        *outDoc = CDocument(doc);
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextReadException) + ": " + e.what());
    }
}

long CreateDocFromFile(const char* path, CDocument* outDoc, std::string* errorText) {
    try {
        if (path == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
        }
        if (outDoc == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullOutDoc);
        }
        struct stat info {};
        if (::stat(path, &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            return Report(KVXML_FILE_NOT_FOUND, errorText, kTextNoFile);
        }
        // The file is read here rather than by libxml2, so that a path is
        // always a local file and never a URL.
        std::string detail;
        std::string bytes;
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            detail = std::strerror(errno);
        } else {
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                detail = "not a regular file";
            } else if (info.st_size > INT_MAX) {
                detail = "the file is larger than the parser takes";
            } else {
                char chunk[65536];
                for (;;) {
                    const ssize_t got = ::read(fd, chunk, sizeof chunk);
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    if (got < 0) {
                        detail = std::strerror(errno);
                        break;
                    }
                    if (got == 0) {
                        break;
                    }
                    bytes.append(chunk, static_cast<std::size_t>(got));
                    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
                        detail = "the file is larger than the parser takes";
                        break;
                    }
                }
            }
            ::close(fd);
        }
        xmlDocPtr doc = nullptr;
        if (detail.empty()) {
            doc = Parse(bytes.data(), bytes.size(), nullptr, detail);
        }
        if (doc == nullptr) {
            return Report(KVXML_LOAD_FILE_FAILED, errorText,
                          std::string(kTextLoadFile) + ": " + path + ": " + detail);
        }
        *outDoc = CDocument(doc);
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextReadException) + ": " + e.what());
    }
}

// The seal. The hashed text is the document's Canonical XML 1.0 form without
// comments (xmlC14NDocDumpMemory) taken after removing the root's "SSD"
// children and the white space between elements, so that neither the old
// seal nor the indentation of the text changes it. No fixed value is mixed
// in: the seal shows that a document is whole, it does not prove who wrote it.
// The digest is SHA-1 (OpenSSL EVP), written as 40 lowercase hexadecimal
// digits.
std::string ComputeSeal(const CDocument& doc) {
    if (!doc) {
        return {};
    }
    InitLibrary();
    xmlDocPtr copy = xmlCopyDoc(doc.Get(), 1);
    if (copy == nullptr) {
        return {};
    }
    std::string seal;
    if (xmlNode* root = xmlDocGetRootElement(copy)) {
        for (xmlNode* ssd = FindSsd(root); ssd != nullptr; ssd = FindSsd(root)) {
            xmlUnlinkNode(ssd);
            xmlFreeNode(ssd);
        }
        Reader::StripBlanks(root);
        xmlChar* canonical = nullptr;
        const int length =
            xmlC14NDocDumpMemory(copy, nullptr, XML_C14N_1_0, nullptr, 0, &canonical);
        if (length >= 0 && canonical != nullptr) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digestLength = 0;
            if (EVP_Digest(canonical, static_cast<std::size_t>(length), digest, &digestLength,
                           EVP_sha1(), nullptr) == 1) {
                static const char hex[] = "0123456789abcdef";
                for (unsigned int i = 0; i < digestLength; ++i) {
                    seal += hex[digest[i] >> 4];
                    seal += hex[digest[i] & 0x0F];
                }
            }
        }
        xmlFree(canonical);
    }
    xmlFreeDoc(copy);
    return seal;
}

bool Seal(CDocument& doc) {
    const std::string seal = ComputeSeal(doc);
    xmlNode* root = doc ? xmlDocGetRootElement(doc.Get()) : nullptr;
    if (seal.empty() || root == nullptr) {
        return false;
    }
    xmlNode* ssd = FindSsd(root);
    if (ssd == nullptr) {
        ssd = xmlNewChild(root, nullptr, X("SSD"), nullptr);
        if (ssd == nullptr) {
            return false;
        }
    }
    while (ssd->children != nullptr) {
        xmlNode* child = ssd->children;
        xmlUnlinkNode(child);
        xmlFreeNode(child);
    }
    return xmlAddChild(ssd, xmlNewDocText(doc.Get(), X(seal.c_str()))) != nullptr;
}

bool CheckSeal(const CDocument& doc) {
    xmlNode* root = doc ? xmlDocGetRootElement(doc.Get()) : nullptr;
    xmlNode* ssd = root != nullptr ? FindSsd(root) : nullptr;
    if (ssd == nullptr) {
        return false;
    }
    xmlChar* content = xmlNodeGetContent(ssd);
    const std::string stored =
        content != nullptr ? std::string(Collapse(reinterpret_cast<const char*>(content))) : "";
    xmlFree(content);
    const std::string seal = ComputeSeal(doc);
    return !seal.empty() && seal == stored;
}

long GetXml(CDocument* doc, bool seal, std::string* outText, std::string* errorText) {
    try {
        if (doc == nullptr || !*doc) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullDoc);
        }
        // When no digest can be computed the text is taken unsealed.
        if (seal) {
            Seal(*doc);
        }
        xmlChar* memory = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(doc->Get(), &memory, &size, "UTF-8", 1);
        if (memory == nullptr || size <= 0) {
            xmlFree(memory);
            return Report(KVXML_GET_XML_FAILED, errorText, kTextGetXml);
        }
        if (outText != nullptr) {
            outText->assign(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
        }
        xmlFree(memory);
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextWriteException) + ": " + e.what());
    }
}

long SaveFile(CDocument* doc, bool seal, const char* path, std::string* errorText) {
    try {
        if (doc == nullptr || !*doc) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullDoc);
        }
        if (path == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
        }
        std::string text;
        if (GetXml(doc, seal, &text, errorText) != KVXML_OK) {
            return Report(KVXML_SAVE_FAILED, errorText, kTextSave);
        }
        // Written to a new file next to the target and renamed over it: the
        // file on disk is always a whole document, old or new.
        const std::filesystem::path target(path);
        std::string temporary = target.string() + ".XXXXXX";
        const int fd = ::mkstemp(temporary.data());
        if (fd < 0) {
            return Report(KVXML_SAVE_FAILED, errorText,
                          std::string(kTextSave) + ": " + path + ": " + std::strerror(errno));
        }
        struct stat info {};
        if (::stat(path, &info) == 0) {
            ::fchmod(fd, info.st_mode & 07777);
        }
        std::size_t written = 0;
        int error = 0;
        while (written < text.size()) {
            const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                error = put < 0 ? errno : EIO;
                break;
            }
            written += static_cast<std::size_t>(put);
        }
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && ::rename(temporary.c_str(), path) != 0) {
            error = errno;
        }
        if (error != 0) {
            ::unlink(temporary.c_str());
            return Report(KVXML_SAVE_FAILED, errorText,
                          std::string(kTextSave) + ": " + path + ": " + std::strerror(error));
        }
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextWriteException) + ": " + e.what());
    }
}

long Load(const CDocument& doc, CElement& root, const ElementDecl& declaration,
          std::string* errorText) {
    try {
        xmlNode* node = doc ? xmlDocGetRootElement(doc.Get()) : nullptr;
        if (node == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullDoc);
        }
        Reader reader(errorText);
        if (std::strcmp(Name(node), declaration.name) != 0) {
            reader.Fail(KVXML_ERR_ROOT, node,
                        std::string("the root element is <") + Name(node) + ">, not <" +
                            declaration.name + ">");
            return reader.Code();
        }
        reader.ReadElement(node, root, declaration);
        return reader.Code();
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextReadException) + ": " + e.what());
    }
}

long Build(const CElement& root, const ElementDecl& declaration, CDocument* outDoc,
           std::string* errorText) {
    try {
        if (outDoc == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullOutDoc);
        }
        InitLibrary();
        CDocument doc(xmlNewDoc(X("1.0")));
        xmlNode* node =
            doc ? xmlNewDocNode(doc.Get(), nullptr, X(declaration.name), nullptr) : nullptr;
        if (node == nullptr) {
            return Report(KVXML_ERR_WRITE, errorText, "out of memory");
        }
        xmlDocSetRootElement(doc.Get(), node);
        doc.Get()->encoding = xmlStrdup(X("UTF-8"));
        Writer writer(errorText);
        if (!writer.WriteElement(node, root, declaration)) {
            return writer.Code();
        }
        *outDoc = std::move(doc);
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextWriteException) + ": " + e.what());
    }
}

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

long ReadObjectFromFile(CElement& root, const ElementDecl& declaration, const char* path,
                        std::string* errorText, void (*reset)(CElement&)) {
    if (path == nullptr) {
        return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
    }
    std::string text;
    long result = KVXML_OK;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (attempt > 0) {
            text += kReadRetrySeparator;
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadRetryDelayMs));
        }
        reset(root);
        std::string attemptText;
        CDocument doc;
        result = CreateDocFromFile(path, &doc, &attemptText);
        if (result == KVXML_OK) {
            result = Load(doc, root, declaration, &attemptText);
        }
        if (Succeeded(result)) {
            break;
        }
        text += attemptText;
    }
    if (errorText != nullptr) {
        *errorText = text;
    }
    return result;
}

long SaveObjectToFile(const CElement& root, const ElementDecl& declaration, const char* path,
                      std::string* errorText) {
    if (path == nullptr) {
        return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
    }
    CDocument doc;
    const long result = Build(root, declaration, &doc, errorText);
    if (result != KVXML_OK) {
        return result;
    }
    return SaveFile(&doc, declaration.sealed, path, errorText);
}

} // namespace KvXml
