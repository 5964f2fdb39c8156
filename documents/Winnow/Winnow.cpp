/*
 * Declares every element of the removal results document as static tables that tie names to
 * members. Each action element lists its own attributes and then the shared Success and Error
 * entries. Action elements gather into CActions, which CProduct uses for both its BootActions and
 * PostBootActions members, and products sit under Products in the root Winnow element. Every
 * Declaration builds its tables once, on first call, and each class that has its own Declaration
 * and attributes calls ApplyDefaults with that table from its constructor. No attribute here
 * carries a second value.
 */
#include "documents/Winnow/Winnow.h"

namespace KvXmlWinnow {

using KvXml::Attr;
using KvXml::Child;
using KvXml::List;

namespace {

// The result attributes, declared once for every action class.
constexpr KvXml::AttributeDecl kSuccess = Attr<&CAction::m_bSuccess>("Success").WhenSet();
// Both are constexpr, so they are constant-initialized before any function-local table is built
// from them, whatever this file's place in dynamic initialization; they name CAction members,
// which every action class inherits.
constexpr KvXml::AttributeDecl kError = Attr<&CAction::m_nError>("Error").WhenSet();

} // namespace

CDeleteFile::CDeleteFile() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Path is marked Required as well as WhenSet; the shared Success and Error entries after it are
// WhenSet only and never Required.
const KvXml::ElementDecl& CDeleteFile::Declaration() {
    using C = CDeleteFile;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strPath>("Path").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"DeleteFile", attributes, {}};
    return declaration;
}

CDeleteFolder::CDeleteFolder() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Same attributes as DeleteFile under another element name; the table is separate because each
// entry binds its own class's m_strPath.
const KvXml::ElementDecl& CDeleteFolder::Declaration() {
    using C = CDeleteFolder;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strPath>("Path").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"DeleteFolder", attributes, {}};
    return declaration;
}

CDeleteRegValue::CDeleteRegValue() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Hive, Key and Value are all Required; the DeleteRegKey table below has the same entries without
// Value.
const KvXml::ElementDecl& CDeleteRegValue::Declaration() {
    using C = CDeleteRegValue;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strHive>("Hive").Required().WhenSet(),
        Attr<&C::m_strKey>("Key").Required().WhenSet(),
        Attr<&C::m_strValue>("Value").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"DeleteRegValue", attributes, {}};
    return declaration;
}

CDeleteRegKey::CDeleteRegKey() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Hive and Key are Required, and there is no Value entry, unlike DeleteRegValue.
const KvXml::ElementDecl& CDeleteRegKey::Declaration() {
    using C = CDeleteRegKey;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strHive>("Hive").Required().WhenSet(),
        Attr<&C::m_strKey>("Key").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"DeleteRegKey", attributes, {}};
    return declaration;
}

CStopDriver::CStopDriver() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// A single Required Name; RemoveLSP declares the same shape.
const KvXml::ElementDecl& CStopDriver::Declaration() {
    using C = CStopDriver;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strName>("Name").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"StopDriver", attributes, {}};
    return declaration;
}

CDeleteRegMultiStringValue::CDeleteRegMultiStringValue() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Four Required text attributes, the same four that SetRegStringValue requires, but with no Expand
// entry.
const KvXml::ElementDecl& CDeleteRegMultiStringValue::Declaration() {
    using C = CDeleteRegMultiStringValue;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strHive>("Hive").Required().WhenSet(),
        Attr<&C::m_strKey>("Key").Required().WhenSet(),
        Attr<&C::m_strValue>("Value").Required().WhenSet(),
        Attr<&C::m_strData>("Data").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"DeleteRegMultiStringValue", attributes, {}};
    return declaration;
}

CRemoveLSP::CRemoveLSP() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Name is its only attribute of its own, as in StopDriver; only the element name tells the two
// apart in CActions.
const KvXml::ElementDecl& CRemoveLSP::Declaration() {
    using C = CRemoveLSP;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strName>("Name").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"RemoveLSP", attributes, {}};
    return declaration;
}

CRunCommand::CRunCommand() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Parameters, unlike Path, is not marked Required.
const KvXml::ElementDecl& CRunCommand::Declaration() {
    using C = CRunCommand;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strPath>("Path").Required().WhenSet(),
        Attr<&C::m_strParameters>("Parameters").WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"RunCommand", attributes, {}};
    return declaration;
}

CRemoveNetworkComponent::CRemoveNetworkComponent() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Only ComponentId is Required; Manufacturer, Product and DisplayName are WhenSet alone.
const KvXml::ElementDecl& CRemoveNetworkComponent::Declaration() {
    using C = CRemoveNetworkComponent;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strComponentId>("ComponentId").Required().WhenSet(),
        Attr<&C::m_strManufacturer>("Manufacturer").WhenSet(),
        Attr<&C::m_strProduct>("Product").WhenSet(),
        Attr<&C::m_strDisplayName>("DisplayName").WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"RemoveNetworkComponent", attributes, {}};
    return declaration;
}

CSetRegStringValue::CSetRegStringValue() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Expand is the only bool among the action-specific attributes and the only entry in this table
// besides Success and Error that is not Required.
const KvXml::ElementDecl& CSetRegStringValue::Declaration() {
    using C = CSetRegStringValue;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strHive>("Hive").Required().WhenSet(),
        Attr<&C::m_strKey>("Key").Required().WhenSet(),
        Attr<&C::m_strValue>("Value").Required().WhenSet(),
        Attr<&C::m_strData>("Data").Required().WhenSet(),
        Attr<&C::m_bExpand>("Expand").WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"SetRegStringValue", attributes, {}};
    return declaration;
}

CRemoveDevice::CRemoveDevice() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// One Required attribute each: HardwareId here, then ServiceName and ProcessName in the next two
// tables.
const KvXml::ElementDecl& CRemoveDevice::Declaration() {
    using C = CRemoveDevice;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strHardwareId>("HardwareId").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"RemoveDevice", attributes, {}};
    return declaration;
}

CStopService::CStopService() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CStopService::Declaration() {
    using C = CStopService;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strServiceName>("ServiceName").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"StopService", attributes, {}};
    return declaration;
}

CStopProcess::CStopProcess() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CStopProcess::Declaration() {
    using C = CStopProcess;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strProcessName>("ProcessName").Required().WhenSet(),
        kSuccess,
        kError,
    };
    static const KvXml::ElementDecl declaration{"StopProcess", attributes, {}};
    return declaration;
}

// Thirteen lists, one per action class, in the same order as the vectors in CActions. For a
// BootActions holding DeleteFile A, StopService S and DeleteFile B, m_DeleteFile gets A then B and
// m_StopService gets S.
const KvXml::ElementDecl& CActions::Declaration() {
    using C = CActions;
    static const KvXml::ChildDecl children[] = {
        List<&C::m_DeleteFile>("DeleteFile"),
        List<&C::m_DeleteFolder>("DeleteFolder"),
        List<&C::m_DeleteRegValue>("DeleteRegValue"),
        List<&C::m_DeleteRegKey>("DeleteRegKey"),
        List<&C::m_StopDriver>("StopDriver"),
        List<&C::m_DeleteRegMultiStringValue>("DeleteRegMultiStringValue"),
        List<&C::m_RemoveLSP>("RemoveLSP"),
        List<&C::m_RunCommand>("RunCommand"),
        List<&C::m_RemoveNetworkComponent>("RemoveNetworkComponent"),
        List<&C::m_SetRegStringValue>("SetRegStringValue"),
        List<&C::m_RemoveDevice>("RemoveDevice"),
        List<&C::m_StopService>("StopService"),
        List<&C::m_StopProcess>("StopProcess"),
    };
    // The only declaration in this file that passes a fourth argument, true. It is named
    // "Actions", while CProduct's Child entries for its two CActions members use "BootActions" and
    // "PostBootActions".
    static const KvXml::ElementDecl declaration{"Actions", {}, children, true};
    return declaration;
}

CVersion::CVersion() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Name is Required and WhenSet; CVersion is the one element type in the Versions list.
const KvXml::ElementDecl& CVersion::Declaration() {
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&CVersion::m_strName>("Name").Required().WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"Version", attributes, {}};
    return declaration;
}

// The Version list is marked Required, and CVersions has no constructor; its only state is that
// vector.
const KvXml::ElementDecl& CVersions::Declaration() {
    static const KvXml::ChildDecl children[] = {
        List<&CVersions::m_Version>("Version").Required(),
    };
    static const KvXml::ElementDecl declaration{"Versions", {}, children};
    return declaration;
}

CUninstall::CUninstall() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// None of the three attributes is marked Required, unlike UpgradeCode's Code.
const KvXml::ElementDecl& CUninstall::Declaration() {
    using C = CUninstall;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strKey>("Key").WhenSet(),
        Attr<&C::m_strDisplayName>("DisplayName").WhenSet(),
        Attr<&C::m_strDisplayVersion>("DisplayVersion").WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"Uninstall", attributes, {}};
    return declaration;
}

CUpgradeCode::CUpgradeCode() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CUpgradeCode::Declaration() {
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&CUpgradeCode::m_strCode>("Code").Required().WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"UpgradeCode", attributes, {}};
    return declaration;
}

// Two lists, Uninstall and UpgradeCode, neither marked Required, although InstallCheck itself is a
// Required child of Product.
const KvXml::ElementDecl& CInstallCheck::Declaration() {
    static const KvXml::ChildDecl children[] = {
        List<&CInstallCheck::m_Uninstall>("Uninstall"),
        List<&CInstallCheck::m_UpgradeCode>("UpgradeCode"),
    };
    static const KvXml::ElementDecl declaration{"InstallCheck", {}, children};
    return declaration;
}

CProduct::CProduct() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// InstallCheck is the only Child here without a presence flag and the only one marked Required,
// and CProduct has no bool for it.
const KvXml::ElementDecl& CProduct::Declaration() {
    using C = CProduct;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strName>("Name").Required().WhenSet(),
    };
    static const KvXml::ChildDecl children[] = {
        Child<&C::m_Versions, &C::m_bVersionsPresent>("Versions"),
        Child<&C::m_InstallCheck>("InstallCheck").Required(),
        Child<&C::m_BootActions, &C::m_bBootActionsPresent>("BootActions"),
        Child<&C::m_PostBootActions, &C::m_bPostBootActionsPresent>("PostBootActions"),
    };
    static const KvXml::ElementDecl declaration{"Product", attributes, children};
    return declaration;
}

// Products is a plain list of Product, with no attributes and no constructor in its class.
const KvXml::ElementDecl& CProducts::Declaration() {
    static const KvXml::ChildDecl children[] = {List<&CProducts::m_Product>("Product")};
    static const KvXml::ElementDecl declaration{"Products", {}, children};
    return declaration;
}

CWinnow::CWinnow() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// The root: two version attributes, neither Required, and a Products child paired with
// m_bProductsPresent.
const KvXml::ElementDecl& CWinnow::Declaration() {
    using C = CWinnow;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strWINNOWDefinitionVersion>("WINNOWDefinitionVersion").WhenSet(),
        Attr<&C::m_strSchemaVersion>("SchemaVersion").WhenSet(),
    };
    static const KvXml::ChildDecl children[] = {
        Child<&C::m_Products, &C::m_bProductsPresent>("Products"),
    };
    static const KvXml::ElementDecl declaration{"Winnow", attributes, children};
    return declaration;
}

} // namespace KvXmlWinnow
