/*
 * Reads a libxml2 element tree into a CElement object as its declaration table (ElementDecl)
 * directs, checking attributes and children against the table and filling the object's members
 * through the table's accessors. Load checks the root's name and starts a Reader there.
 * ReadElement reads the attributes first and then the children, and ReadChild recurses for nested
 * elements and list entries. The first failure stops the walk: Fail stores a code and a "line N: "
 * message, and every caller returns false up the chain, so Code() holds that first code.
 * StripBlanks, also used when computing the seal, removes white-space text between elements;
 * ReadInto lets the writer check kept text by the same rules.
 */
#include "documents/KvXmlDetail.h"

#include <libxml/tree.h>

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace KvXml {

using namespace detail;

namespace {

// Reader keeps only one failure. m_errorText may be null, and then only the code is kept.
class Reader {
public:
    explicit Reader(std::string* errorText) : m_errorText(errorText) {}

    long Code() const { return m_code; }

    // The && makes children go unread once an attribute fails. Members read before the failure
    // keep their new values.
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
    // libxml2 keeps an attribute value as a list of child nodes, so their contents are joined. An
    // attribute with no children gives "".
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
        // Indexed like declaration.attributes. It records which declared attributes appeared, so
        // that duplicates and missing required ones can be told apart.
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
            // Exact, case-sensitive match against each declared name in turn. No match leaves
            // index equal to the size, which means unknown.
            while (index < attributes.size() && std::strcmp(attributes[index].name, name) != 0) {
                ++index;
            }
            if (index == attributes.size()) {
                continue; // unknown attributes are ignored
            }
            const AttributeDecl& decl = attributes[index];
            // A second attribute with the same declared name fails with KVXML_ERR_DUPLICATE.
            if (seen[index]) {
                return Fail(KVXML_ERR_DUPLICATE, node,
                            std::string("element <") + Name(node) + "> has the attribute " + name +
                                " twice");
            }
            seen[index] = true;
            const std::string text = AttributeText(attribute);
            // ParseValue writes through the table's accessor only when the text parses. The marker
            // is set only after that, so a failed value leaves both the member and its marker as
            // they were.
            if (!ParseValue(decl.type, text, decl.value(object))) {
                return Fail(KVXML_ERR_VALUE, node,
                            std::string("attribute ") + name + " of <" + Name(node) +
                                "> has the value \"" + text + "\", which is not " +
                                TypeName(decl.type));
            }
            // Attributes declared without a marker have no is-set state to update.
            if (decl.marker != nullptr) {
                *decl.marker(object) = true;
            }
        }
        // Runs after every attribute has been seen, so the first missing required attribute is
        // reported in declaration order, not in document order.
        for (std::size_t index = 0; index < attributes.size(); ++index) {
            if (attributes[index].required && !seen[index]) {
                return Fail(KVXML_ERR_MISSING, node,
                            std::string("element <") + Name(node) +
                                "> lacks the required attribute " + attributes[index].name);
            }
        }
        return true;
    }

    // OneOrMore counts as required, because it needs at least one occurrence.
    static bool IsRequired(const ChildDecl& child) {
        return child.occurs == Occurs::Required || child.occurs == Occurs::OneOrMore;
    }

    // Returns children.size() when nothing matches, and callers take that as "not found".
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

    // counts is indexed like declaration.children. In ordered mode, position is the index of the
    // last declaration matched; searching from there lets a List repeat but never lets an earlier
    // declaration come back. Example: with declarations A, B (required), C, the input <A/><C/>
    // matches C at index 2, and the skip loop finds B with count 0, giving "lacks the required
    // child <B>". The input <B/><A/> cannot find A from position 1, but A exists from 0, so the
    // error says "out of place".
    bool ReadChildren(xmlNode* node, CElement& object, const ElementDecl& declaration) {
        const auto& children = declaration.children;
        std::vector<std::size_t> counts(children.size(), 0);
        std::size_t position = 0;
        for (xmlNode* child = node->children; child != nullptr; child = child->next) {
            // White space between elements is allowed (indentation); any other text fails with
            // KVXML_ERR_TEXT.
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
            // In anyOrder mode every search starts at 0 and no skip check runs; required children
            // are checked only in the final loop.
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
            // Element, Text and PassThrough children may appear once. A List may repeat any number
            // of times.
            const bool single = decl.kind != ChildKind::List;
            if (single && counts[index] != 0) {
                return Fail(KVXML_ERR_DUPLICATE, child,
                            std::string("element <") + Name(node) + "> has more than one <" + name +
                                ">");
            }
            ++counts[index];
            // ReadChild has already stored the code and message through Fail.
            if (!ReadChild(child, object, decl)) {
                return false;
            }
        }
        // Catches required children after the last one matched, and in anyOrder mode any required
        // child at all.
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
            // decl.value points at a CElement member that is read in place. Attributes the text
            // does not give keep whatever values the member already had.
            auto& element = *static_cast<CElement*>(decl.value(object));
            if (!ReadElement(child, element, decl.declaration())) {
                return false;
            }
            break;
        }
        case ChildKind::List:
            // append adds the new list entry before its content is read. A List returns here, so
            // the present marker below is never set for it.
            return ReadElement(child, decl.append(object), decl.declaration());
        // Joins the text and CDATA parts and skips comments and processing instructions. A nested
        // element fails, and an empty element gives "", which fails for every type except String.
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
            // For String the text is kept exactly, without collapsing its white space.
            if (!ParseValue(decl.textType, text, decl.value(object))) {
                return Fail(KVXML_ERR_VALUE, child,
                            std::string("element <") + Name(child) + "> holds \"" + text +
                                "\", which is not " + TypeName(decl.textType));
            }
            break;
        }
        case ChildKind::PassThrough: {
            // A list with a typed content is kept as text all the same, but
            // only when it holds what its declaration says.
            if (decl.declaration != nullptr) {
                // content() gives a separate object used only to validate the subtree. It is
                // discarded, and the member keeps only the text.
                const std::unique_ptr<CElement> content = decl.content();
                if (!ReadElement(child, *content, decl.declaration())) {
                    return false;
                }
            }
            // StripBlanks changes the subtree in the document being read, not only the copy. This
            // keeps indentation out of the kept text.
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
            // The third argument 1 makes a deep copy of the whole subtree. The copy is freed once
            // it has been dumped.
            xmlNode* copy = xmlDocCopyNode(child, doc, 1);
            if (copy == nullptr) {
                xmlBufferFree(buffer);
                return Fail(KVXML_ERR_WRITE, child, "out of memory");
            }
            const xmlChar* encoding = doc->encoding;
            // The document's own encoding pointer is put back right after the dump, so the
            // document is unchanged.
            doc->encoding = X("UTF-8");
            // Level 0 and format 0 add no indentation or line breaks of their own.
            xmlNodeDump(buffer, doc, copy, 0, 0);
            doc->encoding = encoding;
            xmlFreeNode(copy);
            // The length is taken from the buffer, so the kept text is exactly the dumped bytes.
            static_cast<CPassThrough*>(decl.value(object))
                ->m_strXml.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                                  static_cast<std::size_t>(xmlBufferLength(buffer)));
            xmlBufferFree(buffer);
            break;
        }
        }
        // The present marker is set only after the child was read without error.
        if (decl.present != nullptr) {
            *decl.present(object) = true;
        }
        return true;
    }

    // May be null; then Fail records only the code.
    std::string* m_errorText;
    // Stays KVXML_OK unless Fail runs.
    long m_code = KVXML_OK;
};

} // namespace

namespace detail {

// The recursion runs first, so inner elements are stripped too. Blank text is removed only from
// elements that have element children, so a text-only element such as <Name> </Name> keeps its
// white space.
void StripBlanks(xmlNode* node) {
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
        // next is saved first, because freeing child makes child->next unreadable.
        xmlNode* next = child->next;
        if (child->type == XML_TEXT_NODE && IsBlank(child->content)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        child = next;
    }
}

// Unlike Load, this does not compare the root's name with the declaration. Only the code is
// returned.
long ReadInto(xmlNode* node, CElement& object, const ElementDecl& declaration,
              std::string* errorText) {
    Reader reader(errorText);
    reader.ReadElement(node, object, declaration);
    return reader.Code();
}

} // namespace detail

// An empty document, or one without a root, gives KVXML_BAD_ARGUMENT. Exceptions thrown while
// reading, for example from string or vector allocation, become KVXML_EXCEPTION with their text.
long Load(const CDocument& doc, CElement& root, const ElementDecl& declaration,
          std::string* errorText) {
    try {
        xmlNode* node = doc ? xmlDocGetRootElement(doc.Get()) : nullptr;
        if (node == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullDoc);
        }
        Reader reader(errorText);
        // The local name is compared exactly; the namespace is not looked at.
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

} // namespace KvXml
