/*
 * Tests the ClientUtils wrappers against a running product service. It seeds the service's state
 * documents, then checks each wrapper's return value and the log lines it writes under its own
 * context. The Operations table pairs each wrapper with the interface and method that service
 * commands can fail or break, so one loop covers all wrappers in each scenario: a healthy service,
 * failing methods, bus errors, no connection instance and no service. Other tests cover empty,
 * malformed and unwritable documents, and built-in defaults for absent scan and email documents. A
 * CServerConnectionInstance must be alive for a wrapper to reach the service.
 */
#include "documents/KvXml.h"
#include "product/ClientUtils.h"
#include "product/ServerConnection.h"
#include "tests/product/ProductFixture.h"

#include <functional>
#include <string>
#include <vector>

namespace ombra::test {
namespace {

// The connection logs this under SynchronizeConnectionState each time a wrapper touches it while
// no CServerConnectionInstance exists. Tests count it to tell whether a wrapper reached the
// connection at all: once per operation without an instance, zero when marshaling fails first.
constexpr const char* kNoInstance = "Failed to get the ServerConnection instance.";

// Marshals a config document to UTF-8 XML for seeding the service's state files. A marshal failure
// is recorded as a non-fatal test failure, but whatever string was produced is still returned and
// written.
template <class T>
std::string Utf8(const T& document) {
    std::string xml;
    EXPECT_TRUE(KvXml::MarshalToUtf8(document, xml));
    return xml;
}

class ClientUtilsTest : public ProductServiceTest {
protected:
    // The round-trip test expects GetServiceInstallFolder to return exactly this string, so the
    // value SetUp writes and the expected value come from this one place.
    std::filesystem::path InstallFolder() const { return m_sandbox.SystemRoot() / "opt/ombra"; }

    void SetUp() override {
        ProductServiceTest::SetUp();
        // The seeding below writes into the sandbox state, so it must not run when the base SetUp
        // failed fatally.
        if (HasFatalFailure()) {
            return;
        }
        // Each document gets one distinctive field value, so the round-trip test can tell that the
        // seeded document came back rather than a default one: the site ID, the removal text, the
        // interval 9, the vendor and the SMTP error string.
        KvXmlServiceConfig::CServiceConfig service;
        service.m_strSiteID = "site-7";
        WriteState("ServiceConfig.xml", Utf8(service));
        KvXmlScanConfig::CScanConfig scan;
        scan.m_strRemovalText = "Removed by the test";
        WriteState("ScanConfig.xml", Utf8(scan));
        KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig defs;
        defs.m_nUpdateInterval = 9;
        WriteState("DefinitionUpdateConfig.xml", Utf8(defs));
        KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig software;
        software.m_PYLONConfig.m_strVendor = std::string("Corvid");
        // The presence flag is set together with the nested config whose vendor the round-trip
        // test reads back through GetSoftwareUpdateProperties.
        software.m_bPYLONConfigPresent = true;
        WriteState("SoftwareUpdateConfig.xml", Utf8(software));
        KvXmlEmailAVConfig::CEmailConfig email;
        email.m_strSMTPErrorString = "refused";
        WriteState("EMailAVConfig.xml", Utf8(email));
        // Inside the sandbox: the service applies definitions there.
        WriteState("InstallFolder", InstallFolder().string() + "\n");
        // Version and date are separated by a single space. The round-trip test expects
        // GetLocalDefVersion to return "41" and the date part as two separate outputs, and logs
        // them in that order.
        WriteState("DefVersion", "41 2026-03-01");
        // AreDefsFresh reads this back, and the round-trip test expects it to report true.
        WriteState("DefFresh", "1");
    }
};

// One operation as the tests drive it: its context, the interface and
// method the stand-in is told to fail, its exception line, and the call.
struct Operation {
    const char* name;
    // Interface name handed to the FailMethod and ErrorMethod service commands.
    const char* iface;
    // Method on that interface. Together with iface it picks the single service call that a
    // command breaks for this operation.
    const char* method;
    // The line the wrapper logs under ClientUtils::<name> when its service call throws. The
    // bus-error and no-instance tests expect it exactly once per operation.
    std::string exceptionLine;
    // Runs the wrapper and returns only its boolean result; output values are dropped.
    std::function<bool()> call;
};

// Builds the table of all sixteen ClientUtils operations. package is the archive path
// ApplyThreatUpdate receives, and it is also spliced into that row's expected exception line,
// quoted. Each call builds fresh rows, but the lambdas of every table share the static documents
// below.
std::vector<Operation> Operations(const std::string& package) {
    // These are static so the capture-less lambdas can use them. They are shared across tables and
    // tests, so within one loop a Get row fills a document that the following Set row sends back.
    static KvXmlServiceConfig::CServiceConfig service;
    static KvXmlScanConfig::CScanConfig scan;
    static KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig defs;
    static KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig software;
    static KvXmlEmailAVConfig::CEmailConfig email;
    return {
        {"GetServiceInstallFolder", "IKVService", "GetInstallFolder",
         "An exception was caught in GetServiceInstallPath.",
         [] { return !ClientUtils::GetServiceInstallFolder().empty(); }},
        {"GetServiceProperties", "IKVService", "GetConfig",
         "An exception was caught in GetServiceProperties.",
         [] { return ClientUtils::GetServiceProperties(service); }},
        {"SetServiceProperties", "IKVService", "SetConfig",
         "An exception was caught in SetServiceProperties.",
         [] { return ClientUtils::SetServiceProperties(service); }},
        {"StartScan", "IKVScanControl", "Scan", "Caught an exception while calling Scan().",
         [] { return ClientUtils::StartScan(); }},
        {"GetScanProperties", "IKVScanControl", "GetConfig",
         "An exception was caught in GetScanProperties. The COM method GetConfig most likely "
         "failed.",
         [] { return ClientUtils::GetScanProperties(scan); }},
        {"SetScanProperties", "IKVScanControl", "SetConfig",
         "An exception was caught in SetScanProperties.",
         [] { return ClientUtils::SetScanProperties(scan); }},
        {"ApEnableAp", "IKVActiveProtection", "EnableAP",
         "Caught exception while trying to enable AP.", [] { return ClientUtils::ApEnableAp(); }},
        {"GetDefsProperties", "IKVThreatDefinitions", "GetConfig",
         "An exception was caught in GetDefsProperties.",
         [] { return ClientUtils::GetDefsProperties(defs); }},
        {"SetDefsProperties", "IKVThreatDefinitions", "SetConfig",
         "Caught an exception on the threat definitions interface cannot set the config "
         "properties.",
         [] { return ClientUtils::SetDefsProperties(defs); }},
        {"GetLocalDefVersion", "IKVThreatDefinitions", "GetDefVersion",
         "Caught an exception in GetLocalDefVersion. Cannot get the current version.",
         [] {
             // The outputs are locals and are discarded. The table-driven tests check only the
             // boolean result; the round-trip test checks the values.
             std::string version, date;
             return ClientUtils::GetLocalDefVersion(version, date);
         }},
        {"AreDefsFresh", "IKVThreatDefinitions", "GetDefFreshness",
         "Caught an exception while calling GetDefFreshness().",
         [] {
             bool fresh = false;
             return ClientUtils::AreDefsFresh(fresh);
         }},
        {"ApplyThreatUpdate", "IKVThreatDefinitions", "ApplyThreatUpdate",
         "Caught an exception calling IKVThreatDefinitionsPtr::ApplyThreatUpdate(\"" + package +
             "\").",
         [package] { return ClientUtils::ApplyThreatUpdate(package.c_str()); }},
        {"GetSoftwareUpdateProperties", "IKVSoftwareUpdates", "GetConfig",
         "An exception was caught in GetSoftwareUpdateProperties.",
         [] { return ClientUtils::GetSoftwareUpdateProperties(software); }},
        {"GetEmailAvProperties", "IKVEmailAV", "GetConfig", "An exception was caught.",
         [] { return ClientUtils::GetEmailAvProperties(email); }},
        {"SetEmailAvProperties", "IKVEmailAV", "SetConfig", "An exception was caught.",
         [] { return ClientUtils::SetEmailAvProperties(email); }},
        {"ResetFirewallConfigDefaults", "IKVFirewall", "FwResetToDefault",
         "An exception was caught in FwResetToDefault.",
         [] { return ClientUtils::ResetFirewallConfigDefaults(); }},
    };
}

// With the service up and the package on disk, every wrapper must return true. No context may log
// at ERR level during the run, so a wrapper that recovered from an error would still fail this
// test.
TEST_F(ClientUtilsTest, EveryOperationSucceedsAgainstTheService) {
    StartService();
    const std::string package = (m_sandbox.Root() / "defs.zip").string();
    // ApplyThreatUpdate needs an existing file. The round-trip test shows that a path the service
    // cannot find is refused.
    WriteFile(package, "definitions");
    // Must outlive the loop. Without an instance, every wrapper fails, as the no-instance test
    // shows.
    CServerConnectionInstance connection;
    for (const Operation& op : Operations(package)) {
        EXPECT_TRUE(op.call()) << op.name;
    }
    for (const auto& entry : Log()) {
        EXPECT_NE(entry.level, "ERR") << entry.context << ": " << entry.message;
    }
}

TEST_F(ClientUtilsTest, OperationsCarryTheServiceAnswersBothWays) {
    StartService();
    CServerConnectionInstance connection;

    EXPECT_EQ(ClientUtils::GetServiceInstallFolder(), InstallFolder().string());

    KvXmlServiceConfig::CServiceConfig service;
    ASSERT_TRUE(ClientUtils::GetServiceProperties(service));
    EXPECT_EQ(service.m_strSiteID, "site-7");
    // Changes one field and writes the whole document back. The test then reads the state file
    // directly to confirm both the change and the untouched site ID.
    service.m_bOptInToSentryNet = true;
    ASSERT_TRUE(ClientUtils::SetServiceProperties(service));
    KvXmlServiceConfig::CServiceConfig stored;
    ASSERT_TRUE(KvXml::UnmarshalFromBytes(stored, ReadState("ServiceConfig.xml").data(),
                                          ReadState("ServiceConfig.xml").size()));
    EXPECT_TRUE(stored.m_bOptInToSentryNet.Get());
    EXPECT_EQ(stored.m_strSiteID, "site-7");

    KvXmlScanConfig::CScanConfig scan;
    ASSERT_TRUE(ClientUtils::GetScanProperties(scan));
    EXPECT_EQ(scan.m_strRemovalText, "Removed by the test");
    KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig defs;
    ASSERT_TRUE(ClientUtils::GetDefsProperties(defs));
    EXPECT_EQ(defs.m_nUpdateInterval.Get(), 9u);
    KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig software;
    ASSERT_TRUE(ClientUtils::GetSoftwareUpdateProperties(software));
    EXPECT_EQ(software.m_PYLONConfig.m_strVendor.Get(), "Corvid");
    KvXmlEmailAVConfig::CEmailConfig email;
    ASSERT_TRUE(ClientUtils::GetEmailAvProperties(email));
    EXPECT_EQ(email.m_strSMTPErrorString, "refused");

    std::string version, date;
    ASSERT_TRUE(ClientUtils::GetLocalDefVersion(version, date));
    EXPECT_EQ(version, "41");
    EXPECT_EQ(date, "2026-03-01");
    // The wrapper logs the values it received, with the date in quotes.
    EXPECT_EQ(Messages("ClientUtils::GetLocalDefVersion"),
              std::vector<std::string>{"Got the local def version of 41 with a date of "
                                       "\"2026-03-01\"."});
    bool fresh = false;
    ASSERT_TRUE(ClientUtils::AreDefsFresh(fresh));
    EXPECT_TRUE(fresh);

    ASSERT_TRUE(ClientUtils::StartScan());
    // StartScan calls Scan with the argument "2" and logs two lines: the call, then the returned
    // code.
    EXPECT_EQ(
        Messages("ClientUtils::StartScan"),
        (std::vector<std::string>{"Calling Scan(\"2\").", "Scan(\"2\") returned 0x00000000."}));
    ASSERT_TRUE(ClientUtils::ApEnableAp());
    // EnableAP and FwResetToDefault are checked through the state files the service writes, not
    // through returned documents.
    EXPECT_EQ(ReadState("APConfig.xml"), "<APConfig Enabled=\"true\"/>\n");
    EXPECT_EQ(Messages("ClientUtils::ApEnableAp"),
              std::vector<std::string>{"EnableAP() returned hr = 0x00000000."});
    ASSERT_TRUE(ClientUtils::ResetFirewallConfigDefaults());
    EXPECT_EQ(ReadState("FirewallConfig.xml"), "<FirewallConfig ResetToDefault=\"0 1\"/>\n");

    // A package the service cannot find is refused; no path at all never
    // reaches the service.
    EXPECT_FALSE(ClientUtils::ApplyThreatUpdate((m_sandbox.Root() / "missing.zip").c_str()));
    EXPECT_FALSE(ClientUtils::ApplyThreatUpdate(nullptr));
}

// Every method in the table is made to fail on the service side before the connection is made.
// Every wrapper must return false, and the expected log depends on how that wrapper treats a
// failing result.
TEST_F(ClientUtilsTest, AFailingMethodMakesEveryOperationFalseWithItsLine) {
    StartService();
    const std::string package = (m_sandbox.Root() / "defs.zip").string();
    WriteFile(package, "definitions");
    for (const Operation& op : Operations(package)) {
        // FailMethod names one interface method, so one command per table row breaks every call
        // the table makes.
        Command("FailMethod", {QString::fromLatin1(op.iface), QString::fromLatin1(op.method)});
    }
    CServerConnectionInstance connection;
    for (const Operation& op : Operations(package)) {
        SCOPED_TRACE(op.name);
        EXPECT_FALSE(op.call());
        const std::vector<std::string> messages = Messages(std::string("ClientUtils::") + op.name);
        // On a failing result GetLocalDefVersion logs a different line from its exception line, so
        // its expected message is overridden here.
        const std::string expected =
            op.name == std::string("GetLocalDefVersion")
                ? "Caught an exception in GetLocalDefVersion trying to get the current def "
                  "version number."
                : op.exceptionLine;
        // These three log the code they get back. StartScan logs two lines, the call and the
        // result, as in the round-trip test; ApEnableAp and AreDefsFresh log one each.
        const bool answeredWithFailure = op.name == std::string("StartScan") ||
                                         op.name == std::string("ApEnableAp") ||
                                         op.name == std::string("AreDefsFresh");
        if (answeredWithFailure) {
            // These log the result they were given and report it as false.
            EXPECT_EQ(messages.size(), op.name == std::string("StartScan") ? 2u : 1u);
        } else if (op.name == std::string("SetServiceProperties") ||
                   op.name == std::string("SetScanProperties") ||
                   op.name == std::string("SetDefsProperties") ||
                   op.name == std::string("SetEmailAvProperties") ||
                   op.name == std::string("ApplyThreatUpdate") ||
                   op.name == std::string("ResetFirewallConfigDefaults")) {
            // A negative result is a plain false.
            EXPECT_TRUE(messages.empty());
        } else {
            // The remaining getters log exactly one line: their exception line, or the overridden
            // GetLocalDefVersion line.
            EXPECT_EQ(messages, std::vector<std::string>{expected});
        }
    }
    // The final line of each of these wrappers carries the failing code the service returned, in
    // place of the success code seen in the round-trip test.
    EXPECT_EQ(Messages("ClientUtils::StartScan").back(), "Scan(\"2\") returned 0x80004005.");
    EXPECT_EQ(Messages("ClientUtils::ApEnableAp").back(), "EnableAP() returned hr = 0x80004005.");
}

// Unlike FailMethod, ErrorMethod leaves no result to log. Every wrapper takes its exception path,
// including the three that log result codes, and logs its own line exactly once.
TEST_F(ClientUtilsTest, ACallWithoutAnAnswerMakesEveryOperationFalseWithItsExceptionLine) {
    StartService();
    const std::string package = (m_sandbox.Root() / "defs.zip").string();
    WriteFile(package, "definitions");
    CServerConnectionInstance connection;
    // The connection stays up, and each operation's own call gets a bus
    // error instead of an answer.
    for (const Operation& op : Operations(package)) {
        Command("ErrorMethod", {QString::fromLatin1(op.iface), QString::fromLatin1(op.method)});
    }
    for (const Operation& op : Operations(package)) {
        SCOPED_TRACE(op.name);
        EXPECT_FALSE(op.call());
        EXPECT_EQ(Count(std::string("ClientUtils::") + op.name, op.exceptionLine), 1);
    }
}

// Neither the service nor an instance exists. Each wrapper reaches the connection, which logs
// kNoInstance, then logs its own exception line: two lines per operation.
TEST_F(ClientUtilsTest, WithoutAConnectionInstanceEveryOperationLogsTwiceAndFails) {
    const std::string package = (m_sandbox.Root() / "defs.zip").string();
    const std::vector<Operation> operations = Operations(package);
    for (const Operation& op : operations) {
        EXPECT_FALSE(op.call()) << op.name;
    }
    EXPECT_EQ(Count("CServerConnection::SynchronizeConnectionState", kNoInstance),
              static_cast<int>(operations.size()));
    for (const Operation& op : operations) {
        EXPECT_EQ(Count(std::string("ClientUtils::") + op.name, op.exceptionLine), 1) << op.name;
    }
}

// An instance exists but no service runs, so the wrappers log a no-connection line instead of an
// exception line and return false.
TEST_F(ClientUtilsTest, WithoutTheServiceEveryOperationSaysThereIsNoConnection) {
    CServerConnectionInstance connection;
    EXPECT_FALSE(ClientUtils::StartScan());
    // Starts as true, so the check can tell that AreDefsFresh left the output alone rather than
    // resetting it to false.
    bool fresh = true;
    EXPECT_FALSE(ClientUtils::AreDefsFresh(fresh));
    EXPECT_TRUE(fresh) << "left as it was";
    EXPECT_EQ(Messages("ClientUtils::StartScan"),
              std::vector<std::string>{"There is no connection to the KVAM service."});
    EXPECT_EQ(Messages("ClientUtils::AreDefsFresh"),
              std::vector<std::string>{"There is no connection to the definitions controller."});
}

// Each listed service object is told to return empty documents. The getters must return false, and
// no context starting with ClientUtils:: may log anything.
TEST_F(ClientUtilsTest, EmptyDocumentsAreFalseWithoutALine) {
    StartService();
    for (const char* object :
         {"KVService", "KVScanControl", "KVThreatDefinitions", "KVSoftwareUpdates", "KVEmailAV"}) {
        Command("SetDocumentFault", {QString::fromLatin1(object), QStringLiteral("empty")});
    }
    CServerConnectionInstance connection;
    KvXmlServiceConfig::CServiceConfig service;
    KvXmlScanConfig::CScanConfig scan;
    KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig defs;
    KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig software;
    KvXmlEmailAVConfig::CEmailConfig email;
    EXPECT_FALSE(ClientUtils::GetServiceProperties(service));
    EXPECT_FALSE(ClientUtils::GetScanProperties(scan));
    EXPECT_FALSE(ClientUtils::GetDefsProperties(defs));
    EXPECT_FALSE(ClientUtils::GetSoftwareUpdateProperties(software));
    EXPECT_FALSE(ClientUtils::GetEmailAvProperties(email));
    for (const auto& entry : Log()) {
        // rfind with start position 0 tests for a prefix. npos means the context does not begin
        // with ClientUtils::.
        EXPECT_EQ(entry.context.rfind("ClientUtils::", 0), std::string::npos)
            << entry.context << ": " << entry.message;
    }
}

// The scan and email documents are removed, then the service runs twice. With built-in settings
// both getters succeed and return the product's defaults; with --no-defaults both return false.
// Neither pass may create the files.
TEST_F(ClientUtilsTest, MissingScanAndEmailDocumentsReadAsTheProductsOwnUntilStored) {
    std::filesystem::remove(m_state / "ScanConfig.xml");
    std::filesystem::remove(m_state / "EMailAVConfig.xml");
    for (const bool defaults : {true, false}) {
        SCOPED_TRACE(defaults ? "built-in settings" : "--no-defaults");
        std::vector<std::string> arguments{PRODUCT_SERVICE_EXE, "--state", m_state.string()};
        if (!defaults) {
            arguments.push_back("--no-defaults");
        }
        // Started by hand with an explicit argument list, so the second pass can add
        // --no-defaults.
        ASSERT_TRUE(m_service.Start(arguments));
        WaitReady();
        {
            // The connection is scoped to this block, so it is destroyed before the service is
            // stopped.
            CServerConnectionInstance connection;
            KvXmlScanConfig::CScanConfig scan;
            KvXmlEmailAVConfig::CEmailConfig email;
            EXPECT_EQ(ClientUtils::GetScanProperties(scan), defaults);
            EXPECT_EQ(ClientUtils::GetEmailAvProperties(email), defaults);
            if (defaults) {
                EXPECT_TRUE(scan.m_bShowUserScanResultsManual.Get());
                EXPECT_EQ(scan.m_ScanSchedules.m_ScanSchedule.size(), 1u);
                // Find(0) must return an entry, so the defaults include scan settings with key 0,
                // alongside the one schedule.
                EXPECT_NE(scan.m_ScanSettings.Find(0), nullptr);
                EXPECT_FALSE(email.m_bEnabled.Get());
            }
            // Reading never creates the documents.
            EXPECT_FALSE(std::filesystem::exists(m_state / "ScanConfig.xml"));
            EXPECT_FALSE(std::filesystem::exists(m_state / "EMailAVConfig.xml"));
        }
        m_service.Stop();
        // The next pass starts the service again, so this waits until ServiceOwned turns false
        // first.
        ASSERT_TRUE(WaitFor([&] { return !ServiceOwned(); }));
    }
}

// A malformed document makes the getter return false and log the reader's error after a fixed
// prefix. The defs getter also logs a second line after it.
TEST_F(ClientUtilsTest, ABrokenDocumentIsFalseWithTheReadersError) {
    StartService();
    Command("SetDocumentFault", {QStringLiteral("KVService"), QStringLiteral("malformed")});
    Command("SetDocumentFault",
            {QStringLiteral("KVThreatDefinitions"), QStringLiteral("malformed")});
    CServerConnectionInstance connection;

    KvXmlServiceConfig::CServiceConfig service;
    EXPECT_FALSE(ClientUtils::GetServiceProperties(service));
    const auto messages = Messages("ClientUtils::GetServiceProperties");
    ASSERT_EQ(messages.size(), 1u);
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The reader's error
    // text that follows is not compared.
    EXPECT_EQ(messages[0].rfind("Error deserializing service config--", 0), 0u) << messages[0];

    KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig defs;
    EXPECT_FALSE(ClientUtils::GetDefsProperties(defs));
    const auto defsMessages = Messages("ClientUtils::GetDefsProperties");
    ASSERT_EQ(defsMessages.size(), 2u);
    EXPECT_EQ(defsMessages[0].rfind("Error deserializing the def update config object--", 0), 0u);
    EXPECT_EQ(defsMessages[1], "An exception was caught in GetDefsProperties, could not init the "
                               "object form the def update config object.");
}

TEST_F(ClientUtilsTest, ADocumentThatCannotBeWrittenNeverReachesTheService) {
    // No connection instance: touching the connection at all would log that.
    const std::string bad = "control \x01 character";
    KvXmlServiceConfig::CServiceConfig service;
    service.m_strSiteID = bad;
    KvXmlScanConfig::CScanConfig scan;
    scan.m_strRemovalText = bad;
    KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig defs;
    defs.m_strLastUpdateDateTime = bad;
    KvXmlEmailAVConfig::CEmailConfig email;
    email.m_strSMTPErrorString = bad;

    EXPECT_FALSE(ClientUtils::SetServiceProperties(service));
    EXPECT_FALSE(ClientUtils::SetScanProperties(scan));
    EXPECT_FALSE(ClientUtils::SetDefsProperties(defs));
    EXPECT_FALSE(ClientUtils::SetEmailAvProperties(email));

    // No instance exists, so a zero count proves that none of the four setters reached the
    // connection.
    EXPECT_EQ(Count("CServerConnection::SynchronizeConnectionState", kNoInstance), 0);
    // The label each setter puts in its "Error serializing <label>--" prefix.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"SetServiceProperties", "service config"},
        {"SetScanProperties", "scan config"},
        {"SetDefsProperties", "defs config"},
        {"SetEmailAvProperties", "emailav config"}};
    for (const auto& [operation, label] : expected) {
        const auto messages = Messages("ClientUtils::" + operation);
        ASSERT_EQ(messages.size(), 1u) << operation;
        EXPECT_EQ(messages[0].rfind("Error serializing " + label + "--", 0), 0u) << messages[0];
    }
}

// A failing GetDefVersion still overwrites both outputs: the version becomes "0" and the date
// empty.
TEST_F(ClientUtilsTest, LocalDefVersionOnAFailingServiceIsZero) {
    StartService();
    Command("FailMethod",
            {QStringLiteral("IKVThreatDefinitions"), QStringLiteral("GetDefVersion")});
    CServerConnectionInstance connection;
    // Seeded with non-default values, so the checks show that the outputs were reset rather than
    // left as they were.
    std::string version = "stale", date = "stale";
    EXPECT_FALSE(ClientUtils::GetLocalDefVersion(version, date));
    EXPECT_EQ(version, "0");
    EXPECT_EQ(date, "");
}

} // namespace
} // namespace ombra::test
