#include "documents/PylonManifest/PylonManifest.h"

namespace KvXmlPylonManifest {

using KvXml::Attr;

CPylonPackageType::CPylonPackageType() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CPylonPackageType::Declaration() {
    using C = CPylonPackageType;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strPackageType, &C::m_bPackageTypeSet>("PackageType").Required().WhenSet(),
        Attr<&C::m_strLanguage, &C::m_bLanguageSet>("Language").Required().WhenSet(),
        Attr<&C::m_strPackageTypeData, &C::m_bPackageTypeDataSet>("PackageTypeData").WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"PylonPackageType", attributes, {}};
    return declaration;
}

CPylonPackage::CPylonPackage() {
    KvXml::ApplyDefaults(*this, Declaration());
}

bool CPylonPackage::IsComplete() const {
    return m_bMinVersionSet && m_bPackageVersionSet && m_bURLSet && m_bMD5Set && m_bFileSizeSet &&
           m_bReleaseDateSet && m_bIsIncrementalPackageSet;
}

const KvXml::ElementDecl& CPylonPackage::Declaration() {
    using C = CPylonPackage;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strMinVersion, &C::m_bMinVersionSet>("MinVersion").Required().WhenSet(),
        Attr<&C::m_strPackageVersion, &C::m_bPackageVersionSet>("PackageVersion")
            .Required()
            .WhenSet(),
        Attr<&C::m_strURL, &C::m_bURLSet>("URL").Required().WhenSet(),
        Attr<&C::m_strMD5, &C::m_bMD5Set>("MD5").Required().WhenSet(),
        Attr<&C::m_nFileSize, &C::m_bFileSizeSet>("FileSize").Required().WhenSet(),
        Attr<&C::m_strReleaseDate, &C::m_bReleaseDateSet>("ReleaseDate").Required().WhenSet(),
        Attr<&C::m_nIsIncrementalPackage, &C::m_bIsIncrementalPackageSet>("IsIncrementalPackage")
            .Required()
            .WhenSet(),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_PylonPackageType>("PylonPackageType").Required(),
    };
    static const KvXml::ElementDecl declaration{"PylonPackage", attributes, children};
    return declaration;
}

const KvXml::ElementDecl& CPylon::Declaration() {
    static const KvXml::ChildDecl children[] = {
        KvXml::List<&CPylon::m_PylonPackage>("PylonPackage"),
    };
    static const KvXml::ElementDecl declaration{"Pylon", {}, children};
    return declaration;
}

} // namespace KvXmlPylonManifest
