/*
 * Holds the parsed removal results as a tree: CWinnow owns CProducts, and each CProduct owns its
 * versions, an install check and two CActions groups, each group keeping one vector per action
 * class. Action classes derive from CAction, so each carries the shared Success and Error fields
 * beside its own. A single optional child is paired with a bool, while repeated children are
 * vectors. Every class defaults operator==, which compares the base part first and then the
 * members in declaration order, presence flags and vectors included.
 */
#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>
#include <vector>

// The removal SDK's results document "WinnowResults.xml": the conflicting
// products it found and the actions it will take or took. The program only
// reads it; every object records which attributes and optional children the
// document gave.
namespace KvXmlWinnow {

// The two result attributes every action carries after its own.
class CAction : public KvXml::CElement {
public:
    // Also run by each derived class's defaulted operator== before that class's own fields.
    bool operator==(const CAction&) const = default;

    // Bound by the kSuccess and kError entries in Winnow.cpp, declared against these members.
    KvXml::TOptional<bool> m_bSuccess;
    KvXml::TOptional<std::uint32_t> m_nError;
};

class CDeleteFile : public CAction {
public:
    CDeleteFile();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CDeleteFile&) const = default;
    // Marked Required in the table, yet still a TOptional, like every action attribute.
    KvXml::TOptional<std::string> m_strPath;
};

class CDeleteFolder : public CAction {
public:
    CDeleteFolder();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CDeleteFolder&) const = default;
    KvXml::TOptional<std::string> m_strPath;
};

// All three target fields are Required in the table; CDeleteRegKey has no m_strValue.
class CDeleteRegValue : public CAction {
public:
    CDeleteRegValue();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CDeleteRegValue&) const = default;
    KvXml::TOptional<std::string> m_strHive;
    KvXml::TOptional<std::string> m_strKey;
    KvXml::TOptional<std::string> m_strValue;
};

class CDeleteRegKey : public CAction {
public:
    CDeleteRegKey();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CDeleteRegKey&) const = default;
    KvXml::TOptional<std::string> m_strHive;
    KvXml::TOptional<std::string> m_strKey;
};

class CStopDriver : public CAction {
public:
    CStopDriver();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CStopDriver&) const = default;
    KvXml::TOptional<std::string> m_strName;
};

// The same four fields as CSetRegStringValue, without m_bExpand.
class CDeleteRegMultiStringValue : public CAction {
public:
    CDeleteRegMultiStringValue();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CDeleteRegMultiStringValue&) const = default;
    KvXml::TOptional<std::string> m_strHive;
    KvXml::TOptional<std::string> m_strKey;
    KvXml::TOptional<std::string> m_strValue;
    KvXml::TOptional<std::string> m_strData;
};

class CRemoveLSP : public CAction {
public:
    CRemoveLSP();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CRemoveLSP&) const = default;
    KvXml::TOptional<std::string> m_strName;
};

class CRunCommand : public CAction {
public:
    CRunCommand();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CRunCommand&) const = default;
    KvXml::TOptional<std::string> m_strPath;
    KvXml::TOptional<std::string> m_strParameters;
};

// Only m_strComponentId is Required; the other three are not.
class CRemoveNetworkComponent : public CAction {
public:
    CRemoveNetworkComponent();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CRemoveNetworkComponent&) const = default;
    KvXml::TOptional<std::string> m_strComponentId;
    KvXml::TOptional<std::string> m_strManufacturer;
    KvXml::TOptional<std::string> m_strProduct;
    KvXml::TOptional<std::string> m_strDisplayName;
};

class CSetRegStringValue : public CAction {
public:
    CSetRegStringValue();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CSetRegStringValue&) const = default;
    KvXml::TOptional<std::string> m_strHive;
    KvXml::TOptional<std::string> m_strKey;
    KvXml::TOptional<std::string> m_strValue;
    KvXml::TOptional<std::string> m_strData;
    // The only bool among the action-specific fields.
    KvXml::TOptional<bool> m_bExpand;
};

class CRemoveDevice : public CAction {
public:
    CRemoveDevice();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CRemoveDevice&) const = default;
    KvXml::TOptional<std::string> m_strHardwareId;
};

class CStopService : public CAction {
public:
    CStopService();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CStopService&) const = default;
    KvXml::TOptional<std::string> m_strServiceName;
};

// The last of the thirteen action classes; each has a constructor, a Declaration, a defaulted
// operator== and TOptional fields.
class CStopProcess : public CAction {
public:
    CStopProcess();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CStopProcess&) const = default;
    KvXml::TOptional<std::string> m_strProcessName;
};

// "BootActions" and "PostBootActions": actions of any kind in any order. One
// list per kind, each in document order; the order between kinds is not kept.
class CActions : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CActions&) const = default;

    // The thirteen vectors line up one to one with the List entries in CActions::Declaration.
    std::vector<CDeleteFile> m_DeleteFile;
    std::vector<CDeleteFolder> m_DeleteFolder;
    std::vector<CDeleteRegValue> m_DeleteRegValue;
    std::vector<CDeleteRegKey> m_DeleteRegKey;
    std::vector<CStopDriver> m_StopDriver;
    std::vector<CDeleteRegMultiStringValue> m_DeleteRegMultiStringValue;
    std::vector<CRemoveLSP> m_RemoveLSP;
    std::vector<CRunCommand> m_RunCommand;
    std::vector<CRemoveNetworkComponent> m_RemoveNetworkComponent;
    std::vector<CSetRegStringValue> m_SetRegStringValue;
    std::vector<CRemoveDevice> m_RemoveDevice;
    std::vector<CStopService> m_StopService;
    std::vector<CStopProcess> m_StopProcess;
};

// Its only attribute is Name, and it has no children.
class CVersion : public KvXml::CElement {
public:
    CVersion();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CVersion&) const = default;

    KvXml::TOptional<std::string> m_strName;
};

// No constructor, unlike CVersion; its only state is the vector.
class CVersions : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CVersions&) const = default;

    // Filled from Version elements; the table marks this list Required.
    std::vector<CVersion> m_Version;
};

class CUninstall : public KvXml::CElement {
public:
    CUninstall();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CUninstall&) const = default;

    KvXml::TOptional<std::string> m_strKey;
    KvXml::TOptional<std::string> m_strDisplayName;
    KvXml::TOptional<std::string> m_strDisplayVersion;
};

// Code is Required as well as WhenSet.
class CUpgradeCode : public KvXml::CElement {
public:
    CUpgradeCode();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CUpgradeCode&) const = default;

    KvXml::TOptional<std::string> m_strCode;
};

class CInstallCheck : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CInstallCheck&) const = default;

    std::vector<CUninstall> m_Uninstall;
    std::vector<CUpgradeCode> m_UpgradeCode;
};

class CProduct : public KvXml::CElement {
public:
    CProduct();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CProduct&) const = default;

    KvXml::TOptional<std::string> m_strName;

    CVersions m_Versions;
    // Paired with m_Versions in the declaration, like the flags for the two action groups.
    bool m_bVersionsPresent{};
    // Has no presence flag: its Child entry carries none and is marked Required instead.
    CInstallCheck m_InstallCheck;
    // The boot and post-boot groups share the CActions type and so its one static declaration.
    CActions m_BootActions;
    bool m_bBootActionsPresent{};
    CActions m_PostBootActions;
    bool m_bPostBootActionsPresent{};
};

// No constructor; the vector starts empty.
class CProducts : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CProducts&) const = default;

    std::vector<CProduct> m_Product;
};

// The document root; its constructor runs ApplyDefaults with the root table.
class CWinnow : public KvXml::CElement {
public:
    CWinnow();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CWinnow&) const = default;

    // Both version strings are WhenSet and not Required in the table.
    KvXml::TOptional<std::string> m_strWINNOWDefinitionVersion;
    KvXml::TOptional<std::string> m_strSchemaVersion;

    CProducts m_Products;
    // Compared by operator==, so two otherwise equal results are unequal if only one has this flag
    // set.
    bool m_bProductsPresent{};
};

} // namespace KvXmlWinnow
