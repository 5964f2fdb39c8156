#include "documents/KvXmlDetail.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

namespace KvXml {

using namespace detail;

namespace {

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

} // namespace

namespace detail {

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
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

} // namespace detail

void CDocument::Free::operator()(_xmlDoc* doc) const {
    xmlFreeDoc(doc);
}

} // namespace KvXml
