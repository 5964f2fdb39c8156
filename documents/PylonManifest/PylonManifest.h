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

    std::string m_strPackageType;
    bool m_bPackageTypeSet{};
    std::string m_strLanguage;
    bool m_bLanguageSet{};
    std::string m_strPackageTypeData;
    bool m_bPackageTypeDataSet{};
};

class CPylonPackage : public KvXml::CElement {
public:
    CPylonPackage();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPylonPackage&) const = default;

    // All seven attributes were given.
    bool IsComplete() const;

    std::string m_strMinVersion;
    bool m_bMinVersionSet{};
    std::string m_strPackageVersion;
    bool m_bPackageVersionSet{};
    std::string m_strURL;
    bool m_bURLSet{};
    std::string m_strMD5;
    bool m_bMD5Set{};
    std::int32_t m_nFileSize{};
    bool m_bFileSizeSet{};
    std::string m_strReleaseDate;
    bool m_bReleaseDateSet{};
    std::int32_t m_nIsIncrementalPackage{};
    bool m_bIsIncrementalPackageSet{};

    CPylonPackageType m_PylonPackageType;
};

class CPylon : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPylon&) const = default;

    std::vector<CPylonPackage> m_PylonPackage;
};

} // namespace KvXmlPylonManifest
