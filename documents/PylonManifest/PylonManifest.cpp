/*
 * Describes the update service's manifest for KvXml: a "Pylon" root holding a list of
 * "PylonPackage" elements, each with seven required attributes and one required "PylonPackageType"
 * child. Each Declaration keeps its tables in function-local statics, so they are built on the
 * first call and shared by every later one. Constructors pass them to KvXml::ApplyDefaults, and
 * IsComplete lets callers check a package after reading.
 */
#include "documents/PylonManifest/PylonManifest.h"

namespace KvXmlPylonManifest {

using KvXml::Attr;

CPylonPackageType::CPylonPackageType() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CPylonPackageType::Declaration() {
    using C = CPylonPackageType;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strPackageType>("PackageType").Required().WhenSet(),
        Attr<&C::m_strLanguage>("Language").Required().WhenSet(),
        Attr<&C::m_strPackageTypeData>("PackageTypeData").WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"PylonPackageType", attributes, {}};
    return declaration;
}

CPylonPackage::CPylonPackage() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// True only when all seven attributes marked Required in Declaration hold a value; a package whose
// MD5 was absent returns false. It does not inspect m_PylonPackageType, so keep this list and the
// declaration in step when adding an attribute.
bool CPylonPackage::IsComplete() const {
    return m_strMinVersion.IsSet() && m_strPackageVersion.IsSet() && m_strURL.IsSet() &&
           m_strMD5.IsSet() && m_nFileSize.IsSet() && m_strReleaseDate.IsSet() &&
           m_nIsIncrementalPackage.IsSet();
}

const KvXml::ElementDecl& CPylonPackage::Declaration() {
    using C = CPylonPackage;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strMinVersion>("MinVersion").Required().WhenSet(),
        Attr<&C::m_strPackageVersion>("PackageVersion").Required().WhenSet(),
        Attr<&C::m_strURL>("URL").Required().WhenSet(),
        Attr<&C::m_strMD5>("MD5").Required().WhenSet(),
        Attr<&C::m_nFileSize>("FileSize").Required().WhenSet(),
        Attr<&C::m_strReleaseDate>("ReleaseDate").Required().WhenSet(),
        Attr<&C::m_nIsIncrementalPackage>("IsIncrementalPackage").Required().WhenSet(),
    };
    // The type child is a plain object member, not a list, so a package holds one.
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_PylonPackageType>("PylonPackageType").Required(),
    };
    static const KvXml::ElementDecl declaration{"PylonPackage", attributes, children};
    return declaration;
}

// No attributes and no constructor; the content is only the package list.
const KvXml::ElementDecl& CPylon::Declaration() {
    static const KvXml::ChildDecl children[] = {
        KvXml::List<&CPylon::m_PylonPackage>("PylonPackage"),
    };
    static const KvXml::ElementDecl declaration{"Pylon", {}, children};
    return declaration;
}

} // namespace KvXmlPylonManifest
