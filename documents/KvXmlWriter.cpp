/*
 * Builds a libxml2 document from a CElement by walking the same declaration tables the reader
 * uses, always in declaration order. Build creates a UTF-8 document whose root is named by the
 * declaration. Writer::WriteElement writes the attributes, then each declared child through
 * WriteChild, recursing for nested elements and list entries. Kept pass-through text is parsed
 * again and, when it has a declaration, checked with ReadInto before a copy is added. The first
 * failure stops the walk, and outDoc receives the document only on success.
 */
#include "documents/KvXmlDetail.h"

#include <libxml/tree.h>

#include <cstring>
#include <exception>

namespace KvXml {

using namespace detail;

namespace {

class Writer {
public:
    explicit Writer(std::string* errorText) : m_errorText(errorText) {}

    long Code() const { return m_code; }

    // Attributes go in declaration order. One whose writeWhenSet is on and whose marker is clear
    // is skipped; any other is always written, defaults included.
    bool WriteElement(xmlNode* node, const CElement& constObject, const ElementDecl& declaration) {
        // The accessors of the tables take a mutable object; the writer only
        // reads through them.
        CElement& object = const_cast<CElement&>(constObject);
        for (const AttributeDecl& decl : declaration.attributes) {
            if (decl.writeWhenSet && decl.marker != nullptr && !*decl.marker(object)) {
                continue;
            }
            // Checked before xmlNewProp, so a disallowed character fails with
            // KVXML_ERR_INVALID_CHAR instead of producing a document that cannot be read back.
            const std::string text = FormatValue(decl.type, decl.value(object));
            if (!CheckText(text, declaration.name, decl.name)) {
                return false;
            }
            if (xmlNewProp(node, X(decl.name), X(text.c_str())) == nullptr) {
                return Fail(KVXML_ERR_WRITE, "out of memory");
            }
        }
        // Children are written in declaration order, so a document read in anyOrder mode comes
        // back in the declared order.
        for (const ChildDecl& decl : declaration.children) {
            if (!WriteChild(node, object, decl)) {
                return false;
            }
        }
        return true;
    }

private:
    // Unlike the reader's Fail, there is no node here, so the message has no line.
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
        // Without a present accessor, a child is written only when it is declared Required; for
        // example, an optional Text child without one is never written. Lists ignore this flag.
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
            // count entries are written. With zero entries nothing is written, even for a
            // OneOrMore list.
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
            // xmlNewTextChild escapes characters such as & and < in the content.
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
            // Empty kept text is written as an empty element with the declared name.
            if (xml.empty()) {
                return xmlNewChild(node, nullptr, X(decl.name), nullptr) != nullptr ||
                       Fail(KVXML_ERR_WRITE, "out of memory");
            }
            std::string detail;
            // UTF-8 is named because the reader dumped the kept text as UTF-8. A DOCTYPE in the
            // kept text is refused here like anywhere else.
            xmlDocPtr source = Parse(xml.data(), xml.size(), "UTF-8", detail);
            if (source == nullptr) {
                return Fail(KVXML_ERR_WRITE, std::string("the kept text of <") + decl.name +
                                                 "> is not XML: " + detail);
            }
            xmlNode* root = xmlDocGetRootElement(source);
            // The kept text must hold exactly one element with the declared name.
            if (std::strcmp(Name(root), decl.name) != 0) {
                xmlFreeDoc(source);
                return Fail(KVXML_ERR_WRITE, std::string("the kept text of <") + decl.name +
                                                 "> holds <" + Name(root) + "> instead");
            }
            // The reader would refuse kept text that breaks its declaration,
            // so it is not written either.
            if (decl.declaration != nullptr) {
                // The content is read into a separate object that is discarded; only the pass/fail
                // code matters.
                const long code = ReadInto(root, *decl.content(), decl.declaration(), &detail);
                if (code != KVXML_OK) {
                    xmlFreeDoc(source);
                    return Fail(code,
                                std::string("the kept text of <") + decl.name + ">, " + detail);
                }
            }
            // Copied into the target document before source is freed, because root belongs to
            // source.
            xmlNode* copy = xmlDocCopyNode(root, node->doc, 1);
            xmlFreeDoc(source);
            if (copy == nullptr || xmlAddChild(node, copy) == nullptr) {
                // The copy is freed when adding it failed; when copying failed, copy is null.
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

} // namespace

long Build(const CElement& root, const ElementDecl& declaration, CDocument* outDoc,
           std::string* errorText) {
    try {
        if (outDoc == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullOutDoc);
        }
        InitLibrary();
        // CDocument owns the new document, so every early return frees it.
        CDocument doc(xmlNewDoc(X("1.0")));
        xmlNode* node =
            doc ? xmlNewDocNode(doc.Get(), nullptr, X(declaration.name), nullptr) : nullptr;
        if (node == nullptr) {
            return Report(KVXML_ERR_WRITE, errorText, "out of memory");
        }
        xmlDocSetRootElement(doc.Get(), node);
        // xmlStrdup is used because libxml2 frees the encoding field with the document.
        doc.Get()->encoding = xmlStrdup(X("UTF-8"));
        Writer writer(errorText);
        // On failure the partly built document is freed along with doc, and outDoc is left
        // untouched.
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

} // namespace KvXml
