#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>
#include <vector>

// The update service's manifest: the packages it offers for one package name.
// It arrives as the bytes of an HTTP reply in whatever encoding it declares;
// read it with KvXml::UnmarshalFromBytes.
namespace KvXmlPylonManifest {

class CPylonPackageType : public KvXml::CElement {
public:
    CPylonPackageType();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPylonPackageType&) const = default;

    KvXml::TOptional<std::string> m_strPackageType;
    KvXml::TOptional<std::string> m_strLanguage;
    KvXml::TOptional<std::string> m_strPackageTypeData;
};

class CPylonPackage : public KvXml::CElement {
public:
    CPylonPackage();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPylonPackage&) const = default;

    // All seven attributes were given.
    bool IsComplete() const;

    KvXml::TOptional<std::string> m_strMinVersion;
    KvXml::TOptional<std::string> m_strPackageVersion;
    KvXml::TOptional<std::string> m_strURL;
    KvXml::TOptional<std::string> m_strMD5;
    KvXml::TOptional<std::int32_t> m_nFileSize;
    KvXml::TOptional<std::string> m_strReleaseDate;
    KvXml::TOptional<std::int32_t> m_nIsIncrementalPackage;

    CPylonPackageType m_PylonPackageType;
};

class CPylon : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPylon&) const = default;

    std::vector<CPylonPackage> m_PylonPackage;
};

} // namespace KvXmlPylonManifest
