#include "documents/KvXmlDetail.h"

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <cstring>

namespace KvXml {

using namespace detail;

namespace {

xmlNode* FindSsd(xmlNode* root) {
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && std::strcmp(Name(child), "SSD") == 0) {
            return child;
        }
    }
    return nullptr;
}

} // namespace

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
        StripBlanks(root);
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

} // namespace KvXml
