/*
 * Table-driven tests of CInstallOmbraApp::DetermineUpdate. Each Case seeds installer records, an
 * optional leftover "Product" string and an optional software-update configuration served by the
 * testbed product service. It then checks the codes, upgrade and downgrade flags, vendor,
 * installed path and version the app ends with. Check calls Offering first to start or stop the
 * service, then MakeApp, which gives every case its own settings hives keyed by the case index.
 * Further tests check the log lines, that the server connection is released, the fallback when no
 * product service is wired in, and that start-up in update mode classifies the product before the
 * dialog runs.
 */
#include "app/InstallOmbraApp.h"
#include "documents/KvXml.h"
#include "product/ProductServiceQuery.h"
#include "product/ServerConnection.h"
#include "tests/app/AppFixture.h"
#include "tests/product/ProductFixture.h"
#include "tests/support/InstalledPrograms.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombra::test {
namespace {

// Log context under which DetermineUpdate's lines are read back by Messages and Count in the
// logging tests.
constexpr const char* kCtx = "CInstallOmbraApp::DetermineUpdate";

// What the product service offers as its software-update settings.
struct Offer {
    // Left unset, m_nProductID keeps whatever CSoftwareUpdateConfig starts with, since Offering
    // copies only the fields that are present.
    std::optional<uint32_t> productId;
    std::optional<std::string> vendor;
};

// One row of the classification table. Rows are filled by positional aggregate initialization in
// field order, so reordering or inserting a field shifts every row's values into other fields.
struct Case {
    const char* name;
    // Set up
    std::vector<int32_t> installed;
    // An empty optional writes no value at all; a set one is written to the machine hive before
    // the app is built.
    std::optional<std::string> productValue; // "Product" under Software\KVAMSvc
    // An empty optional stops the service, so DetermineUpdate gets no answer and classifies from
    // the installer records and the leftover name only.
    std::optional<Offer> offer;              // the service runs with these settings
    // True seeds the vendor "Sven1" with the override flag set; false seeds "Kelvane". The
    // expected vendor column shows which one survives.
    bool vendorOverridden;
    int newProductCode;
    // Passed straight to DetermineUpdate. With 405 installed and 411 being installed, true makes
    // the new code 405 with no flags set, while false keeps 411 and sets the downgrade flag.
    bool adopt;
    // Expected
    bool result;
    // 0 where nothing is classified, for example the leftover name "Ombra" or a service vendor
    // that is empty.
    int installedCode;
    int newCode;
    bool upgrade;
    bool downgrade;
    std::string vendor;
};

// Puts the decimal code at the end of the last GUID group. For 405 this gives
// "{00000000-0000-0000-0000-000000000405}": nine zeros plus three digits make the group's twelve
// characters.
std::string GuidFor(int32_t code) {
    return "{00000000-0000-0000-0000-000000000" + std::to_string(code) + "}";
}

class DetermineUpdateTest : public ProductServiceTest {
protected:
    // Builds an app over the harness services with a fresh settings store. Each installed code
    // gets the version "6.1.<code>" and the location "/opt/Ombra<code>", which Check later expects
    // back in m_strInstalledVersion and m_strInstalledPath.
    std::unique_ptr<CInstallOmbraApp> MakeApp(const Case& c, int index) {
        CAppServices services = m_harness.Services();
        // A machine hive of the case's own.
        const auto hives = m_sandbox.Root() / ("hives-" + std::to_string(index));
        services.settings = std::make_shared<platform::CSettingsStore>(hives / "user.sqlite",
                                                                       hives / "machine.sqlite");
        for (int32_t code : c.installed) {
            WriteInstalledProduct(*services.settings, code, GuidFor(code),
                                  {{"VersionString", "6.1." + std::to_string(code)},
                                   {"InstallLocation", "/opt/Ombra" + std::to_string(code)}});
        }
        if (c.productValue) {
            services.settings->SetString(platform::Hive::Machine, "Software\\KVAMSvc", "Product",
                                         *c.productValue);
        }
        // A fresh query object, so each app asks whatever service Offering left running or
        // stopped.
        services.productService = std::make_shared<product::CProductServiceQuery>();
        auto app =
            std::make_unique<CInstallOmbraApp>(std::move(services), std::vector<std::string>{});
        // Seeded before DetermineUpdate runs, so any replacement of the vendor by the service's
        // answer is visible in m_strPylonVendor afterwards.
        app->m_strPylonVendor = c.vendorOverridden ? "Sven1" : "Kelvane";
        app->m_bVendorOverridden = c.vendorOverridden;
        app->m_nNewProductCode = c.newProductCode;
        return app;
    }

    // With no offer, stops the service and waits until it no longer owns its name. Otherwise it
    // writes SoftwareUpdateConfig.xml into the service's state and starts the service if needed. A
    // running service is reused across rows, so each row rewrites the XML it expects.
    void Offering(const std::optional<Offer>& offer) {
        if (!offer) {
            m_service.Stop();
            // ASSERT_TRUE inside a void helper returns from this helper only; the calling test
            // records the failure and goes on.
            ASSERT_TRUE(WaitFor([&] { return !ServiceOwned(); }));
            return;
        }
        KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig settings;
        // Marks the PYLON section as present so the marshalled XML carries the product ID and
        // vendor below.
        settings.m_bPYLONConfigPresent = true;
        if (offer->productId) {
            settings.m_PYLONConfig.m_nProductID = *offer->productId;
        }
        if (offer->vendor) {
            settings.m_PYLONConfig.m_strVendor = *offer->vendor;
        }
        std::string xml;
        // If marshalling fails, the helper returns here and no state file is written for this row.
        ASSERT_TRUE(KvXml::MarshalToUtf8(settings, xml));
        WriteState("SoftwareUpdateConfig.xml", xml);
        if (!m_service.Running()) {
            StartService();
        }
    }

    // Classifies the case's machine and checks what the run state says.
    void Check(const Case& c, int index) {
        // Tags every failure below with the row's name, since all rows run inside one test.
        SCOPED_TRACE(c.name);
        Offering(c.offer);
        auto app = MakeApp(c, index);
        EXPECT_EQ(app->DetermineUpdate(c.adopt), c.result);
        EXPECT_EQ(app->m_nInstalledProductCode, c.installedCode);
        EXPECT_EQ(app->m_nNewProductCode, c.newCode);
        EXPECT_EQ(app->m_bUpgrade, c.upgrade);
        EXPECT_EQ(app->m_bDowngrade, c.downgrade);
        EXPECT_EQ(app->m_strPylonVendor, c.vendor);
        // Every row lists at most one installed code, so its front is the product whose location
        // and version must have been read.
        if (!c.installed.empty()) {
            const std::string code = std::to_string(c.installed.front());
            EXPECT_EQ(app->m_strInstalledPath, "/opt/Ombra" + code);
            EXPECT_EQ(app->m_strInstalledVersion, "6.1." + code);
        } else {
            // With nothing installed only the path is required to be empty; the version is not
            // checked.
            EXPECT_EQ(app->m_strInstalledPath, "");
        }
    }

    // Supplies the base services MakeApp copies and overrides, and the shell whose dialog-run
    // count the start-up test reads.
    AppHarness m_harness;
};

TEST_F(DetermineUpdateTest, ClassifiesTheInstalledProduct) {
    // Leftover names are matched regardless of case: "Watchpost" and "watchpost" both stand for
    // 410. The service's product and vendor override the installer-based result unless the vendor
    // came from the command line or the service's vendor is empty.
    const std::vector<Case> cases{
        {"405 installed, installing 411, adopting the installed edition",
         {405},
         {},
         {},
         false,
         411,
         true,
         false,
         405,
         405,
         false,
         false,
         "Kelvane"},
        {"405 installed, installing 411, keeping the edition",
         {405},
         {},
         {},
         false,
         411,
         false,
         false,
         405,
         411,
         false,
         true,
         "Kelvane"},
        {"411 installed, installing 405, keeping the edition",
         {411},
         {},
         {},
         false,
         405,
         false,
         false,
         411,
         405,
         false,
         false,
         "Kelvane"},
        {"the other product installed",
         {410},
         {},
         {},
         false,
         405,
         true,
         false,
         410,
         405,
         true,
         false,
         "Kelvane"},
        {"an older installation",
         {402},
         {},
         {},
         false,
         405,
         true,
         false,
         402,
         405,
         false,
         true,
         "Kelvane"},
        {"an older installation found by its second code",
         {495},
         {},
         {},
         false,
         405,
         true,
         false,
         495,
         405,
         false,
         true,
         "Kelvane"},
        {"no product and no service, but the other product's name left behind",
         {},
         "Watchpost",
         {},
         false,
         405,
         true,
         true,
         410,
         405,
         true,
         false,
         "Kelvane"},
        {"another name left behind",
         {},
         "Ombra",
         {},
         false,
         405,
         true,
         false,
         0,
         405,
         false,
         false,
         "Kelvane"},
        {"the service's vendor is adopted",
         {},
         {},
         Offer{405, "Corvid"},
         false,
         405,
         true,
         true,
         405,
         405,
         false,
         false,
         "Corvid"},
        {"a vendor from the command line wins over the service's",
         {},
         {},
         Offer{405, "Corvid"},
         true,
         405,
         true,
         true,
         405,
         405,
         false,
         false,
         "Sven1"},
        {"the service's 405 while installing 411 is a downgrade",
         {},
         {},
         Offer{405, "Corvid"},
         false,
         411,
         false,
         true,
         405,
         411,
         false,
         true,
         "Corvid"},
        {"the service's 411 while installing 405 is an upgrade",
         {},
         {},
         Offer{411, "Corvid"},
         false,
         405,
         false,
         true,
         411,
         405,
         true,
         false,
         "Corvid"},
        {"the service's answer wins over a name left behind",
         {},
         "watchpost",
         Offer{411, "Corvid"},
         false,
         411,
         true,
         true,
         411,
         411,
         false,
         false,
         "Corvid"},
        {"the service offering an empty vendor",
         {},
         {},
         Offer{405, ""},
         false,
         405,
         true,
         false,
         0,
         405,
         false,
         false,
         "Kelvane"},
        {"the service offering an unknown product",
         {},
         {},
         Offer{999, "Corvid"},
         false,
         405,
         true,
         false,
         999,
         405,
         false,
         false,
         "Corvid"},
    };
    // The index feeds MakeApp, which gives every row a hives folder of its own.
    int index = 0;
    for (const Case& c : cases) {
        Check(c, index++);
    }
}

// The service's answer replaces what the installer records said, flags
// included: an older installation whose service reports the edition with
// more features is an upgrade, not a downgrade.
class DetermineUpdateMendsTest : public DetermineUpdateTest {};

// On its own, an installed 402 with 405 being installed is a downgrade, as the "an older
// installation" row shows. Here the service's 411 replaces the installed code and flips the flags
// to upgrade true and downgrade false.
TEST_F(DetermineUpdateMendsTest, TheServicesNewerEditionOverAnOlderInstallationClearsTheDowngrade) {
    Check({"the service's 411 over an older installation",
           {402},
           {},
           Offer{411, "Corvid"},
           false,
           405,
           false,
           true,
           411,
           405,
           true,
           false,
           "Corvid"},
          0);
}

TEST_F(DetermineUpdateTest, LogsWhatItFoundAndWhatTheServiceSaid) {
    // An empty vendor makes IsValidPYLONConfig fail, as the logged warning shows. The
    // service/registry lines then repeat what the installer records gave.
    Offering(Offer{405, std::string()});
    // Only the set-up columns matter here, since Check is not called. With adopt true, the new
    // code 411 is replaced by the installed 405, as the first log line shows.
    Case c{"", {405}, {}, {}, false, 411, true, false, 0, 0, false, false, ""};
    auto app = MakeApp(c, 0);
    EXPECT_FALSE(app->DetermineUpdate(true));
    EXPECT_EQ(Messages(kCtx),
              (std::vector<std::string>{
                  "Entering",
                  "Based on MSI: m_nInstalledProductCode: 405.  m_nNewProductCode: 405.",
                  "Based on MSI: m_bDowngrade = 0.",
                  "Based on MSI: m_bUpgrade = 0.",
                  "WARNING: IsValidPYLONConfig() returned false.  ",
                  "Based on Service/Registry: m_nInstalledProductCode: 405.  "
                  "m_nNewProductCode: 405.",
                  "Based on Service/Registry: m_bDowngrade = 0.",
                  "Based on Service/Registry: m_bUpgrade = 0.",
              }));
}

TEST_F(DetermineUpdateTest, LogsTheVendorReplacementAndAnUnknownProduct) {
    // An unknown product ID still carries its vendor: "Kelvane" is replaced by "Corvid" even
    // though 999 is logged as unrecognized.
    Offering(Offer{999, std::string("Corvid")});
    Case c{"", {}, {}, {}, false, 405, true, false, 0, 0, false, false, ""};
    auto app = MakeApp(c, 0);
    EXPECT_FALSE(app->DetermineUpdate(true));
    EXPECT_EQ(Count(kCtx, "Replacing PYLON Vendor \"Kelvane\" with \"Corvid\""), 1);
    EXPECT_EQ(Count(kCtx, "Unrecognized ProductID code from PYLONConfig: 999"), 1);
    // The connection lasted for the question only.
    EXPECT_EQ(CServerConnectionInstance::Current(), nullptr);
    EXPECT_EQ(Count("CServerConnection::Disconnect", "Released IKVHIPS"), 1);
}

TEST_F(DetermineUpdateTest, WithoutTheProductServiceWiredInItFallsBackToTheSettingsStore) {
    Case c{"", {}, "WATCHPOST", {}, false, 405, true, false, 0, 0, false, false, ""};
    auto app = MakeApp(c, 0);
    // The const_cast lets the test drop the app's product service after construction. The leftover
    // "WATCHPOST" then alone gives 410, and the connection lookup logs one failure.
    const_cast<CAppServices&>(app->Services()).productService.reset();
    EXPECT_TRUE(app->DetermineUpdate(true));
    EXPECT_EQ(app->m_nInstalledProductCode, 410);
    EXPECT_EQ(Count("CServerConnection::SynchronizeConnectionState",
                    "Failed to get the ServerConnection instance."),
              1);
}

TEST_F(DetermineUpdateTest, StartUpLearnsTheInstalledProductBeforeTheDialog) {
    // In update mode the installed product's folder becomes the install
    // folder: start-up must have classified the product by then.
    Offering(Offer{405, std::string("Corvid")});
    Case c{"", {405}, {}, {}, false, 405, true, false, 0, 0, false, false, ""};
    auto app = MakeApp(c, 0);
    // The second app copies the first one's services and adds "/U". The first app is destroyed
    // before InitInstance runs, so only the updating app exists when start-up classifies the
    // product.
    auto* recreated = new CInstallOmbraApp(CAppServices(app->Services()), {"/U"});
    app.reset();
    std::unique_ptr<CInstallOmbraApp> updating(recreated);
    // InitInstance returns false here, yet the dialog has run once, and by then the install path
    // is the installed product's "/opt/Ombra405".
    EXPECT_FALSE(updating->InitInstance());
    EXPECT_EQ(updating->m_nInstalledProductCode, 405);
    EXPECT_EQ(updating->m_strInstallPath, "/opt/Ombra405");
    EXPECT_EQ(updating->m_strPylonVendor, "Corvid");
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 1);
}

} // namespace
} // namespace ombra::test
