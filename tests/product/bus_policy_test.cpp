/*
 * Tests the product service's D-Bus policy by running a probe client as a throw-away account on
 * the private bus. The first test reads every method from the service's interface XML. It expects
 * AccessDenied for exactly the methods that IsPrivilegedMethod names, plus a set of extra calls,
 * and a reply for every other method, with the state folder left unchanged. Other tests check that
 * the service's signals reach that account, that a read of the configuration granted by an extra
 * policy still lacks the proxy password, and that the account cannot own the service name. Without
 * a throw-away user the tests are skipped.
 */
#include "product/PrivilegedMethods.h"
#include "tests/product/ProductFixture.h"
#include "tests/support/ThrowawayUser.h"

#include <QFile>
#include <QXmlStreamReader>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ombra::test {
namespace {

namespace fs = std::filesystem;

// The service's bus policy, seen by an ordinary account.
class BusPolicyTest : public ProductServiceTest {
protected:
    void SetUp() override {
        ProductServiceTest::SetUp();
        // A fatal failure in the base SetUp, such as no bus or no log, ends SetUp here. GTEST_SKIP
        // below only returns from SetUp, and gtest then does not run the test body.
        if (HasFatalFailure()) {
            return;
        }
        if (!m_user.Valid()) {
            GTEST_SKIP() << "needs root to make a throw-away user";
        }
    }
    void TearDown() override {
        ProductServiceTest::TearDown();
        std::error_code ignored;
        // The base TearDown runs first and stops the service and the bus. Only then is the folder
        // removed, which holds the user's home and any grant file; errors are ignored.
        fs::remove_all(m_base, ignored);
    }

    // The argv that runs a program as the throw-away user on the private bus
    // (a program of the build from where the user can reach it).
    std::vector<std::string> AsUser(std::vector<std::string> argv) const {
        // Programs under /usr/ run in place. Any other program, such as BUS_PROBE_EXE from the
        // build, is replaced by the path m_user.Reachable gives for it.
        if (!argv.empty() && argv.front().rfind("/usr/", 0) != 0) {
            argv.front() = m_user.Reachable(argv.front()).string();
        }
        // The child's environment holds only PATH and the bus address, so the probe's system-bus
        // connection goes to the private bus.
        return m_user.RunAs({"PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + m_bus->Address()},
                            argv);
    }

    // Runs a program as the throw-away user on the private bus; its exit
    // status and what it printed.
    int RunAsUser(const std::vector<std::string>& argv, std::string* output = nullptr) {
        ChildProcess child;
        // -1 when the child cannot be started.
        if (!child.Start(AsUser(argv))) {
            return -1;
        }
        std::string text;
        // Collects lines until ReadLine yields nothing, either at end of output or after 20 s
        // without a line, and then waits for the exit status.
        while (const auto line = child.ReadLine(std::chrono::seconds(20))) {
            text += *line + "\n";
        }
        if (output != nullptr) {
            *output = text;
        }
        return child.Wait(std::chrono::seconds(20));
    }

    // A call of the service's as root, which the policy always lets through.
    QDBusMessage CallAsRoot(const char* object, const char* iface, const char* member,
                            const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(product::kServiceName), product::ObjectPath(object),
            QString::fromLatin1(iface), QString::fromLatin1(member));
        call.setArguments(arguments);
        // Uses the fixture's own connection, so the call is made as the test's account, and blocks
        // for up to 20 s.
        return Control().call(call, QDBus::Block, 20000);
    }

    // m_base is declared before m_user, so it is initialized first; the user's home lies inside
    // it.
    fs::path m_base = MakeReachableTempFolder("ombra-policy");
    ThrowawayUser m_user{m_base / "home"};
};

// One method call of the probe: the object's name below the service's root,
// the interface ("-" for none), the member and the probe's arguments.
struct ProbeCall {
    std::string object;
    std::string iface;
    std::string member;
    std::vector<std::string> arguments;

    // For interface "-" this gives "-.SetConfig", which matches the probe's output because the
    // probe prints the interface word as given.
    std::string Name() const { return iface + "." + member; }
};

// Every method of the service's interface definition, with a zero value for
// each of its arguments.
std::vector<ProbeCall> DefinedMethods() {
    QFile file(QStringLiteral(PRODUCT_SERVICE_XML));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << PRODUCT_SERVICE_XML;
    // Zero values are written in the probe's ARG syntax. An in-argument of any other type adds a
    // failure and is left out of that call's arguments.
    const std::map<QString, std::string> zero{
        {QStringLiteral("i"), "i:0"},
        {QStringLiteral("u"), "u:0"},
        {QStringLiteral("s"), "s:"},
        {QStringLiteral("b"), "b:false"},
    };
    std::vector<ProbeCall> methods;
    std::string object;
    std::string iface;
    bool inMethod = false;
    QXmlStreamReader reader(&file);
    // object holds the last named node and iface the last interface. inMethod is true only between
    // a method's start and end, so arguments of signals are not taken; the direction check drops
    // out-arguments.
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isEndElement() && reader.name() == QLatin1String("method")) {
            inMethod = false;
        }
        if (!reader.isStartElement()) {
            continue;
        }
        const QXmlStreamAttributes attributes = reader.attributes();
        const QString name = attributes.value(QLatin1String("name")).toString();
        // The root node may have no name; the check keeps the last named node as the object.
        if (reader.name() == QLatin1String("node") && !name.isEmpty()) {
            object = name.toStdString();
        } else if (reader.name() == QLatin1String("interface")) {
            iface = name.toStdString();
        } else if (reader.name() == QLatin1String("method")) {
            methods.push_back({object, iface, name.toStdString(), {}});
            inMethod = true;
        } else if (reader.name() == QLatin1String("arg") && inMethod &&
                   attributes.value(QLatin1String("direction")) == QLatin1String("in")) {
            const auto value = zero.find(attributes.value(QLatin1String("type")).toString());
            if (value == zero.end()) {
                ADD_FAILURE() << "no zero value for an argument of " << methods.back().Name();
            } else {
                methods.back().arguments.push_back(value->second);
            }
        }
    }
    // If the file failed to open, the reader is at its end at once and the result is empty. The
    // test's ASSERT_FALSE(defined.empty()) then stops.
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return methods;
}

std::vector<std::string> ProbeArguments(const std::vector<ProbeCall>& calls) {
    // All calls go to one probe process, each after its own --call. For example, {"KVService",
    // "-", "QueryState", {"i:2"}} becomes "--call KVService - QueryState i:2".
    std::vector<std::string> argv{BUS_PROBE_EXE};
    for (const ProbeCall& call : calls) {
        argv.insert(argv.end(), {"--call", call.object, call.iface, call.member});
        argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
    }
    return argv;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
constexpr char kProxyPassword[] = "pr0xy-s3cret";
constexpr char kServiceConfig[] =
    "<ServiceConfig SchemaVersion=\"4.0.0\" SiteID=\"kept\"><ProxySettings Enabled=\"true\" "
    "UseAuth=\"true\" Address=\"proxy.example\" Port=\"3128\" UserName=\"proxy-user\" "
    "Password=\"pr0xy-s3cret\"/></ServiceConfig>";

class BusPolicyPrivilegeTest : public BusPolicyTest {};

TEST_F(BusPolicyPrivilegeTest, AnOrdinaryAccountCallsOnlyTheMethodsThatRead) {
    // The configuration is written before the service starts, so every read in this test can reach
    // the password.
    WriteState("ServiceConfig.xml", kServiceConfig);
    StartService();

    const std::vector<ProbeCall> defined = DefinedMethods();
    ASSERT_FALSE(defined.empty());
    // A name in the list of root's methods that the service does not have
    // would leave the method it meant open.
    for (const product::CPrivilegedMethod& privileged : product::kPrivilegedMethods) {
        if (privileged.member != nullptr) {
            EXPECT_TRUE(std::any_of(defined.begin(), defined.end(),
                                    [&](const ProbeCall& method) {
                                        return method.iface == privileged.interfaceName &&
                                               method.member == privileged.member;
                                    }))
                << privileged.interfaceName << "." << privileged.member
                << " is not a method of the service";
        }
    }

    struct Case {
        ProbeCall call;
        bool refused;
    };
    std::vector<Case> cases;
    for (const ProbeCall& method : defined) {
        // The expected refusal comes from IsPrivilegedMethod, so the bus policy and the privileged
        // list are checked against each other method by method.
        cases.push_back({method, product::IsPrivilegedMethod(method.iface, method.member)});
    }
    const std::string testbed = product::kTestbedInterface;
    const std::vector<Case> others{
        // A client finds the objects and their interfaces this way.
        {{"KVService", "org.freedesktop.DBus.Introspectable", "Introspect", {}}, false},
        // What no client of the service needs stays closed.
        {{"KVService", "org.freedesktop.DBus.Properties", "GetAll", {"s:"}}, true},
        {{"KVService", "org.freedesktop.DBus.Peer", "Ping", {}}, true},
        {{"KVService", "-", "SetConfig", {"s:<ServiceConfig/>"}}, true},
        {{"KVService", "-", "QueryState", {"i:2"}}, true},
        // The stand-in's commands come last: one let through could stop it.
        {{"Testbed", testbed, "FailMethod", {"s:IKVService", "s:QueryState"}}, true},
        {{"Testbed", testbed, "Reset", {}}, true},
        {{"Testbed", testbed, "Stop", {}}, true},
    };
    // The extra calls are appended after the defined methods, so the i-th answer line belongs to
    // cases[i].
    cases.insert(cases.end(), others.begin(), others.end());

    std::vector<ProbeCall> calls;
    for (const Case& c : cases) {
        calls.push_back(c.call);
    }
    std::string output;
    // The probe exits 0 even when calls are refused, because it prints an ERROR line for them; a
    // nonzero status comes only from a bad argument, a malformed call or no bus.
    ASSERT_EQ(RunAsUser(ProbeArguments(calls), &output), 0) << output;
    const std::vector<std::string> answers = Lines(output);
    ASSERT_EQ(answers.size(), cases.size()) << output;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = cases[i].call.Name();
        if (cases[i].refused) {
            EXPECT_EQ(answers[i], name + " ERROR " + kAccessDenied);
        } else {
            // Only the prefix is checked, since reply values vary.
            EXPECT_EQ(answers[i].rfind(name + " REPLY ", 0), 0u) << answers[i];
        }
    }
    // The password must appear in no reply, including the reads the account is allowed to make.
    EXPECT_EQ(output.find(kProxyPassword), std::string::npos) << output;

    // Nothing changed.
    EXPECT_EQ(ReadState("ServiceConfig.xml"), kServiceConfig);
    // None of these documents was written before the run; their absence shows that no call wrote
    // them.
    for (const char* document : {"ScanConfig.xml", "DefinitionUpdateConfig.xml",
                                 "EMailAVConfig.xml", "APConfig.xml", "FirewallConfig.xml"}) {
        EXPECT_FALSE(fs::exists(m_state / document)) << document;
    }
    // The service still owns its name, so none of the testbed's Stop calls took effect.
    EXPECT_TRUE(ServiceOwned());
}

TEST_F(BusPolicyPrivilegeTest, TheServicesSignalsReachAnOrdinaryAccount) {
    StartService();
    const std::string events = product::InterfaceName("IKVScanControlEvents").toStdString();
    ChildProcess listener;
    ASSERT_TRUE(listener.Start(AsUser({BUS_PROBE_EXE, "--listen", product::kObjScanControl, events,
                                       "ScanProgressStateCB", "ScanControlConfigChangeCB"})));
    // Waits for LISTENING, so the signal from the Scan call below cannot arrive before the
    // subscription exists.
    ASSERT_EQ(listener.ReadLine(std::chrono::seconds(20)), std::optional<std::string>("LISTENING"));

    const QDBusMessage scan =
        CallAsRoot(product::kObjScanControl, product::kIKVScanControlInterface.name, "Scan", {0});
    ASSERT_EQ(scan.type(), QDBusMessage::ReplyMessage) << scan.errorMessage().toStdString();
    EXPECT_EQ(listener.ReadLine(std::chrono::seconds(20)),
              std::optional<std::string>("SIGNAL " + events + ".ScanProgressStateCB"));
}

// The stand-in's own defence: even where a policy lets another account read
// the service configuration, the proxy password stays root's.
class ServiceSecretsPrivilegeTest : public BusPolicyTest {
protected:
    void SetUp() override {
        BusPolicyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The grant lets only this account send GetConfig to the service's main interface, on top
        // of the product policy.
        const fs::path grant = m_base / "grant.conf";
        WriteFile(grant, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                         "Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n  <policy user=\"" +
                             m_user.User().name +
                             "\">\n    <allow send_destination=\"com.ombra.KVAMService\""
                             " send_interface=\"com.ombra.KVAMService.IKVService\""
                             " send_member=\"GetConfig\"/>\n  </policy>\n</busconfig>\n");
        // One bus at a time: each puts back the address it found.
        m_bus.reset();
        // The new bus loads both policy files; the service is started later, in the test, on this
        // bus.
        m_bus =
            std::make_unique<PrivateSystemBus>(std::vector<fs::path>{PRODUCT_BUS_POLICY, grant});
        ASSERT_TRUE(m_bus->Valid()) << "no private bus";
    }
};

TEST_F(ServiceSecretsPrivilegeTest, OnlyRootReadsTheProxyPassword) {
    struct Case {
        std::string name;
        std::string stored;
        std::vector<std::string> userSees; // empty: the user gets a failure
    };
    // The second case drops the last three characters of the configuration, so it is not
    // well-formed, and the account must get a failure.
    const std::vector<Case> cases{
        {"a configuration with a proxy password",
         kServiceConfig,
         {"SiteID=\"kept\"", "Address=\"proxy.example\"", "UserName=\"proxy-user\""}},
        {"a configuration that is not well-formed",
         std::string(kServiceConfig).substr(0, std::string(kServiceConfig).size() - 3),
         {}},
    };
    StartService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteState("ServiceConfig.xml", c.stored);

        const QDBusMessage asRoot =
            CallAsRoot(product::kObjService, product::kIKVServiceInterface.name, "GetConfig");
        ASSERT_EQ(asRoot.type(), QDBusMessage::ReplyMessage);
        // Argument 1 carries the configuration text; root sees exactly what is stored, password
        // included.
        EXPECT_EQ(asRoot.arguments().value(1).toString().toStdString(), c.stored);

        std::string output;
        ASSERT_EQ(RunAsUser({BUS_PROBE_EXE, "--call", product::kObjService,
                             product::kIKVServiceInterface.name, "GetConfig"},
                            &output),
                  0);
        const std::string answered =
            std::string(product::kIKVServiceInterface.name) + ".GetConfig REPLY ";
        // A failure is expected as "REPLY <kE_FAIL>\t" with an empty second value. A success
        // starts with "REPLY 0\t", followed by the configuration the account may see.
        const std::string failed = answered + std::to_string(product::kE_FAIL) + "\t\n";
        if (c.userSees.empty()) {
            EXPECT_EQ(output, failed);
        } else {
            EXPECT_EQ(output.rfind(answered + "0\t", 0), 0u) << output;
        }
        for (const std::string& part : c.userSees) {
            EXPECT_NE(output.find(part), std::string::npos) << part << " missing: " << output;
        }
        EXPECT_EQ(output.find(kProxyPassword), std::string::npos) << output;
        // Both the password's value and the attribute's name must be absent from the output.
        EXPECT_EQ(output.find("Password"), std::string::npos) << output;
    }
}

TEST_F(BusPolicyTest, AnOrdinaryAccountCannotOwnTheServiceName) {
    // The state folder is made for the account with mode 0700, so the service can use it when run
    // as that user. Exit status 1, no READY line and no owner of the name are what the test
    // expects.
    m_user.MakeFolder(m_base / "state", 0700);
    std::string output;
    EXPECT_EQ(RunAsUser({PRODUCT_SERVICE_EXE, "--state", (m_base / "state").string()}, &output), 1);
    EXPECT_EQ(output.find("READY"), std::string::npos);
    EXPECT_FALSE(ServiceOwned());
}

} // namespace
} // namespace ombra::test
