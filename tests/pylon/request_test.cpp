// The request URL, the operating-system values in it, the status report and
// the logging hook.

#include "pylon/PylonRequest.h"
#include "pylon/PylonSelect.h"

#include "tests/pylon/PylonFixture.h"

#include <set>

#include <gtest/gtest.h>

namespace ombra::test {
namespace {

using RequestTest = PylonTest;

// The parameters come in a fixed order with the OS name percent-encoded, and getmanifest=1 is
// added only when the second argument is true; the URL without it is what is logged at level 2.
TEST_F(RequestTest, ManifestUrlHasEveryParameterInOrder) {
    pylon::PylonRequest request = Request("Software", "6.0.0.0");
    request.baseUrl = "http://updates.example/pylon.aspx";
    EXPECT_EQ(pylon::ConstructWebRequest(request, true),
              "http://updates.example/pylon.aspx?product=405&package=Software&stage=0&vendor=V"
              "&language=EN&userkey=&appversion=6.0.0.0&requestorpackageversion=6.0.0.0"
              "&siteid=000&status=5&OS=Windows%20XP&SP=3&getmanifest=1");
    EXPECT_TRUE(Logged(2, "PYLON web request URL: " + pylon::ConstructWebRequest(request, false)));
    EXPECT_EQ(pylon::ConstructWebRequest(request, false).find("getmanifest"), std::string::npos);
}

// Without the "Microsoft" prefix the name comes back unchanged, blank included; with it, the
// prefix and the surrounding blanks are dropped and the inner blanks become %20.
TEST_F(RequestTest, OsNameWithoutMakerPrefixKeepsItsBlanks) {
    m_system.osName = "Windows XP";
    pylon::SetSystemInfo(&m_system);
    EXPECT_EQ(pylon::GetOSName(), "Windows XP");
    m_system.osName = "Microsoft   Windows 7 Professional  ";
    pylon::SetSystemInfo(&m_system);
    EXPECT_EQ(pylon::GetOSName(), "Windows%207%20Professional");
}

// PRETTY_NAME from the sandboxed os-release is used with blanks, '/', '(' and ')' encoded, and
// GetServicePack gives 5 for VERSION_ID "12.5".
TEST_F(RequestTest, LinuxOsNameIsPercentEncodedAndUsedAsIs) {
    std::filesystem::create_directories(m_sandbox.Root() / "etc");
    WriteFile(m_sandbox.Root() / "etc/os-release",
              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12.5\"\n");
    const platform::CSystemInfo real(m_sandbox.Root() / "etc");
    pylon::SetSystemInfo(&real);
    EXPECT_EQ(pylon::GetOSName(), "Debian%20GNU%2FLinux%2012%20%28bookworm%29");
    EXPECT_EQ(pylon::GetServicePack(), 5);
}

// A failed query gives 0 and that answer is kept: setting servicePack to 2 afterwards changes
// nothing, the system is asked only once, and the failure is logged at level 1.
TEST_F(RequestTest, ServicePackFailureIsCachedAsZero) {
    m_system.servicePack = -1; // the query fails
    pylon::SetSystemInfo(&m_system);
    EXPECT_EQ(pylon::GetServicePack(), 0);
    m_system.servicePack = 2;
    EXPECT_EQ(pylon::GetServicePack(), 0);
    EXPECT_EQ(m_system.servicePackQueries, 1);
    EXPECT_TRUE(Logged(1, "GetVersionEx() returned error 5"));
}

TEST_F(RequestTest, UrlIsCutToItsBuffer) {
    pylon::PylonRequest request = Request("Software", "1");
    request.userKey = std::string(2000, 'k');
    // A 2000-byte user key overflows the default limit, so the URL is cut to 1023 bytes.
    EXPECT_EQ(pylon::ConstructWebRequest(request, true).size(), 1023u);
    // A cut never splits a character: 29 two-byte characters fit 59 bytes.
    std::string accents;
    for (int i = 0; i < 100; ++i) {
        accents += "\xC3\xA9";
    }
    request.baseUrl = accents;
    EXPECT_EQ(pylon::ConstructWebRequest(request, true, 60), accents.substr(0, 58));
}

TEST_F(RequestTest, StatusReportEscapesBlankAndPercent) {
    ASSERT_TRUE(pylon::ReportUpdateStatus(Request("ThreatDef", "100"),
                                          "copy failed: 100% of C:/defs & more?", nullptr));
    // Blank, '%', '/', '&' and '?' are escaped, while ':' is kept as it is.
    const std::string escaped = "copy%20failed:%20100%25%20of%20C:%2Fdefs%20%26%20more%3F";
    EXPECT_EQ(pylon::UrlEscapeSegment("copy failed: 100% of C:/defs & more?"), escaped);
    ASSERT_EQ(m_service.StatusReports().size(), 1u);
    EXPECT_EQ(m_service.StatusReports()[0], "copy failed: 100% of C:/defs & more?");
    // The report is built on the URL without getmanifest, and the service receives the message
    // unescaped.
    EXPECT_EQ(m_service.PageRequests()[0].Param("getmanifest"), "");
    EXPECT_TRUE(Logged(2, "Posted updateResult URL <" +
                              pylon::ConstructWebRequest(Request("ThreatDef", "100"), false) +
                              "&updateResult=" + escaped + "> to PYLON."))
        << AllLines();
    // Characters outside ASCII go as their UTF-8 bytes; unreserved ones stay.
    EXPECT_EQ(pylon::UrlEscapeSegment("caf\xC3\xA9 a-b_c.d~e=f+g#h\t"),
              "caf%C3%A9%20a-b_c.d~e=f+g%23h%09");
}

// A 500 from the service makes the report return false, and the level-1 line ends with that status
// in brackets.
TEST_F(RequestTest, FailedStatusReportIsLoggedWithTheStatus) {
    m_service.SetRequestStatus(500);
    EXPECT_FALSE(pylon::ReportUpdateStatus(Request("ThreatDef", "100"), "x", nullptr));
    const std::string expected = "Post updateResult URL <" +
                                 pylon::ConstructWebRequest(Request("ThreatDef", "100"), false) +
                                 "&updateResult=x> to PYLON failed. ErrorCode [500]";
    EXPECT_TRUE(Logged(1, expected)) << AllLines();
}

// An overlong message is escaped and cut to whole escape sequences so that
// the whole report fits the request path the transport sends (1023 bytes);
// the raw text is never sent. Requestor versions of three consecutive lengths
// move the message's start by one byte each, so for two of them a cut made
// without regard to the escapes would end inside a "%20".
TEST_F(RequestTest, OverlongReportIsCutAtAWholeEscape) {
    // 600 blanks escape to 1800 bytes, far more than any room left in 1023.
    const std::string message(600, ' ');
    std::set<std::size_t> blindCutOffsets;
    for (const std::string version : {"1", "12", "123"}) {
        SCOPED_TRACE(version);
        const pylon::PylonRequest request = Request("ThreatDef", version);
        CapturedLines().clear();
        const std::size_t sentBefore = m_service.PageRequests().size();
        EXPECT_TRUE(pylon::ReportUpdateStatus(request, message, nullptr));
        ASSERT_EQ(m_service.PageRequests().size(), sentBefore + 1);
        const std::string target = m_service.PageRequests().back().target;
        const std::string head = pylon::ConstructWebRequest(request, false) + "&updateResult=";
        // The number of bytes before the message in the request path, which carries no service
        // root, unlike the head built here.
        const std::size_t before = head.size() - m_service.Root().size();
        ASSERT_EQ(target.substr(0, before), head.substr(m_service.Root().size()));
        // The room left for the escaped message; room % 3 says how far a cut at exactly room would
        // land inside a three-byte "%20", 0 meaning on a boundary.
        const std::size_t room = 1023 - before;
        blindCutOffsets.insert(room % 3);
        const std::string sent = target.substr(before);
        std::string expected;
        // Only whole "%20" escapes are expected: with a room of 100 that is 33 of them, 99 bytes.
        while (expected.size() + 3 <= room) {
            expected += "%20";
        }
        EXPECT_EQ(sent, expected);
        EXPECT_LE(target.size(), 1023u);
        // The service decodes the part that was sent to one blank per escape.
        EXPECT_EQ(m_service.StatusReports().back(), std::string(expected.size() / 3, ' '));
        // The level-1 line quotes the whole original message, although only part of it is sent.
        EXPECT_TRUE(Logged(1, "Error encoding the URL to send to PYLON orignal update failed "
                              "error message was <" +
                                  message + ">."));
    }
    // The lengths chosen really do put a blind cut inside an escape.
    EXPECT_EQ(blindCutOffsets, (std::set<std::size_t>{0, 1, 2}));
}

// With the hook cleared, the calls still succeed and nothing is captured; setting it again returns
// the hook that was set and LoggingHook reports it.
TEST_F(RequestTest, WithoutHookNothingIsLoggedAndAllStillWorks) {
    pylon::SetLoggingHook(nullptr);
    EXPECT_TRUE(pylon::ReportUpdateStatus(Request("ThreatDef", "100"), "ok", nullptr));
    EXPECT_EQ(pylon::GetServicePack(), 3);
    EXPECT_TRUE(CapturedLines().empty());
    EXPECT_EQ(SetPylonLoggingCallback(&CaptureLine), &CaptureLine);
    EXPECT_EQ(pylon::LoggingHook(), &CaptureLine);
}

TEST_F(RequestTest, LogLinesKeepAtMost2047Units) {
    // 3000 ASCII bytes count one unit each, so 2047 bytes are kept.
    pylon::Log(2, "PylonDownload", "Test", "%s", std::string(3000, 'a').c_str());
    // Four-byte characters count two units each: 1023 of them fit.
    std::string wide;
    for (int i = 0; i < 1500; ++i) {
        wide += "\xF0\x9F\x98\x80";
    }
    pylon::Log(2, "PylonDownload", "Test", "%s", wide.c_str());
    ASSERT_EQ(CapturedLines().size(), 2u);
    EXPECT_EQ(CapturedLines()[0].message.size(), 2047u);
    // 1023 four-byte characters use 2046 units; a 1024th would need 2048, one more than the limit,
    // so 4092 bytes are kept.
    EXPECT_EQ(CapturedLines()[1].message.size(), 1023u * 4);
}

} // namespace
} // namespace ombra::test
